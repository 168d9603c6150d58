// The six 256-bit FP8 weight GEMM drivers and their 1- and 2-row tile
// routines, instantiated per (activation type, scale mode).
#include "kernels/gemm_fp8_ymm.h"

#include "kernels/gemm_fp8_tile.h"
#include "kernels/tile_frame.h"

namespace orvo {

// Each expansion defines three things: a tile routine that forwards to fp8_tile_ymm, its explicit
// 1- and 2-row instantiations (matching the extern declarations in the header), and a driver. The
// driver hands walk_tiles a lambda whose `rows` argument is a type carrying the row count, so
// `decltype(rows)::value` picks the instantiation at compile time. Only 1 and 2 are instantiated,
// so walk_tiles must never yield any other count. Each tile gets A at row r0, W at column c0, and
// C at (r0, c0). In column mode the scales move with the tile: for c0 = 32, s = scales + 32. The
// static_assert fails the build if the driver's signature drifts from TileGemmDriver<TA, uint8_t>.
#define ORVO_FP8_YMM(name, TA, mode)                                                                           \
  template <int M>                                                                                             \
  void name##_tile(const TA* A, const uint8_t* W, float* C, const float* scales, int64_t K, int64_t lda,       \
                   int64_t ldb, int64_t ldc, int64_t n_scale_kblocks) {                                        \
    fp8_tile_ymm<TA, mode, M>(A, W, C, scales, K, lda, ldb, ldc, n_scale_kblocks);                             \
  }                                                                                                            \
  template void name##_tile<1>(const TA*, const uint8_t*, float*, const float*, int64_t, int64_t, int64_t,     \
                               int64_t, int64_t);                                                              \
  template void name##_tile<2>(const TA*, const uint8_t*, float*, const float*, int64_t, int64_t, int64_t,     \
                               int64_t, int64_t);                                                              \
  void name(const TA* A, const uint8_t* W, float* C, const float* scales, int64_t M, int64_t N, int64_t K,     \
            int64_t lda, int64_t ldb, int64_t ldc, int64_t n_scale_kblocks) {                                  \
    walk_tiles<kMaxRowTileYmm>(M, N, [&](auto rows, int64_t r0, int64_t c0) {                                  \
      /* Column scales move with the column tile; the block scale is shared. */                                \
      const float* s = mode == Fp8Scale::kColumn ? scales + c0 : scales;                                       \
      name##_tile<decltype(rows)::value>(A + r0 * lda, W + c0, C + r0 * ldc + c0, s, K, lda, ldb, ldc,         \
                                         n_scale_kblocks);                                                     \
    });                                                                                                        \
  }                                                                                                            \
  static_assert(std::is_same_v<decltype(&name), TileGemmDriver<TA, uint8_t>>);
// Three activation types times two scale modes gives six drivers. Each name must match a
// declaration in gemm_fp8_ymm.h, or the header's functions and extern tile templates are left
// undefined.
ORVO_FP8_YMM(gemm_fp8_bf16_blockscale_ymm, BFloat16, Fp8Scale::kBlock)
ORVO_FP8_YMM(gemm_fp8_f32_blockscale_ymm, float, Fp8Scale::kBlock)
ORVO_FP8_YMM(gemm_fp8_fp16_blockscale_ymm, Float16, Fp8Scale::kBlock)
ORVO_FP8_YMM(gemm_fp8_bf16_colscale_ymm, BFloat16, Fp8Scale::kColumn)
ORVO_FP8_YMM(gemm_fp8_f32_colscale_ymm, float, Fp8Scale::kColumn)
ORVO_FP8_YMM(gemm_fp8_fp16_colscale_ymm, Float16, Fp8Scale::kColumn)
#undef ORVO_FP8_YMM

}  // namespace orvo
