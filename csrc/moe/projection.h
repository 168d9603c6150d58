#pragma once
// How each (weight format, activation type) multiplies rows by one node-local
// weight tile. The task bodies of MOE_V2 fill one ProjectionArgs per kernel
// call and hand it to Projector<W, T>; every format specialises Projector
// (projection_*.h), so a missing one fails to compile.
#include <cstdint>

#include "moe/weight_traits.h"

namespace orvo {

// One kernel call: A (M rows, row stride lda) times the K-major tile W (K rows
// of ldb weights) into C (row stride ldc), N columns; the tile's scale slab
// and its per-K-block row count for quantised formats; the mode the slab is
// stored in; the expert matrix's global scale (1 when the format has none).
template <class A>
struct ProjectionArgs {
  const A* a;
  const void* w;
  float* c;
  const void* scales;
  int64_t m, n, k, lda, ldb, ldc;
  int64_t n_scale_kblocks;
  bool column_scales;
  float global_scale;
};

// gate_up: activation-type rows (gate and up projections, M >= 1).
// down: float32 rows (down projection).
// gate_up_row / down_row: the one-row forms used by single-token decode.
template <class W, class T>
struct Projector;

}  // namespace orvo
