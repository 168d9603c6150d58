#pragma once
// Many rows against one weight block: each 32-column tile is decoded once into
// float32, exactly the values a tile body multiplies (decoded value times its
// scale, rounded once), and every row tile then runs against those floats.
// The FP8 and 4-bit tile bodies decode a weight row anew for every row tile,
// which costs them a third or more of their issue slots; read back from the
// cache, a float32 weight row costs two loads and nothing on the FMA ports.
// Every output is the same float32 chain acc = fma(a_k, w_k, acc) over
// k = 0 .. K-1 from +0.0, so the results are bit for bit those of the tiles.
#include <cstdint>

#include "kernels/gemm_16bit_tile.h"
#include "kernels/tile_frame.h"

namespace orvo {

// Decoding once pays from about 20 rows on (measured: below that the direct
// tiles, whose decode overlaps their FMAs, are as fast or faster, and a short
// last row tile of float32 weights runs at FMA latency). The decoded column
// tile (K x 32 floats) must stay in the core's L2 beside the rows: K up to
// 8192, 1 MiB. For 16-bit weights, whose widening is one or two operations
// per 32 weights, it never pays.
constexpr int64_t kDecodeOnceMinRows = 20;
constexpr int64_t kDecodeOnceMaxK = 8192;
ORVO_ALWAYS_INLINE bool decode_once_pays(int64_t M, int64_t K) {
  return M >= kDecodeOnceMinRows && K > 0 && K <= kDecodeOnceMaxK;
}

// This thread's scratch of K x 32 floats, 64-byte aligned, kept for the
// thread's life and grown when a larger K comes. Null when it cannot be had
// (the caller then runs its tiles as they are).
float* decoded_tile_scratch(int64_t K);

// C[r][0 .. 32) for r < M: the rows of A against one decoded column tile wf
// (K x 32 floats), in row tiles of 8. Compiled once per activation type and
// never inlined into a format's driver, where the compiler would keep the
// driver's values live and spill accumulators.
template <typename TA>
void rows_times_decoded(const TA* A, const float* wf, float* C, int64_t M, int64_t K, int64_t lda, int64_t ldc);
extern template void rows_times_decoded<BFloat16>(const BFloat16*, const float*, float*, int64_t, int64_t, int64_t,
                                                  int64_t);
extern template void rows_times_decoded<Float16>(const Float16*, const float*, float*, int64_t, int64_t, int64_t,
                                                 int64_t);
extern template void rows_times_decoded<float>(const float*, const float*, float*, int64_t, int64_t, int64_t, int64_t);

// For each 32-column tile of the N columns (c0 = 0, 32, ...): decode(c0, wf)
// fills wf[k * 32 + n] with the weight of column c0 + n at index k, then the M
// rows of A run against it in row tiles of 8 into C's columns c0 .. c0+31, and
// finish(c0) may rework them. False, with nothing written, when there is no
// scratch.
template <typename TA, typename Decode, typename Finish>
ORVO_ALWAYS_INLINE bool gemm_decoded_once(const TA* A, float* C, int64_t M, int64_t N, int64_t K, int64_t lda,
                                          int64_t ldc, Decode&& decode, Finish&& finish) {
  float* wf = decoded_tile_scratch(K);
  if (wf == nullptr) return false;
  for (int64_t c0 = 0; c0 < N; c0 += kColTile) {
    decode(c0, wf);
    rows_times_decoded(A, wf, C + c0, M, K, lda, ldc);
    finish(c0);
  }
  return true;
}

}  // namespace orvo
