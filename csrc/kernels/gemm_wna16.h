#pragma once
// WNA16 GEMM: M activation rows times one block of 4-bit integer weights with
// BF16 group scales, into float32 C (overwritten).
//
// Layout of a block (one 32-column tile):
//   W:      K/2 byte rows of ldw bytes; byte W[j*ldw + c] holds column c's code
//           for k = 2j (bits 0..3) and k = 2j+1 (bits 4..7); code q means q - 8.
//   scales: BF16 (also for half activations), K/32 rows of exactly 32 entries;
//           column c of group g (k = 32g .. 32g+31) at scales[32g + c].
// C[r][c] = chain over k of fma(a(r, k), (q - 8) * scale, acc) from +0.0.
//
// Limits the caller keeps (not checked): N = 32 (one call is one column tile,
// whatever N > 0 says), K a positive multiple of 32, ldw >= 32, lda >= K,
// ldc >= 32. No alignment is needed. M <= 0 or N <= 0 writes nothing; K <= 0
// writes zeros.
#include <cstdint>

#include "kernels/element_types.h"
#include "kernels/gemm_wna16_tile.h"

namespace orvo {

// Row dispatchers: rows in chunks of 5 from the top (tiles of 5, 4, 3, 2 rows,
// a last single row by the one-row form). Gate/up take 16-bit activations,
// down takes float32.
void gemm_wna16_bf16(const BFloat16* A, const uint8_t* W, float* C, const BFloat16* scales, int M, int N, int K,
                     int lda, int ldw, int ldc);
void gemm_wna16_fp16(const Float16* A, const uint8_t* W, float* C, const BFloat16* scales, int M, int N, int K,
                     int lda, int ldw, int ldc);
void gemm_wna16_f32(const float* A, const uint8_t* W, float* C, const BFloat16* scales, int M, int N, int K,
                    int lda, int ldw, int ldc);

// One row of float32 activations against one block: for N > 0 exactly what
// gemm_wna16_f32_tile<1> computes with col_off = 0 (one column tile); N <= 0
// writes nothing. `lda` is not read. No routine of the module calls it.
void gemv_wna16_f32(const float* a, const uint8_t* W, float* C, const BFloat16* scales, int N, int K, int lda,
                    int ldw);

// Tile routines, M = 2 .. 5 rows by one 32-column tile: A and C at the chunk's
// first row, W and C at the tile's first column; col_off is the tile's column
// within the block and selects its scale entries (scales + 32g + col_off).
template <int M>
inline void gemm_wna16_bf16_tile(const BFloat16* A, const uint8_t* W, float* C, const BFloat16* scales, int64_t K,
                                 int64_t lda, int64_t ldw, int64_t ldc, int64_t col_off) {
  static_assert(M >= 2 && M <= 5, "tile routines of 2 to 5 rows; one row has its own form");
  fp4_detail::wna16_tile<BFloat16, M>(A, lda, W, ldw, C, ldc, scales, K, col_off);
}
template <int M>
inline void gemm_wna16_fp16_tile(const Float16* A, const uint8_t* W, float* C, const BFloat16* scales, int64_t K,
                                 int64_t lda, int64_t ldw, int64_t ldc, int64_t col_off) {
  static_assert(M >= 2 && M <= 5, "tile routines of 2 to 5 rows; one row has its own form");
  fp4_detail::wna16_tile<Float16, M>(A, lda, W, ldw, C, ldc, scales, K, col_off);
}
template <int M>
inline void gemm_wna16_f32_tile(const float* A, const uint8_t* W, float* C, const BFloat16* scales, int64_t K,
                                int64_t lda, int64_t ldw, int64_t ldc, int64_t col_off) {
  static_assert(M >= 2 && M <= 5, "tile routines of 2 to 5 rows; one row has its own form");
  fp4_detail::wna16_tile<float, M>(A, lda, W, ldw, C, ldc, scales, K, col_off);
}

// One-row forms, gemm_wna16_<act>_tile<1>: a single row `a` (no row strides),
// otherwise as the tile routines. Used for a last chunk of one row and by the
// single-token decode.
template <int M>
inline void gemm_wna16_bf16_tile(const BFloat16* a, const uint8_t* W, float* C, const BFloat16* scales, int64_t K,
                                 int64_t ldw, int64_t col_off) {
  static_assert(M == 1, "the one-row form");
  fp4_detail::wna16_tile<BFloat16, 1>(a, 0, W, ldw, C, 0, scales, K, col_off);
}
template <int M>
inline void gemm_wna16_fp16_tile(const Float16* a, const uint8_t* W, float* C, const BFloat16* scales, int64_t K,
                                 int64_t ldw, int64_t col_off) {
  static_assert(M == 1, "the one-row form");
  fp4_detail::wna16_tile<Float16, 1>(a, 0, W, ldw, C, 0, scales, K, col_off);
}
template <int M>
inline void gemm_wna16_f32_tile(const float* a, const uint8_t* W, float* C, const BFloat16* scales, int64_t K,
                                int64_t ldw, int64_t col_off) {
  static_assert(M == 1, "the one-row form");
  fp4_detail::wna16_tile<float, 1>(a, 0, W, ldw, C, 0, scales, K, col_off);
}

}  // namespace orvo
