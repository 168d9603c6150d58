#pragma once
// MXFP4 tile bodies: E2M1 codes with one E8M0 power-of-two scale per 32 k, in
// one of two layouts:
//   column-scale: one byte per column and group, K/32 rows of ldw bytes:
//                 column c of group g at scales[g*ldw + c];
//   block-scale:  one byte per 32-column tile and group, the K/32 bytes of a
//                 tile consecutive: tile t, group g at scales[t*(K/32) + g].
#include <cstdint>

#include "kernels/gemm_4bit_tile.h"

namespace orvo {
namespace fp4_detail {

struct Mxfp4ColScale {
  static constexpr int kGroupK = 32;

  const uint8_t* scales;  // the tile's bytes of scale row 0 (col_off applied)
  int64_t ldw;
  __m512 lut;             // e2m1_lut
  __m512 s0, s1;          // scales of the current group, tile columns 0..15 and 16..31

  ORVO_ALWAYS_INLINE Mxfp4ColScale(const uint8_t* block_scales, int64_t ldw_, int64_t col_off, int64_t /*K*/,
                                   __m512 lut_)
      : scales(block_scales + col_off), ldw(ldw_), lut(lut_), s0(_mm512_setzero_ps()), s1(_mm512_setzero_ps()) {}

  ORVO_ALWAYS_INLINE void begin_group(int64_t g) {
    s0 = e8m0_to_f32(scales + g * ldw);
    s1 = e8m0_to_f32(scales + g * ldw + 16);
  }
  ORVO_ALWAYS_INLINE __m512 weights(__m512i codes, int h) const {
    return _mm512_mul_ps(e2m1_lookup(lut, codes), h == 0 ? s0 : s1);
  }
  static ORVO_ALWAYS_INLINE __m512 finish(__m512 acc) { return acc; }
};

struct Mxfp4BlockScale {
  static constexpr int kGroupK = 32;

  const uint8_t* scales;  // the tile's K/32 bytes
  __m512 lut;             // e2m1_lut
  __m512 table;           // e2m1_lut times the current group's scale

  ORVO_ALWAYS_INLINE Mxfp4BlockScale(const uint8_t* block_scales, int64_t /*ldw*/, int64_t col_off, int64_t K,
                                     __m512 lut_)
      : scales(block_scales + col_off / kColTile * (K / kGroupK)), lut(lut_), table(lut_) {}

  // One byte for the whole tile: the scale is folded into the table once per
  // group (16 products), so a looked-up weight needs no multiplication.
  ORVO_ALWAYS_INLINE void begin_group(int64_t g) { table = _mm512_mul_ps(lut, _mm512_set1_ps(e8m0_to_f32(scales[g]))); }
  ORVO_ALWAYS_INLINE __m512 weights(__m512i codes, int /*h*/) const { return e2m1_lookup(table, codes); }
  static ORVO_ALWAYS_INLINE __m512 finish(__m512 acc) { return acc; }
};

template <typename Layout, typename TA, int R>
ORVO_ALWAYS_INLINE void mxfp4_tile(const TA* A, int64_t lda, const uint8_t* W, int64_t ldw, float* C, int64_t ldc,
                                   const uint8_t* scales, int64_t K, __m512 lut, int64_t col_off) {
  tile_4bit<Layout, TA, R>(A, lda, W, ldw, C, ldc, K, Layout(scales, ldw, col_off, K, lut));
}

}  // namespace fp4_detail
}  // namespace orvo
