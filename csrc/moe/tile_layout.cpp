#include "moe/tile_layout.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "common/unaligned.h"

// GCC 12 reports the undefined-value idiom inside several AVX-512 intrinsics
// (_mm512_undefined_*) as an uninitialised use.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace orvo {
namespace {

// 16 x 16 sub-tiles keep a strip of source rows and destination columns in
// cache while the tile is turned around.
constexpr int64_t kSubTile = 16;

// Transposes a 16 x 16 matrix of 16-bit lanes held in eight registers, z[i]
// holding rows 2i and 2i + 1. Element (r, c) sits at address a = 16r + c
// (register a >> 5, lane a & 31); each round rotates the 8-bit address left
// by one, and four rounds swap its row and column halves. Afterwards z[j]
// holds columns 2j and 2j + 1.
// Output lane m of z[j] takes lane ((j & 1) << 4) | (m >> 1) of z[j >> 1]
// (m even) or of z[(j >> 1) + 4] (m odd; bit 5 of the index picks it).
struct alignas(64) RotateIndex {
  std::array<int16_t, 32> lanes;
};
constexpr RotateIndex rotate_index(int s) {
  RotateIndex r{};
  for (int m = 0; m < 32; ++m) r.lanes[size_t(m)] = int16_t(((m & 1) << 5) | (s << 4) | (m >> 1));
  return r;
}
constexpr RotateIndex kRotate[2] = {rotate_index(0), rotate_index(1)};

inline void transpose16x16_epi16(__m512i z[8]) {
  const __m512i idx0 = _mm512_load_si512(kRotate[0].lanes.data());
  const __m512i idx1 = _mm512_load_si512(kRotate[1].lanes.data());
  for (int round = 0; round < 4; ++round) {
    __m512i out[8];
    for (int j = 0; j < 8; ++j) out[j] = _mm512_permutex2var_epi16(z[j >> 1], (j & 1) ? idx1 : idx0, z[(j >> 1) + 4]);
    for (int j = 0; j < 8; ++j) z[j] = out[j];
  }
}

// One full 16 x 16 sub-tile; 1-byte elements travel widened to 16 bits.
template <typename E>
inline void transpose_full_subtile(E* dst, const E* src, int64_t rows, int64_t cols) {
  auto load_row = [&](int64_t r) -> __m256i {
    if constexpr (sizeof(E) == 2) return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + r * cols));
    else return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + r * cols)));
  };
  auto store_col = [&](int64_t k, __m256i v) {
    if constexpr (sizeof(E) == 2) _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + k * rows), v);
    else _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k * rows), _mm256_cvtepi16_epi8(v));
  };
  __m512i z[8];
  for (int i = 0; i < 8; ++i) z[i] = _mm512_inserti64x4(_mm512_castsi256_si512(load_row(2 * i)), load_row(2 * i + 1), 1);
  transpose16x16_epi16(z);
  for (int j = 0; j < 8; ++j) {
    store_col(2 * j, _mm512_castsi512_si256(z[j]));
    store_col(2 * j + 1, _mm512_extracti64x4_epi64(z[j], 1));
  }
}

template <typename E>
void transpose_typed(E* dst, const E* src, int64_t rows, int64_t cols) {
  for (int64_t k0 = 0; k0 < cols; k0 += kSubTile) {
    const int64_t k1 = std::min(k0 + kSubTile, cols);
    for (int64_t r0 = 0; r0 < rows; r0 += kSubTile) {
      const int64_t r1 = std::min(r0 + kSubTile, rows);
      if (k1 - k0 == kSubTile && r1 - r0 == kSubTile) {
        transpose_full_subtile(dst + k0 * rows + r0, src + r0 * cols + k0, rows, cols);
        continue;
      }
      for (int64_t k = k0; k < k1; ++k) {  // partial sub-tiles at the edges
        E* out = dst + k * rows;
        for (int64_t r = r0; r < r1; ++r) out[r] = load_unaligned(src, r * cols + k);
      }
    }
  }
}

// The destination is a node buffer, aligned for E; the source is the engine's
// array at the address it gave, aligned or not.
template <typename E>
void scale_slab_typed(E* dst, const E* src, int32_t row_groups, int32_t col_groups) {
  for (int32_t c = 0; c < col_groups; ++c)
    for (int32_t j = 0; j < row_groups; ++j)
      dst[int64_t(c) * row_groups + j] = load_unaligned(src, int64_t(j) * col_groups + c);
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
