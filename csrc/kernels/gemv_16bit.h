#pragma once
// One-row kernels for BF16 and FP16 weight blocks (single-token decode): the
// one-row case of the tile GEMM frame, so C equals the matching GEMM driver's
// row bit for bit. `a` is one contiguous activation row of K values, C gets N
// floats (overwritten). N must be a positive multiple of 32 and ldb >= N (not
// checked); `lda` and `ldc` are not used.
#include <cstdint>

#include "kernels/element_types.h"

namespace orvo {

void gemv_bf16_bf16(const BFloat16* a, const BFloat16* W, float* C, int64_t N, int64_t K, int64_t lda, int64_t ldb,
                    int64_t ldc);
void gemv_fp16_fp16(const Float16* a, const Float16* W, float* C, int64_t N, int64_t K, int64_t lda, int64_t ldb,
                    int64_t ldc);
void gemv_bf16_f32(const float* a, const BFloat16* W, float* C, int64_t N, int64_t K, int64_t lda, int64_t ldb,
                   int64_t ldc);
void gemv_fp16_f32(const float* a, const Float16* W, float* C, int64_t N, int64_t K, int64_t lda, int64_t ldb,
                   int64_t ldc);

}  // namespace orvo
