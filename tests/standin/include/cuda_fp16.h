#pragma once
// The half-precision device element type for the host road, written for what
// the project's kernels use: the 16-bit code, its widening, and rounding to
// nearest even (NaN becomes the canonical 0x7FFF, as the device gives it).
#include <cstdint>
#include <cstring>

struct __half {
  unsigned short __x;
};

inline unsigned short __half_as_ushort(__half h) { return h.__x; }
inline __half __ushort_as_half(unsigned short u) { return __half{u}; }

inline float __half2float(__half h) {
  const uint32_t sign = uint32_t(h.__x & 0x8000u) << 16;
  const uint32_t e = (h.__x >> 10) & 0x1Fu, m = h.__x & 0x3FFu;
  uint32_t bits;
  if (e == 0x1F) {
    bits = sign | 0x7F800000u | (m << 13);
  } else if (e != 0) {
    bits = sign | ((e + 112u) << 23) | (m << 13);
  } else {
    const float sub = float(m) * 0x1p-24f;  // exact
    std::memcpy(&bits, &sub, sizeof bits);
    bits |= sign;
  }
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

inline __half __float2half_rn(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  const uint16_t sign = uint16_t((u >> 16) & 0x8000u);
  const uint32_t a = u & 0x7FFFFFFFu;
  if (a > 0x7F800000u) return __half{0x7FFF};
  if (a >= 0x477FF000u) return __half{uint16_t(sign | 0x7C00u)};  // from 65520 on: infinity
  if (a >= 0x38800000u) {                                          // a normal half
    uint32_t r = a - 0x38000000u;                                   // exponent bias 127 -> 15
    r += 0xFFFu + ((r >> 13) & 1u);
    return __half{uint16_t(sign | (r >> 13))};
  }
  const int e = int(a >> 23);
  if (e < 102) return __half{sign};  // at most 2^-25: rounds to zero
  // Subnormal half: units of 2^-24, the value is m * 2^(e - 126) of them.
  const uint32_t m = (a & 0x7FFFFFu) | 0x800000u;
  const int shift = 126 - e;
  uint32_t q = m >> shift;
  const uint32_t rem = m & ((1u << shift) - 1u), halfway = 1u << (shift - 1);
  if (rem > halfway || (rem == halfway && (q & 1u))) ++q;
  return __half{uint16_t(sign | q)};
}
