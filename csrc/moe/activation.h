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
void apply_activation(bool has_gate_proj, int32_t activation_type, float swiglu_alpha, float swiglu_limit,
                      const float* gate, float* up, int n);

}  // namespace orvo
