// The four 512-bit 16-bit weight GEMM drivers: one frame, instantiated per
// (activation, weight) type pair.
#include "kernels/gemm_16bit.h"

#include "kernels/tile_frame.h"

namespace orvo {
namespace {

// Shared frame of the four drivers: TA picks how ActivationBlock stages the activations and TW
// picks WeightRow16's load and store. C is overwritten, not added to, because tile16_zmm starts
// its accumulators at zero.
template <typename TA, typename TW>
void gemm16_zmm(const TA* A, const TW* W, float* C, int64_t M, int64_t N, int64_t K, int64_t lda, int64_t ldb,
                int64_t ldc) {
  // walk_tiles passes each row tile's height as a type whose ::value is a constant, so every
  // height from 1 to kMaxRowTile gets its own tile16_zmm with a fixed accumulator count.
  walk_tiles<kMaxRowTile>(M, N, [&](auto rows, int64_t r0, int64_t c0) {
    // W moves only by columns because it is K-major; for r0 = 8, c0 = 32 the tile reads A + 8*lda
    // and W + 32 and writes C + 8*ldc + 32.
    tile16_zmm<TA, TW, decltype(rows)::value>(A + r0 * lda, W + c0, C + r0 * ldc + c0, K, lda, ldb, ldc);
  });
}

}  // namespace

// The unnamed scale pointer and block count are not read; they exist to match TileGemmDriver.
void gemm_bf16_bf16(const BFloat16* A, const BFloat16* W, float* C, const float*, int64_t M, int64_t N, int64_t K,
                    int64_t lda, int64_t ldb, int64_t ldc, int64_t) {
  gemm16_zmm(A, W, C, M, N, K, lda, ldb, ldc);
}
void gemm_fp16_fp16(const Float16* A, const Float16* W, float* C, const float*, int64_t M, int64_t N, int64_t K,
                    int64_t lda, int64_t ldb, int64_t ldc, int64_t) {
  gemm16_zmm(A, W, C, M, N, K, lda, ldb, ldc);
}
void gemm_bf16_f32(const float* A, const BFloat16* W, float* C, const float*, int64_t M, int64_t N, int64_t K,
                   int64_t lda, int64_t ldb, int64_t ldc, int64_t) {
  gemm16_zmm(A, W, C, M, N, K, lda, ldb, ldc);
}
void gemm_fp16_f32(const float* A, const Float16* W, float* C, const float*, int64_t M, int64_t N, int64_t K,
                   int64_t lda, int64_t ldb, int64_t ldc, int64_t) {
  gemm16_zmm(A, W, C, M, N, K, lda, ldb, ldc);
}

// These fail to compile if a driver's parameter list drifts from TileGemmDriver.
static_assert(std::is_same_v<decltype(&gemm_bf16_bf16), TileGemmDriver<BFloat16, BFloat16>>);
static_assert(std::is_same_v<decltype(&gemm_fp16_fp16), TileGemmDriver<Float16, Float16>>);
static_assert(std::is_same_v<decltype(&gemm_bf16_f32), TileGemmDriver<float, BFloat16>>);
static_assert(std::is_same_v<decltype(&gemm_fp16_f32), TileGemmDriver<float, Float16>>);

}  // namespace orvo
