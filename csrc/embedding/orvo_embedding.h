#pragma once
// A BF16 token-embedding table split over the NUMA nodes of the process, and
// its CPU gather run as one job on the worker pool. The table neither creates
// the pool nor chooses the node interval: both come from the first MoE layer.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "embedding/embedding_config.h"
#include "kernels/element_types.h"

class OrvoEmbedding {
 public:
  // Copies num_embeddings rows of embedding_dim values from the host address
  // `table` into one block per part (embedding_split.h). Refuses a CPU
  // without the kernels' instruction sets (std::runtime_error,
  // cpu_features.h), then (ValueError in Python) a negative row count, a non-positive dim, a byte size beyond
  // 64 bits and a null table with rows; a failed block allocation frees what
  // was taken and throws std::bad_alloc.
  OrvoEmbedding(EmbeddingConfigV2 cfg, int64_t table);
  ~OrvoEmbedding();
  OrvoEmbedding(const OrvoEmbedding&) = delete;
  OrvoEmbedding& operator=(const OrvoEmbedding&) = delete;

  // Writes row ids[t] into out[t] for t < qlen; an id outside
  // [0, num_embeddings) leaves its output row untouched. Argument checks and
  // the check that a worker pool exists come before any row is written.
  void gather_cpu(int qlen, const int32_t* ids, orvo::BFloat16* out) const;

  // Page-lock the blocks for GPU transfers, or undo it. A table still pinned
  // when destroyed is unpinned first, so no freed block stays registered.
  void register_numa_weights();
  void unregister_numa_weights();

  // Queues on `stream` (a cudaStream_t as an integer): the ids from the
  // device into the staging, a host function running gather_cpu into the
  // staging output, and the rows back to `output_gpu`; returns once queued.
  // Refuses on the calling thread, before anything is queued: a negative
  // qlen, null addresses, a missing worker pool, more tokens or a longer row
  // than the staging holds, and a failed enqueue. A row whose id lies outside
  // the table arrives as zeros; a gather that fails delivers NaN rows.
  // Defined with the CUDA sources (module builds).
  void decode(int64_t stream, int qlen, int64_t ids_gpu, int64_t output_gpu);
  // Node for the staging: the GPU's node when it lies in the process's
  // interval, else the interval's first node.
  int local_numa_node() const;
  // Makes the staging pair from this table's max_batch_size and
  // embedding_dim, zero-filled and pinned; throws and leaves it absent when
  // it cannot be had.
  void alloc_staging_buffers() const;

  // Decode staging shared by every table, made by the first decode and kept
  // until the process ends.
  static inline int32_t* staging_ids_ = nullptr;
  static inline orvo::BFloat16* staging_output_ = nullptr;
  static inline int64_t staging_rows_ = 0;  // tokens it holds
  static inline int32_t staging_dim_ = 0;   // values per row

  EmbeddingConfigV2 cfg;
  std::vector<void*> numa_weights_;         // per part: its block, null without rows
  std::vector<size_t> numa_weight_bytes_;   // per part: the block's size, 0 without rows

 private:
  void free_blocks();
  bool pinned_ = false;
};
