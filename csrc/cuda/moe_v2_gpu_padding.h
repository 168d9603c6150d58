#pragma once
// Expert segments padded to multiples of 8 rows for the grouped GEMMs: the
// layout rule, the step that makes the device metadata follow it, and the fill
// of the rows no pair points to.
#include <cuda_runtime.h>

#include <cstdint>
#include <vector>

#include "cuda/moe_v2_gpu_metadata.h"

namespace orvo {

// The row multiple of a padded layout.
constexpr int32_t kSegmentAlign = 8;

struct ExpertSegmentPlan {
  bool padded = false;                   // some segment is longer than its count
  std::vector<int32_t> segment_rows;     // E: rows of each segment, 0 outside the active list
  std::vector<int64_t> segment_offsets;  // E: first row of each segment, 0 outside the active list
  int64_t total = 0;                     // rows used by all segments
};

// Segments of the active experts, in list order from row 0, each count raised
// to a multiple of `align`; an expert with no pair keeps 0 and 0.
void compute_padded_offsets(const std::vector<int32_t>& counts, const std::vector<int32_t>& active, int32_t num_experts,
                            std::vector<int32_t>* padded_counts, std::vector<int64_t>* padded_offsets, int64_t* total,
                            int32_t align);

// The layout of one call from the read-back counts, offsets and active list:
// padded when some active count is not a multiple of 8, the build's otherwise.
ExpertSegmentPlan plan_expert_segments(const RoutingMetadata& meta, const std::vector<int32_t>& counts,
                                       const std::vector<int32_t>& offsets, const std::vector<int32_t>& active);

// The plan's offsets over the first E device offsets (entry E keeps the
// unpadded total), every pair placed again by the active list, and
// `total_rows` set to the plan's total. Queued on `stream`.
void apply_expert_segments(RoutingMetadata* meta, const ExpertSegmentPlan& plan, const int32_t* topk_ids,
                           int32_t num_tokens, int32_t top_k, cudaStream_t stream);

// Clears the gap rows of every padded segment of `rows` (hidden_size elements
// of T per row). T is __nv_bfloat16 or __half.
template <class T>
void fill_padding_rows(T* rows, int32_t hidden_size, const std::vector<int32_t>& counts,
                       const std::vector<int32_t>& active, const ExpertSegmentPlan& plan, cudaStream_t stream);

}  // namespace orvo
