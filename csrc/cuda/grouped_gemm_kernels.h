#pragma once
// The one seam between the grouped GEMM runner and CUTLASS's grouped kernel.
// The module defines GroupedGemmKernel in the CUTLASS translation units
// (grouped_gemm/*.cu: attribute, occupancy, initialize and launch through
// CUTLASS's device adapter); test builds define it in a host twin that
// computes each product from the same argument arrays. Nothing here needs a
// CUTLASS header: the element types are only named.
#include <cuda_runtime_api.h>

#include <cstdint>

namespace cutlass {
struct bfloat16_t;
struct half_t;
}  // namespace cutlass

namespace orvo {

// {m, n, k} of one problem, laid out as CUTLASS's GemmCoord.
struct GemmSize {
  int32_t m, n, k;
};

// What every grouped kernel receives: the runner's device arrays, G entries
// each, the problem count, the block count and the epilogue's factors.
template <class E>
struct GroupedGemmArguments {
  GemmSize* problem_sizes;
  int32_t problem_count;
  int32_t block_count;
  float alpha, beta;
  E** ptr_A;
  E** ptr_B;
  E** ptr_C;
  E** ptr_D;
  int64_t* lda;
  int64_t* ldb;
  int64_t* ldc;
  int64_t* ldd;
};

// Statuses (CUTLASS's values) of the two steps of a launch.
struct GroupedGemmLaunchStatus {
  int initialize;  // raising the kernel's shared-memory attribute
  int run;         // the launch itself
};

// The kernel of one (element type, configuration, A layout, C and D layout).
template <class E, class Config, bool ARowMajor, bool CRowMajor>
struct GroupedGemmKernel {
  // The kernel's address, as attribute, occupancy and launch calls name it.
  static const void* function();
  // Blocks of the kernel one multiprocessor holds at the configuration's
  // threads and shared memory (the attribute raised first); -1 when a call
  // fails.
  static int max_active_blocks();
  // Hands the kernel its arguments and queues it on `stream`.
  static GroupedGemmLaunchStatus launch(const GroupedGemmArguments<E>& args, cudaStream_t stream);
};

}  // namespace orvo
