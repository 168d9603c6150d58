#pragma once
// The projection stages of a GPU prefill: each multiplies every active
// expert's segment of rows by that expert's dense weight matrix with one
// grouped GEMM. A: the expert-grouped rows (K elements each); B: one N x K
// matrix per slot, slot s at element s * N * K; D: the output rows (N
// elements each). T is __nv_bfloat16 or __half.
#include <cuda_runtime_api.h>

#include <cstdint>
#include <vector>

#include "cuda/grouped_gemm_runner.h"
#include "cuda/moe_v2_gpu_metadata.h"
#include "cuda/moe_v2_gpu_padding.h"

namespace orvo {

// One problem per active expert with pairs, in the order of `active`: the
// expert's segment of A and D and its weight slot (slot_map[e], or e when
// `slot_map` is null). Offsets are formed in 64 bits.
template <class T>
std::vector<GroupedGemmProblem<typename GemmElement<T>::type>> expert_gemm_problems(
    const ExpertSegmentPlan& plan, const std::vector<int32_t>& counts, const std::vector<int32_t>& active,
    const T* A, const T* B, T* D, int32_t K, int32_t N, const int32_t* slot_map);

// Each reads the metadata back (synchronising `stream`), derives the segment
// layout and queues the grouped GEMM on `stream`. A runner status other than
// success is printed ("Gate GEMM failed: %d" and its siblings) and raised as
// std::runtime_error naming the projection and the status. Must follow the
// step that brought the metadata into its final layout.
template <class T>
void gate_grouped_gemm(const T* A, const T* B, T* D, RoutingMetadata* meta, int32_t K, int32_t N,
                       const int32_t* slot_map, cudaStream_t stream);
template <class T>
void up_grouped_gemm(const T* A, const T* B, T* D, RoutingMetadata* meta, int32_t K, int32_t N,
                     const int32_t* slot_map, cudaStream_t stream);
template <class T>
void down_grouped_gemm(const T* A, const T* B, T* D, RoutingMetadata* meta, int32_t K, int32_t N,
                       const int32_t* slot_map, cudaStream_t stream);

}  // namespace orvo
