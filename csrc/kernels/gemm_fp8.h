#pragma once
// GEMM drivers for FP8 E4M3 weight blocks (512-bit): M activation rows by a
// K-major block of N one-byte weight codes into float32 C, overwritten. Row
// tiles of up to 8 rows, 32-column tiles, K blocks of 128 (tile_frame.h).
// Each weight is decoded, multiplied by its scale and rounded to float32
// before it enters the FMA chain (gemm_fp8_tile.h).
//   blockscale: one float per K block, scales[kb]; or scales[0] for all of K
//               when n_scale_kblocks == 1. Same scale for every column.
//   colscale:   one float per output column; K block kb reads scale row
//               scales + kb * ldb (row 0 for all of K when n_scale_kblocks == 1).
// n_scale_kblocks is only compared with 1; otherwise the scales must cover
// ceil(K / 128) K blocks. Limits the caller keeps (not checked): N a positive
// multiple of 32, lda >= K, ldb >= N, ldc >= N. No alignment is needed.
#include <cstdint>

#include "kernels/element_types.h"
#include "kernels/gemm_fp8_tile.h"

namespace orvo {

// Gate and up projections: 16-bit activations.
void gemm_fp8_bf16_blockscale(const BFloat16* A, const uint8_t* W, float* C, const float* scales, int64_t M,
                              int64_t N, int64_t K, int64_t lda, int64_t ldb, int64_t ldc, int64_t n_scale_kblocks);
void gemm_fp8_fp16_blockscale(const Float16* A, const uint8_t* W, float* C, const float* scales, int64_t M,
                              int64_t N, int64_t K, int64_t lda, int64_t ldb, int64_t ldc, int64_t n_scale_kblocks);
void gemm_fp8_bf16_colscale(const BFloat16* A, const uint8_t* W, float* C, const float* scales, int64_t M, int64_t N,
                            int64_t K, int64_t lda, int64_t ldb, int64_t ldc, int64_t n_scale_kblocks);
void gemm_fp8_fp16_colscale(const Float16* A, const uint8_t* W, float* C, const float* scales, int64_t M, int64_t N,
                            int64_t K, int64_t lda, int64_t ldb, int64_t ldc, int64_t n_scale_kblocks);
// Down projection: float32 activations.
void gemm_fp8_f32_blockscale(const float* A, const uint8_t* W, float* C, const float* scales, int64_t M, int64_t N,
                             int64_t K, int64_t lda, int64_t ldb, int64_t ldc, int64_t n_scale_kblocks);
void gemm_fp8_f32_colscale(const float* A, const uint8_t* W, float* C, const float* scales, int64_t M, int64_t N,
                           int64_t K, int64_t lda, int64_t ldb, int64_t ldc, int64_t n_scale_kblocks);

// One row tile of M (1..8) rows by one 32-column tile over all of K: A at the
// tile's first row, W at its first column, C at its first row and column;
// `scales` at the scale base (block) or at the tile's first column in scale
// row 0 (column). The drivers run these same bodies inline.
#define ORVO_FP8_TILE(name, TA, mode)                                                                          \
  template <int M>                                                                                             \
  inline void name(const TA* A, const uint8_t* W, float* C, const float* scales, int64_t K, int64_t lda,       \
                   int64_t ldb, int64_t ldc, int64_t n_scale_kblocks) {                                        \
    fp8_tile_zmm<TA, mode, M>(A, W, C, scales, K, lda, ldb, ldc, n_scale_kblocks,                              \
                              fp8_detail::has_nan_codes(W, K, kColTile, ldb));                                 \
  }
ORVO_FP8_TILE(gemm_fp8_bf16_blockscale_tile, BFloat16, Fp8Scale::kBlock)
ORVO_FP8_TILE(gemm_fp8_fp16_blockscale_tile, Float16, Fp8Scale::kBlock)
ORVO_FP8_TILE(gemm_fp8_f32_blockscale_tile, float, Fp8Scale::kBlock)
ORVO_FP8_TILE(gemm_fp8_bf16_colscale_tile, BFloat16, Fp8Scale::kColumn)
ORVO_FP8_TILE(gemm_fp8_fp16_colscale_tile, Float16, Fp8Scale::kColumn)
ORVO_FP8_TILE(gemm_fp8_f32_colscale_tile, float, Fp8Scale::kColumn)
#undef ORVO_FP8_TILE

}  // namespace orvo
