#pragma once
// The GPU prefill of one MoE layer: routing metadata, token gather, and for
// gate (when the layer has one), up and down the weight upload, its
// preparation into dense 16-bit matrices and one grouped GEMM over the active
// experts; the activation between up and down and the weighted combine into
// the caller's output. Everything is queued on the caller's stream inside the
// instantiation's leased GPU context and has finished when the call returns.
#include <cuda_runtime_api.h>

#include <cstdint>

#include "moe/moe_v2.h"

namespace orvo {

// input: [qlen][hidden_size] T; output: [qlen][hidden_size] T (a token
// without an active pair gets a zero row); topk_ids: [qlen][k] int32, ids
// outside [0, expert_num) select nothing; topk_weights: [qlen][k] float32.
// All four are device addresses of the context's device.
//
// Refuses before anything is queued: a layer whose instantiation holds no GPU
// context (std::runtime_error); a layer the context was not allocated for,
// qlen x k above its pair capacity, metadata beyond the workspace bound, a
// quantised layer with blocks other than 32 rows, k outside [1, top_k], a
// negative qlen and a zero address (std::invalid_argument). Runs on the
// context's device and gives the caller its current device back. Any failure
// after that raises std::runtime_error once the call's queued work has drained
// and the lease is free; the grouped-GEMM and final-synchronisation failures
// also print their messages.
template <class W, class T>
void gpu_prefill_impl(MOE_V2<W, T>& moe, uint64_t input, uint64_t output, uint64_t topk_ids, uint64_t topk_weights,
                      int32_t qlen, int32_t k, cudaStream_t stream);

}  // namespace orvo
