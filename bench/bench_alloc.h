// Buffers of the benchmarks: one they cannot get is reported with its size
// and ends the run with exit status 1, instead of being written through.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace bench {

// `bytes` rounded up to a multiple of `align` (a power of two), aligned to
// it; free with std::free. Safe to call from any thread: a failure ends the
// process at once, without running exit handlers under running threads.
inline void* alloc_or_exit(const char* prog, size_t align, size_t bytes) {
  void* p = nullptr;
  if (bytes <= SIZE_MAX - (align - 1)) {
    const size_t rounded = bytes == 0 ? align : (bytes + align - 1) & ~(align - 1);
    p = std::aligned_alloc(align, rounded);
  }
  if (p == nullptr) {
    std::fflush(nullptr);  // what was printed so far comes first
    std::fprintf(stderr, "%s: cannot allocate a buffer of %zu MiB\n", prog, bytes >> 20);
    std::_Exit(1);
  }
  return p;
}

}  // namespace bench
