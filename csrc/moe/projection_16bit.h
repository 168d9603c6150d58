#pragma once
// BF16 weights with bfloat16 activations and FP16 weights with half
// activations: the tile GEMM drivers for batched rows, the one-row kernels for
// decode (which equal the drivers' M = 1 rows bit for bit). No scales.
#include "kernels/gemm_16bit.h"
#include "kernels/gemv_16bit.h"
#include "moe/projection.h"

namespace orvo {

template <class Weight, class T,
          void (*Gemm)(const T*, const Weight*, float*, const float*, int64_t, int64_t, int64_t, int64_t, int64_t,
                       int64_t, int64_t),
          void (*GemmF32)(const float*, const Weight*, float*, const float*, int64_t, int64_t, int64_t, int64_t,
                          int64_t, int64_t, int64_t),
          void (*Gemv)(const T*, const Weight*, float*, int64_t, int64_t, int64_t, int64_t, int64_t),
          void (*GemvF32)(const float*, const Weight*, float*, int64_t, int64_t, int64_t, int64_t, int64_t)>
struct Projector16 {
  static void gate_up(const ProjectionArgs<T>& p) {
    Gemm(p.a, static_cast<const Weight*>(p.w), p.c, nullptr, p.m, p.n, p.k, p.lda, p.ldb, p.ldc, 1);
  }
  static void down(const ProjectionArgs<float>& p) {
    GemmF32(p.a, static_cast<const Weight*>(p.w), p.c, nullptr, p.m, p.n, p.k, p.lda, p.ldb, p.ldc, 1);
  }
  static void gate_up_row(const ProjectionArgs<T>& p) {
    Gemv(p.a, static_cast<const Weight*>(p.w), p.c, p.n, p.k, p.lda, p.ldb, p.ldc);
  }
  static void down_row(const ProjectionArgs<float>& p) {
    GemvF32(p.a, static_cast<const Weight*>(p.w), p.c, p.n, p.k, p.lda, p.ldb, p.ldc);
  }
};

template <>
struct Projector<BF16WeightTraits, BFloat16>
    : Projector16<BFloat16, BFloat16, gemm_bf16_bf16, gemm_bf16_f32, gemv_bf16_bf16, gemv_bf16_f32> {};

template <>
struct Projector<FP16WeightTraits, Float16>
    : Projector16<Float16, Float16, gemm_fp16_fp16, gemm_fp16_f32, gemv_fp16_fp16, gemv_fp16_f32> {};

}  // namespace orvo
