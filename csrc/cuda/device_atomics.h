#pragma once
// Device atomics go through these helpers: the CUDA atomic in device code; on
// the host road (kernels run by the tests' stand-in, where blocks of kernels
// on two streams can run at once) the compiler's atomic builtin, which is
// what std::atomic_ref compiles to (this code is C++17).
#include <cuda_runtime.h>

#include <cstdint>

namespace orvo {

// Adds `value` to *address and returns the value before.
__host__ __device__ inline int32_t atomic_add(int32_t* address, int32_t value) {
#if defined(__CUDA_ARCH__)
  return atomicAdd(address, value);
#else
  return __atomic_fetch_add(address, value, __ATOMIC_RELAXED);
#endif
}

}  // namespace orvo
