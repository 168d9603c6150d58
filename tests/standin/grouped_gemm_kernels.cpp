// Host twin of the CUTLASS grouped kernels (csrc/cuda/grouped_gemm/*.cu). The
// attribute, occupancy and launch calls go to the stand-in runtime as the
// device adapter makes them; the queued work reads the runner's device
// argument arrays when it runs, as the kernel does, walks the tiles of all
// problems the way the device-side scheduler hands them to the blocks, and
// computes each element of D in float, rounded to the element type.
#include <cuda_runtime.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "cuda/gpu_element.h"
#include "cuda/grouped_gemm_config.h"
#include "cuda/grouped_gemm_kernels.h"

namespace orvo {
namespace {

template <class E>
struct DeviceElementOf;
template <>
struct DeviceElementOf<cutlass::bfloat16_t> {
  using type = __nv_bfloat16;
};
template <>
struct DeviceElementOf<cutlass::half_t> {
  using type = __half;
};

template <class E, class Config, bool ARowMajor, bool CRowMajor>
void compute_group(const GroupedGemmArguments<E>& a) {
  using T = typename DeviceElementOf<E>::type;
  // The kernel's own problems: n x m for a column-major D.
  std::vector<int64_t> first_tile(size_t(a.problem_count) + 1, 0);
  std::vector<int64_t> tiles_n(size_t(a.problem_count));
  for (int32_t p = 0; p < a.problem_count; ++p) {
    const GemmSize s = a.problem_sizes[p];
    const int64_t rows = CRowMajor ? s.m : s.n, cols = CRowMajor ? s.n : s.m;
    tiles_n[size_t(p)] = (cols + Config::kTileN - 1) / Config::kTileN;
    first_tile[size_t(p) + 1] = first_tile[size_t(p)] + (rows + Config::kTileM - 1) / Config::kTileM * tiles_n[size_t(p)];
  }
  const int64_t total = first_tile.back();
  for (int64_t block = 0; block < a.block_count; ++block) {
    size_t p = 0;
    for (int64_t tile = block; tile < total; tile += a.block_count) {
      while (first_tile[p + 1] <= tile) ++p;
      const GemmSize s = a.problem_sizes[p];
      const int64_t local = tile - first_tile[p];
      const int64_t row0 = local / tiles_n[p] * Config::kTileM, col0 = local % tiles_n[p] * Config::kTileN;
      const int64_t rows = CRowMajor ? s.m : s.n, cols = CRowMajor ? s.n : s.m;
      const T* A = reinterpret_cast<const T*>(a.ptr_A[p]);
      const T* B = reinterpret_cast<const T*>(a.ptr_B[p]);
      const T* C = reinterpret_cast<const T*>(a.ptr_C[p]);
      T* D = reinterpret_cast<T*>(a.ptr_D[p]);
      const int64_t lda = a.lda[p], ldb = a.ldb[p], ldc = a.ldc[p], ldd = a.ldd[p];
      for (int64_t i = row0; i < rows && i < row0 + Config::kTileM; ++i) {
        for (int64_t j = col0; j < cols && j < col0 + Config::kTileN; ++j) {
          const int64_t r = CRowMajor ? i : j, c = CRowMajor ? j : i;  // element of D
          float acc = 0.0f;
          for (int64_t k = 0; k < s.k; ++k) {
            const float x = to_float(ARowMajor ? A[r * lda + k] : A[k * lda + r]);
            acc = std::fma(x, to_float(B[c * ldb + k]), acc);
          }
          const int64_t at = CRowMajor ? r * ldc + c : c * ldc + r;
          // As the epilogue: C is read only when beta is not zero.
          const float v = a.beta == 0.0f ? a.alpha * acc : std::fma(a.alpha, acc, a.beta * to_float(C[at]));
          D[CRowMajor ? r * ldd + c : c * ldd + r] = from_float<T>(v);
        }
      }
    }
  }
}

}  // namespace

template <class E, class Config, bool ARowMajor, bool CRowMajor>
const void* GroupedGemmKernel<E, Config, ARowMajor, CRowMajor>::function() {
  static const char kernel = 0;  // one address per kernel
  return &kernel;
}

template <class E, class Config, bool ARowMajor, bool CRowMajor>
int GroupedGemmKernel<E, Config, ARowMajor, CRowMajor>::max_active_blocks() {
  int blocks = -1;
  if (cudaFuncSetAttribute(function(), cudaFuncAttributeMaxDynamicSharedMemorySize, Config::kSharedBytes) !=
          cudaSuccess ||
      cudaOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, function(), Config::kThreads, Config::kSharedBytes) !=
          cudaSuccess) {
    (void)cudaGetLastError();
    return -1;
  }
  return blocks;
}

template <class E, class Config, bool ARowMajor, bool CRowMajor>
GroupedGemmLaunchStatus GroupedGemmKernel<E, Config, ARowMajor, CRowMajor>::launch(const GroupedGemmArguments<E>& a,
                                                                                    cudaStream_t stream) {
  constexpr int kInternal = 7;
  if (cudaFuncSetAttribute(function(), cudaFuncAttributeMaxDynamicSharedMemorySize, Config::kSharedBytes) !=
      cudaSuccess) {
    (void)cudaGetLastError();
    return {kInternal, kInternal};
  }
  (void)cudaGetLastError();
  (void)standin::launch_grid(function(), stream, dim3(unsigned(a.block_count)), dim3(unsigned(Config::kThreads)),
                             size_t(Config::kSharedBytes),
                             [a] { compute_group<E, Config, ARowMajor, CRowMajor>(a); });
  return {0, cudaGetLastError() == cudaSuccess ? 0 : kInternal};
}

#define ORVO_GROUPED_GEMM_TWIN(E, Config)                   \
  template struct GroupedGemmKernel<E, Config, true, true>;   \
  template struct GroupedGemmKernel<E, Config, true, false>;  \
  template struct GroupedGemmKernel<E, Config, false, true>;  \
  template struct GroupedGemmKernel<E, Config, false, false>;
#define ORVO_GROUPED_GEMM_TWINS(E) \
  ORVO_GROUPED_GEMM_TWIN(E, GemmSm75)  \
  ORVO_GROUPED_GEMM_TWIN(E, GemmSm80)  \
  ORVO_GROUPED_GEMM_TWIN(E, GemmSm86)  \
  ORVO_GROUPED_GEMM_TWIN(E, GemmSm90)  \
  ORVO_GROUPED_GEMM_TWIN(E, GemmSm120)
ORVO_GROUPED_GEMM_TWINS(cutlass::bfloat16_t)
ORVO_GROUPED_GEMM_TWINS(cutlass::half_t)

}  // namespace orvo
