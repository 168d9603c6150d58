#pragma once
// 256-bit forms of the six FP8 E4M3 weight GEMM drivers: same arguments, same
// results as their 512-bit counterparts (gemm_fp8.h), computed with 8-lane
// vectors on row tiles of at most 2 rows. Nothing in the module selects them.
// Scale modes and limits as for the 512-bit drivers.
#include <cstdint>

#include "kernels/element_types.h"

namespace orvo {

void gemm_fp8_bf16_blockscale_ymm(const BFloat16* A, const uint8_t* W, float* C, const float* scales, int64_t M,
                                  int64_t N, int64_t K, int64_t lda, int64_t ldb, int64_t ldc,
                                  int64_t n_scale_kblocks);
void gemm_fp8_f32_blockscale_ymm(const float* A, const uint8_t* W, float* C, const float* scales, int64_t M,
                                 int64_t N, int64_t K, int64_t lda, int64_t ldb, int64_t ldc, int64_t n_scale_kblocks);
void gemm_fp8_fp16_blockscale_ymm(const Float16* A, const uint8_t* W, float* C, const float* scales, int64_t M,
                                  int64_t N, int64_t K, int64_t lda, int64_t ldb, int64_t ldc,
                                  int64_t n_scale_kblocks);
void gemm_fp8_bf16_colscale_ymm(const BFloat16* A, const uint8_t* W, float* C, const float* scales, int64_t M,
                                int64_t N, int64_t K, int64_t lda, int64_t ldb, int64_t ldc, int64_t n_scale_kblocks);
void gemm_fp8_f32_colscale_ymm(const float* A, const uint8_t* W, float* C, const float* scales, int64_t M, int64_t N,
                               int64_t K, int64_t lda, int64_t ldb, int64_t ldc, int64_t n_scale_kblocks);
void gemm_fp8_fp16_colscale_ymm(const Float16* A, const uint8_t* W, float* C, const float* scales, int64_t M,
                                int64_t N, int64_t K, int64_t lda, int64_t ldb, int64_t ldc, int64_t n_scale_kblocks);

// One row tile of M (1 or 2) rows by one 32-column tile over all of K; A at
// the tile's first row, W at its first column, C at its first row and column,
// `scales` at the scale base (block) or at the tile's first column in scale
// row 0 (column). The 1-row form reads neither lda nor ldc.
#define ORVO_FP8_YMM_TILE(name, TA)                                                                              \
  template <int M>                                                                                               \
  void name(const TA* A, const uint8_t* W, float* C, const float* scales, int64_t K, int64_t lda, int64_t ldb,   \
            int64_t ldc, int64_t n_scale_kblocks);                                                               \
  extern template void name<1>(const TA*, const uint8_t*, float*, const float*, int64_t, int64_t, int64_t,       \
                               int64_t, int64_t);                                                                \
  extern template void name<2>(const TA*, const uint8_t*, float*, const float*, int64_t, int64_t, int64_t,       \
                               int64_t, int64_t);
ORVO_FP8_YMM_TILE(gemm_fp8_bf16_blockscale_ymm_tile, BFloat16)
ORVO_FP8_YMM_TILE(gemm_fp8_f32_blockscale_ymm_tile, float)
ORVO_FP8_YMM_TILE(gemm_fp8_fp16_blockscale_ymm_tile, Float16)
ORVO_FP8_YMM_TILE(gemm_fp8_bf16_colscale_ymm_tile, BFloat16)
ORVO_FP8_YMM_TILE(gemm_fp8_f32_colscale_ymm_tile, float)
ORVO_FP8_YMM_TILE(gemm_fp8_fp16_colscale_ymm_tile, Float16)
#undef ORVO_FP8_YMM_TILE

}  // namespace orvo
