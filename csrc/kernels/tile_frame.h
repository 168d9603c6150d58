#pragma once
// The tile GEMM frame shared by the 16-bit and FP8 drivers: row tiles of up to
// kRowTile rows (outer), 32-column tiles (inner), K blocks of 128, and the
// float32 view of one K block of activations that the tile bodies broadcast
// from. Every driver has the same argument list (TileGemmDriver).
#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "kernels/decode.h"

#define ORVO_ALWAYS_INLINE inline __attribute__((always_inline))

namespace orvo {

constexpr int kColTile = 32;        // output columns per tile: two 16-lane or four 8-lane vectors
constexpr int kKBlock = 128;        // K indices per block (the FP8 scale granule)
constexpr int kMaxRowTile = 8;      // rows per tile of the 512-bit drivers
constexpr int kMaxRowTileYmm = 2;   // rows per tile of the 256-bit drivers

// Argument list of every tile GEMM driver. The 16-bit members ignore `scales`
// and `n_scale_kblocks`.
template <typename TA, typename TW>
using TileGemmDriver = void (*)(const TA* A, const TW* W, float* C, const float* scales, int64_t M, int64_t N,
                                int64_t K, int64_t lda, int64_t ldb, int64_t ldc, int64_t n_scale_kblocks);

// One activation row against both halves of a 32-column tile:
// lo = fma(broadcast(*a), w_lo, lo) and hi = fma(broadcast(*a), w_hi, hi),
// each rounded once. The broadcast is each FMA's own memory operand ({1to16}):
// compilers emit a separate vbroadcastss when one activation feeds two FMAs,
// an extra uop per row and K index that costs the 8-row tile about a tenth of
// its FMA rate.
ORVO_ALWAYS_INLINE void fma_bcast2(__m512& lo, __m512& hi, __m512 w_lo, __m512 w_hi, const float* a) {
  __asm__(
      "vfmadd231ps %[a]%{1to16%}, %[wl], %[lo]\n\t"
      "vfmadd231ps %[a]%{1to16%}, %[wh], %[hi]"
      : [lo] "+v"(lo), [hi] "+v"(hi)
      : [wl] "v"(w_lo), [wh] "v"(w_hi), [a] "m"(*a));
}

// Touches the weight stream kPrefetchAhead bytes past `p`, the weight row a
// tile is reading. One core reading a block from memory on the hardware
// prefetchers alone keeps too few lines in flight (and they stop at every
// 4 KiB page): a one-row pass then runs at about three quarters of the
// machine's read rate, and a row tile's first pass over a cold block waits on
// memory. Reading ahead of it costs a load slot per weight row; the lines go
// to L2, whose queue holds more of them in flight than L1's (measured: a
// one-row pass over BF16 weights 8% faster than with 2 KiB ahead into L1, the
// same for FP8 and 4-bit, batched rows unchanged). Past the end of a block it
// touches the next block in memory (usually the next task's); a prefetch never
// faults, and the address is formed as an integer because it may lie past the
// end of the block's allocation.
constexpr int64_t kPrefetchAhead = 4096;
ORVO_ALWAYS_INLINE void prefetch_weights(const void* p) {
  _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(p) + kPrefetchAhead), _MM_HINT_T2);
}

// Calls f(std::integral_constant<int, rows>{}) for 1 <= rows <= kMax; a switch,
// so the row count is resolved by one jump.
template <int kMax, typename F>
ORVO_ALWAYS_INLINE void with_row_count(int rows, F&& f) {
  static_assert(kMax >= 1 && kMax <= 8, "row tiles hold 1 to 8 rows");
  switch (rows) {
#define ORVO_ROW_CASE(n) \
  case n:                \
    if constexpr (kMax >= n) f(std::integral_constant<int, n>{}); \
    break;
    ORVO_ROW_CASE(1)
    ORVO_ROW_CASE(2)
    ORVO_ROW_CASE(3)
    ORVO_ROW_CASE(4)
    ORVO_ROW_CASE(5)
    ORVO_ROW_CASE(6)
    ORVO_ROW_CASE(7)
    ORVO_ROW_CASE(8)
#undef ORVO_ROW_CASE
    default:
      break;
  }
}

