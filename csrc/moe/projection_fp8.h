#pragma once
// FP8 E4M3 weights with bfloat16 or half activations. The scale slab's mode
// picks the driver: column scales (one float per output column) when a block
// holds two or more row groups, block scales (one per K block for the whole
// tile) otherwise. Decode uses the same drivers with one row.
#include "kernels/gemm_fp8.h"
#include "moe/projection.h"

namespace orvo {

template <class T,
          void (*GemmBlock)(const T*, const uint8_t*, float*, const float*, int64_t, int64_t, int64_t, int64_t,
                            int64_t, int64_t, int64_t),
          void (*GemmCol)(const T*, const uint8_t*, float*, const float*, int64_t, int64_t, int64_t, int64_t,
                          int64_t, int64_t, int64_t)>
struct ProjectorFP8 {
  template <class A>
  static void run(const ProjectionArgs<A>& p,
                  void (*block)(const A*, const uint8_t*, float*, const float*, int64_t, int64_t, int64_t, int64_t,
                                int64_t, int64_t, int64_t),
                  void (*col)(const A*, const uint8_t*, float*, const float*, int64_t, int64_t, int64_t, int64_t,
                              int64_t, int64_t, int64_t)) {
    (p.column_scales ? col : block)(p.a, static_cast<const uint8_t*>(p.w), p.c, static_cast<const float*>(p.scales),
                                    p.m, p.n, p.k, p.lda, p.ldb, p.ldc, p.n_scale_kblocks);
  }
  static void gate_up(const ProjectionArgs<T>& p) { run(p, GemmBlock, GemmCol); }
  static void down(const ProjectionArgs<float>& p) { run(p, gemm_fp8_f32_blockscale, gemm_fp8_f32_colscale); }
  static void gate_up_row(const ProjectionArgs<T>& p) { gate_up(p); }
  static void down_row(const ProjectionArgs<float>& p) { down(p); }
};

template <>
struct Projector<FP8WeightTraits, BFloat16>
    : ProjectorFP8<BFloat16, gemm_fp8_bf16_blockscale, gemm_fp8_bf16_colscale> {};

template <>
struct Projector<FP8WeightTraits, Float16>
    : ProjectorFP8<Float16, gemm_fp8_fp16_blockscale, gemm_fp8_fp16_colscale> {};

}  // namespace orvo
