#include "moe/activation.h"

#include <immintrin.h>

#include "moe/activation_element.h"

// GCC 12 reports the undefined-value idiom inside several AVX-512 intrinsics
// (_mm512_undefined_*) as a possibly uninitialised use.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace orvo {
namespace {

// The constants of the element form the GPU kernels compute (activation_element.h).
using act::kC2;
using act::kC3;
using act::kC4;
using act::kC5;
using act::kC6;
using act::kExpHi;
using act::kExpLo;
using act::kLn2;
using act::kLog2e;

// sigmoid of an argument already multiplied by log2 e: 2^x is then e^arg.
// 2^x = 2^j * e^(f ln 2) with j = round(x), the second factor a degree-6
// Taylor polynomial; 1 / (1 + E) by the 14-bit estimate and one Newton step.
inline __m512 sigmoid_log2(__m512 x) {
  const __m512 one = _mm512_set1_ps(1.0f);
  x = _mm512_min_ps(x, _mm512_set1_ps(kExpHi));
  x = _mm512_max_ps(x, _mm512_set1_ps(kExpLo));
  const __m512i j = _mm512_cvtps_epi32(x);  // nearest, ties to even (default mode)
  const __m512 f = _mm512_sub_ps(x, _mm512_cvtepi32_ps(j));
  const __m512 pow2j = _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_add_epi32(j, _mm512_set1_epi32(127)), 23));
  const __m512 t = _mm512_mul_ps(f, _mm512_set1_ps(kLn2));
  const __m512 t2 = _mm512_mul_ps(t, t);
  const __m512 t3 = _mm512_mul_ps(t, t2);
  const __m512 t4 = _mm512_mul_ps(t, t3);
  const __m512 t5 = _mm512_mul_ps(t, t4);
  __m512 q = _mm512_mul_ps(_mm512_mul_ps(t, _mm512_set1_ps(kC6)), t5);
  q = _mm512_fmadd_ps(t5, _mm512_set1_ps(kC5), q);
  q = _mm512_fmadd_ps(t4, _mm512_set1_ps(kC4), q);
  q = _mm512_fmadd_ps(t3, _mm512_set1_ps(kC3), q);
  q = _mm512_fmadd_ps(t2, _mm512_set1_ps(kC2), q);
  q = _mm512_fmadd_ps(t, one, q);
  const __m512 e = _mm512_mul_ps(_mm512_add_ps(q, one), pow2j);
  const __m512 d = _mm512_add_ps(e, one);
  __m512 r = _mm512_rcp14_ps(d);
  r = _mm512_sub_ps(_mm512_add_ps(r, r), _mm512_mul_ps(r, _mm512_mul_ps(r, d)));
  return _mm512_mul_ps(e, r);
}

// Clamps of a gate or up value x against a bound b. x86 min/max return their
// second operand when either is NaN: with x first, a tie (-0.0 against +0.0)
// gives the bound as it always has, and a NaN bound gives NaN; a NaN x is put
// back afterwards so that it reaches the result (scalar form in activation.h).
inline __m512 min_keep_nan(__m512 x, __m512 b) {
  return _mm512_mask_mov_ps(_mm512_min_ps(x, b), _mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q), x);
}
inline __m512 max_keep_nan(__m512 x, __m512 b) {
  return _mm512_mask_mov_ps(_mm512_max_ps(x, b), _mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q), x);
}

enum class Form { SquaredRelu, SquaredReluClamped, SwigluOai, ClampedSilu, Silu };

template <Form F>
inline __m512 activate(__m512 g, __m512 u, __m512 lim, __m512 neg_lim, __m512 alpha_log2e) {
  // A NaN gc or uc makes the product p NaN, so the sigmoid's own clamp of a
  // NaN argument (to 127) cannot hide it.
  if constexpr (F == Form::SquaredRelu) {
    const __m512 v = max_keep_nan(u, _mm512_setzero_ps());
    return _mm512_mul_ps(v, v);
  } else if constexpr (F == Form::SquaredReluClamped) {
    __m512 v = min_keep_nan(u, lim);
    v = max_keep_nan(v, neg_lim);
    v = max_keep_nan(v, _mm512_setzero_ps());
    return _mm512_mul_ps(v, v);
  } else if constexpr (F == Form::SwigluOai) {
    const __m512 gc = min_keep_nan(g, lim);  // the gate has no lower bound here
    const __m512 uc = min_keep_nan(max_keep_nan(u, neg_lim), lim);
    const __m512 p = _mm512_mul_ps(_mm512_add_ps(uc, _mm512_set1_ps(1.0f)), gc);
    return _mm512_mul_ps(p, sigmoid_log2(_mm512_mul_ps(gc, alpha_log2e)));
  } else if constexpr (F == Form::ClampedSilu) {
    const __m512 gc = max_keep_nan(min_keep_nan(g, lim), neg_lim);
    const __m512 uc = min_keep_nan(max_keep_nan(u, neg_lim), lim);
    const __m512 s = sigmoid_log2(_mm512_mul_ps(gc, _mm512_set1_ps(kLog2e)));
    return _mm512_mul_ps(s, _mm512_mul_ps(gc, uc));
  } else {
    const __m512 s = sigmoid_log2(_mm512_mul_ps(g, _mm512_set1_ps(kLog2e)));
    return _mm512_mul_ps(_mm512_mul_ps(g, u), s);
  }
}

template <Form F>
void run(const float* gate, float* up, int n, float limit, float alpha_log2e) {
  const __m512 lim = _mm512_set1_ps(limit);
  const __m512 neg_lim = _mm512_set1_ps(-limit);
  const __m512 al = _mm512_set1_ps(alpha_log2e);
  constexpr bool kGate = F != Form::SquaredRelu && F != Form::SquaredReluClamped;
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512 g = kGate ? _mm512_loadu_ps(gate + i) : _mm512_setzero_ps();
    _mm512_storeu_ps(up + i, activate<F>(g, _mm512_loadu_ps(up + i), lim, neg_lim, al));
  }
  if (i < n) {  // the task bodies pass multiples of 32; other callers get a masked tail
    const __mmask16 m = static_cast<__mmask16>((1u << (n - i)) - 1u);
    const __m512 g = kGate ? _mm512_maskz_loadu_ps(m, gate + i) : _mm512_setzero_ps();
    _mm512_mask_storeu_ps(up + i, m, activate<F>(g, _mm512_maskz_loadu_ps(m, up + i), lim, neg_lim, al));
  }
}

}  // namespace

void apply_activation(bool has_gate_proj, int32_t activation_type, float swiglu_alpha, float swiglu_limit,
                      const float* gate, float* up, int n) {
  if (n <= 0) return;
  if (!has_gate_proj) {
    if (swiglu_limit > 0.0f)
      run<Form::SquaredReluClamped>(gate, up, n, swiglu_limit, 0.0f);
    else
      run<Form::SquaredRelu>(gate, up, n, swiglu_limit, 0.0f);
  } else if (activation_type == 1) {
    run<Form::SwigluOai>(gate, up, n, swiglu_limit, swiglu_alpha * kLog2e);
  } else if (swiglu_limit > 0.0f) {
    run<Form::ClampedSilu>(gate, up, n, swiglu_limit, 0.0f);
  } else {
    run<Form::Silu>(gate, up, n, swiglu_limit, 0.0f);
  }
}

}  // namespace orvo
