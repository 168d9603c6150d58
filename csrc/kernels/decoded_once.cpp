// The row tiles and the per-thread scratch of the decode-once GEMM path.
#include "kernels/decoded_once.h"

#include <cstdlib>

namespace orvo {

float* decoded_tile_scratch(int64_t K) {
  struct Scratch {
    float* p = nullptr;
    int64_t k = 0;
    ~Scratch() { std::free(p); }
  };
  // thread_local gives each worker thread its own buffer, grown without locking and freed when the
  // thread exits.
  static thread_local Scratch s;
  // The buffer only grows; a smaller K reuses it. The old buffer is freed and the record reset
  // first, so a failed allocation leaves an empty record and the next call tries again.
  if (K > s.k) {
    std::free(s.p);
    s.p = nullptr;
    s.k = 0;
    const size_t bytes = size_t(K) * kColTile * sizeof(float);  // a multiple of 64
    s.p = static_cast<float*>(std::aligned_alloc(64, bytes));
    if (s.p == nullptr) return nullptr;
    s.k = K;
  }
  return s.p;
}

template <typename TA>
void rows_times_decoded(const TA* A, const float* wf, float* C, int64_t M, int64_t K, int64_t lda, int64_t ldc) {
  // `rows` carries the tile's height as a compile-time constant, so every height gets its own
  // tile16_zmm instantiation.
  walk_tiles<kMaxRowTile>(M, kColTile, [&](auto rows, int64_t r0, int64_t) {
    tile16_zmm<TA, float, decltype(rows)::value>(A + r0 * lda, wf, C + r0 * ldc, K, lda, kColTile, ldc);
  });
}

template void rows_times_decoded<BFloat16>(const BFloat16*, const float*, float*, int64_t, int64_t, int64_t, int64_t);
template void rows_times_decoded<Float16>(const Float16*, const float*, float*, int64_t, int64_t, int64_t, int64_t);
template void rows_times_decoded<float>(const float*, const float*, float*, int64_t, int64_t, int64_t, int64_t);

}  // namespace orvo
