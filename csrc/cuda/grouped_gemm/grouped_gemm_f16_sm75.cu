// The half grouped GEMM kernels of the 7.5 configuration.
#include "cuda/grouped_gemm/grouped_gemm_cutlass.cuh"

ORVO_GROUPED_GEMM_KERNELS(cutlass::half_t, orvo::GemmSm75)
