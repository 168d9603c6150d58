#pragma once
// WNA16 tile bodies: 4-bit integers q (value q - 8) with one BF16 scale per
// column per 32 k. The scale rows hold exactly 32 entries (one per column of
// the block's single column tile): the scale of column c in group g is
// scales[32g + col_off + c].
#include <cstdint>

#include "kernels/gemm_4bit_tile.h"

namespace orvo {
namespace fp4_detail {

struct Wna16Format {
  static constexpr int kGroupK = 32;
  static constexpr int64_t kScaleRow = 32;  // scale entries per group

  const BFloat16* scales;  // the tile's entries of scale row 0 (col_off applied)
  __m512 values;           // q - 8 for q = 0 .. 15, as float
  __m512 s0, s1;           // scales of the current group, tile columns 0..15 and 16..31

  ORVO_ALWAYS_INLINE Wna16Format(const BFloat16* block_scales, int64_t col_off)
      : scales(block_scales + col_off),
        values(_mm512_setr_ps(-8, -7, -6, -5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7)),
        s0(_mm512_setzero_ps()),
        s1(_mm512_setzero_ps()) {}

  ORVO_ALWAYS_INLINE void begin_group(int64_t g) {
    s0 = bf16_to_f32(scales + kScaleRow * g);
    s1 = bf16_to_f32(scales + kScaleRow * g + 16);
  }
  // (q - 8) * scale: a 4-bit integer times a BF16 value, exact in float32
  // unless it overflows.
  ORVO_ALWAYS_INLINE __m512 weights(__m512i codes, int h) const {
    return _mm512_mul_ps(_mm512_permutexvar_ps(codes, values), h == 0 ? s0 : s1);
  }
  static ORVO_ALWAYS_INLINE __m512 finish(__m512 acc) { return acc; }
};

template <typename TA, int R>
ORVO_ALWAYS_INLINE void wna16_tile(const TA* A, int64_t lda, const uint8_t* W, int64_t ldw, float* C, int64_t ldc,
                                   const BFloat16* scales, int64_t K, int64_t col_off) {
  tile_4bit<Wna16Format, TA, R>(A, lda, W, ldw, C, ldc, K, Wna16Format(scales, col_off));
}

}  // namespace fp4_detail
}  // namespace orvo
