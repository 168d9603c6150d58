#pragma once
// Every kernel of the GPU road is a __host__ __device__ body that takes its
// place in the grid (KernelIndex) as its first argument, and a thin
// __global__ wrapper that calls the body with the device's own indices. Every
// launch goes through launch_kernel (or launch_phased_kernel): built by nvcc
// it is the <<<...>>> launch followed by reading the launch's status; built by
// the host compiler (the tests' runtime stand-in) it queues on the stream a
// loop that calls the body for every block and thread of the grid. Either way
// a launch the runtime rejects raises (std::runtime_error naming the kernel).
//
// A kernel with block-wide phases (shared memory, __syncthreads) takes the
// phase and the block's shared storage after its index:
//   body(const KernelIndex&, int phase, Shared&, params...);
// its wrapper declares `__shared__ Shared s;` and calls
// run_block_phases<Phases, body>(s, params...), which runs each phase for the
// whole block before the next; the host loop does the same, block by block.
#include <cuda_runtime.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

namespace orvo {

// Where one thread of a launch is.
struct KernelIndex {
  uint3 block;   // blockIdx
  uint3 thread;  // threadIdx
  dim3 grid;     // gridDim
  dim3 threads;  // blockDim
  // Position along x in the whole grid, and the grid's x extent, in 64 bits.
  __host__ __device__ int64_t global_x() const { return int64_t(block.x) * threads.x + thread.x; }
  __host__ __device__ int64_t grid_threads_x() const { return int64_t(grid.x) * threads.x; }
};

__device__ inline KernelIndex kernel_index() { return KernelIndex{blockIdx, threadIdx, gridDim, blockDim}; }

template <int Phases, auto Body, class Shared, class... P>
__device__ inline void run_block_phases(Shared& shared, P... params) {
  const KernelIndex ix = kernel_index();
  for (int phase = 0; phase < Phases; ++phase) {
    Body(ix, phase, shared, params...);
    __syncthreads();
  }
}

// One launch: the kernel's name (for the error), its shape and stream.
struct Launch {
  const char* name;
  dim3 grid;
  dim3 block;
  size_t shared_bytes = 0;
  cudaStream_t stream = nullptr;
};

// Raises std::runtime_error "<kernel> launch failed: <CUDA error string>".
[[noreturn]] void throw_launch_error(const char* kernel, cudaError_t status);

namespace launch_detail {

// Calls `thread(ix)` for every thread of the block `b`, x fastest.
template <class F>
void for_each_thread(const Launch& l, const uint3& b, F&& thread) {
  for (unsigned z = 0; z < l.block.z; ++z)
    for (unsigned y = 0; y < l.block.y; ++y)
      for (unsigned x = 0; x < l.block.x; ++x) thread(KernelIndex{b, uint3{x, y, z}, l.grid, l.block});
}

template <class F>
void for_each_block(const Launch& l, F&& block) {
  for (unsigned z = 0; z < l.grid.z; ++z)
    for (unsigned y = 0; y < l.grid.y; ++y)
      for (unsigned x = 0; x < l.grid.x; ++x) block(uint3{x, y, z});
}

// Reads the launch's own status: an earlier, already reported error must not
// be taken for it.
inline void finish(const char* name) {
  const cudaError_t status = cudaGetLastError();
  if (status != cudaSuccess) throw_launch_error(name, status);
}

// The one launch of both forms. Built by nvcc: kernel<<<...>>>(args). Built by
// the host compiler: queues on the stream a loop that calls
// run_block(block index, params) for every block of the grid, params being
// the tuple of the arguments as the kernel would receive them.
template <class... P, class RunBlock, class... A>
void queue(const Launch& l, void (*kernel)(P...), RunBlock run_block, A&&... args) {
  (void)cudaGetLastError();
#if defined(__CUDACC__)
  (void)run_block;
  kernel<<<l.grid, l.block, l.shared_bytes, l.stream>>>(static_cast<P>(args)...);
#else
  (void)standin::launch_grid(reinterpret_cast<const void*>(kernel), l.stream, l.grid, l.block, l.shared_bytes,
                             [l, run_block, params = std::tuple<std::decay_t<P>...>(static_cast<P>(args)...)] {
                               for_each_block(l, [&](const uint3& b) { run_block(b, params); });
                             });
#endif
  finish(l.name);
}

}  // namespace launch_detail

template <class... P, class... A>
void launch_kernel(const Launch& l, void (*kernel)(P...), void (*body)(const KernelIndex&, P...), A&&... args) {
  launch_detail::queue(
      l, kernel,
      [l, body](const uint3& b, const auto& params) {
        launch_detail::for_each_thread(l, b, [&](const KernelIndex& ix) {
          std::apply([&](const auto&... p) { body(ix, p...); }, params);
        });
      },
      std::forward<A>(args)...);
}

// Each phase runs for the whole block before the next, on a fresh shared
// storage per block, as __syncthreads orders the device's threads.
template <class Shared, int Phases, class... P, class... A>
void launch_phased_kernel(const Launch& l, void (*kernel)(P...), void (*body)(const KernelIndex&, int, Shared&, P...),
                          A&&... args) {
  launch_detail::queue(
      l, kernel,
      [l, body](const uint3& b, const auto& params) {
        auto shared = std::make_unique<Shared>();  // the block's shared memory
        for (int phase = 0; phase < Phases; ++phase)
          launch_detail::for_each_thread(l, b, [&](const KernelIndex& ix) {
            std::apply([&](const auto&... p) { body(ix, phase, *shared, p...); }, params);
          });
      },
      std::forward<A>(args)...);
}

}  // namespace orvo
