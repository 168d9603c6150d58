#include "moe/tile_layout.h"

#include <algorithm>
#include <cstring>

namespace orvo {
namespace {

// 16 x 16 sub-tiles keep a strip of source rows and destination columns in
// cache while the tile is turned around.
constexpr int64_t kSubTile = 16;

template <typename E>
void transpose_typed(E* dst, const E* src, int64_t rows, int64_t cols) {
  for (int64_t k0 = 0; k0 < cols; k0 += kSubTile) {
    const int64_t k1 = std::min(k0 + kSubTile, cols);
    for (int64_t r0 = 0; r0 < rows; r0 += kSubTile) {
      const int64_t r1 = std::min(r0 + kSubTile, rows);
      for (int64_t k = k0; k < k1; ++k) {
        E* out = dst + k * rows;
        for (int64_t r = r0; r < r1; ++r) out[r] = src[r * cols + k];
      }
    }
  }
}

template <typename E>
void scale_slab_typed(E* dst, const E* src, int32_t row_groups, int32_t col_groups) {
  for (int32_t c = 0; c < col_groups; ++c)
    for (int32_t j = 0; j < row_groups; ++j) dst[int64_t(c) * row_groups + j] = src[int64_t(j) * col_groups + c];
}

}  // namespace

void transpose_tile(void* dst, const void* src, int64_t rows, int64_t cols, int elem_bytes) {
  if (rows <= 0 || cols <= 0) return;
  if (elem_bytes == 2)
    transpose_typed(static_cast<uint16_t*>(dst), static_cast<const uint16_t*>(src), rows, cols);
  else
    transpose_typed(static_cast<uint8_t*>(dst), static_cast<const uint8_t*>(src), rows, cols);
}

void copy_scale_slab(void* dst, const void* src, int32_t row_groups, int32_t col_groups, int entry_bytes) {
  if (col_groups <= 0) return;
  if (row_groups <= 1) {
    std::memcpy(dst, src, size_t(col_groups) * size_t(entry_bytes));
    return;
  }
  switch (entry_bytes) {
    case 4:
      scale_slab_typed(static_cast<uint32_t*>(dst), static_cast<const uint32_t*>(src), row_groups, col_groups);
      break;
    case 2:
      scale_slab_typed(static_cast<uint16_t*>(dst), static_cast<const uint16_t*>(src), row_groups, col_groups);
      break;
    default:
      scale_slab_typed(static_cast<uint8_t*>(dst), static_cast<const uint8_t*>(src), row_groups, col_groups);
      break;
  }
}

}  // namespace orvo
