#pragma once
// Tile bodies of the 16-bit weight kernels: one row tile of M rows by one
// 32-column tile over all of K, for BF16 or FP16 weights and BF16, FP16 or
// float32 activations. Every output is the float32 chain acc = fma(a_k, w_k,
// acc) over k = 0 .. K-1 from +0.0; the K blocks only shape the loop.
#include <cstdint>

#include "kernels/decode.h"
#include "kernels/tile_frame.h"

namespace orvo {

// The 32 weights of one K index as two 16-lane vectors, and the matching store
// of a row's two accumulators.
template <typename TW>
struct WeightRow16;

template <>
struct WeightRow16<BFloat16> {
  // Split by parity (two logic ops for 32 weights): vector 0 holds the tile's
  // even columns, vector 1 its odd columns. store() interleaves them back.
  static ORVO_ALWAYS_INLINE void load(const BFloat16* w, __m512& w0, __m512& w1) { bf16_to_f32_even_odd(w, w0, w1); }
  static ORVO_ALWAYS_INLINE void store(float* c, __m512 even, __m512 odd) {
    const __m512i lo = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const __m512i hi = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    _mm512_storeu_ps(c, _mm512_permutex2var_ps(even, lo, odd));
    _mm512_storeu_ps(c + 16, _mm512_permutex2var_ps(even, hi, odd));
  }
};

// Accumulators of columns 0..15 and 16..31, stored in order.
struct ColumnsInOrder {
  static ORVO_ALWAYS_INLINE void store(float* c, __m512 lo, __m512 hi) {
    _mm512_storeu_ps(c, lo);
    _mm512_storeu_ps(c + 16, hi);
  }
};

template <>
struct WeightRow16<Float16> : ColumnsInOrder {
  static ORVO_ALWAYS_INLINE void load(const Float16* w, __m512& w0, __m512& w1) {
    w0 = fp16_to_f32(w);
    w1 = fp16_to_f32(w + 16);
  }
};

template <>
struct WeightRow16<float> : ColumnsInOrder {
  // Float32 weights decoded beforehand (decoded_once.h), in a 64-byte aligned
  // scratch.
  static ORVO_ALWAYS_INLINE void load(const float* w, __m512& w0, __m512& w1) {
    w0 = _mm512_load_ps(w);
    w1 = _mm512_load_ps(w + 16);
  }
};

// One K index of a 512-bit tile: widen the 32 weights once, then one FMA per
// row and half: acc[r] += a[r * ld] * w.
template <int M, typename TW>
ORVO_ALWAYS_INLINE void step16(__m512 (&acc)[M][2], const TW* w, const float* a, int64_t ld) {
  prefetch_weights(w);
  __m512 w0, w1;
  WeightRow16<TW>::load(w, w0, w1);
#pragma GCC unroll 8
  for (int r = 0; r < M; ++r) fma_bcast2(acc[r][0], acc[r][1], w0, w1, a + r * ld);
}

// 512-bit tile: 2*M accumulators (zmm) stay in registers for the whole K loop
// beside the two widened weight vectors; each weight row is widened once per
// K index and shared by the M rows.
template <typename TA, typename TW, int M>
ORVO_ALWAYS_INLINE void tile16_zmm(const TA* A, const TW* W, float* C, int64_t K, int64_t lda, int64_t ldb,
                                   int64_t ldc) {
  static_assert(M >= 1 && M <= kMaxRowTile, "row tile of 1 to 8 rows");
  __m512 acc[M][2];
#pragma GCC unroll 8
  for (int r = 0; r < M; ++r) acc[r][0] = acc[r][1] = _mm512_setzero_ps();

  ActivationBlock<TA, M> act;
  for (int64_t k0 = 0; k0 < K; k0 += kKBlock) {
    const int len = int(std::min<int64_t>(kKBlock, K - k0));
    act.load(A, lda, k0, len);
    const float* a = act.rows();
    const int64_t ld = act.ld();
    const TW* w = W + k0 * ldb;
    // Two K indices per pass give the scheduler room and keep the compiler
    // from shuffling accumulators between registers; order per output is kept.
    int kk = 0;
    for (; kk + 2 <= len; kk += 2, w += 2 * ldb) {
      step16<M, TW>(acc, w, a + kk, ld);
      step16<M, TW>(acc, w + ldb, a + kk + 1, ld);
    }
    if (kk < len) step16<M, TW>(acc, w, a + kk, ld);
  }

#pragma GCC unroll 8
  for (int r = 0; r < M; ++r) WeightRow16<TW>::store(C + r * ldc, acc[r][0], acc[r][1]);
}

// 8-lane widening of 16-bit weights for the 256-bit tiles.
ORVO_ALWAYS_INLINE __m256 widen8(const BFloat16* w) { return bf16_to_f32_ymm(w); }
ORVO_ALWAYS_INLINE __m256 widen8(const Float16* w) { return fp16_to_f32_ymm(w); }

// 256-bit tile of 1 or 2 rows: four 8-lane accumulators per row and the four
// widened weight vectors of the current K index, all in registers.
template <typename TA, typename TW, int M>
ORVO_ALWAYS_INLINE void tile16_ymm(const TA* A, const TW* W, float* C, int64_t K, int64_t lda, int64_t ldb,
                                   int64_t ldc) {
  static_assert(M >= 1 && M <= kMaxRowTileYmm, "row tile of 1 or 2 rows");
  __m256 acc[M][4];
  for (int r = 0; r < M; ++r)
    for (int g = 0; g < 4; ++g) acc[r][g] = _mm256_setzero_ps();

  for (int64_t k0 = 0; k0 < K; k0 += kKBlock) {
    const int64_t k1 = std::min<int64_t>(K, k0 + kKBlock);
    for (int64_t k = k0; k < k1; ++k) {
      const TW* w = W + k * ldb;
      __m256 wv[4];
      for (int g = 0; g < 4; ++g) wv[g] = widen8(w + 8 * g);
      for (int r = 0; r < M; ++r) {
        const __m256 x = _mm256_set1_ps(ActivationTraits<TA>::widen(A[r * lda + k]));
        for (int g = 0; g < 4; ++g) acc[r][g] = _mm256_fmadd_ps(x, wv[g], acc[r][g]);
      }
    }
  }

  for (int r = 0; r < M; ++r)
    for (int g = 0; g < 4; ++g) _mm256_storeu_ps(C + r * ldc + 8 * g, acc[r][g]);
}

}  // namespace orvo
