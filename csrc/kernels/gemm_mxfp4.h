#pragma once
// MXFP4 GEMM: M activation rows times one block of E2M1 weights with E8M0
// scales per 32 k, into float32 C (overwritten).
//
// Layout of a block of N columns (N a multiple of 32):
//   W:      K/2 byte rows of ldw bytes; byte W[p*ldw + c] holds column c's code
//           for k = 2p (bits 0..3) and k = 2p+1 (bits 4..7); code q means e2m1_lut[q].
//   scales: column-scale or block-scale layout (gemm_mxfp4_tile.h), chosen
//           per call from stride / groupN.
// C[r][c] = chain over k of fma(a(r, k), e2m1(q) * e8m0(s), acc) from +0.0.
//
// Limits the caller keeps (not checked): N and K positive multiples of 32,
// groupN >= 1, lda >= K, ldw >= 32*ceil(N/32), ldc >= 32*ceil(N/32); the scale
// operand holds every group of every column (column-scale) or column tile
// (block-scale). No alignment is needed. M <= 0 or N <= 0 writes nothing;
// K <= 0 writes zeros over M rows by 32*ceil(N/32) columns.
#include <cstdint>

#include "kernels/element_types.h"
#include "kernels/gemm_mxfp4_tile.h"

namespace orvo {

// Row dispatchers. Column-scale layout when stride / groupN (truncating
// 32-bit division) exceeds 1, block-scale otherwise. Rows in chunks of 4 from
// the top (outer), column tiles in order (inner); tiles of 4, 3, 2 rows and a
// last single row computed by the one-row form. Gate/up take 16-bit
// activations, down takes float32.
void gemm_mxfp4_bf16(const BFloat16* A, const uint8_t* W, float* C, const uint8_t* scales, int stride, int groupN,
                     int M, int N, int K, int lda, int ldw, int ldc);
void gemm_mxfp4_fp16(const Float16* A, const uint8_t* W, float* C, const uint8_t* scales, int stride, int groupN,
                     int M, int N, int K, int lda, int ldw, int ldc);
void gemm_mxfp4_f32(const float* A, const uint8_t* W, float* C, const uint8_t* scales, int stride, int groupN, int M,
                    int N, int K, int lda, int ldw, int ldc);

// Tile routines, R = 2 .. 4 rows by one 32-column tile: A and C at the chunk's
// first row, W and C at the tile's first column, `scales` the call's scale
// operand (not advanced); col_off = 32t places the tile's scales
// (column-scale: scales + g*ldw + col_off; block-scale: scales + (col_off/32)*(K/32) + g).
// `lut` is e2m1_lut in one vector.
#define ORVO_MXFP4_TILE(act, TA, layout, Layout)                                                                    \
  template <int R>                                                                                                  \
  inline void gemm_mxfp4_##act##_##layout##_tile(const TA* A, const uint8_t* W, float* C, const uint8_t* scales,  \
                                                 int64_t K, int64_t lda, __m512 lut, int64_t ldw, int64_t ldc,     \
                                                 int64_t col_off) {                                                 \
    static_assert(R >= 2 && R <= 4, "tile routines of 2 to 4 rows");                                               \
    fp4_detail::mxfp4_tile<fp4_detail::Layout, TA, R>(A, lda, W, ldw, C, ldc, scales, K, lut, col_off);            \
  }
ORVO_MXFP4_TILE(bf16, BFloat16, blockscale, Mxfp4BlockScale)
ORVO_MXFP4_TILE(bf16, BFloat16, colscale, Mxfp4ColScale)
ORVO_MXFP4_TILE(fp16, Float16, blockscale, Mxfp4BlockScale)
ORVO_MXFP4_TILE(fp16, Float16, colscale, Mxfp4ColScale)
ORVO_MXFP4_TILE(f32, float, blockscale, Mxfp4BlockScale)
ORVO_MXFP4_TILE(f32, float, colscale, Mxfp4ColScale)
#undef ORVO_MXFP4_TILE

}  // namespace orvo
