// NVFP4 row dispatchers: one frame, instantiated per activation type.
#include "kernels/gemm_nvfp4.h"

#include "kernels/tile_frame.h"

namespace orvo {
namespace {

constexpr int kNvfp4RowChunk = 5;

// Chunks of 5 rows from the top (outer), column tiles in order (inner); the
// chunk's row count picks its body (rows == 1 is the one-row form).
template <typename TA>
void nvfp4_rows(const TA* A, const uint8_t* W, float* C, const uint8_t* scales, int M, int N, int K, int lda,
                int ldw, int ldc, float gscale, __m512 lut) {
  if (fp4_detail::gemm_4bit_decoded_once(A, W, ldw, C, M, N, K, lda, ldc, [&](int64_t c0) {
        return fp4_detail::Nvfp4Format(scales, ldw, c0, lut, gscale);
      }))
    return;
  walk_tiles<kNvfp4RowChunk>(M, N, [&](auto m, int64_t r0, int64_t c0) {
    fp4_detail::nvfp4_tile<TA, decltype(m)::value>(A + r0 * lda, lda, W + c0, ldw, C + r0 * ldc + c0, ldc, scales, K,
                                                   gscale, lut, c0);
  });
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
