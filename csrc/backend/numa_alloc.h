#pragma once
// NUMA-local, 64-byte aligned memory that can be freed from the aligned
// pointer alone: the libnuma block's start and size sit in the 16 bytes just
// before the aligned start.
#include <cstddef>
#include <cstdint>

// At least `bytes` bytes on NUMA node `node`, 64-byte aligned; null (with a
// line on standard error) when the memory cannot be had.
void* numa_alloc_aligned(size_t bytes, int node);

// Gives back a block from numa_alloc_aligned; null is ignored.
void numa_free_aligned(void* p);

namespace orvo {

// Room for the header and for moving the start up to the next 64-byte line.
constexpr size_t kNumaAllocOverhead = 79;

// The aligned start inside a libnuma block at `raw`: the lowest multiple of 64
// that leaves 16 bytes for the header, so raw + 16 <= p <= raw + 79.
constexpr uintptr_t numa_aligned_start(uintptr_t raw) {
  return (raw + kNumaAllocOverhead) & ~uintptr_t{63};
}

}  // namespace orvo
