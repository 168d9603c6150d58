#pragma once
// NVFP4 GEMM: M activation rows times one block of E2M1 weights with E4M3
// block scales and a float32 global scale, into float32 C (overwritten).
//
// Layout of a block of N columns (N a multiple of 32, N <= ldw):
//   W:      K/2 byte rows of ldw bytes; byte W[j*ldw + c] holds column c's code
//           for k = 2j (bits 0..3) and k = 2j+1 (bits 4..7); code q means e2m1_lut[q].
//   scales: E4M3, K/16 rows of ldw bytes; column c of group g (k = 16g ..
//           16g+15) at scales[g*ldw + c].
// C[r][c] = gscale * (chain over k of fma(a(r, k), e2m1(q) * e4m3(s), acc) from
// +0.0); with K <= 0 plain zeros, without gscale.
//
// Limits the caller keeps (not checked): N a positive multiple of 32 and at most
// ldw, K a positive multiple of 16, lda >= K, ldc >= N. No alignment is needed.
// M <= 0 or N <= 0 writes nothing.
#include <cstdint>

#include "kernels/element_types.h"
#include "kernels/gemm_nvfp4_tile.h"

namespace orvo {

// Row dispatchers: rows in chunks of 5 from the top, and within a chunk the
// column tiles in order (tiles of 5, 4, 3, 2 rows, a last single row by the
// one-row form). Gate/up take 16-bit activations, down takes float32.
void gemm_nvfp4_bf16(const BFloat16* A, const uint8_t* W, float* C, const uint8_t* scales, int M, int N, int K,
                     int lda, int ldw, int ldc, float gscale);
void gemm_nvfp4_fp16(const Float16* A, const uint8_t* W, float* C, const uint8_t* scales, int M, int N, int K,
                     int lda, int ldw, int ldc, float gscale);
void gemm_nvfp4_f32(const float* A, const uint8_t* W, float* C, const uint8_t* scales, int M, int N, int K, int lda,
                    int ldw, int ldc, float gscale);

// Tile routines, M = 2 .. 5 rows by one 32-column tile: A and C at the chunk's
// first row, W and C at the tile's first column, `scales` at the block's base;
// col_off (the tile's first column within the block) selects the tile's scale
// bytes, scales + g*ldw + col_off. `lut` is e2m1_lut in one vector.
template <int M>
inline void gemm_nvfp4_bf16_tile(const BFloat16* A, const uint8_t* W, float* C, const uint8_t* scales, int64_t K,
                                 int64_t lda, float gscale, __m512 lut, int64_t ldw, int64_t ldc, int64_t col_off) {
  static_assert(M >= 2 && M <= 5, "tile routines of 2 to 5 rows; one row has its own form");
  fp4_detail::nvfp4_tile<BFloat16, M>(A, lda, W, ldw, C, ldc, scales, K, gscale, lut, col_off);
}
template <int M>
inline void gemm_nvfp4_fp16_tile(const Float16* A, const uint8_t* W, float* C, const uint8_t* scales, int64_t K,
                                 int64_t lda, float gscale, __m512 lut, int64_t ldw, int64_t ldc, int64_t col_off) {
  static_assert(M >= 2 && M <= 5, "tile routines of 2 to 5 rows; one row has its own form");
  fp4_detail::nvfp4_tile<Float16, M>(A, lda, W, ldw, C, ldc, scales, K, gscale, lut, col_off);
}
template <int M>
inline void gemm_nvfp4_f32_tile(const float* A, const uint8_t* W, float* C, const uint8_t* scales, int64_t K,
                                int64_t lda, float gscale, __m512 lut, int64_t ldw, int64_t ldc, int64_t col_off) {
  static_assert(M >= 2 && M <= 5, "tile routines of 2 to 5 rows; one row has its own form");
  fp4_detail::nvfp4_tile<float, M>(A, lda, W, ldw, C, ldc, scales, K, gscale, lut, col_off);
}

// One-row forms, gemm_nvfp4_<act>_tile<1>: a single row `a` and one column
// tile, otherwise as the tile routines. The single-token decode calls it once
// per column tile t with W + 32t, C + 32t, the block's scales and col_off = 32t.
template <int M>
inline void gemm_nvfp4_bf16_tile(const BFloat16* a, const uint8_t* W, float* C, const uint8_t* scales, int64_t K,
                                 int64_t ldw, float gscale, __m512 lut, int64_t col_off) {
  static_assert(M == 1, "the one-row form");
  fp4_detail::nvfp4_tile<BFloat16, 1>(a, 0, W, ldw, C, 0, scales, K, gscale, lut, col_off);
}
template <int M>
inline void gemm_nvfp4_fp16_tile(const Float16* a, const uint8_t* W, float* C, const uint8_t* scales, int64_t K,
                                 int64_t ldw, float gscale, __m512 lut, int64_t col_off) {
  static_assert(M == 1, "the one-row form");
  fp4_detail::nvfp4_tile<Float16, 1>(a, 0, W, ldw, C, 0, scales, K, gscale, lut, col_off);
}
template <int M>
inline void gemm_nvfp4_f32_tile(const float* a, const uint8_t* W, float* C, const uint8_t* scales, int64_t K,
                                int64_t ldw, float gscale, __m512 lut, int64_t col_off) {
  static_assert(M == 1, "the one-row form");
  fp4_detail::nvfp4_tile<float, 1>(a, 0, W, ldw, C, 0, scales, K, gscale, lut, col_off);
}

}  // namespace orvo
