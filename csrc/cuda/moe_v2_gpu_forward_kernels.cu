// Token gather, weighted combine and activation kernels of the GPU prefill.
// Each __global__ kernel is a thin wrapper around a __host__ __device__ body
// that takes its place in the grid, so the host road runs the same code.
#include "cuda/moe_v2_gpu_forward_kernels.h"

#include "cuda/gpu_element.h"
#include "cuda/grid_blocks.h"
#include "cuda/kernel_launch.h"
#include "cuda/moe_v2_gpu_active_list.h"

namespace orvo {
namespace {

// Gather: 32 pairs per block of 32 x 8 threads; x walks the columns, y the pairs.
constexpr unsigned kGatherPairs = 32;
constexpr unsigned kGatherX = 32, kGatherY = 8;
// Combine: one token and 64 consecutive columns per block.
constexpr unsigned kCombineColumns = 64;
// Activations: one element per thread.
constexpr unsigned kActivationThreads = 256;
static_assert(kGatherX * kGatherY == 256 && kGatherPairs == 32, "gather: 32 pairs per block of 32 x 8 threads");
static_assert(kCombineColumns == 64, "combine: blocks of 64 threads, one column each");
static_assert(kActivationThreads == 256, "activations: blocks of 256 threads");

// No id is read: a pair that selects nothing has row -1, ids outside [0, E) included.
template <class T>
__host__ __device__ void reorder_tokens_body(const KernelIndex& ix, const T* input, const int32_t* token_positions,
                                             const int32_t* /*topk_ids*/, T* input_rows, int32_t num_tokens,
                                             int32_t hidden_size, int32_t top_k) {
  const int64_t pairs = int64_t(num_tokens) * top_k;
  for (unsigned i = ix.thread.y; i < kGatherPairs; i += kGatherY) {
    const int64_t p = int64_t(ix.block.x) * kGatherPairs + i;
    if (p >= pairs) return;
    const int32_t row = token_positions[p];
    if (row < 0) continue;
    const T* src = input + (p / top_k) * hidden_size;
    T* dst = input_rows + int64_t(row) * hidden_size;
    for (int64_t h = ix.thread.x; h < hidden_size; h += kGatherX) dst[h] = src[h];
  }
}

// A pair counts when its expert is in the active list and it has a row; the
// sum runs over the slots in order, one fused multiply-add each, and is
// rounded to T once. `flag` is part of the launch's parameters; nothing reads it.
template <class T>
__host__ __device__ void weighted_sum_body(const KernelIndex& ix, const T* down_rows, const float* topk_weights,
                                           const int32_t* token_positions, const int32_t* topk_ids, T* output,
                                           int32_t /*num_tokens*/, int32_t hidden_size, int32_t top_k, bool /*flag*/,
                                           const int32_t* active_experts, int32_t num_active, int32_t /*num_experts*/) {
  const int64_t column = int64_t(ix.block.y) * kCombineColumns + ix.thread.x;
  if (column >= hidden_size) return;
  const int64_t first_pair = int64_t(ix.block.x) * top_k;
  float sum = 0.0f;
  for (int32_t j = 0; j < top_k; ++j) {
    const int64_t p = first_pair + j;
    const int32_t row = token_positions[p];
    if (row < 0 || !in_active_list(active_experts, num_active, topk_ids[p])) continue;
    sum = fmaf(topk_weights[p], to_float(down_rows[int64_t(row) * hidden_size + column]), sum);
  }
  output[int64_t(ix.block.x) * hidden_size + column] = from_float<T>(sum);
}

template <class T>
__host__ __device__ void swigluoai_body(const KernelIndex& ix, const T* gate, const T* up, T* out, int64_t n,
                                        float swiglu_alpha, float swiglu_limit) {
  const int64_t i = ix.global_x();
  if (i >= n) return;
  const float alpha_log2e = act::mul(swiglu_alpha, act::kLog2e);
  out[i] = from_float<T>(act::swigluoai(to_float(gate[i]), to_float(up[i]), alpha_log2e, swiglu_limit));
}

template <class T>
__host__ __device__ void silu_body(const KernelIndex& ix, const T* gate, const T* up, T* out, int64_t n,
                                   float swiglu_limit) {
  const int64_t i = ix.global_x();
  if (i >= n) return;
  out[i] = from_float<T>(act::silu(to_float(gate[i]), to_float(up[i]), swiglu_limit));
}

template <class T>
__host__ __device__ void relu2_body(const KernelIndex& ix, const T* in, T* out, int64_t n, float swiglu_limit) {
  const int64_t i = ix.global_x();
  if (i >= n) return;
  out[i] = from_float<T>(act::relu2(to_float(in[i]), swiglu_limit));
}

}  // namespace

template <class T>
__global__ void moe_reorder_tokens(const T* input, const int32_t* token_positions, const int32_t* topk_ids,
                                   T* input_rows, int32_t num_tokens, int32_t hidden_size, int32_t top_k) {
  reorder_tokens_body<T>(kernel_index(), input, token_positions, topk_ids, input_rows, num_tokens, hidden_size, top_k);
}

template <class T>
__global__ void moe_weighted_sum_kernel(const T* down_rows, const float* topk_weights, const int32_t* token_positions,
                                        const int32_t* topk_ids, T* output, int32_t num_tokens, int32_t hidden_size,
                                        int32_t top_k, bool flag, const int32_t* active_experts, int32_t num_active,
                                        int32_t num_experts) {
  weighted_sum_body<T>(kernel_index(), down_rows, topk_weights, token_positions, topk_ids, output, num_tokens,
                       hidden_size, top_k, flag, active_experts, num_active, num_experts);
}

template <class T>
__global__ void moe_swigluoai_fuse_kernel(const T* gate, const T* up, T* out, int64_t n, float swiglu_alpha,
                                          float swiglu_limit) {
  swigluoai_body<T>(kernel_index(), gate, up, out, n, swiglu_alpha, swiglu_limit);
}

template <class T>
__global__ void moe_silu_fuse_kernel(const T* gate, const T* up, T* out, int64_t n, float swiglu_limit) {
  silu_body<T>(kernel_index(), gate, up, out, n, swiglu_limit);
}

template <class T>
__global__ void moe_relu2_fuse_kernel(const T* in, T* out, int64_t n, float swiglu_limit) {
  relu2_body<T>(kernel_index(), in, out, n, swiglu_limit);
}

GridExtent reorder_tokens_grid(int64_t pairs) { return GridExtent{blocks_for(pairs, kGatherPairs)}; }
GridExtent weighted_sum_grid(int32_t num_tokens, int32_t hidden_size) {
  return GridExtent{num_tokens, blocks_for(hidden_size, kCombineColumns)};
}
GridExtent activation_grid(int64_t n) { return GridExtent{blocks_for(n, kActivationThreads)}; }

template <class T>
void launch_moe_reorder_tokens(const T* input, const int32_t* token_positions, const int32_t* topk_ids, T* input_rows,
                               int32_t num_tokens, int32_t hidden_size, int32_t top_k, cudaStream_t stream) {
  const int64_t pairs = int64_t(num_tokens) * top_k;
  if (pairs <= 0) return;
  const Launch l{"moe_reorder_tokens", checked_grid("moe_reorder_tokens", reorder_tokens_grid(pairs)),
                 dim3(kGatherX, kGatherY), 0, stream};
  launch_kernel(l, moe_reorder_tokens<T>, reorder_tokens_body<T>, input, token_positions, topk_ids, input_rows,
                num_tokens, hidden_size, top_k);
}

template <class T>
void launch_moe_weighted_sum(const T* down_rows, const float* topk_weights, const int32_t* token_positions,
                             const int32_t* topk_ids, T* output, int32_t num_tokens, int32_t hidden_size, int32_t top_k,
                             const int32_t* active_experts, int32_t num_active, int32_t num_experts,
                             cudaStream_t stream) {
  if (num_tokens <= 0 || hidden_size <= 0) return;
  const Launch l{"moe_weighted_sum_kernel",
                 checked_grid("moe_weighted_sum_kernel", weighted_sum_grid(num_tokens, hidden_size)),
                 dim3(kCombineColumns), 0, stream};
  launch_kernel(l, moe_weighted_sum_kernel<T>, weighted_sum_body<T>, down_rows, topk_weights, token_positions, topk_ids,
                output, num_tokens, hidden_size, top_k, false, active_experts, num_active, num_experts);
}

template <class T>
void launch_moe_swigluoai_fuse(const T* gate, const T* up, T* out, int64_t n, float swiglu_alpha, float swiglu_limit,
                               cudaStream_t stream) {
  if (n <= 0) return;
  const Launch l{"moe_swigluoai_fuse_kernel", checked_grid("moe_swigluoai_fuse_kernel", activation_grid(n)),
                 dim3(kActivationThreads), 0, stream};
  launch_kernel(l, moe_swigluoai_fuse_kernel<T>, swigluoai_body<T>, gate, up, out, n, swiglu_alpha, swiglu_limit);
}

template <class T>
void launch_moe_silu_fuse(const T* gate, const T* up, T* out, int64_t n, float swiglu_limit, cudaStream_t stream) {
  if (n <= 0) return;
  const Launch l{"moe_silu_fuse_kernel", checked_grid("moe_silu_fuse_kernel", activation_grid(n)),
                 dim3(kActivationThreads), 0, stream};
  launch_kernel(l, moe_silu_fuse_kernel<T>, silu_body<T>, gate, up, out, n, swiglu_limit);
}

template <class T>
void launch_moe_relu2_fuse(const T* in, T* out, int64_t n, float swiglu_limit, cudaStream_t stream) {
  if (n <= 0) return;
  const Launch l{"moe_relu2_fuse_kernel", checked_grid("moe_relu2_fuse_kernel", activation_grid(n)),
                 dim3(kActivationThreads), 0, stream};
  launch_kernel(l, moe_relu2_fuse_kernel<T>, relu2_body<T>, in, out, n, swiglu_limit);
}

template <class T>
void launch_moe_activation(bool has_gate_proj, int32_t activation_type, float swiglu_alpha, float swiglu_limit,
                           const T* gate, T* up, int64_t n, cudaStream_t stream) {
  if (!has_gate_proj)
    launch_moe_relu2_fuse<T>(up, up, n, swiglu_limit, stream);
  else if (activation_type == 1)
    launch_moe_swigluoai_fuse<T>(gate, up, up, n, swiglu_alpha, swiglu_limit, stream);
  else
    launch_moe_silu_fuse<T>(gate, up, up, n, swiglu_limit, stream);
}

#define ORVO_FORWARD_KERNELS(T)                                                                                       \
  template void launch_moe_reorder_tokens<T>(const T*, const int32_t*, const int32_t*, T*, int32_t, int32_t, int32_t, \
                                             cudaStream_t);                                                           \
  template void launch_moe_weighted_sum<T>(const T*, const float*, const int32_t*, const int32_t*, T*, int32_t,       \
                                           int32_t, int32_t, const int32_t*, int32_t, int32_t, cudaStream_t);         \
  template void launch_moe_swigluoai_fuse<T>(const T*, const T*, T*, int64_t, float, float, cudaStream_t);            \
  template void launch_moe_silu_fuse<T>(const T*, const T*, T*, int64_t, float, cudaStream_t);                        \
  template void launch_moe_relu2_fuse<T>(const T*, T*, int64_t, float, cudaStream_t);                                 \
  template void launch_moe_activation<T>(bool, int32_t, float, float, const T*, T*, int64_t, cudaStream_t);
ORVO_FORWARD_KERNELS(__nv_bfloat16)
ORVO_FORWARD_KERNELS(__half)
#undef ORVO_FORWARD_KERNELS

}  // namespace orvo