// Row tiles outer, column tiles inner, both in increasing order; the body for
// a tile's row count is chosen once per row tile. body(rows, r0, c0) gets the
// row count as an integral_constant and the tile's first row and column.
// Nothing runs when M or N is not positive.
template <int kRowTile, typename Body>
ORVO_ALWAYS_INLINE void walk_tiles(int64_t M, int64_t N, Body&& body) {
  if (M <= 0 || N <= 0) return;
  const int64_t col_tiles = (N + kColTile - 1) / kColTile;
  for (int64_t r0 = 0; r0 < M; r0 += kRowTile) {
    const int rows = int(std::min<int64_t>(kRowTile, M - r0));
    with_row_count<kRowTile>(rows, [&](auto m) {
      for (int64_t ct = 0; ct < col_tiles; ++ct) body(m, r0, ct * kColTile);
    });
  }
}

// Widening of one activation element type.
template <typename TA>
struct ActivationTraits;

template <>
struct ActivationTraits<float> {
  static float widen(float v) { return v; }
};
template <>
struct ActivationTraits<BFloat16> {
  static float widen(BFloat16 v) { return bf16_to_f32(v); }
  static __m512 widen16(__m256i codes) { return bf16_to_f32(codes); }
};
template <>
struct ActivationTraits<Float16> {
  static float widen(Float16 v) { return fp16_to_f32(v); }
  static __m512 widen16(__m256i codes) { return fp16_to_f32(codes); }
};

// One K block of kRows activation rows as float32: row r, index kk of the
// block at rows()[r * ld() + kk]. 16-bit activations are widened 16 at a time
// into a block-sized stack buffer, so the tile's inner loop broadcasts every
// activation straight from memory (folded into the FMA) instead of spending a
// shuffle and a shift per row and K index. Float32 rows of a multi-row tile are
// copied there too: rows lda apart often share one L1 set (lda = 4096 floats is
// a 16 KiB stride), the compact buffer does not. A single float32 row is used
// in place.
template <typename TA, int kRows>
class ActivationBlock {
  static constexpr bool kStaged = !(std::is_same_v<TA, float> && kRows == 1);

 public:
  // Takes A[r][k0 .. k0 + len) for r < kRows; len <= kKBlock. Reads no element
  // outside that range.
  ORVO_ALWAYS_INLINE void load(const TA* A, int64_t lda, int64_t k0, int len) {
    if constexpr (!kStaged) {
      rows_ = A + k0;
    } else {
      for (int r = 0; r < kRows; ++r) {
        const TA* src = A + r * lda + k0;
        float* dst = stage_[r];
        int kk = 0;
        for (; kk + 16 <= len; kk += 16) _mm512_store_ps(dst + kk, widen16(src + kk, 0xFFFF));
        // Masked load: lanes past `len` are neither read nor faulted on.
        if (kk < len) _mm512_store_ps(dst + kk, widen16(src + kk, __mmask16((1u << (len - kk)) - 1u)));
      }
      rows_ = &stage_[0][0];
    }
  }
  ORVO_ALWAYS_INLINE const float* rows() const { return rows_; }
  static constexpr int64_t ld() { return kStaged ? kKBlock : 0; }

 private:
  static ORVO_ALWAYS_INLINE __m512 widen16(const TA* p, __mmask16 live) {
    if constexpr (std::is_same_v<TA, float>) {
      return _mm512_maskz_loadu_ps(live, p);
    } else {
      return ActivationTraits<TA>::widen16(_mm256_maskz_loadu_epi16(live, p));
    }
  }

  const float* rows_ = nullptr;
  alignas(64) float stage_[kStaged ? kRows : 1][kKBlock];
};

}  // namespace orvo
