// WNA16 row dispatchers: one frame, instantiated per activation type.
#include "kernels/gemm_wna16.h"

#include <algorithm>

#include "kernels/tile_frame.h"

namespace orvo {
namespace {

constexpr int kWna16RowChunk = 5;

// Chunks of 5 rows from the top; the last chunk's row count picks its body
// (rows == 1 is the one-row form). One call covers one 32-column tile: the
// scale rows have exactly 32 entries, so N only gates the call.
template <typename TA>
void wna16_rows(const TA* A, const uint8_t* W, float* C, const BFloat16* scales, int M, int N, int K, int lda,
                int ldw, int ldc) {
  if (fp4_detail::gemm_4bit_decoded_once(A, W, ldw, C, M, std::min(N, kColTile), K, lda, ldc,
                                         [&](int64_t) { return fp4_detail::Wna16Format(scales, 0); }))
    return;
  walk_tiles<kWna16RowChunk>(M, std::min(N, kColTile), [&](auto m, int64_t r0, int64_t /*c0 = 0*/) {
    fp4_detail::wna16_tile<TA, decltype(m)::value>(A + r0 * lda, lda, W, ldw, C + r0 * ldc, ldc, scales, K, 0);
  });
}

}  // namespace

void gemm_wna16_bf16(const BFloat16* A, const uint8_t* W, float* C, const BFloat16* scales, int M, int N, int K,
                     int lda, int ldw, int ldc) {
  wna16_rows(A, W, C, scales, M, N, K, lda, ldw, ldc);
}
void gemm_wna16_fp16(const Float16* A, const uint8_t* W, float* C, const BFloat16* scales, int M, int N, int K,
                     int lda, int ldw, int ldc) {
  wna16_rows(A, W, C, scales, M, N, K, lda, ldw, ldc);
}
void gemm_wna16_f32(const float* A, const uint8_t* W, float* C, const BFloat16* scales, int M, int N, int K, int lda,
                    int ldw, int ldc) {
  wna16_rows(A, W, C, scales, M, N, K, lda, ldw, ldc);
}

void gemv_wna16_f32(const float* a, const uint8_t* W, float* C, const BFloat16* scales, int N, int K, int /*lda*/,
                    int ldw) {
  if (N <= 0) return;
  gemm_wna16_f32_tile<1>(a, W, C, scales, int64_t{K}, int64_t{ldw}, 0);
}

}  // namespace orvo
