#pragma once
// 256-bit forms of the four 16-bit weight GEMM drivers: same arguments, same
// results as their 512-bit counterparts (gemm_16bit.h), computed with 8-lane
// vectors on row tiles of at most 2 rows. Nothing in the module selects them.
// Limits as for the 512-bit drivers; `scales` and `n_scale_kblocks` are not read.
#include <cstdint>

#include "kernels/element_types.h"

namespace orvo {

void gemm_bf16_bf16_ymm(const BFloat16* A, const BFloat16* W, float* C, const float* scales, int64_t M, int64_t N,
                        int64_t K, int64_t lda, int64_t ldb, int64_t ldc, int64_t n_scale_kblocks);
void gemm_bf16_f32_ymm(const float* A, const BFloat16* W, float* C, const float* scales, int64_t M, int64_t N,
                       int64_t K, int64_t lda, int64_t ldb, int64_t ldc, int64_t n_scale_kblocks);
void gemm_fp16_fp16_ymm(const Float16* A, const Float16* W, float* C, const float* scales, int64_t M, int64_t N,
                        int64_t K, int64_t lda, int64_t ldb, int64_t ldc, int64_t n_scale_kblocks);
void gemm_fp16_f32_ymm(const float* A, const Float16* W, float* C, const float* scales, int64_t M, int64_t N,
                       int64_t K, int64_t lda, int64_t ldb, int64_t ldc, int64_t n_scale_kblocks);

// One row tile of M (1 or 2) rows by one 32-column tile; pointers at the
// tile's first row and column. The 1-row form reads neither lda nor ldc.
template <int M>
void gemm_bf16_bf16_ymm_tile(const BFloat16* A, const BFloat16* W, float* C, const float* scales, int64_t K,
                             int64_t lda, int64_t ldb, int64_t ldc);
template <int M>
void gemm_bf16_f32_ymm_tile(const float* A, const BFloat16* W, float* C, const float* scales, int64_t K, int64_t lda,
                            int64_t ldb, int64_t ldc);
template <int M>
void gemm_fp16_fp16_ymm_tile(const Float16* A, const Float16* W, float* C, const float* scales, int64_t K,
                             int64_t lda, int64_t ldb, int64_t ldc);
template <int M>
void gemm_fp16_f32_ymm_tile(const float* A, const Float16* W, float* C, const float* scales, int64_t K, int64_t lda,
                            int64_t ldb, int64_t ldc);

#define ORVO_DECLARE_YMM_TILES(name, TA, TW)                                                                   \
  extern template void name<1>(const TA*, const TW*, float*, const float*, int64_t, int64_t, int64_t, int64_t); \
  extern template void name<2>(const TA*, const TW*, float*, const float*, int64_t, int64_t, int64_t, int64_t);
ORVO_DECLARE_YMM_TILES(gemm_bf16_bf16_ymm_tile, BFloat16, BFloat16)
ORVO_DECLARE_YMM_TILES(gemm_bf16_f32_ymm_tile, float, BFloat16)
ORVO_DECLARE_YMM_TILES(gemm_fp16_fp16_ymm_tile, Float16, Float16)
ORVO_DECLARE_YMM_TILES(gemm_fp16_f32_ymm_tile, float, Float16)
#undef ORVO_DECLARE_YMM_TILES

}  // namespace orvo
