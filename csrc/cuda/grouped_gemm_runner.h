#pragma once
// A group of independent products D = alpha * A . B computed by one launch of
// a grouped GEMM kernel chosen by the device's SM version and the layouts of A
// and D. B is always column-major (n runs of k elements). The runner owns the
// device argument arrays the kernel reads; they only grow, and live until the
// runner is destroyed, so the queued kernel can still read them.
#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_runtime_api.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cuda/grouped_gemm_kernels.h"

namespace orvo {

// Results of run, CUTLASS's status values.
constexpr int kGemmSuccess = 0;
constexpr int kGemmInvalidProblem = 4;  // no block to launch
constexpr int kGemmNotSupported = 5;    // no kernel computes on this device
constexpr int kGemmInternalError = 7;   // attribute or launch failed
// CUTLASS's name of a status ("Error Not Supported", ...).
const char* grouped_gemm_status_name(int status);

// The GEMM element type of a 16-bit device element type (same encoding).
template <class T>
struct GemmElement;
template <>
struct GemmElement<__nv_bfloat16> {
  using type = cutlass::bfloat16_t;
};
template <>
struct GemmElement<__half> {
  using type = cutlass::half_t;
};

template <class E>
struct GroupedGemmProblem {
  int32_t m, n, k;
  const E* A;  // m x k
  const E* B;  // k x n, column-major with leading dimension k
  E* D;        // m x n
};

// An owning device array: reset obtains the new array before releasing the
// old one; a failed cudaMalloc raises std::runtime_error with the CUDA error
// text and leaves the old array in place.
template <class T>
class DeviceArray {
 public:
  DeviceArray() = default;
  ~DeviceArray();
  DeviceArray(const DeviceArray&) = delete;
  DeviceArray& operator=(const DeviceArray&) = delete;
  void reset(size_t count);
  // Synchronous host-to-device copy of `count` entries; raises on failure.
  void copy_from_host(const T* src, size_t count);
  T* get() const { return ptr_; }
  size_t size() const { return count_; }

 private:
  T* ptr_ = nullptr;
  size_t count_ = 0;
};

// E is cutlass::bfloat16_t or cutlass::half_t.
template <class E>
class GroupedGemmRunner {
 public:
  // Reads the current device's SM version (major * 10 + minor).
  GroupedGemmRunner();

  // Queues the products on `stream` and returns a status (kGemm*). An empty
  // list queues nothing. C is passed as null, so only beta = 0 is served.
  // Allocation and copy failures raise std::runtime_error.
  int run(const std::vector<GroupedGemmProblem<E>>& problems, cudaStream_t stream, bool a_row_major,
          bool c_row_major, float alpha, float beta);

  int sm_version() const { return sm_version_; }
  int capacity() const { return capacity_; }
  // The device argument arrays as the last launch received them (the first
  // G entries of each array hold its problems).
  GroupedGemmArguments<E> arguments() const;

 private:
  template <class Config, bool ARowMajor, bool CRowMajor>
  int run_with(const std::vector<GroupedGemmProblem<E>>& problems, cudaStream_t stream, float alpha, float beta);

  int sm_version_ = 0;
  // Released in reverse order (ldd_ first), as members are.
  DeviceArray<GemmSize> problem_sizes_;
  DeviceArray<E*> ptr_A_, ptr_B_, ptr_C_, ptr_D_;
  DeviceArray<int64_t> lda_, ldb_, ldc_, ldd_;
  int capacity_ = 0;
  int block_count_ = 0;  // of the last launch
  int problem_count_ = 0;
};

extern template class GroupedGemmRunner<cutlass::bfloat16_t>;
extern template class GroupedGemmRunner<cutlass::half_t>;

// Blocks of one grouped launch: the tiles of all problems (tile_m x tile_n
// tiles of each m x n, or n x m when D is column-major), capped by one full
// wave (multiprocessors x blocks per multiprocessor), except that a single
// problem gets all its tiles. 0 when a query failed or no tile exists.
int64_t grouped_gemm_block_count(const std::vector<GemmSize>& sizes, bool transposed, int tile_m, int tile_n,
                                 int multiprocessors, int blocks_per_multiprocessor);

}  // namespace orvo
