// Expert row padding: the segment layout of one call, the device metadata
// made to follow it, and the fill of the gap rows.
#include "cuda/moe_v2_gpu_padding.h"

#include <cstdint>
#include <stdexcept>
#include <string>

#include "cuda/check_cuda.h"
#include "cuda/gpu_element.h"
#include "cuda/grid_blocks.h"
#include "cuda/kernel_launch.h"

namespace orvo {
namespace {

constexpr unsigned kFillThreads = 256;  // rows per block; the threads share the block's elements
static_assert(kFillThreads == 256, "gap fill: blocks of 256 threads");

// Zeroes every element of rows [first_row, end_row): block b takes the rows
// first_row + 256 b onwards and its threads stride over their elements.
template <class T>
__host__ __device__ void fill_padding_rows_body(const KernelIndex& ix, T* rows, int32_t hidden_size, int64_t first_row,
                                                int64_t end_row) {
  const int64_t begin = first_row + int64_t(ix.block.x) * kFillThreads;
  const int64_t end = end_row < begin + kFillThreads ? end_row : begin + kFillThreads;
  if (begin >= end) return;
  T* base = rows + begin * hidden_size;
  const int64_t elements = (end - begin) * hidden_size;
  for (int64_t i = ix.thread.x; i < elements; i += kFillThreads) base[i] = from_float<T>(0.0f);
}

}  // namespace

template <class T>
__global__ void fill_padding_rows_kernel(T* rows, int32_t hidden_size, int64_t first_row, int64_t end_row) {
  fill_padding_rows_body<T>(kernel_index(), rows, hidden_size, first_row, end_row);
}

void compute_padded_offsets(const std::vector<int32_t>& counts, const std::vector<int32_t>& active, int32_t num_experts,
                            std::vector<int32_t>* padded_counts, std::vector<int64_t>* padded_offsets, int64_t* total,
                            int32_t align) {
  if (padded_counts == nullptr || padded_offsets == nullptr || total == nullptr)
    throw std::invalid_argument("compute_padded_offsets: null output");
  if (align < 1) throw std::invalid_argument("compute_padded_offsets: align must be positive");
  if (num_experts < 0 || counts.size() < size_t(num_experts))
    throw std::invalid_argument("compute_padded_offsets: fewer counts than experts");
  padded_counts->assign(size_t(num_experts), 0);
  padded_offsets->assign(size_t(num_experts), 0);
  int64_t running = 0;
  for (const int32_t e : active) {
    if (e < 0 || e >= num_experts)
      throw std::invalid_argument("compute_padded_offsets: active expert " + std::to_string(e) + " outside [0, " +
                                  std::to_string(num_experts) + ")");
    const int64_t c = counts[size_t(e)];
    if (c <= 0) continue;
    const int64_t padded = (c + align - 1) - (c + align - 1) % align;
    if (padded > INT32_MAX)
      throw std::invalid_argument("compute_padded_offsets: " + std::to_string(c) + " rows of expert " +
                                  std::to_string(e) + " cannot be padded in 32 bits");
    (*padded_counts)[size_t(e)] = int32_t(padded);
    (*padded_offsets)[size_t(e)] = running;
    running += padded;
  }
  *total = running;
}

ExpertSegmentPlan plan_expert_segments(const RoutingMetadata& meta, const std::vector<int32_t>& counts,
                                       const std::vector<int32_t>& offsets, const std::vector<int32_t>& active) {
  const int32_t num_experts = meta.num_experts;
  if (num_experts < 0 || counts.size() < size_t(num_experts) || offsets.size() < size_t(num_experts))
    throw std::invalid_argument("plan_expert_segments: fewer counts or offsets than experts");
  ExpertSegmentPlan plan;
  for (const int32_t e : active) {
    if (e < 0 || e >= num_experts)
      throw std::invalid_argument("plan_expert_segments: active expert " + std::to_string(e) + " outside [0, " +
                                  std::to_string(num_experts) + ")");
    const int32_t c = counts[size_t(e)];
    if (c > 0 && c % kSegmentAlign != 0) plan.padded = true;
  }
  if (plan.padded) {
    compute_padded_offsets(counts, active, num_experts, &plan.segment_rows, &plan.segment_offsets, &plan.total,
                           kSegmentAlign);
    return plan;
  }
  // No count needs lengthening: the build's layout is already the padded one.
  plan.segment_rows.assign(counts.begin(), counts.begin() + num_experts);
  plan.segment_offsets.assign(size_t(num_experts), 0);
  for (const int32_t e : active) plan.segment_offsets[size_t(e)] = offsets[size_t(e)];
  plan.total = meta.total_rows;
  return plan;
}

void apply_expert_segments(RoutingMetadata* meta, const ExpertSegmentPlan& plan, const int32_t* topk_ids,
                           int32_t num_tokens, int32_t top_k, cudaStream_t stream) {
  const int32_t E = meta->num_experts;
  if (plan.segment_offsets.size() != size_t(E) || plan.total > INT32_MAX)
    throw std::invalid_argument("apply_expert_segments: the plan does not fit the metadata");
  // Read by the copy call before it returns (ordinary host memory).
  std::vector<int32_t> offsets(plan.segment_offsets.begin(), plan.segment_offsets.end());
  check_cuda(cudaMemcpyAsync(meta->expert_offsets, offsets.data(), sizeof(int32_t) * size_t(E), cudaMemcpyHostToDevice,
                             stream));
  place_routing_pairs(*meta, topk_ids, num_tokens, top_k, true, stream);
  meta->total_rows = int32_t(plan.total);
}

template <class T>
void fill_padding_rows(T* rows, int32_t hidden_size, const std::vector<int32_t>& counts,
                       const std::vector<int32_t>& active, const ExpertSegmentPlan& plan, cudaStream_t stream) {
  if (!plan.padded || hidden_size <= 0) return;
  for (const int32_t e : active) {
    if (e < 0 || size_t(e) >= counts.size() || size_t(e) >= plan.segment_rows.size())
      throw std::invalid_argument("fill_padding_rows: active expert " + std::to_string(e) + " outside the plan");
    const int64_t c = counts[size_t(e)], p = plan.segment_rows[size_t(e)];
    if (c >= p) continue;
    const int64_t first = plan.segment_offsets[size_t(e)] + c, end = plan.segment_offsets[size_t(e)] + p;
    const Launch l{"fill_padding_rows_kernel", dim3(grid_blocks("fill_padding_rows_kernel", p - c, kFillThreads)),
                   dim3(kFillThreads), 0, stream};
    launch_kernel(l, fill_padding_rows_kernel<T>, fill_padding_rows_body<T>, rows, hidden_size, first, end);
  }
}

template void fill_padding_rows<__nv_bfloat16>(__nv_bfloat16*, int32_t, const std::vector<int32_t>&,
                                               const std::vector<int32_t>&, const ExpertSegmentPlan&, cudaStream_t);
template void fill_padding_rows<__half>(__half*, int32_t, const std::vector<int32_t>&, const std::vector<int32_t>&,
                                        const ExpertSegmentPlan&, cudaStream_t);

}  // namespace orvo
