#pragma once
// FP4 E2M1 weights with bfloat16 or half activations: NVFP4 (E4M3 scales per
// column and 16 inputs, a global scale on each finished sum) and MXFP4 (E8M0
// scales per column and 32 inputs, or one per 32 inputs for a whole 32-row
// block). Decode rows go through the same row dispatchers with M = 1, whose
// one-row form is the chunk body of a lone last row, so a token's values do
// not depend on the path or on the rows around it.
#include "kernels/gemm_mxfp4.h"
#include "kernels/gemm_nvfp4.h"
#include "moe/projection.h"

namespace orvo {

template <class T,
          void (*Gemm)(const T*, const uint8_t*, float*, const uint8_t*, int, int, int, int, int, int, float)>
struct ProjectorNVFP4 {
  template <class A>
  static void run(void (*gemm)(const A*, const uint8_t*, float*, const uint8_t*, int, int, int, int, int, int, float),
                  const ProjectionArgs<A>& p) {
    gemm(p.a, static_cast<const uint8_t*>(p.w), p.c, static_cast<const uint8_t*>(p.scales), int(p.m), int(p.n),
         int(p.k), int(p.lda), int(p.ldb), int(p.ldc), p.global_scale);
  }
  static void gate_up(const ProjectionArgs<T>& p) { run(Gemm, p); }
  static void down(const ProjectionArgs<float>& p) { run(gemm_nvfp4_f32, p); }
  static void gate_up_row(const ProjectionArgs<T>& p) { gate_up(p); }
  static void down_row(const ProjectionArgs<float>& p) { down(p); }
};

template <class T,
          void (*Gemm)(const T*, const uint8_t*, float*, const uint8_t*, int, int, int, int, int, int, int, int)>
struct ProjectorMXFP4 {
  // The dispatcher reads column scales when stride / groupN > 1. The layer
  // has settled the slab's mode by that same test on its block size; the
  // block (stride) with groupN 1 or the block itself reproduces it.
  template <class A>
  static void run(void (*gemm)(const A*, const uint8_t*, float*, const uint8_t*, int, int, int, int, int, int, int,
                               int),
                  const ProjectionArgs<A>& p) {
    const int block = int(p.ldb);
    gemm(p.a, static_cast<const uint8_t*>(p.w), p.c, static_cast<const uint8_t*>(p.scales), block,
         p.column_scales ? 1 : block, int(p.m), int(p.n), int(p.k), int(p.lda), int(p.ldb), int(p.ldc));
  }
  static void gate_up(const ProjectionArgs<T>& p) { run(Gemm, p); }
  static void down(const ProjectionArgs<float>& p) { run(gemm_mxfp4_f32, p); }
  static void gate_up_row(const ProjectionArgs<T>& p) { gate_up(p); }
  static void down_row(const ProjectionArgs<float>& p) { down(p); }
};

template <>
struct Projector<NVFP4WeightTraits, BFloat16> : ProjectorNVFP4<BFloat16, gemm_nvfp4_bf16> {};
template <>
struct Projector<NVFP4WeightTraits, Float16> : ProjectorNVFP4<Float16, gemm_nvfp4_fp16> {};
template <>
struct Projector<MXFP4WeightTraits, BFloat16> : ProjectorMXFP4<BFloat16, gemm_mxfp4_bf16> {};
template <>
struct Projector<MXFP4WeightTraits, Float16> : ProjectorMXFP4<Float16, gemm_mxfp4_fp16> {};

}  // namespace orvo
