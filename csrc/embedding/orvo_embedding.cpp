/*
 * Copies a BF16 table from a host address into one block per NUMA node of the process's interval
 * at construction, then serves CPU gathers by copying each requested row out of the block that
 * holds it. The constructor and the gather derive the same split: the gather takes the part count
 * from the number of blocks, so rows_per_part and each row's part agree with how the rows were
 * copied. The gather runs on a worker pool that must already exist. Pinning registers every
 * non-null block with its recorded size, and the destructor unpins before it frees.
 */
#include "embedding/orvo_embedding.h"

#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "backend/backend_numa.h"
#include "backend/cpu_features.h"
#include "backend/numa_alloc.h"
#include "common/host_pinning.h"
#include "common/unaligned.h"
#include "embedding/embedding_split.h"

namespace {

constexpr int64_t kElementBytes = sizeof(orvo::BFloat16);
static_assert(sizeof(orvo::BFloat16) == 2, "table rows are 2-byte elements");

void validate_config(const EmbeddingConfigV2& cfg, int64_t table) {
  if (cfg.num_embeddings < 0)
    throw std::invalid_argument("OrvoEmbedding: num_embeddings must not be negative, got " +
                                std::to_string(cfg.num_embeddings));
  if (cfg.embedding_dim < 1)
    throw std::invalid_argument("OrvoEmbedding: embedding_dim must be positive, got " +
                                std::to_string(cfg.embedding_dim));
  const int64_t row_bytes = int64_t{cfg.embedding_dim} * kElementBytes;
  // row_bytes is at least 2 (dim 256 gives 512), so this bound keeps num_embeddings * row_bytes,
  // and every per-part product taken from it later, within int64.
  if (cfg.num_embeddings > std::numeric_limits<int64_t>::max() / row_bytes)
    throw std::invalid_argument("OrvoEmbedding: num_embeddings x embedding_dim does not fit in 64-bit bytes");
  // A table with no rows may have a null address, because nothing is copied from it.
  if (cfg.num_embeddings > 0 && table == 0) throw std::invalid_argument("OrvoEmbedding: table address is null");
}

}  // namespace

OrvoEmbedding::OrvoEmbedding(EmbeddingConfigV2 config, int64_t table) : cfg(config) {
  orvo::require_cpu_features();
  validate_config(cfg, table);
  const NumaRange range = Backend_NUMA::curr_process_numa_;
  const int parts = orvo::embedding_parts(range);
  // Example: 10 rows over 3 nodes gives 4 rows per part, and parts of 4, 4 and 2 rows.
  const int64_t rows_per_part = orvo::embedding_rows_per_part(cfg.num_embeddings, parts);
  const int64_t row_bytes = int64_t{cfg.embedding_dim} * kElementBytes;
  numa_weights_.assign(parts, nullptr);
  numa_weight_bytes_.assign(parts, 0);
  const char* src = reinterpret_cast<const char*>(static_cast<uintptr_t>(table));
  for (int i = 0; i < parts; ++i) {
    const int64_t rows = orvo::embedding_part_rows(cfg.num_embeddings, rows_per_part, i);
    // An empty part keeps a null block and 0 bytes, which pinning and unpinning skip.
    if (rows <= 0) continue;
    const size_t bytes = static_cast<size_t>(rows * row_bytes);
    void* block = numa_alloc_aligned(bytes, range.start_node + i);
    if (block == nullptr) {  // numa_alloc_aligned has said how much and where
      // The constructor is throwing, so the destructor will not run; the blocks already copied
      // must be released here.
      free_blocks();
      throw std::bad_alloc();
    }
    // Part i starts at row rows_per_part * i, because every earlier part holds exactly
    // rows_per_part rows.
    std::memcpy(block, src + rows_per_part * row_bytes * i, bytes);
    numa_weights_[i] = block;
    numa_weight_bytes_[i] = bytes;
  }
}

OrvoEmbedding::~OrvoEmbedding() {
  if (pinned_) unregister_numa_weights();
  free_blocks();
}

void OrvoEmbedding::free_blocks() {
  for (void*& block : numa_weights_) {
    numa_free_aligned(block);
    block = nullptr;
  }
}

void OrvoEmbedding::gather_cpu(int qlen, const int32_t* ids, orvo::BFloat16* out) const {
  if (qlen < 0) throw std::invalid_argument("OrvoEmbedding: qlen must not be negative, got " + std::to_string(qlen));
  if (qlen > 0 && ids == nullptr) throw std::invalid_argument("OrvoEmbedding.prefill: ids_cpu address is null");
  if (qlen > 0 && out == nullptr) throw std::invalid_argument("OrvoEmbedding.prefill: output_cpu address is null");
  Backend_NUMA* pool = Backend_NUMA::instance_;
  // The table borrows the pool of the MoE layers; it never starts one itself.
  if (pool == nullptr)
    throw std::runtime_error("OrvoEmbedding: no worker pool yet; build an MoE layer before the first gather");

  // This matches the constructor's part count, so rows_per_part and embedding_locate send each id
  // to the block it was copied into.
  const int parts = static_cast<int>(numa_weights_.size());
  const int64_t num_embeddings = cfg.num_embeddings;
  const int64_t rows_per_part = orvo::embedding_rows_per_part(num_embeddings, parts);
  const size_t row_bytes = size_t(cfg.embedding_dim) * kElementBytes;
  char* dst = reinterpret_cast<char*>(out);
  pool->do_k_work_stealing_job(1, qlen, nullptr,
                               [&](int t) {
                                 const int64_t id = orvo::load_unaligned(ids, t);
                                 // The check is made on the 64-bit id, so a negative or too-large
                                 // id never indexes a block.
                                 if (id < 0 || id >= num_embeddings) return;  // row keeps its contents
                                 const orvo::EmbeddingRowPlace at =
                                     orvo::embedding_locate(id, rows_per_part, parts);
                                 const char* row =
                                     static_cast<const char*>(numa_weights_[at.part]) + at.local * row_bytes;
                                 std::memcpy(dst + size_t(t) * row_bytes, row, row_bytes);
                               },
                               nullptr);
}

void OrvoEmbedding::register_numa_weights() {
  for (size_t i = 0; i < numa_weights_.size(); ++i)
    if (numa_weights_[i] != nullptr) orvo::pin_host_memory(numa_weights_[i], numa_weight_bytes_[i]);
  pinned_ = true;
}

void OrvoEmbedding::unregister_numa_weights() {
  for (void* block : numa_weights_)
    if (block != nullptr) orvo::unpin_host_memory(block);
  pinned_ = false;
}
