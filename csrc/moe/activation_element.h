#pragma once
// The expert activation of one element, for the GPU kernels and for host code
// that needs the CPU activation one value at a time. It follows the CPU
// routine (activation.cpp) operation by operation, with the same constants;
// only the reciprocal is an exact division instead of the 14-bit estimate and
// its Newton step, so results agree with the CPU within a few float ulps, far
// below the 16-bit rounding of the GPU's result.
//
// Every product and sum is rounded on its own and every fused multiply-add is
// written out: nvcc would otherwise fuse a multiply and a following add where
// the CPU rounds twice. A NaN gate or up value gives NaN in every form; the
// bounds are compared so that a NaN operand is kept, never dropped.
#include <math.h>

#include <cstdint>

#include "kernels/host_device.h"

namespace orvo {
namespace act {

// Each constant is the float32 nearest to the exact value named; the CPU
// activation (activation.cpp) uses the same ones.
constexpr float kLog2e = 1.44269502162933349609375f;  // 0x3FB8AA3B, 1 / ln 2
constexpr float kExpHi = 127.0f;                      // keeps 2^j a normal float
constexpr float kExpLo = -126.0f;
constexpr float kLn2 = 0.693147182464599609375f;  // 0x3F317218
constexpr float kC2 = 0.5f;
constexpr float kC3 = 0.16666667163372039794921875f;    // 0x3E2AAAAB, 1/6
constexpr float kC4 = 0.041666667908430099487304688f;   // 0x3D2AAAAB, 1/24
constexpr float kC5 = 0.0083333337679505348205566406f;  // 0x3C088889, 1/120
constexpr float kC6 = 0.0013888889225199818611145020f;  // 0x3AB60B61, 1/720

ORVO_HOST_DEVICE inline float mul(float a, float b) {
#if defined(__CUDA_ARCH__)
  return __fmul_rn(a, b);
#else
  return a * b;  // the host sources are built with -ffp-contract=off
#endif
}
ORVO_HOST_DEVICE inline float add(float a, float b) {
#if defined(__CUDA_ARCH__)
  return __fadd_rn(a, b);
#else
  return a + b;
#endif
}
ORVO_HOST_DEVICE inline float sub(float a, float b) {
#if defined(__CUDA_ARCH__)
  return __fsub_rn(a, b);
#else
  return a - b;
#endif
}
ORVO_HOST_DEVICE inline float div(float a, float b) {
#if defined(__CUDA_ARCH__)
  return __fdiv_rn(a, b);
#else
  return a / b;
#endif
}

// x86 min/max order (the first operand when it compares less/greater, else
// the second), except that a NaN first operand is returned.
ORVO_HOST_DEVICE inline float min_keep_nan(float a, float b) { return (a < b || a != a) ? a : b; }
ORVO_HOST_DEVICE inline float max_keep_nan(float a, float b) { return (a > b || a != a) ? a : b; }

// sigmoid of an argument already multiplied by log2 e. A NaN argument is
// clamped like the CPU's (to 127): the callers' products carry the NaN.
ORVO_HOST_DEVICE inline float sigmoid_log2(float x) {
  x = x < kExpHi ? x : kExpHi;
  x = x > kExpLo ? x : kExpLo;
  const float j = rintf(x);  // nearest, ties to even
  const float f = sub(x, j);
  const float pow2j = float_from_bits(uint32_t(int32_t(j) + 127) << 23);
  const float t = mul(f, kLn2);
  const float t2 = mul(t, t);
  const float t3 = mul(t, t2);
  const float t4 = mul(t, t3);
  const float t5 = mul(t, t4);
  float q = mul(mul(t, kC6), t5);
  q = fmaf(t5, kC5, q);
  q = fmaf(t4, kC4, q);
  q = fmaf(t3, kC3, q);
  q = fmaf(t2, kC2, q);
  q = fmaf(t, 1.0f, q);
  const float e = mul(add(q, 1.0f), pow2j);
  return div(e, add(e, 1.0f));
}

// swiglu-oai: min(g, L) * sigmoid(alpha * min(g, L)) * (clamp(u, L) + 1); the
// bound applies whatever L is. `alpha_log2e` is alpha * log2 e as one float
// product, formed once per launch as the CPU forms it once per row.
ORVO_HOST_DEVICE inline float swigluoai(float g, float u, float alpha_log2e, float limit) {
  const float gc = min_keep_nan(g, limit);
  const float uc = min_keep_nan(max_keep_nan(u, -limit), limit);
  const float p = mul(add(uc, 1.0f), gc);
  return mul(p, sigmoid_log2(mul(gc, alpha_log2e)));
}

// SiLU(g) * u, with gate and up clamped to [-L, L] when L > 0.
ORVO_HOST_DEVICE inline float silu(float g, float u, float limit) {
  if (limit > 0.0f) {
    const float gc = max_keep_nan(min_keep_nan(g, limit), -limit);
    const float uc = min_keep_nan(max_keep_nan(u, -limit), limit);
    const float s = sigmoid_log2(mul(gc, kLog2e));
    return mul(s, mul(gc, uc));
  }
  const float s = sigmoid_log2(mul(g, kLog2e));
  return mul(mul(g, u), s);
}

// Squared ReLU, of the value clamped to [-L, L] first when L > 0.
ORVO_HOST_DEVICE inline float relu2(float u, float limit) {
  float v = u;
  if (limit > 0.0f) v = max_keep_nan(min_keep_nan(v, limit), -limit);
  v = max_keep_nan(v, 0.0f);
  return mul(v, v);
}

}  // namespace act
}  // namespace orvo
