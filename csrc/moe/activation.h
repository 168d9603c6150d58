#pragma once
// The element-wise activation between an expert's gate/up and down
// projections. One routine for every CPU path so that decode and batched
// forward, in every weight format, produce the same numbers.
#include <cstdint>

namespace orvo {

// Selects one of four forms, in this order:
//   no gate                -> squared ReLU of up (clamped to [0, limit] when limit > 0)
//   activation_type == 1   -> swiglu-oai: min(g, L) * sigmoid(alpha * min(g, L)) * (clamp(u, L) + 1)
//   limit > 0              -> clamped SiLU: SiLU(clamp(g, L)) * clamp(u, L)
//   otherwise              -> SiLU(g) * u
// Overwrites up[0, n) with the result; `gate` is read only with a gate.
// The exponential is a fixed polynomial approximation (no library call), so
// the results are reproducible bit for bit.
//
// Every clamp of a gate or up value x against a bound b (L, -L or 0) is, per
// element,
//   min(x, b) = isnan(x) ? x : (x < b ? x : b)
//   max(x, b) = isnan(x) ? x : (x > b ? x : b)
// so a NaN gate or up value gives a NaN result in every form, a NaN bound
// gives NaN, and a tie returns the bound (min(-0.0, +0.0) is +0.0). Note that
// C's fminf/fmaxf differ on all three. The sigmoid's own clamp of its
// argument, min then max against 127 and -126, is x < b ? x : b and
// x > b ? x : b without the NaN rule (a NaN argument becomes 127); the NaN
// of a gate or up value reaches the result through the product beside it.
void apply_activation(bool has_gate_proj, int32_t activation_type, float swiglu_alpha, float swiglu_limit,
                      const float* gate, float* up, int n);

}  // namespace orvo
