// The four 16-bit weight GEMV kernels: the one-row tile body of the GEMM
// frame over every 32-column tile.
#include "kernels/gemv_16bit.h"

#include "kernels/gemm_16bit_tile.h"
#include "kernels/tile_frame.h"

namespace orvo {
namespace {

template <typename TA, typename TW>
void gemv16(const TA* a, const TW* W, float* C, int64_t N, int64_t K, int64_t ldb) {
  for (int64_t c0 = 0; c0 < N; c0 += kColTile) tile16_zmm<TA, TW, 1>(a, W + c0, C + c0, K, 0, ldb, 0);
}

}  // namespace

void gemv_bf16_bf16(const BFloat16* a, const BFloat16* W, float* C, int64_t N, int64_t K, int64_t, int64_t ldb,
                    int64_t) {
  gemv16(a, W, C, N, K, ldb);
}
void gemv_fp16_fp16(const Float16* a, const Float16* W, float* C, int64_t N, int64_t K, int64_t, int64_t ldb,
                    int64_t) {
  gemv16(a, W, C, N, K, ldb);
}
void gemv_bf16_f32(const float* a, const BFloat16* W, float* C, int64_t N, int64_t K, int64_t, int64_t ldb, int64_t) {
  gemv16(a, W, C, N, K, ldb);
}
void gemv_fp16_f32(const float* a, const Float16* W, float* C, int64_t N, int64_t K, int64_t, int64_t ldb, int64_t) {
  gemv16(a, W, C, N, K, ldb);
}

}  // namespace orvo
