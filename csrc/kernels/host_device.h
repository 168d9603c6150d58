#pragma once
// What plain C++ needs to be compiled for the GPU as well as the CPU: the
// qualifier of a function both sides call, and float <-> bit pattern moves
// (memcpy on the host, the intrinsics on the device).
#include <cstdint>
#include <cstring>

#if defined(__CUDACC__)
#define ORVO_HOST_DEVICE __host__ __device__
#else
#define ORVO_HOST_DEVICE
#endif

namespace orvo {

ORVO_HOST_DEVICE inline float float_from_bits(uint32_t u) {
#if defined(__CUDA_ARCH__)
  return __uint_as_float(u);
#else
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
#endif
}

ORVO_HOST_DEVICE inline uint32_t bits_from_float(float f) {
#if defined(__CUDA_ARCH__)
  return __float_as_uint(f);
#else
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
#endif
}

}  // namespace orvo
