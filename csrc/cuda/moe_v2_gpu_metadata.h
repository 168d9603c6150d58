#pragma once
// Routing metadata of one GPU prefill call: the (token, slot) pairs grouped by
// expert. Counts, segment offsets and the row of every pair are computed on
// the device inside the context's workspace; the host reads back only what it
// needs to lay out the grouped GEMMs.
#include <cuda_runtime.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cuda/grid_blocks.h"

namespace orvo {

// Temporary storage the device-wide prefix sum is given.
constexpr size_t kScanTempBytes = 131072;

struct RoutingMetadata {
  int32_t* expert_offsets;      // E + 1: segment starts; entry E the unpadded total
  int32_t* token_positions;     // P: row of each pair, -1 for a pair that selects nothing
  int32_t* active_experts;      // A: device copy of the ascending active list
  int32_t* expert_counts;       // E: counts, then the placement cursors
  int32_t* expert_counts_copy;  // E: the counts kept for the host
  void* temp_storage;
  uint64_t temp_storage_bytes;
  int32_t total_rows;
  int32_t num_active;
  int64_t num_pairs;
  int32_t num_experts;

  // Fills counts (E), offsets (the first E entries) and active (A) from the
  // device arrays and returns once `stream` has drained.
  void copy_to_host(cudaStream_t stream, std::vector<int32_t>& counts, std::vector<int32_t>& offsets,
                    std::vector<int32_t>& active) const;
};

// Bytes the record's device arrays take, laid out back to back from byte 0.
uint64_t routing_metadata_bytes(int32_t num_experts, int64_t num_pairs, int32_t num_active);

// The record laid out over `workspace` with its host fields set. Throws
// std::invalid_argument when the arrays would pass byte `limit`.
RoutingMetadata lay_out_routing_metadata(void* workspace, uint64_t limit, int32_t num_experts, int64_t num_pairs,
                                         int32_t num_active);

// Counts, offsets, the device active list and the rows of all pairs, queued on
// `stream`; `active_experts` is the host list (ascending, each id present in
// `topk_ids`). Returns with the placement still queued and `total_rows` set.
void build_routing_metadata(const int32_t* topk_ids, const int32_t* active_experts, int32_t num_tokens, int32_t top_k,
                            RoutingMetadata* meta, cudaStream_t stream);

// The grid of the counting and the placing kernel over `pairs` pairs.
GridExtent routing_pairs_grid(int64_t pairs);

// Clears the cursors and places every pair again from the current offsets,
// only pairs of the device active list when `use_active_list` is set.
void place_routing_pairs(const RoutingMetadata& meta, const int32_t* topk_ids, int32_t num_tokens, int32_t top_k,
                         bool use_active_list, cudaStream_t stream);

}  // namespace orvo
