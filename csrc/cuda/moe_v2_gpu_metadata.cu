// Routing metadata on the device: per-expert pair counts, their exclusive
// prefix sum as segment offsets, and the row of every (token, slot) pair.
#include "cuda/moe_v2_gpu_metadata.h"

#include <stdexcept>
#include <string>

#include "cuda/check_cuda.h"
#include "cuda/device_atomics.h"
#include "cuda/device_scan.h"
#include "cuda/grid_blocks.h"
#include "cuda/kernel_launch.h"
#include "cuda/moe_v2_gpu_active_list.h"

namespace orvo {
namespace {

constexpr unsigned kThreads = 256;  // one pair per thread
static_assert(kThreads == 256, "metadata kernels: blocks of 256 threads");

__host__ __device__ void expert_counts_body(const KernelIndex& ix, const int32_t* topk_ids, int32_t* expert_counts,
                                            int32_t num_tokens, int32_t top_k, int32_t num_experts) {
  const int64_t p = ix.global_x();
  if (p >= int64_t(num_tokens) * top_k) return;
  const int32_t e = topk_ids[p];
  if (e >= 0 && e < num_experts) atomic_add(&expert_counts[e], 1);
}

// A pair whose id is outside [0, E), or not in the list when one is given,
// gets row -1: the gather and the combine skip it.
__host__ __device__ void token_positions_body(const KernelIndex& ix, const int32_t* topk_ids,
                                              const int32_t* expert_offsets, int32_t* token_positions, int32_t* cursors,
                                              int32_t num_tokens, int32_t top_k, const int32_t* active_experts,
                                              int32_t num_active, int32_t num_experts) {
  const int64_t p = ix.global_x();
  if (p >= int64_t(num_tokens) * top_k) return;
  const int32_t e = topk_ids[p];
  const bool placed =
      e >= 0 && e < num_experts && (active_experts == nullptr || in_active_list(active_experts, num_active, e));
  token_positions[p] = placed ? expert_offsets[e] + atomic_add(&cursors[e], 1) : -1;
}

// Work queued into host memory of the caller (read-back values) must not land
// after the error has unwound that memory: wait for the stream first.
template <class F>
void drain_on_error(cudaStream_t stream, F&& queue) {
  try {
    queue();
  } catch (...) {
    (void)cudaStreamSynchronize(stream);
    throw;
  }
}

}  // namespace

__global__ void compute_expert_counts_kernel(const int32_t* topk_ids, int32_t* expert_counts, int32_t num_tokens,
                                             int32_t top_k, int32_t num_experts) {
  expert_counts_body(kernel_index(), topk_ids, expert_counts, num_tokens, top_k, num_experts);
}

__global__ void compute_token_positions_kernel(const int32_t* topk_ids, const int32_t* expert_offsets,
                                               int32_t* token_positions, int32_t* cursors, int32_t num_tokens,
                                               int32_t top_k, const int32_t* active_experts, int32_t num_active,
                                               int32_t num_experts) {
  token_positions_body(kernel_index(), topk_ids, expert_offsets, token_positions, cursors, num_tokens, top_k,
                       active_experts, num_active, num_experts);
}

GridExtent routing_pairs_grid(int64_t pairs) { return GridExtent{blocks_for(pairs, kThreads)}; }

uint64_t routing_metadata_bytes(int32_t num_experts, int64_t num_pairs, int32_t num_active) {
  return 4 * (3 * uint64_t(num_experts) + 1) + 4 * uint64_t(num_pairs) + 4 * uint64_t(num_active) + kScanTempBytes;
}

RoutingMetadata lay_out_routing_metadata(void* workspace, uint64_t limit, int32_t num_experts, int64_t num_pairs,
                                         int32_t num_active) {
  if (num_experts < 1 || num_pairs < 0 || num_active < 0 || num_active > num_experts)
    throw std::invalid_argument("routing metadata: bad shape (experts " + std::to_string(num_experts) + ", pairs " +
                                std::to_string(num_pairs) + ", active " + std::to_string(num_active) + ")");
  const uint64_t bytes = routing_metadata_bytes(num_experts, num_pairs, num_active);
  if (bytes > limit)
    throw std::invalid_argument("routing metadata: " + std::to_string(bytes) + " bytes pass the workspace bound of " +
                                std::to_string(limit) + " bytes");
  int32_t* at = static_cast<int32_t*>(workspace);
  RoutingMetadata meta{};
  meta.expert_offsets = at;
  at += num_experts + 1;
  meta.token_positions = at;
  at += num_pairs;
  meta.active_experts = at;
  at += num_active;
  meta.expert_counts = at;
  at += num_experts;
  meta.expert_counts_copy = at;
  at += num_experts;
  meta.temp_storage = at;
  meta.temp_storage_bytes = kScanTempBytes;
  meta.total_rows = 0;
  meta.num_active = num_active;
  meta.num_pairs = num_pairs;
  meta.num_experts = num_experts;
  return meta;
}

void place_routing_pairs(const RoutingMetadata& meta, const int32_t* topk_ids, int32_t num_tokens, int32_t top_k,
                         bool use_active_list, cudaStream_t stream) {
  check_cuda(cudaMemsetAsync(meta.expert_counts, 0, sizeof(int32_t) * size_t(meta.num_experts), stream));
  const int64_t pairs = int64_t(num_tokens) * top_k;
  if (pairs <= 0) return;
  const Launch l{"compute_token_positions_kernel",
                 checked_grid("compute_token_positions_kernel", routing_pairs_grid(pairs)),
                 dim3(kThreads), 0, stream};
  launch_kernel(l, compute_token_positions_kernel, token_positions_body, topk_ids, meta.expert_offsets,
                meta.token_positions, meta.expert_counts, num_tokens, top_k,
                use_active_list ? meta.active_experts : nullptr, use_active_list ? meta.num_active : 0,
                meta.num_experts);
}

void build_routing_metadata(const int32_t* topk_ids, const int32_t* active_experts, int32_t num_tokens, int32_t top_k,
                            RoutingMetadata* meta, cudaStream_t stream) {
  const int32_t E = meta->num_experts;
  const int64_t pairs = int64_t(num_tokens) * top_k;
  if (E < 1 || num_tokens < 0 || top_k < 0 || pairs != meta->num_pairs)
    throw std::invalid_argument("build_routing_metadata: " + std::to_string(num_tokens) + " tokens x " +
                                std::to_string(top_k) + " do not match the laid-out record");
  const size_t e_bytes = sizeof(int32_t) * size_t(E);
  check_cuda(cudaMemcpyAsync(meta->active_experts, active_experts, sizeof(int32_t) * size_t(meta->num_active),
                             cudaMemcpyHostToDevice, stream));
  check_cuda(cudaMemsetAsync(meta->expert_counts, 0, e_bytes, stream));
  if (pairs > 0) {
    const Launch l{"compute_expert_counts_kernel",
                   checked_grid("compute_expert_counts_kernel", routing_pairs_grid(pairs)), dim3(kThreads), 0,
                   stream};
    launch_kernel(l, compute_expert_counts_kernel, expert_counts_body, topk_ids, meta->expert_counts, num_tokens, top_k,
                  E);
  }
  check_cuda(cudaMemcpyAsync(meta->expert_counts_copy, meta->expert_counts, e_bytes, cudaMemcpyDeviceToDevice, stream));

  // The prefix sum must fit the storage the workspace gives it.
  size_t scan_bytes = 0;
  cudaError_t status = device_exclusive_sum(nullptr, scan_bytes, meta->expert_counts, meta->expert_offsets, E, stream);
  if (status != cudaSuccess)
    throw std::runtime_error(std::string("routing metadata prefix sum: storage query failed: ") +
                             cudaGetErrorString(status));
  if (scan_bytes > meta->temp_storage_bytes)
    throw std::runtime_error("routing metadata prefix sum: needs " + std::to_string(scan_bytes) +
                             " bytes of temporary storage, the workspace gives " +
                             std::to_string(meta->temp_storage_bytes));
  scan_bytes = meta->temp_storage_bytes;
  status = device_exclusive_sum(meta->temp_storage, scan_bytes, meta->expert_counts, meta->expert_offsets, E, stream);
  if (status != cudaSuccess)
    throw std::runtime_error(std::string("routing metadata prefix sum failed: ") + cudaGetErrorString(status));

  // The total from the last offset and the last count.
  int32_t last_offset = 0, last_count = 0;
  drain_on_error(stream, [&] {
    check_cuda(
        cudaMemcpyAsync(&last_offset, meta->expert_offsets + (E - 1), sizeof(int32_t), cudaMemcpyDeviceToHost, stream));
    check_cuda(cudaMemcpyAsync(&last_count, meta->expert_counts_copy + (E - 1), sizeof(int32_t), cudaMemcpyDeviceToHost,
                               stream));
    check_cuda(cudaStreamSynchronize(stream));
  });
  const int32_t total = last_offset + last_count;
  meta->total_rows = total;
  check_cuda(cudaMemcpyAsync(meta->expert_offsets + E, &total, sizeof(int32_t), cudaMemcpyHostToDevice, stream));
  place_routing_pairs(*meta, topk_ids, num_tokens, top_k, false, stream);
}

void RoutingMetadata::copy_to_host(cudaStream_t stream, std::vector<int32_t>& counts, std::vector<int32_t>& offsets,
                                   std::vector<int32_t>& active) const {
  counts.assign(size_t(num_experts), 0);
  offsets.assign(size_t(num_experts), 0);
  active.assign(size_t(num_active), 0);
  const size_t e_bytes = sizeof(int32_t) * size_t(num_experts);
  drain_on_error(stream, [&] {
    check_cuda(cudaMemcpyAsync(counts.data(), expert_counts_copy, e_bytes, cudaMemcpyDeviceToHost, stream));
    check_cuda(cudaMemcpyAsync(offsets.data(), expert_offsets, e_bytes, cudaMemcpyDeviceToHost, stream));
    check_cuda(cudaMemcpyAsync(active.data(), active_experts, sizeof(int32_t) * size_t(num_active),
                               cudaMemcpyDeviceToHost, stream));
    check_cuda(cudaStreamSynchronize(stream));
  });
}

}  // namespace orvo
