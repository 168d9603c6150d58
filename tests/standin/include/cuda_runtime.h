#pragma once
// The runtime header that .cu sources include, for the host compiler: the
// API of cuda_runtime_api.h, its typed conveniences, the CUDA language
// words device code is written with (so every __global__ wrapper compiles,
// though only its __host__ __device__ body ever runs here), and the host
// road's launch primitive.
#include <functional>

#include "cuda_runtime_api.h"

#define __global__
#define __device__
#define __host__
#define __shared__ static
#define __forceinline__ inline __attribute__((always_inline))
#define __launch_bounds__(...)

inline void __syncthreads() {}
extern const uint3 threadIdx;
extern const uint3 blockIdx;
extern const dim3 blockDim;
extern const dim3 gridDim;

template <class T>
cudaError_t cudaMalloc(T** ptr, size_t bytes) {
  return cudaMalloc(reinterpret_cast<void**>(ptr), bytes);
}
template <class F>
cudaError_t cudaFuncSetAttribute(F* func, cudaFuncAttribute attr, int value) {
  return cudaFuncSetAttribute(reinterpret_cast<const void*>(func), attr, value);
}
template <class F>
cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessor(int* blocks, F* func, int block_size,
                                                          size_t dynamic_shared_bytes) {
  return cudaOccupancyMaxActiveBlocksPerMultiprocessor(blocks, reinterpret_cast<const void*>(func), block_size,
                                                       dynamic_shared_bytes);
}

namespace standin {
// A launch of `kernel` on the host: checks the shape as the runtime does (grid
// and block sizes, threads per block, dynamic shared memory within what the
// kernel's attribute allows) and queues `run`, which runs every block of the
// launch, on the stream. A rejected launch queues nothing and becomes the
// thread's last error.
cudaError_t launch_grid(const void* kernel, cudaStream_t stream, dim3 grid, dim3 block, size_t shared_bytes,
                        std::function<void()> run);
}  // namespace standin
