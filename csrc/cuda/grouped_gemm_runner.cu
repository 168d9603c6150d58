// Grouped GEMM runner: dispatch by SM version and layouts, the argument
// arrays, the block count and the launch. The kernels themselves sit behind
// GroupedGemmKernel (grouped_gemm_kernels.h).
#include "cuda/grouped_gemm_runner.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "cuda/grouped_gemm_config.h"

namespace orvo {

const char* grouped_gemm_status_name(int status) {
  switch (status) {
    case kGemmSuccess: return "Success";
    case kGemmInvalidProblem: return "Error Invalid Problem";
    case kGemmNotSupported: return "Error Not Supported";
    case kGemmInternalError: return "Error Internal";
  }
  return "Unknown";
}

template <class T>
DeviceArray<T>::~DeviceArray() {
  if (ptr_ != nullptr) (void)cudaFree(ptr_);
}

template <class T>
void DeviceArray<T>::reset(size_t count) {
  void* fresh = nullptr;
  if (count > 0) {
    const cudaError_t status = cudaMalloc(&fresh, count * sizeof(T));
    if (status != cudaSuccess) {
      (void)cudaGetLastError();
      throw std::runtime_error(std::string("GroupedGemmRunner: failed to allocate memory - ") +
                               cudaGetErrorString(status));
    }
  }
  if (ptr_ != nullptr) (void)cudaFree(ptr_);
  ptr_ = static_cast<T*>(fresh);
  count_ = count;
}

template <class T>
void DeviceArray<T>::copy_from_host(const T* src, size_t count) {
  const cudaError_t status = cudaMemcpy(ptr_, src, count * sizeof(T), cudaMemcpyHostToDevice);
  if (status != cudaSuccess) {
    (void)cudaGetLastError();
    throw std::runtime_error(std::string("GroupedGemmRunner: failed to copy memory to the device - ") +
                             cudaGetErrorString(status));
  }
}

int64_t grouped_gemm_block_count(const std::vector<GemmSize>& sizes, bool transposed, int tile_m, int tile_n,
                                 int multiprocessors, int blocks_per_multiprocessor) {
  if (multiprocessors <= 0 || blocks_per_multiprocessor <= 0) return 0;
  const int64_t wave = int64_t(multiprocessors) * blocks_per_multiprocessor;
  int64_t tiles = 0;
  for (const GemmSize& s : sizes) {
    // A column-major D is computed as the transposed (n x m) problem.
    const int64_t rows = transposed ? s.n : s.m, cols = transposed ? s.m : s.n;
    tiles += ((rows + tile_m - 1) / tile_m) * ((cols + tile_n - 1) / tile_n);
  }
  const int64_t blocks = sizes.size() == 1 ? tiles : std::min(tiles, wave);
  return std::min<int64_t>(blocks, INT_MAX);
}

template <class E>
GroupedGemmRunner<E>::GroupedGemmRunner() {
  int device = 0;
  cudaDeviceProp prop{};
  // A failed query leaves version 0, which run refuses.
  if (cudaGetDevice(&device) != cudaSuccess || cudaGetDeviceProperties(&prop, device) != cudaSuccess) {
    (void)cudaGetLastError();
    prop.major = prop.minor = 0;
  }
  sm_version_ = prop.major * 10 + prop.minor;
}

template <class E>
GroupedGemmArguments<E> GroupedGemmRunner<E>::arguments() const {
  return GroupedGemmArguments<E>{problem_sizes_.get(), problem_count_, block_count_, 0.0f, 0.0f,
                                 ptr_A_.get(), ptr_B_.get(), ptr_C_.get(), ptr_D_.get(),
                                 lda_.get(), ldb_.get(), ldc_.get(), ldd_.get()};
}

template <class E>
int GroupedGemmRunner<E>::run(const std::vector<GroupedGemmProblem<E>>& problems, cudaStream_t stream,
                              bool a_row_major, bool c_row_major, float alpha, float beta) {
  // No bfloat16 kernel computes on 7.x, and devices of majors 11 and 13+ find
  // no image: refused before anything is allocated or launched.
  constexpr bool bf16 = std::is_same_v<E, cutlass::bfloat16_t>;
  if (grouped_gemm_band(sm_version_) == 0 || !has_device_image(sm_version_) || (bf16 && sm_version_ < 80)) {
    std::printf("GroupedGemmRunner: unsupported SM version %d\n", sm_version_);
    return kGemmNotSupported;
  }
  auto variant = [&](auto config) {
    using C = decltype(config);
    if (a_row_major) {
      return c_row_major ? this->template run_with<C, true, true>(problems, stream, alpha, beta)
                         : this->template run_with<C, true, false>(problems, stream, alpha, beta);
    }
    return c_row_major ? this->template run_with<C, false, true>(problems, stream, alpha, beta)
                       : this->template run_with<C, false, false>(problems, stream, alpha, beta);
  };
  switch (grouped_gemm_band(sm_version_)) {
    case 120: return variant(GemmSm120{});
    case 90: return variant(GemmSm90{});
    case 86: return variant(GemmSm86{});
    case 80: return variant(GemmSm80{});
    default: return variant(GemmSm75{});
  }
}

template <class E>
template <class Config, bool ARowMajor, bool CRowMajor>
int GroupedGemmRunner<E>::run_with(const std::vector<GroupedGemmProblem<E>>& problems, cudaStream_t stream,
                                   float alpha, float beta) {
  using Kernel = GroupedGemmKernel<E, Config, ARowMajor, CRowMajor>;
  const int count = int(problems.size());
  if (count == 0) return kGemmSuccess;
  if (capacity_ < count) {
    problem_sizes_.reset(size_t(count));
    ptr_A_.reset(size_t(count));
    ptr_B_.reset(size_t(count));
    ptr_C_.reset(size_t(count));
    ptr_D_.reset(size_t(count));
    lda_.reset(size_t(count));
    ldb_.reset(size_t(count));
    ldc_.reset(size_t(count));
    ldd_.reset(size_t(count));
    capacity_ = count;
  }

  std::vector<GemmSize> sizes;
  std::vector<E*> a, b, c, d;
  std::vector<int64_t> lda, ldb, ldc, ldd;
  for (const GroupedGemmProblem<E>& p : problems) {
    sizes.push_back(GemmSize{p.m, p.n, p.k});
    a.push_back(const_cast<E*>(p.A));
    b.push_back(const_cast<E*>(p.B));
    c.push_back(nullptr);
    d.push_back(p.D);
    lda.push_back(ARowMajor ? int64_t(p.k) : int64_t(p.m));
    ldb.push_back(int64_t(p.k));
    ldc.push_back(CRowMajor ? int64_t(p.n) : int64_t(p.m));
    ldd.push_back(CRowMajor ? int64_t(p.n) : int64_t(p.m));
  }

  int64_t blocks = 0;
  int device = 0, multiprocessors = 0;
  if (cudaGetDevice(&device) == cudaSuccess &&
      cudaDeviceGetAttribute(&multiprocessors, cudaDevAttrMultiProcessorCount, device) == cudaSuccess) {
    blocks = grouped_gemm_block_count(sizes, !CRowMajor, Config::kTileM, Config::kTileN, multiprocessors,
                                      Kernel::max_active_blocks());
  } else {
    (void)cudaGetLastError();
  }
  if (blocks == 0) {
    std::printf("GroupedGemmRunner: sufficient returned 0, G=%d\n", count);
    return kGemmInvalidProblem;
  }

  problem_sizes_.copy_from_host(sizes.data(), sizes.size());
  ptr_A_.copy_from_host(a.data(), a.size());
  ptr_B_.copy_from_host(b.data(), b.size());
  ptr_C_.copy_from_host(c.data(), c.size());
  ptr_D_.copy_from_host(d.data(), d.size());
  lda_.copy_from_host(lda.data(), lda.size());
  ldb_.copy_from_host(ldb.data(), ldb.size());
  ldc_.copy_from_host(ldc.data(), ldc.size());
  ldd_.copy_from_host(ldd.data(), ldd.size());
  problem_count_ = count;
  block_count_ = int(blocks);

  GroupedGemmArguments<E> args = arguments();
  args.alpha = alpha;
  args.beta = beta;
  const GroupedGemmLaunchStatus status = Kernel::launch(args, stream);
  if (status.initialize != kGemmSuccess) {
    std::printf("GroupedGemmRunner: initialize failed, status=%d\n", status.initialize);
    return status.initialize;
  }
  return status.run;
}

template class DeviceArray<GemmSize>;
template class DeviceArray<int64_t>;
template class DeviceArray<cutlass::bfloat16_t*>;
template class DeviceArray<cutlass::half_t*>;
template class GroupedGemmRunner<cutlass::bfloat16_t>;
template class GroupedGemmRunner<cutlass::half_t>;

}  // namespace orvo
