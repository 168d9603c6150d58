#pragma once
// Node-local tile layout of the 16-bit and FP8 formats: the block's rows x K
// weights stored K-major, so a kernel reads the block as K rows of `rows`
// consecutive weights (leading dimension = block rows), and the scale slab of
// one tile. Pure routines; the weight placement calls them per tile.
#include <cstdint>

namespace orvo {

// dst[k * rows + r] = src[r * cols + k] for r < rows, k < cols; elements of
// `elem_bytes` (1 or 2) bytes, copied bit for bit. Nothing is touched when
// rows or cols is not positive.
void transpose_tile(void* dst, const void* src, int64_t rows, int64_t cols, int elem_bytes);

// Scales of one tile. `src` is the tile's first source scale row; source rows
// hold `col_groups` entries of `entry_bytes` bytes.
//   row_groups <= 1 (block mode): the col_groups entries of that one row.
//   row_groups >= 2 (column mode): dst[c * row_groups + j] = src[j * col_groups + c],
//   a run of row_groups per-row-group scales for each column group.
void copy_scale_slab(void* dst, const void* src, int32_t row_groups, int32_t col_groups, int entry_bytes);

}  // namespace orvo
