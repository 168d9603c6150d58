// MXFP4 row dispatchers: one frame, instantiated per activation type and
// scale layout.
#include "kernels/gemm_mxfp4.h"

#include "kernels/tile_frame.h"

namespace orvo {
namespace {

constexpr int kMxfp4RowChunk = 4;

// Chunks of 4 rows from the top (outer), column tiles in order (inner); the
// chunk's row count picks its body (rows == 1 is the one-row form).
template <typename Layout, typename TA>
void mxfp4_rows(const TA* A, const uint8_t* W, float* C, const uint8_t* scales, int M, int N, int K, int lda,
                int ldw, int ldc) {
  if (M <= 0 || N <= 0) return;
  const __m512 lut = e2m1_lut_vector();
  if (fp4_detail::gemm_4bit_decoded_once(A, W, ldw, C, M, N, K, lda, ldc,
                                         [&](int64_t c0) { return Layout(scales, ldw, c0, K, lut); }))
    return;
  walk_tiles<kMxfp4RowChunk>(M, N, [&](auto m, int64_t r0, int64_t c0) {
    fp4_detail::mxfp4_tile<Layout, TA, decltype(m)::value>(A + r0 * lda, lda, W + c0, ldw, C + r0 * ldc + c0, ldc,
                                                           scales, K, lut, c0);
  });
}

template <typename TA>
void mxfp4_dispatch(const TA* A, const uint8_t* W, float* C, const uint8_t* scales, int stride, int groupN, int M,
                    int N, int K, int lda, int ldw, int ldc) {
  // Several scale groups across the row block: one scale per column.
  if (stride / groupN > 1) {
    mxfp4_rows<fp4_detail::Mxfp4ColScale>(A, W, C, scales, M, N, K, lda, ldw, ldc);
  } else {
    mxfp4_rows<fp4_detail::Mxfp4BlockScale>(A, W, C, scales, M, N, K, lda, ldw, ldc);
  }
}

}  // namespace

void gemm_mxfp4_bf16(const BFloat16* A, const uint8_t* W, float* C, const uint8_t* scales, int stride, int groupN,
                     int M, int N, int K, int lda, int ldw, int ldc) {
  mxfp4_dispatch(A, W, C, scales, stride, groupN, M, N, K, lda, ldw, ldc);
}
void gemm_mxfp4_fp16(const Float16* A, const uint8_t* W, float* C, const uint8_t* scales, int stride, int groupN,
                     int M, int N, int K, int lda, int ldw, int ldc) {
  mxfp4_dispatch(A, W, C, scales, stride, groupN, M, N, K, lda, ldw, ldc);
}
void gemm_mxfp4_f32(const float* A, const uint8_t* W, float* C, const uint8_t* scales, int stride, int groupN, int M,
                    int N, int K, int lda, int ldw, int ldc) {
  mxfp4_dispatch(A, W, C, scales, stride, groupN, M, N, K, lda, ldw, ldc);
}

}  // namespace orvo
