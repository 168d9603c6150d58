/*
 * Hands out 64-byte-aligned blocks on a chosen NUMA node. It over-allocates through the platform
 * and stores the raw pointer and block size just below the aligned start, where numa_free_aligned
 * reads them back to release the exact block.
 */
#include "backend/numa_alloc.h"

#include <cstdint>
#include <cstring>
#include <iostream>
#include <limits>

#include "backend/log.h"
#include "backend/platform.h"

namespace {

void report_failure(size_t bytes, int node) {
  orvo::log_line(std::cerr, "Failed to allocate ", bytes, " bytes on NUMA node ", node);
}

}  // namespace

void* numa_alloc_aligned(size_t bytes, int node) {
  // A size whose block would not fit in size_t cannot be had: fail as libnuma would.
  if (bytes > std::numeric_limits<size_t>::max() - orvo::kNumaAllocOverhead) {
    report_failure(bytes, node);
    return nullptr;
  }
  // Example: raw 0x1008 gives p 0x1040, with the header at 0x1030 and 0x1038 inside the block.
  const uint64_t total = bytes + orvo::kNumaAllocOverhead;
  void* raw = orvo::platform().alloc_onnode(total, node);
  if (raw == nullptr) {
    report_failure(bytes, node);
    return nullptr;
  }
  const uintptr_t p = orvo::numa_aligned_start(reinterpret_cast<uintptr_t>(raw));
  std::memcpy(reinterpret_cast<void*>(p - 16), &raw, sizeof(raw));
  std::memcpy(reinterpret_cast<void*>(p - 8), &total, sizeof(total));
  return reinterpret_cast<void*>(p);
}

void numa_free_aligned(void* p) {
  if (p == nullptr) return;
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  void* raw;
  uint64_t total;
  std::memcpy(&raw, reinterpret_cast<const void*>(a - 16), sizeof(raw));
  std::memcpy(&total, reinterpret_cast<const void*>(a - 8), sizeof(total));
  // The recorded total goes back, matching the size the allocation asked for.
  orvo::platform().free_onnode(raw, total);
}
