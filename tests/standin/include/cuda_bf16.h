#pragma once
// The bfloat16 device element type for the host road, written for what the
// project's kernels use: the 16-bit code, its widening, and rounding to
// nearest even (NaN becomes the canonical 0x7FFF, as the device gives it).
#include <cstdint>
#include <cstring>

struct __nv_bfloat16 {
  unsigned short __x;
};

inline unsigned short __bfloat16_as_ushort(__nv_bfloat16 h) { return h.__x; }
inline __nv_bfloat16 __ushort_as_bfloat16(unsigned short u) { return __nv_bfloat16{u}; }

inline float __bfloat162float(__nv_bfloat16 h) {
  const uint32_t bits = uint32_t(h.__x) << 16;
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

inline __nv_bfloat16 __float2bfloat16_rn(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  if ((u & 0x7FFFFFFFu) > 0x7F800000u) return __nv_bfloat16{0x7FFF};
  u += 0x7FFFu + ((u >> 16) & 1u);  // carries into the exponent where it must, up to infinity
  return __nv_bfloat16{uint16_t(u >> 16)};
}
