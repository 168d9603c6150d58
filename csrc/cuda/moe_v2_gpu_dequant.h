#pragma once
// Weight preparation of the GPU prefill: the staged node tiles of one matrix
// (gate, up or down) of every active expert become one dense row-major
// [N][K] matrix of T per slot, the grouped GEMM's B operand. T is
// __nv_bfloat16 or __half. K is the row length, N the row count; slot z holds
// the z-th active expert, and slots from num_active on are not written.
// Every launcher queues one launch over all slots on `stream` and raises when
// the launch is refused; with num_active < 1 it queues nothing.
//
// The quantised formats read the scale staging of 32-row blocks (the only
// block size the GPU road accepts for them).
#include <cuda_runtime_api.h>
#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_fp8.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cuda/grid_blocks.h"

namespace orvo {

// The grids of the preparations of one matrix (K values per row, N rows) for
// num_active slots: the relayout of 16-bit weights, and the dequantising
// kernels of every other format.
GridExtent reorder_weight_grid(int num_active, int K, int N);
GridExtent dequant_reorder_grid(int num_active, int K, int N);

// BF16 and FP16 weights: a relayout, bit for bit. `elems_per_expert` is the
// slot stride of `raw` (hidden_size * intermediate_size, K * N for every matrix).
template <class T>
void launch_reorder_weight(const T* raw, T* out, int num_active, int K, int N, int block, int64_t elems_per_expert,
                           cudaStream_t stream);

// FP8 E4M3 weights with float scales, and 4-bit integer weights (value q - 8)
// with bfloat16 scales: one scale per group_n rows by group_k columns.
template <class T>
void launch_fp8_dequant_reorder(const void* raw, const void* scales, T* out, int num_active, int K, int N, int block,
                                int group_k, int group_n, cudaStream_t stream);
template <class T>
void launch_wna16_dequant_reorder(const void* raw, const void* scales, T* out, int num_active, int K, int N, int block,
                                  int group_k, int group_n, cudaStream_t stream);

// NVFP4: E2M1 weights, E4M3 scales per row and 16 K values, times the global
// scale global_scales[slot_experts[z] * n_mats + mat_idx] of the slot's expert.
template <class T>
void launch_nvfp4_dequant_reorder(const void* packed, const void* block_scales, const float* global_scales,
                                  const int* slot_experts, T* out, int num_active, int K, int N, int group_k,
                                  int group_n, int n_mats, int mat_idx, cudaStream_t stream);

// MXFP4: E2M1 weights, E8M0 scales per 32 K values, per row when group_n is 1,
// else one per 32-row block.
template <class T>
void launch_mxfp4_dequant_reorder(const void* packed, const void* scales, T* out, int num_active, int K, int N,
                                  int group_k, int group_n, cudaStream_t stream);

// The NVFP4 side area of the workspace, from byte 128 MiB: the active expert
// ids in slot order (expert_num reserved), the w13 global scales
// ((has_gate + 1) per expert: gate then up), the w2 global scales (one per expert).
constexpr size_t kNvfp4SideAreaOffset = size_t(128) << 20;
struct Nvfp4SideArea {
  int* slot_experts;
  float* w13;
  float* w2;
};
Nvfp4SideArea nvfp4_side_area(void* workspace, int expert_num, bool has_gate);

// Copies the active list and the layer's global scales into the side area on
// `stream` and waits for them; a layer without global scales (null host
// arrays) gets 1.0 for every one, as its CPU road uses. Failed copies raise.
void stage_nvfp4_side_area(const Nvfp4SideArea& area, const std::vector<int>& active, const float* w13_global_scale,
                           const float* w2_global_scale, int expert_num, bool has_gate, cudaStream_t stream);

}  // namespace orvo
