// NVFP4 row dispatchers: one frame, instantiated per activation type.
#include "kernels/gemm_nvfp4.h"

#include <algorithm>

#include "kernels/tile_frame.h"

namespace orvo {
namespace {

constexpr int kNvfp4RowChunk = 5;

// Chunks of 5 rows from the top (outer), column tiles in order (inner); the
// chunk's row count picks its body (rows == 1 is the one-row form).
template <typename TA>
void nvfp4_rows(const TA* A, const uint8_t* W, float* C, const uint8_t* scales, int M, int N, int K, int lda,
                int ldw, int ldc, float gscale, __m512 lut) {
  if (M <= 0 || N <= 0) return;
  const int64_t lda64 = lda, ldw64 = ldw, ldc64 = ldc, K64 = K;
  const int64_t col_tiles = (int64_t{N} + kColTile - 1) / kColTile;
  for (int64_t r0 = 0; r0 < M; r0 += kNvfp4RowChunk) {
    const int rows = int(std::min<int64_t>(kNvfp4RowChunk, M - r0));
    with_row_count<kNvfp4RowChunk>(rows, [&](auto m) {
      for (int64_t t = 0; t < col_tiles; ++t) {
        const int64_t c0 = t * kColTile;
        fp4_detail::nvfp4_tile<TA, decltype(m)::value>(A + r0 * lda64, lda64, W + c0, ldw64, C + r0 * ldc64 + c0,
                                                       ldc64, scales, K64, gscale, lut, c0);
      }
    });
  }
}

}  // namespace

// Each dispatcher keeps its own register image of e2m1_lut, made on its first
// call (thread-safe one-time initialisation) and kept for the process.
void gemm_nvfp4_bf16(const BFloat16* A, const uint8_t* W, float* C, const uint8_t* scales, int M, int N, int K,
                     int lda, int ldw, int ldc, float gscale) {
  static const __m512 lut = e2m1_lut_vector();
  nvfp4_rows(A, W, C, scales, M, N, K, lda, ldw, ldc, gscale, lut);
}
void gemm_nvfp4_fp16(const Float16* A, const uint8_t* W, float* C, const uint8_t* scales, int M, int N, int K,
                     int lda, int ldw, int ldc, float gscale) {
  static const __m512 lut = e2m1_lut_vector();
  nvfp4_rows(A, W, C, scales, M, N, K, lda, ldw, ldc, gscale, lut);
}
void gemm_nvfp4_f32(const float* A, const uint8_t* W, float* C, const uint8_t* scales, int M, int N, int K, int lda,
                    int ldw, int ldc, float gscale) {
  static const __m512 lut = e2m1_lut_vector();
  nvfp4_rows(A, W, C, scales, M, N, K, lda, ldw, ldc, gscale, lut);
}

}  // namespace orvo
