#pragma once
// NVFP4 tile bodies: E2M1 codes with one E4M3 scale per column per 16 k and a
// float32 global scale that multiplies each finished sum once. The scale rows
// share the weights' row stride: column c of group g at scales[g*ldw + c].
#include <cstdint>

#include "kernels/gemm_4bit_tile.h"

namespace orvo {
namespace fp4_detail {

struct Nvfp4Format {
  static constexpr int kGroupK = 16;

  const uint8_t* scales;  // the tile's bytes of scale row 0 (col_off applied)
  int64_t ldw;
  __m512 lut;             // e2m1_lut in one register
  __m512 gscale;
  __m512 s0, s1;          // decoded scales of the current group, tile columns 0..15 and 16..31

  ORVO_ALWAYS_INLINE Nvfp4Format(const uint8_t* block_scales, int64_t ldw_, int64_t col_off, __m512 lut_, float gs)
      : scales(block_scales + col_off),
        ldw(ldw_),
        lut(lut_),
        gscale(_mm512_set1_ps(gs)),
        s0(_mm512_setzero_ps()),
        s1(_mm512_setzero_ps()) {}

  ORVO_ALWAYS_INLINE void begin_group(int64_t g) {
    s0 = fp8_e4m3_to_f32(scales + g * ldw);
    s1 = fp8_e4m3_to_f32(scales + g * ldw + 16);
  }
  // Table value times its column's scale, rounded once (exact for finite scales).
  ORVO_ALWAYS_INLINE __m512 weights(__m512i codes, int h) const {
    return _mm512_mul_ps(e2m1_lookup(lut, codes), h == 0 ? s0 : s1);
  }
  ORVO_ALWAYS_INLINE __m512 finish(__m512 acc) const { return _mm512_mul_ps(acc, gscale); }
};

template <typename TA, int R>
ORVO_ALWAYS_INLINE void nvfp4_tile(const TA* A, int64_t lda, const uint8_t* W, int64_t ldw, float* C, int64_t ldc,
                                   const uint8_t* scales, int64_t K, float gscale, __m512 lut, int64_t col_off) {
  tile_4bit<Nvfp4Format, TA, R>(A, lda, W, ldw, C, ldc, K, Nvfp4Format(scales, ldw, col_off, lut, gscale));
}

}  // namespace fp4_detail
}  // namespace orvo
