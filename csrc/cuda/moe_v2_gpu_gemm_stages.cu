// Grouped GEMM stages of the gate, up and down projections.
#include "cuda/moe_v2_gpu_gemm_stages.h"

#include <cstdio>
#include <stdexcept>
#include <string>

namespace orvo {
namespace {

template <class T>
void grouped_gemm_stage(const char* projection, const T* A, const T* B, T* D, RoutingMetadata* meta, int32_t K,
                        int32_t N, const int32_t* slot_map, cudaStream_t stream) {
  using E = typename GemmElement<T>::type;
  if (meta->num_active == 0) return;
  std::vector<int32_t> counts, offsets, active;
  meta->copy_to_host(stream, counts, offsets, active);  // also waits for the weights' preparation
  const ExpertSegmentPlan plan = plan_expert_segments(*meta, counts, offsets, active);
  GroupedGemmRunner<E> runner;
  const int status = runner.run(expert_gemm_problems(plan, counts, active, A, B, D, K, N, slot_map), stream,
                                /*a_row_major=*/true, /*c_row_major=*/true, 1.0f, 0.0f);
  if (status != kGemmSuccess) {
    std::printf("%s GEMM failed: %d\n", projection, status);
    throw std::runtime_error(std::string(projection) + " GEMM failed: " + std::to_string(status) + " (" +
                             grouped_gemm_status_name(status) + ")");
  }
}

}  // namespace

template <class T>
std::vector<GroupedGemmProblem<typename GemmElement<T>::type>> expert_gemm_problems(
    const ExpertSegmentPlan& plan, const std::vector<int32_t>& counts, const std::vector<int32_t>& active,
    const T* A, const T* B, T* D, int32_t K, int32_t N, const int32_t* slot_map) {
  using E = typename GemmElement<T>::type;
  std::vector<GroupedGemmProblem<E>> problems;
  for (const int32_t e : active) {
    if (counts[size_t(e)] == 0) continue;
    const int64_t first = plan.segment_offsets[size_t(e)];
    const int64_t slot = slot_map != nullptr ? slot_map[e] : e;
    problems.push_back(GroupedGemmProblem<E>{plan.segment_rows[size_t(e)], N, K,
                                             reinterpret_cast<const E*>(A + first * K),
                                             reinterpret_cast<const E*>(B + slot * N * K),
                                             reinterpret_cast<E*>(D + first * N)});
  }
  return problems;
}

template <class T>
void gate_grouped_gemm(const T* A, const T* B, T* D, RoutingMetadata* meta, int32_t K, int32_t N,
                       const int32_t* slot_map, cudaStream_t stream) {
  grouped_gemm_stage("Gate", A, B, D, meta, K, N, slot_map, stream);
}

template <class T>
void up_grouped_gemm(const T* A, const T* B, T* D, RoutingMetadata* meta, int32_t K, int32_t N,
                     const int32_t* slot_map, cudaStream_t stream) {
  grouped_gemm_stage("Up", A, B, D, meta, K, N, slot_map, stream);
}

template <class T>
void down_grouped_gemm(const T* A, const T* B, T* D, RoutingMetadata* meta, int32_t K, int32_t N,
                       const int32_t* slot_map, cudaStream_t stream) {
  grouped_gemm_stage("Down", A, B, D, meta, K, N, slot_map, stream);
}

#define ORVO_GEMM_STAGES(T)                                                                                       \
  template std::vector<GroupedGemmProblem<GemmElement<T>::type>> expert_gemm_problems<T>(                         \
      const ExpertSegmentPlan&, const std::vector<int32_t>&, const std::vector<int32_t>&, const T*, const T*, T*, \
      int32_t, int32_t, const int32_t*);                                                                          \
  template void gate_grouped_gemm<T>(const T*, const T*, T*, RoutingMetadata*, int32_t, int32_t, const int32_t*,  \
                                     cudaStream_t);                                                               \
  template void up_grouped_gemm<T>(const T*, const T*, T*, RoutingMetadata*, int32_t, int32_t, const int32_t*,    \
                                   cudaStream_t);                                                                 \
  template void down_grouped_gemm<T>(const T*, const T*, T*, RoutingMetadata*, int32_t, int32_t, const int32_t*,  \
                                     cudaStream_t);
ORVO_GEMM_STAGES(__nv_bfloat16)
ORVO_GEMM_STAGES(__half)

}  // namespace orvo
