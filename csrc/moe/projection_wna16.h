#pragma once
// WNA16 weights (4-bit integers, bfloat16 scales per column and 32 inputs)
// with bfloat16 or half activations. The block is one 32-column tile, its
// slab K/32 rows of 32 scales (the column-mode slab of a (1 x 32) grouping).
// Decode rows go through the same row dispatcher with M = 1, whose one-row
// form is the chunk body of a lone last row, so a token's values do not
// depend on the path or on the rows around it.
#include "kernels/gemm_wna16.h"
#include "moe/projection.h"

namespace orvo {

template <class T, void (*Gemm)(const T*, const uint8_t*, float*, const BFloat16*, int, int, int, int, int, int)>
struct ProjectorWNA16 {
  template <class A>
  static void run(void (*gemm)(const A*, const uint8_t*, float*, const BFloat16*, int, int, int, int, int, int),
                  const ProjectionArgs<A>& p) {
    gemm(p.a, static_cast<const uint8_t*>(p.w), p.c, static_cast<const BFloat16*>(p.scales), int(p.m), int(p.n),
         int(p.k), int(p.lda), int(p.ldb), int(p.ldc));
  }
  static void gate_up(const ProjectionArgs<T>& p) { run(Gemm, p); }
  static void down(const ProjectionArgs<float>& p) { run(gemm_wna16_f32, p); }
  static void gate_up_row(const ProjectionArgs<T>& p) { gate_up(p); }
  static void down_row(const ProjectionArgs<float>& p) { down(p); }
};

template <>
struct Projector<WNA16WeightTraits, BFloat16> : ProjectorWNA16<BFloat16, gemm_wna16_bf16> {};

template <>
struct Projector<WNA16WeightTraits, Float16> : ProjectorWNA16<Float16, gemm_wna16_fp16> {};

}  // namespace orvo
