// The 256-bit 16-bit weight GEMM drivers: row tiles of 2 (the last of 1 when M
// is odd), each driver calling its two out-of-line tile routines.
#include "kernels/gemm_16bit_ymm.h"

#include "kernels/gemm_16bit_tile.h"
#include "kernels/tile_frame.h"

namespace orvo {

// Expands to a tile template that forwards to tile16_ymm, explicit instantiations of its 1- and
// 2-row forms, and the driver. The two instantiations back the header's extern template
// declarations, so code in other files links against these copies instead of making its own. The
// driver lets walk_tiles cut M into tiles of at most kMaxRowTileYmm rows and passes `scales`
// through, but tile16_ymm never takes it.
#define ORVO_DEFINE_YMM_MEMBER(name, TA, TW)                                                                    \
  template <int M>                                                                                             \
  void name##_tile(const TA* A, const TW* W, float* C, const float*, int64_t K, int64_t lda, int64_t ldb,      \
                   int64_t ldc) {                                                                              \
    tile16_ymm<TA, TW, M>(A, W, C, K, lda, ldb, ldc);                                                          \
  }                                                                                                            \
  template void name##_tile<1>(const TA*, const TW*, float*, const float*, int64_t, int64_t, int64_t, int64_t); \
  template void name##_tile<2>(const TA*, const TW*, float*, const float*, int64_t, int64_t, int64_t, int64_t); \
  void name(const TA* A, const TW* W, float* C, const float* scales, int64_t M, int64_t N, int64_t K,          \
            int64_t lda, int64_t ldb, int64_t ldc, int64_t) {                                                  \
    walk_tiles<kMaxRowTileYmm>(M, N, [&](auto rows, int64_t r0, int64_t c0) {                                  \
      name##_tile<decltype(rows)::value>(A + r0 * lda, W + c0, C + r0 * ldc + c0, scales, K, lda, ldb, ldc);   \
    });                                                                                                        \
  }

// Arguments are name, activation type, weight type: the _f32 drivers read float32 activations
// against BFloat16 or Float16 weights.
ORVO_DEFINE_YMM_MEMBER(gemm_bf16_bf16_ymm, BFloat16, BFloat16)
ORVO_DEFINE_YMM_MEMBER(gemm_bf16_f32_ymm, float, BFloat16)
ORVO_DEFINE_YMM_MEMBER(gemm_fp16_fp16_ymm, Float16, Float16)
ORVO_DEFINE_YMM_MEMBER(gemm_fp16_f32_ymm, float, Float16)
#undef ORVO_DEFINE_YMM_MEMBER

}  // namespace orvo
