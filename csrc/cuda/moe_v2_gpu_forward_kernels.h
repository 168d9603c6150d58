#pragma once
// The element-wise kernels around the grouped GEMMs of a GPU prefill: the
// token gather into expert-grouped rows, the weighted combine of the Down
// rows into the output, and the activation between Up and Down. Each launcher
// queues one kernel on `stream` with its fixed configuration; T is
// __nv_bfloat16 or __half.
#include <cuda_runtime.h>

#include <cstdint>

#include "cuda/grid_blocks.h"

namespace orvo {

// The grids of the launchers below, for the driver's checks ahead of a call:
// the gather of `pairs` pairs, the combine of num_tokens x hidden_size, an
// activation over n elements.
GridExtent reorder_tokens_grid(int64_t pairs);
GridExtent weighted_sum_grid(int32_t num_tokens, int32_t hidden_size);
GridExtent activation_grid(int64_t n);

// Row t of `input` into row token_positions[p] of `input_rows` for every pair
// p = t * top_k + j with a row (pairs that select nothing have -1).
template <class T>
void launch_moe_reorder_tokens(const T* input, const int32_t* token_positions, const int32_t* topk_ids, T* input_rows,
                               int32_t num_tokens, int32_t hidden_size, int32_t top_k, cudaStream_t stream);

// output[t] = sum of topk_weights[p] * down_rows[token_positions[p]] over the
// pairs of token t whose expert is in the device active list; zeros for a
// token without one.
template <class T>
void launch_moe_weighted_sum(const T* down_rows, const float* topk_weights, const int32_t* token_positions,
                             const int32_t* topk_ids, T* output, int32_t num_tokens, int32_t hidden_size, int32_t top_k,
                             const int32_t* active_experts, int32_t num_active, int32_t num_experts,
                             cudaStream_t stream);

// The three activation forms over elements [0, n); `out` may be `up` / `in`.
template <class T>
void launch_moe_swigluoai_fuse(const T* gate, const T* up, T* out, int64_t n, float swiglu_alpha, float swiglu_limit,
                               cudaStream_t stream);
template <class T>
void launch_moe_silu_fuse(const T* gate, const T* up, T* out, int64_t n, float swiglu_limit, cudaStream_t stream);
template <class T>
void launch_moe_relu2_fuse(const T* in, T* out, int64_t n, float swiglu_limit, cudaStream_t stream);

// The layer's activation in place on `up` (n elements): squared ReLU without a
// gate, swiglu-oai for activation_type 1, SiLU otherwise.
template <class T>
void launch_moe_activation(bool has_gate_proj, int32_t activation_type, float swiglu_alpha, float swiglu_limit,
                           const T* gate, T* up, int64_t n, cudaStream_t stream);

}  // namespace orvo
