// The six 512-bit FP8 weight GEMM drivers: one frame, instantiated per
// (activation type, scale mode).
#include "kernels/gemm_fp8.h"

#include "kernels/decoded_once.h"
#include "kernels/tile_frame.h"

namespace orvo {
namespace {

constexpr int64_t kNaNScanMinRows = 2;

template <typename TA, Fp8Scale kMode>
void gemm_fp8_zmm(const TA* A, const uint8_t* W, float* C, const float* scales, int64_t M, int64_t N, int64_t K,
                  int64_t lda, int64_t ldb, int64_t ldc, int64_t n_scale_kblocks) {
  if (M <= 0 || N <= 0) return;
  if (decode_once_pays(M, K) &&
      gemm_decoded_once(
          A, C, M, N, K, lda, ldc,
          [&](int64_t c0, float* wf) {
            fp8_detail::decode_tile<kMode>(W + c0, kMode == Fp8Scale::kColumn ? scales + c0 : scales, K, ldb,
                                           n_scale_kblocks, wf);
          },
          [](int64_t) {}))
    return;
  // The scan is a pass over the whole block. With few rows the weights are
  // read once anyway and the pass would double the memory traffic, while the
  // NaN fix-up costs three operations per 32 weights: small M just takes it.
  const bool nan_codes = M <= kNaNScanMinRows || fp8_detail::has_nan_codes(W, K, N, ldb);
  walk_tiles<kMaxRowTile>(M, N, [&](auto rows, int64_t r0, int64_t c0) {
    // Column scales move with the column tile; the block scale is shared.
    const float* s = kMode == Fp8Scale::kColumn ? scales + c0 : scales;
    fp8_tile_zmm<TA, kMode, decltype(rows)::value>(A + r0 * lda, W + c0, C + r0 * ldc + c0, s, K, lda, ldb, ldc,
                                                   n_scale_kblocks, nan_codes);
  });
}

}  // namespace

#define ORVO_FP8_DRIVER(name, TA, mode)                                                                        \
  void name(const TA* A, const uint8_t* W, float* C, const float* scales, int64_t M, int64_t N, int64_t K,     \
            int64_t lda, int64_t ldb, int64_t ldc, int64_t n_scale_kblocks) {                                  \
    gemm_fp8_zmm<TA, mode>(A, W, C, scales, M, N, K, lda, ldb, ldc, n_scale_kblocks);                          \
  }                                                                                                            \
  static_assert(std::is_same_v<decltype(&name), TileGemmDriver<TA, uint8_t>>);
ORVO_FP8_DRIVER(gemm_fp8_bf16_blockscale, BFloat16, Fp8Scale::kBlock)
ORVO_FP8_DRIVER(gemm_fp8_fp16_blockscale, Float16, Fp8Scale::kBlock)
ORVO_FP8_DRIVER(gemm_fp8_f32_blockscale, float, Fp8Scale::kBlock)
ORVO_FP8_DRIVER(gemm_fp8_bf16_colscale, BFloat16, Fp8Scale::kColumn)
ORVO_FP8_DRIVER(gemm_fp8_fp16_colscale, Float16, Fp8Scale::kColumn)
ORVO_FP8_DRIVER(gemm_fp8_f32_colscale, float, Fp8Scale::kColumn)
#undef ORVO_FP8_DRIVER

}  // namespace orvo
