#pragma once
// Tile body shared by the 4-bit weight kernels (WNA16, NVFP4, MXFP4): R
// activation rows by one 32-column tile over all of K. Codes are packed two to
// a byte along K (low nibble: even k, high nibble: odd k), K-major, one byte
// per column. A format supplies its K group size and how the group's scales
// turn a vector of 16 codes into 16 float32 weights; everything else is here.
//
// Every output is the float32 chain acc = fma(a_k, w_k, acc) over k = 0 .. K-1
// from +0.0, with w_k the weight already rounded to float (decoded value times
// its scale, one multiplication). The K blocks of 128 only shape the loop and
// the activation staging; the row count changes nothing but the register use.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "kernels/decode.h"
#include "kernels/decoded_once.h"
#include "kernels/tile_frame.h"

namespace orvo {
namespace fp4_detail {

// Registers of one tile: 2R accumulators (tile columns 0..15 and 16..31 of each
// row), two sets of four weight vectors (the byte row being used and the next
// one, being decoded), the format's table and scale vectors, two broadcast
// activations. With R = 5 that is 23 of the 32 zmm registers: nothing spills.
constexpr int kMaxRows = 5;

// One activation of the staged (or in-place float32) block, broadcast. Read by
// memcpy: float32 rows need not be 4-byte aligned.
ORVO_ALWAYS_INLINE __m512 broadcast(const float* p) {
  float v;
  std::memcpy(&v, p, sizeof v);
  return _mm512_set1_ps(v);
}

// The codes of one byte row at the tile's 32 columns, one per 32-bit lane:
// lo[h] holds the bytes of columns 16h .. 16h+15 (low nibble = code of the
// even k; the permutes of the formats read only the low four bits), hi[h] the
// same bytes shifted right by 4 (code of the odd k).
ORVO_ALWAYS_INLINE void load_codes(const uint8_t* row, __m512i lo[2], __m512i hi[2]) {
  lo[0] = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row)));
  lo[1] = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 16)));
  hi[0] = _mm512_srli_epi32(lo[0], 4);
  hi[1] = _mm512_srli_epi32(lo[1], 4);
}

// The four weight vectors of one byte row: k = 2p in tile columns 0..15 and
// 16..31, then k = 2p+1 likewise.
template <typename Fmt>
ORVO_ALWAYS_INLINE void decode_row(const Fmt& fmt, const uint8_t* row, __m512 w[4]) {
  prefetch_weights(row);
  __m512i lo[2], hi[2];
  load_codes(row, lo, hi);
  w[0] = fmt.weights(lo[0], 0);
  w[1] = fmt.weights(lo[1], 1);
  w[2] = fmt.weights(hi[0], 0);
  w[3] = fmt.weights(hi[1], 1);
}

// One byte row into the accumulators: a(r, k) and a(r, k+1) at a[r*ld] and
// a[r*ld + 1], each accumulator taking the even k first.
template <int R>
ORVO_ALWAYS_INLINE void fma_byte_row(__m512 (&acc)[R][2], const float* a, int64_t ld, const __m512 w[4]) {
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    const __m512 ae = broadcast(a + r * ld);
    const __m512 ao = broadcast(a + r * ld + 1);
    acc[r][0] = _mm512_fmadd_ps(ae, w[0], acc[r][0]);
    acc[r][1] = _mm512_fmadd_ps(ae, w[1], acc[r][1]);
    acc[r][0] = _mm512_fmadd_ps(ao, w[2], acc[r][0]);
    acc[r][1] = _mm512_fmadd_ps(ao, w[3], acc[r][1]);
  }
}

