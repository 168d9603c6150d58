#pragma once
// The ten MoE layer classes, one per (weight format, activation type), in the
// order the module registers them: bfloat16 activations, then half. Every
// list of the classes in the sources (aliases, explicit instantiations, the
// Python classes, the CUDA hooks) expands this one, so a class is added or
// removed here alone.
//
//   X(name, weight traits, activation, compute unit)
//
// The compute unit is the moe_v2_inst_<unit>.cpp that compiles the class's
// CPU compute: one source per kernel family, so the families build in
// parallel (moe_v2_compute.h picks a unit's classes).
#define ORVO_LAYER_CLASSES(X)                         \
  X(MOE_BF16, BF16WeightTraits, BFloat16, 16bit)      \
  X(MOE_FP8, FP8WeightTraits, BFloat16, fp8)          \
  X(MOE_WNA16, WNA16WeightTraits, BFloat16, 4bit)     \
  X(MOE_NVFP4, NVFP4WeightTraits, BFloat16, 4bit)     \
  X(MOE_MXFP4, MXFP4WeightTraits, BFloat16, 4bit)     \
  X(MOE_FP16, FP16WeightTraits, Float16, 16bit)       \
  X(MOE_FP8_FP16, FP8WeightTraits, Float16, fp8)      \
  X(MOE_WNA16_FP16, WNA16WeightTraits, Float16, 4bit) \
  X(MOE_NVFP4_FP16, NVFP4WeightTraits, Float16, 4bit) \
  X(MOE_MXFP4_FP16, MXFP4WeightTraits, Float16, 4bit)
