#pragma once
// Tile bodies of the FP8 E4M3 weight kernels: one row tile of M rows by one
// 32-column tile over all of K. Every output is the float32 chain
//   acc = fma(a_k, round32(e4m3(W[k][n]) * S(k, n)), acc),  k = 0 .. K-1, from +0.0,
// where S is one float per K block of 128 (block scales) or one float per
// output column in a scale row per K block (column scales). The K blocks only
// choose the scale; the accumulators run through all of K.
#include <cstdint>

#include "kernels/decode.h"
#include "kernels/tile_frame.h"

namespace orvo {

// Where the scale of weight (k, n) comes from. In both modes the scale row of
// K block kb is 0 when n_scale_kblocks == 1 and kb otherwise.
enum class Fp8Scale {
  kBlock,   // scales[row]: one float for the whole block, all columns
  kColumn,  // scales[row * ldb + n]: one float per output column
};

namespace fp8_detail {

ORVO_ALWAYS_INLINE int64_t scale_row(int64_t kb, int64_t n_scale_kblocks) { return n_scale_kblocks == 1 ? 0 : kb; }

// 512-bit weight path. A weight row of the tile is 32 codes, shared by the
// 16 FMAs of an 8-row tile. Decoding them as 16 + 16 lanes with
// fp8_e4m3_to_f32 and then scaling takes about 22 vector operations on the
// same two ports as the FMAs, which holds the tile near a third of FMA peak.
// Instead the 32 codes are widened to 16-bit words and turned into IEEE half
// patterns of value * 2^-8 (exponent and mantissa simply moved under the half
// exponent field, so E4M3 subnormals land on half subnormals with the same
// offset), converted to float by the half-to-single conversion, and multiplied
// by scale * 2^8: 10 micro-operations per K index, 13 when the block holds NaN
// codes. The product equals round32(e4m3(c) * scale) exactly, because both
// are one rounding of the same real number, as long as scale * 2^8 is exact,
// i.e. |scale| < 2^120 or scale is not finite; larger finite scales take the
// path that multiplies by 2^8 first (exact) and then by the scale. The decoded
// floats entering the multiplication are all normal (at least 2^-17): a
// subnormal operand costs a microcode assist per multiplication, which is why
// the codes go through half precision rather than straight into a float
// pattern (that would leave E4M3 subnormals as float subnormals and made
// random weights twelve times slower).
// The 256-bit path uses fp8_e4m3_to_f32 as it is.
constexpr float kRebias = 0x1p8f;                 // 2^(15 - 7)
constexpr float kPrescaleLimit = 0x1p120f;        // |scale| below this: scale * 2^8 is finite and exact
constexpr int16_t kHalfExpMant = int16_t(0xBF80);  // sign, then e and m under the half exponent
constexpr int16_t kHalfQuietNaN = int16_t(0x7E00);

// 32 consecutive E4M3 codes at p (any address, reads exactly 32 bytes) as
// float32 value * 2^-8, codes 0..15 in `lo` and 16..31 in `hi`. With
// kNaNCodes, NaN codes (S.1111.111) give NaN; without, the caller knows there
// are none (they would come out as +-1.875).
template <bool kNaNCodes>
ORVO_ALWAYS_INLINE void e4m3_rebiased(const uint8_t* p, __m512& lo, __m512& hi) {
  // Sign-extended words: bits 15..7 all carry the sign, bits 6..0 are e and m.
  const __m512i sx = _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  // e and m to bits 13..7, the sign (one of the copies) to bit 15.
  __m512i h = _mm512_and_si512(_mm512_slli_epi16(sx, 7), _mm512_set1_epi16(kHalfExpMant));
  if constexpr (kNaNCodes) {
    // Low seven bits all set <=> code | 0xFF80 == 0xFFFF (the sign fill is ORed away).
    const __mmask32 nan =
        _mm512_cmpeq_epi16_mask(_mm512_or_si512(sx, _mm512_set1_epi16(int16_t(0xFF80))), _mm512_set1_epi16(-1));
    h = _mm512_mask_mov_epi16(h, nan, _mm512_set1_epi16(kHalfQuietNaN));
  }
  lo = _mm512_cvtph_ps(_mm512_castsi512_si256(h));
  hi = _mm512_cvtph_ps(_mm512_extracti64x4_epi64(h, 1));
}

// Whether any of the K x cols codes at W (row stride ldb) is a NaN code. A
// code is NaN iff (code | 0x80) == 0xFF, so the bytewise maximum of
// code | 0x80 reaches 0xFF iff there is one. Blocks without NaN codes, the
// normal case, skip the three operations per K index of the NaN fix-up; the
// scan costs two per 64 bytes. Reads nothing outside the K x cols region.
inline bool has_nan_codes(const uint8_t* W, int64_t K, int64_t cols, int64_t ldb) {
  if (K <= 0 || cols <= 0) return false;
  int64_t rows = K, run = cols;
  if (ldb == cols) {  // one contiguous run
    rows = 1;
    run = K * cols;
  }
  const __m512i high = _mm512_set1_epi8(char(0x80));
  __m512i mx = _mm512_setzero_si512();
  for (int64_t r = 0; r < rows; ++r) {
    const uint8_t* p = W + r * ldb;
    int64_t i = 0;
    for (; i + 64 <= run; i += 64) mx = _mm512_max_epu8(mx, _mm512_or_si512(_mm512_loadu_si512(p + i), high));
    if (i < run) {  // masked: bytes past the run are neither read nor faulted on
      const __mmask64 live = (uint64_t(1) << (run - i)) - 1;
      mx = _mm512_max_epu8(mx, _mm512_or_si512(_mm512_maskz_loadu_epi8(live, p + i), high));
    }
  }
  return _mm512_cmpeq_epi8_mask(mx, _mm512_set1_epi8(-1)) != 0;
}

// Lanes where scale * 2^8 would not be exact: finite and |scale| >= 2^120.
ORVO_ALWAYS_INLINE __mmask16 needs_two_step(__m512 s) {
  const __m512 mag = _mm512_abs_ps(s);
  return _mm512_cmp_ps_mask(mag, _mm512_set1_ps(kPrescaleLimit), _CMP_GE_OQ) &
         _mm512_cmp_ps_mask(mag, _mm512_set1_ps(__builtin_huge_valf()), _CMP_NEQ_OQ);
}

// The tile's 32 scales of K block kb (columns 0..15 in s_lo, 16..31 in s_hi)
// as the weight rows take them: scale * 2^8 when that is exact for all 32
// (returns true), else the scales themselves (false: the two-step product).
template <Fp8Scale kMode>
ORVO_ALWAYS_INLINE bool block_scales(const float* scales, int64_t kb, int64_t n_scale_kblocks, int64_t ldb,
                                     __m512& s_lo, __m512& s_hi) {
  const int64_t row = scale_row(kb, n_scale_kblocks);
  if constexpr (kMode == Fp8Scale::kBlock) {
    s_lo = s_hi = _mm512_set1_ps(scales[row]);
  } else {
    s_lo = _mm512_loadu_ps(scales + row * ldb);
    s_hi = _mm512_loadu_ps(scales + row * ldb + 16);
  }
  if ((needs_two_step(s_lo) | needs_two_step(s_hi)) != 0) return false;
  const __m512 rebias = _mm512_set1_ps(kRebias);
  s_lo = _mm512_mul_ps(s_lo, rebias);
  s_hi = _mm512_mul_ps(s_hi, rebias);
  return true;
}

// How a K block turns the codes of a row into scaled weights.
enum class RowPath {
  kFast,     // no NaN codes in the block; the scale vectors hold scale * 2^8
  kNaN,      // NaN codes possible; the scale vectors hold scale * 2^8
  kTwoStep,  // NaN codes possible; the scale vectors hold the scales themselves
};

template <RowPath kPath>
ORVO_ALWAYS_INLINE void scaled_row(const uint8_t* w, __m512 s_lo, __m512 s_hi, __m512& w_lo, __m512& w_hi) {
  prefetch_weights(w);
  e4m3_rebiased<kPath != RowPath::kFast>(w, w_lo, w_hi);
  if constexpr (kPath == RowPath::kTwoStep) {
    const __m512 rebias = _mm512_set1_ps(kRebias);
    w_lo = _mm512_mul_ps(_mm512_mul_ps(w_lo, rebias), s_lo);
    w_hi = _mm512_mul_ps(_mm512_mul_ps(w_hi, rebias), s_hi);
  } else {
    w_lo = _mm512_mul_ps(w_lo, s_lo);
    w_hi = _mm512_mul_ps(w_hi, s_hi);
  }
}

// acc[r] = fma(a[r * lda], w, acc[r]) for the M rows; a points at index kk.
// Each FMA broadcasts its activation from memory (fma_bcast2).
template <int M>
ORVO_ALWAYS_INLINE void fma_rows(__m512 (&acc)[M][2], const float* a, int64_t lda, __m512 w_lo, __m512 w_hi) {
#pragma GCC unroll 8
  for (int r = 0; r < M; ++r) fma_bcast2(acc[r][0], acc[r][1], w_lo, w_hi, a + r * lda);
}

// One K block of the 512-bit tile: kk = 0 .. len-1 (len >= 1), weight rows
// from w on, activations a[r * lda + kk]. Row kk + 1 is decoded while row kk's
// FMAs run, so the FMAs never wait on the decode chain.
template <RowPath kPath, int M>
ORVO_ALWAYS_INLINE void fp8_kblock_zmm(__m512 (&acc)[M][2], const uint8_t* w, int64_t ldb, const float* a, int64_t lda,
                                       int len, __m512 s_lo, __m512 s_hi) {
  __m512 w_lo, w_hi;
  scaled_row<kPath>(w, s_lo, s_hi, w_lo, w_hi);
  int kk = 0;
  for (; kk + 1 < len; ++kk) {
    w += ldb;
    __m512 next_lo, next_hi;
    scaled_row<kPath>(w, s_lo, s_hi, next_lo, next_hi);
    fma_rows<M>(acc, a + kk, lda, w_lo, w_hi);
    w_lo = next_lo;
    w_hi = next_hi;
  }
  fma_rows<M>(acc, a + kk, lda, w_lo, w_hi);
}

// The K x 32 weights of one column tile (W and `scales` as for fp8_tile_zmm)
// into wf[k * 32 + n], exactly as the tile multiplies them: the NaN-safe path
// equals the fast one on every other code, so no scan is needed.
template <Fp8Scale kMode>
ORVO_ALWAYS_INLINE void decode_tile(const uint8_t* W, const float* scales, int64_t K, int64_t ldb,
                                    int64_t n_scale_kblocks, float* wf) {
  int64_t kb = 0;
  for (int64_t k0 = 0; k0 < K; k0 += kKBlock, ++kb) {
    const int64_t k1 = std::min<int64_t>(K, k0 + kKBlock);
    __m512 s_lo, s_hi;
    const bool one_step = block_scales<kMode>(scales, kb, n_scale_kblocks, ldb, s_lo, s_hi);
    for (int64_t k = k0; k < k1; ++k) {
      __m512 lo, hi;
      if (one_step)
        scaled_row<RowPath::kNaN>(W + k * ldb, s_lo, s_hi, lo, hi);
      else
        scaled_row<RowPath::kTwoStep>(W + k * ldb, s_lo, s_hi, lo, hi);
      _mm512_store_ps(wf + k * kColTile, lo);
      _mm512_store_ps(wf + k * kColTile + 16, hi);
    }
  }
}

}  // namespace fp8_detail

// 512-bit tile: 2*M accumulators (columns 0..15 and 16..31 of each row) stay in
// registers for the whole K loop beside the scaled weight vectors, which all M
// rows share. `scales` is the scale base (block mode) or the tile's first
// column in scale row 0 (column mode). `nan_codes`: whether the tile's weights
// may hold NaN codes (has_nan_codes over them or over a larger region).
template <typename TA, Fp8Scale kMode, int M>
ORVO_ALWAYS_INLINE void fp8_tile_zmm(const TA* A, const uint8_t* W, float* C, const float* scales, int64_t K,
                                     int64_t lda, int64_t ldb, int64_t ldc, int64_t n_scale_kblocks, bool nan_codes) {
  using fp8_detail::RowPath;
  static_assert(M >= 1 && M <= kMaxRowTile, "row tile of 1 to 8 rows");
  __m512 acc[M][2];
#pragma GCC unroll 8
  for (int r = 0; r < M; ++r) acc[r][0] = acc[r][1] = _mm512_setzero_ps();

  ActivationBlock<TA, M> act;
  int64_t kb = 0;
  for (int64_t k0 = 0; k0 < K; k0 += kKBlock, ++kb) {
    const int len = int(std::min<int64_t>(kKBlock, K - k0));
    act.load(A, lda, k0, len);
    __m512 s_lo, s_hi;
    const bool one_step = fp8_detail::block_scales<kMode>(scales, kb, n_scale_kblocks, ldb, s_lo, s_hi);
    const uint8_t* w = W + k0 * ldb;
    if (one_step) {
      if (nan_codes)
        fp8_detail::fp8_kblock_zmm<RowPath::kNaN, M>(acc, w, ldb, act.rows(), act.ld(), len, s_lo, s_hi);
      else
        fp8_detail::fp8_kblock_zmm<RowPath::kFast, M>(acc, w, ldb, act.rows(), act.ld(), len, s_lo, s_hi);
    } else {
      fp8_detail::fp8_kblock_zmm<RowPath::kTwoStep, M>(acc, w, ldb, act.rows(), act.ld(), len, s_lo, s_hi);
    }
  }

#pragma GCC unroll 8
  for (int r = 0; r < M; ++r) {
    _mm512_storeu_ps(C + r * ldc, acc[r][0]);
    _mm512_storeu_ps(C + r * ldc + 16, acc[r][1]);
  }
}

// 256-bit tile of 1 or 2 rows: four 8-lane accumulators per row and the four
// scaled weight vectors of the current K index, all in registers. Weights go
// through the 8-lane fp8_e4m3_to_f32 and one multiplication by their scale.
template <typename TA, Fp8Scale kMode, int M>
ORVO_ALWAYS_INLINE void fp8_tile_ymm(const TA* A, const uint8_t* W, float* C, const float* scales, int64_t K,
                                     int64_t lda, int64_t ldb, int64_t ldc, int64_t n_scale_kblocks) {
  static_assert(M >= 1 && M <= kMaxRowTileYmm, "row tile of 1 or 2 rows");
  __m256 acc[M][4];
  for (int r = 0; r < M; ++r)
    for (int g = 0; g < 4; ++g) acc[r][g] = _mm256_setzero_ps();

  int64_t kb = 0;
  for (int64_t k0 = 0; k0 < K; k0 += kKBlock, ++kb) {
    const int64_t k1 = std::min<int64_t>(K, k0 + kKBlock);
    const int64_t row = fp8_detail::scale_row(kb, n_scale_kblocks);
    __m256 s[4];
    for (int g = 0; g < 4; ++g) {
      if constexpr (kMode == Fp8Scale::kBlock) {
        s[g] = _mm256_set1_ps(scales[row]);
      } else {
        s[g] = _mm256_loadu_ps(scales + row * ldb + 8 * g);
      }
    }
    for (int64_t k = k0; k < k1; ++k) {
      const uint8_t* w = W + k * ldb;
      __m256 wv[4];
      for (int g = 0; g < 4; ++g) wv[g] = _mm256_mul_ps(fp8_e4m3_to_f32_ymm(w + 8 * g), s[g]);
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
