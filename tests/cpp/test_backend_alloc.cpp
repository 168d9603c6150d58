// NUMA-local aligned allocation: alignment and header words, the round trip
// through the platform, failures reported and not raised.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>

#include "backend/numa_alloc.h"
#include "backend_test_util.h"

namespace {

using namespace backend_test;

TEST(NumaAlloc, AlignedStartLeavesRoomForTheHeader) {
  for (const uintptr_t base : {uintptr_t{0x10000}, uintptr_t{0x7f12'3456'7000}}) {
    for (uintptr_t off = 0; off < 64; ++off) {
      const uintptr_t raw = base + off;
      const uintptr_t p = orvo::numa_aligned_start(raw);
      SCOPED_TRACE(off);
      EXPECT_EQ(p % 64, 0u);
      EXPECT_GE(p - raw, 16u);
      EXPECT_LE(p - raw, 79u);
      EXPECT_LT(p - 64, raw + 16);  // the lowest such line
    }
    EXPECT_EQ(orvo::numa_aligned_start(base), base + 64);
  }
}

// Checks one block and writes all of it; returns a failure text or "".
std::string check_block(void* block, size_t bytes) {
  if (block == nullptr) return "null for " + std::to_string(bytes);
  const uintptr_t p = reinterpret_cast<uintptr_t>(block);
  uintptr_t raw;
  uint64_t total;
  std::memcpy(&raw, reinterpret_cast<void*>(p - 16), sizeof(raw));
  std::memcpy(&total, reinterpret_cast<void*>(p - 8), sizeof(total));
  if (p % 64 != 0) return "misaligned";
  if (p - raw < 16 || p - raw > 79) return "start not within 16..79 bytes of the libnuma block";
  if (total != bytes + 79) return "total " + std::to_string(total);
  std::memset(block, 0xA5, bytes);
  return "";
}

const size_t kSizes[] = {0, 1, 63, 64, 65, 4096, 1 << 20};

TEST(NumaAlloc, RealNodeZero) {
  for (const size_t bytes : kSizes) {
    void* p = numa_alloc_aligned(bytes, 0);
    EXPECT_EQ(check_block(p, bytes), "") << bytes;
    numa_free_aligned(p);
  }
  numa_free_aligned(nullptr);
}

// On the fake platform the blocks come from malloc, at any 16-byte offset, so
// the sanitizers see whether free gets exactly the block that was taken.
TEST(NumaAlloc, RoundTripThroughThePlatform) {
  TempDir dir;
  const ChildResult r = run_in_child([&] {
    orvo::install_fake_platform(orvo::FakeTopology::uniform(2, 1), dir.path().string());
    std::string s;
    std::vector<void*> blocks;
    for (const size_t bytes : kSizes) {
      for (int node : {0, 1}) {
        blocks.push_back(numa_alloc_aligned(bytes, node));
        s += check_block(blocks.back(), bytes);
      }
    }
    for (void* p : blocks) numa_free_aligned(p);
    return s.empty() ? "ok" : s;
  });
  EXPECT_EQ(r.result, "ok");
  EXPECT_EQ(r.err, "");
}

TEST(NumaAlloc, FailuresArePrintedAndYieldNull) {
  struct Case {
    size_t bytes;
    int node;
    std::string err;
  };
  const size_t max = std::numeric_limits<size_t>::max();
  const std::vector<Case> cases = {
      {1024, 1, "Failed to allocate 1024 bytes on NUMA node 1\n"},
      {0, 1, "Failed to allocate 0 bytes on NUMA node 1\n"},
      // Sizes whose block would not fit in size_t fail without reaching libnuma.
      {max - 78, 0, "Failed to allocate 18446744073709551537 bytes on NUMA node 0\n"},
      {max, 0, "Failed to allocate 18446744073709551615 bytes on NUMA node 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    TempDir dir;
    const ChildResult r = run_in_child([&] {
      orvo::FakeTopology topo = orvo::FakeTopology::uniform(2, 1);
      topo.failing_alloc_nodes = {1};
      orvo::install_fake_platform(topo, dir.path().string());
      return std::string(numa_alloc_aligned(c.bytes, c.node) == nullptr ? "null" : "block");
    });
    EXPECT_EQ(r.result, "null");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
