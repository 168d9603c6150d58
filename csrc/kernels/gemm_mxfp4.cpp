// MXFP4 row dispatchers: one frame, instantiated per activation type and
// scale layout.
#include "kernels/gemm_mxfp4.h"

#include <algorithm>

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
  const int64_t lda64 = lda, ldw64 = ldw, ldc64 = ldc, K64 = K;
  const int64_t col_tiles = (int64_t{N} + kColTile - 1) / kColTile;
  for (int64_t r0 = 0; r0 < M; r0 += kMxfp4RowChunk) {
    const int rows = int(std::min<int64_t>(kMxfp4RowChunk, M - r0));
    with_row_count<kMxfp4RowChunk>(rows, [&](auto m) {
      for (int64_t t = 0; t < col_tiles; ++t) {
        const int64_t c0 = t * kColTile;
        fp4_detail::mxfp4_tile<Layout, TA, decltype(m)::value>(A + r0 * lda64, lda64, W + c0, ldw64,
                                                               C + r0 * ldc64 + c0, ldc64, scales, K64, lut, c0);
      }
    });
  }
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
