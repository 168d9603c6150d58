#pragma once
// Scalar references for the CPU matrix kernels, written independently of the
// kernels: decoders from the format's fields with ldexp (no bit tricks, no
// F16C), and a GEMM that runs the float32 chain acc = fma(a, w, acc) in
// increasing k from +0.0. Weights that carry a scale are passed to ref_gemm
// already scaled and rounded to float, as the kernels use them.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "kernels/element_types.h"

namespace kref {

inline float from_fields(bool negative, double magnitude) {
  const float f = static_cast<float>(magnitude);  // exact for every format here
  return negative ? -f : f;
}

inline float bf16(uint16_t c) {
  const int e = (c >> 7) & 0xFF, m = c & 0x7F;
  if (e == 0xFF) return m ? std::numeric_limits<float>::quiet_NaN() : from_fields(c >> 15, INFINITY);
  return from_fields(c >> 15, e == 0 ? std::ldexp(double(m), -126 - 7) : std::ldexp(double(128 + m), e - 127 - 7));
}

inline float fp16(uint16_t c) {
  const int e = (c >> 10) & 0x1F, m = c & 0x3FF;
  if (e == 0x1F) return m ? std::numeric_limits<float>::quiet_NaN() : from_fields(c >> 15, INFINITY);
  return from_fields(c >> 15, e == 0 ? std::ldexp(double(m), -14 - 10) : std::ldexp(double(1024 + m), e - 15 - 10));
}

inline float e4m3(uint8_t c) {
  const int e = (c >> 3) & 0xF, m = c & 0x7;
  if ((c & 0x7F) == 0x7F) return std::numeric_limits<float>::quiet_NaN();
  return from_fields(c >> 7, e == 0 ? std::ldexp(double(m), -6 - 3) : std::ldexp(double(8 + m), e - 7 - 3));
}

inline float e8m0(uint8_t c) {
  if (c == 0xFF) return std::numeric_limits<float>::quiet_NaN();
  return static_cast<float>(std::ldexp(1.0, int(c) - 127));
}

inline float e2m1(uint8_t c) {
  const int e = (c >> 1) & 0x3, m = c & 0x1;
  return from_fields((c >> 3) & 1, e == 0 ? 0.5 * m : std::ldexp(double(2 + m), e - 2));
}

inline float widen(float v) { return v; }
inline float widen(orvo::BFloat16 v) { return bf16(v.bits); }
inline float widen(orvo::Float16 v) { return fp16(v.bits); }

inline uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

// Equal bit patterns, or both NaN (NaN payloads are not part of any contract
// unless a test checks them explicitly).
inline bool same(float x, float y) { return (std::isnan(x) && std::isnan(y)) || bits(x) == bits(y); }

// C[r * ldc + n] = chain over k of fma(a(r, k), w(k, n), acc) from +0.0, for
// r < M, n < N. a and w return the widened (and, where scaled, already rounded)
// float32 operands.
template <typename AFn, typename WFn>
void ref_gemm(int64_t M, int64_t N, int64_t K, AFn&& a, WFn&& w, float* C, int64_t ldc) {
  for (int64_t r = 0; r < M; ++r)
    for (int64_t n = 0; n < N; ++n) {
      float acc = 0.0f;
      for (int64_t k = 0; k < K; ++k) acc = std::fma(a(r, k), w(k, n), acc);
      C[r * ldc + n] = acc;
    }
}

}  // namespace kref
