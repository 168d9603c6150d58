#pragma once
// GEMM drivers for BF16 and FP16 weight blocks (512-bit): M activation rows by
// a K-major weight block of N columns into float32 C, overwritten. Row tiles of
// up to 8 rows, 32-column tiles, K blocks of 128 (tile_frame.h).
// Limits the caller keeps (not checked): N a positive multiple of 32,
// lda >= K, ldb >= N, ldc >= N. No alignment is needed. `scales` and
// `n_scale_kblocks` are not read (callers pass nullptr and 1).
#include <cstdint>

#include "kernels/element_types.h"
#include "kernels/gemm_16bit_tile.h"

namespace orvo {

// Gate and up projections: 16-bit activations.
void gemm_bf16_bf16(const BFloat16* A, const BFloat16* W, float* C, const float* scales, int64_t M, int64_t N,
                    int64_t K, int64_t lda, int64_t ldb, int64_t ldc, int64_t n_scale_kblocks);
void gemm_fp16_fp16(const Float16* A, const Float16* W, float* C, const float* scales, int64_t M, int64_t N,
                    int64_t K, int64_t lda, int64_t ldb, int64_t ldc, int64_t n_scale_kblocks);
// Down projection: float32 activations.
void gemm_bf16_f32(const float* A, const BFloat16* W, float* C, const float* scales, int64_t M, int64_t N,
                   int64_t K, int64_t lda, int64_t ldb, int64_t ldc, int64_t n_scale_kblocks);
void gemm_fp16_f32(const float* A, const Float16* W, float* C, const float* scales, int64_t M, int64_t N,
                   int64_t K, int64_t lda, int64_t ldb, int64_t ldc, int64_t n_scale_kblocks);

// One row tile of M (1..8) rows by one 32-column tile: A at the tile's first
// row, W at its first column, C at its first row and column. The drivers run
// these same bodies inline.
template <int M>
inline void gemm_bf16_bf16_tile(const BFloat16* A, const BFloat16* W, float* C, const float* /*scales*/, int64_t K,
                                int64_t lda, int64_t ldb, int64_t ldc) {
  tile16_zmm<BFloat16, BFloat16, M>(A, W, C, K, lda, ldb, ldc);
}
template <int M>
inline void gemm_bf16_f32_tile(const float* A, const BFloat16* W, float* C, const float* /*scales*/, int64_t K,
                               int64_t lda, int64_t ldb, int64_t ldc) {
  tile16_zmm<float, BFloat16, M>(A, W, C, K, lda, ldb, ldc);
}
template <int M>
inline void gemm_fp16_fp16_tile(const Float16* A, const Float16* W, float* C, const float* /*scales*/, int64_t K,
                                int64_t lda, int64_t ldb, int64_t ldc) {
  tile16_zmm<Float16, Float16, M>(A, W, C, K, lda, ldb, ldc);
}
template <int M>
inline void gemm_fp16_f32_tile(const float* A, const Float16* W, float* C, const float* /*scales*/, int64_t K,
                               int64_t lda, int64_t ldb, int64_t ldc) {
  tile16_zmm<float, Float16, M>(A, W, C, K, lda, ldb, ldc);
}

}  // namespace orvo
