#pragma once
// How a table's rows are cut over the nodes of the process: one part per node
// of the interval (one part when the interval is empty, before any pool
// exists), each part ceil(rows / parts) consecutive rows, so the last parts
// may be short or empty. Construction and every gather derive the same split
// from these functions.
#include <algorithm>
#include <cstdint>

#include "backend/backend_numa.h"

namespace orvo {

inline int embedding_parts(NumaRange range) { return std::max(1, range.end_node - range.start_node); }

// Rows held by every part but the last non-empty one; num_embeddings >= 0.
inline int64_t embedding_rows_per_part(int64_t num_embeddings, int parts) {
  return (num_embeddings + parts - 1) / parts;
}

// Rows of part `i`: those left after the earlier parts, at most `rows_per_part`.
inline int64_t embedding_part_rows(int64_t num_embeddings, int64_t rows_per_part, int i) {
  return std::max<int64_t>(0, std::min(rows_per_part, num_embeddings - rows_per_part * i));
}

struct EmbeddingRowPlace {
  int part;
  int64_t local;  // row within the part's block
};

// Where row `id` (0 <= id < num_embeddings) lives.
inline EmbeddingRowPlace embedding_locate(int64_t id, int64_t rows_per_part, int parts) {
  if (parts < 2) return {0, id};
  const int part = static_cast<int>(std::min<int64_t>(id / rows_per_part, parts - 1));
  return {part, id - rows_per_part * part};
}

}  // namespace orvo
