#pragma once
// Shape and options of one MoE layer. Filled from Python, copied by value
// into every layer object; it holds no derived state and checks nothing, the
// consumers decide what a value means.

#include <cstdint>
#include <type_traits>

struct MOEConfigV2 {
  int32_t num_processes = 1;
  int32_t process_id = 0;
  int32_t gpu_id = 0;
  bool has_gate_proj = true;   // w13 holds gate then up; false: up only
  int32_t expert_num = 64;
  int32_t top_k = 8;
  int32_t hidden_size = 4096;
  int32_t intermediate_size = 7168;
  int32_t max_batch_size = 4096;  // GPU prefill row capacity, in tokens
  int32_t max_num_seqs = 4;       // CPU decode capacity, in tokens
  int32_t stride = 32;            // rows per NUMA block; below 1 means 32
  int32_t group_min_len = 10;     // stored; nothing reads it
  int32_t group_max_len = 1024;   // tokens per CPU prefill chunk
  int32_t groupN = 1;             // scale group rows of quantised formats
  int32_t groupK = 1;             // scale group columns of quantised formats
  float swiglu_alpha = 1.702f;    // 0x3FD9DB23
  float swiglu_limit = 0.0f;      // clamp applied when > 0
  int32_t activation_type = 0;    // 1: SwiGLU-OAI, otherwise SiLU
  bool use_gpu_prefill = true;
};

// The record crosses the Python boundary and is copied member-wise everywhere.
static_assert(std::is_trivially_copyable_v<MOEConfigV2>);
static_assert(std::is_standard_layout_v<MOEConfigV2>);
static_assert(sizeof(MOEConfigV2) == 76);
static_assert(sizeof(float) == 4 && sizeof(bool) == 1);
