#pragma once
// Shape of one embedding table. Filled from Python, copied by value into
// every table object; no invariants.

#include <cstdint>
#include <type_traits>

struct EmbeddingConfigV2 {
  int32_t num_processes = 1;  // stored; nothing reads it
  int32_t process_id = 0;     // stored; nothing reads it
  int32_t gpu_id = 0;         // its NUMA node receives the decode staging
  int64_t num_embeddings = 0;
  int32_t embedding_dim = 256;  // BF16 elements per row
  int32_t max_batch_size = 4;   // decode staging capacity, in tokens
};

static_assert(std::is_trivially_copyable_v<EmbeddingConfigV2>);
static_assert(std::is_standard_layout_v<EmbeddingConfigV2>);
static_assert(sizeof(EmbeddingConfigV2) == 32);