// Format interface (a small value type, kept in registers):
//   static constexpr int kGroupK;          K values per scale group
//   void begin_group(int64_t g);           decode the scales of group g
//   __m512 weights(__m512i codes, int h);  16 weights of tile columns 16h..16h+15
//   __m512 finish(__m512 acc);             applied to every accumulator when K > 0
template <typename Fmt, typename TA, int R>
ORVO_ALWAYS_INLINE void tile_4bit(const TA* A, int64_t lda, const uint8_t* W, int64_t ldw, float* C, int64_t ldc,
                                  int64_t K, Fmt fmt) {
  static_assert(R >= 1 && R <= kMaxRows, "4-bit row tiles hold 1 to 5 rows");
  static_assert(kKBlock % Fmt::kGroupK == 0 && Fmt::kGroupK % 4 == 0, "groups tile the K block in byte-row pairs");
  constexpr int kBytesPerGroup = Fmt::kGroupK / 2;  // byte rows per group

  __m512 acc[R][2];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) acc[r][0] = acc[r][1] = _mm512_setzero_ps();

  ActivationBlock<TA, R> act;
  for (int64_t k0 = 0; k0 < K; k0 += kKBlock) {
    const int64_t k_end = std::min<int64_t>(K, k0 + kKBlock);
    // A group that starts below K is processed whole, so the staged span is
    // rounded up to whole groups (K is a multiple of the group in the contract).
    const int span = int((k_end - k0 + Fmt::kGroupK - 1) / Fmt::kGroupK * Fmt::kGroupK);
    act.load(A, lda, k0, span);
    const float* a = act.rows();
    const int64_t ld = act.ld();

    // Software-pipelined over the block's byte rows: the weights of the next
    // byte row (after a group's last row the first one of the next group, its
    // scales decoded first) are decoded while the rows take the current ones,
    // so the FMAs never wait on a decode. Two register sets, used in turn.
    const int groups = span / Fmt::kGroupK;
    const int64_t g_first = k0 / Fmt::kGroupK;
    fmt.begin_group(g_first);
    __m512 wa[4], wb[4];
    decode_row(fmt, W + k0 / 2 * ldw, wa);
    for (int gi = 0; gi < groups; ++gi) {
      const uint8_t* wrow = W + (k0 / 2 + int64_t(gi) * kBytesPerGroup) * ldw;
      const float* ag = a + gi * Fmt::kGroupK;
#pragma GCC unroll 8
      for (int p = 0; p < kBytesPerGroup; p += 2) {
        decode_row(fmt, wrow + (p + 1) * ldw, wb);
        fma_byte_row<R>(acc, ag + 2 * p, ld, wa);
        if (p + 2 < kBytesPerGroup) {
          decode_row(fmt, wrow + (p + 2) * ldw, wa);
        } else if (gi + 1 < groups) {
          fmt.begin_group(g_first + gi + 1);
          decode_row(fmt, wrow + kBytesPerGroup * ldw, wa);
        }
        fma_byte_row<R>(acc, ag + 2 * p + 2, ld, wb);
      }
    }
  }

  if (K > 0) {
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      acc[r][0] = fmt.finish(acc[r][0]);
      acc[r][1] = fmt.finish(acc[r][1]);
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    _mm512_storeu_ps(C + r * ldc, acc[r][0]);
    _mm512_storeu_ps(C + r * ldc + 16, acc[r][1]);
  }
}

// Many rows: every column tile decoded once (decoded_once.h), the format's
// finish applied to the finished sums in place. make_fmt(c0) builds the format
// of the column tile at c0 as the row dispatchers do. False, with nothing
// written, when the path does not pay or K is not a whole number of groups
// (the tiles then run as they are).
template <typename TA, typename MakeFmt>
ORVO_ALWAYS_INLINE bool gemm_4bit_decoded_once(const TA* A, const uint8_t* W, int64_t ldw, float* C, int64_t M,
                                               int64_t N, int64_t K, int64_t lda, int64_t ldc, MakeFmt&& make_fmt) {
  using Fmt = decltype(make_fmt(int64_t{0}));
  constexpr int kBytesPerGroup = Fmt::kGroupK / 2;
  if (!decode_once_pays(M, K) || K % Fmt::kGroupK != 0) return false;
  const auto decode = [&](int64_t c0, float* wf) {
    Fmt fmt = make_fmt(c0);
    for (int64_t g = 0; g < K / Fmt::kGroupK; ++g) {
      fmt.begin_group(g);
      for (int p = 0; p < kBytesPerGroup; ++p) {
        __m512 w[4];
        decode_row(fmt, W + c0 + (g * kBytesPerGroup + p) * ldw, w);
        float* out = wf + (g * Fmt::kGroupK + 2 * p) * kColTile;  // k = 2p, then k = 2p + 1
        for (int i = 0; i < 4; ++i) _mm512_store_ps(out + 16 * i, w[i]);
      }
    }
  };
  const auto finish = [&](int64_t c0) {
    const Fmt fmt = make_fmt(c0);
    for (int64_t r = 0; r < M; ++r)
      for (int h = 0; h < 2; ++h) {
        float* c = C + r * ldc + c0 + 16 * h;
        _mm512_storeu_ps(c, fmt.finish(_mm512_loadu_ps(c)));
      }
  };
  return gemm_decoded_once(A, C, M, N, K, lda, ldc, decode, finish);
}

}  // namespace fp4_detail
}  // namespace orvo
