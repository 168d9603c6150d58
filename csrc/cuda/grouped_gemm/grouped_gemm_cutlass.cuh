#pragma once
// CUTLASS's grouped GEMM kernels behind GroupedGemmKernel: each translation
// unit of this folder instantiates the four layout variants of one element
// type and configuration, so builds compile them in parallel. Only these
// translation units include CUTLASS.
#include <cutlass/cutlass.h>
#include <cutlass/bfloat16.h>
#include <cutlass/half.h>
#include <cutlass/epilogue/thread/linear_combination.h>
#include <cutlass/gemm/device/gemm_grouped.h>
#include <cutlass/gemm/kernel/default_gemm_grouped.h>
#include <cutlass/gemm/threadblock/threadblock_swizzle.h>

#include <type_traits>

#include "cuda/grouped_gemm_config.h"
#include "cuda/grouped_gemm_kernels.h"
#include "cuda/grouped_gemm_runner.h"

namespace orvo {

static_assert(sizeof(GemmSize) == sizeof(cutlass::gemm::GemmCoord) && alignof(GemmSize) == alignof(cutlass::gemm::GemmCoord));
static_assert(kGemmSuccess == int(cutlass::Status::kSuccess) &&
              kGemmInvalidProblem == int(cutlass::Status::kErrorInvalidProblem) &&
              kGemmNotSupported == int(cutlass::Status::kErrorNotSupported) &&
              kGemmInternalError == int(cutlass::Status::kErrorInternal));

// The kernel type: tensor-core multistage mainloop (CUTLASS's 8.0 tag gives it
// in every band), 128-bit accesses, float accumulation and epilogue rounding
// to nearest, device-side tile scheduling. A column-major D makes CUTLASS's
// builder compute the transposed problem with the operands exchanged.
template <class E, class Config, bool ARowMajor, bool CRowMajor>
struct CutlassGroupedKernel {
  using RowMajor = cutlass::layout::RowMajor;
  using ColumnMajor = cutlass::layout::ColumnMajor;
  using LayoutA = std::conditional_t<ARowMajor, RowMajor, ColumnMajor>;
  using LayoutC = std::conditional_t<CRowMajor, RowMajor, ColumnMajor>;
  using Epilogue = cutlass::epilogue::thread::LinearCombination<
      E, 8, float, float, cutlass::epilogue::thread::ScaleType::Default, cutlass::FloatRoundStyle::round_to_nearest>;
  using Type = typename cutlass::gemm::kernel::DefaultGemmGrouped<
      E, LayoutA, cutlass::ComplexTransform::kNone, 8,
      E, ColumnMajor, cutlass::ComplexTransform::kNone, 8,
      E, LayoutC, float, cutlass::arch::OpClassTensorOp, cutlass::arch::Sm80,
      cutlass::gemm::GemmShape<Config::kTileM, Config::kTileN, Config::kTileK>,
      cutlass::gemm::GemmShape<Config::kWarpM, Config::kWarpN, Config::kWarpK>,
      cutlass::gemm::GemmShape<Config::kInstructionM, Config::kInstructionN, Config::kInstructionK>,
      Epilogue, cutlass::gemm::threadblock::GemmBatchedIdentityThreadblockSwizzle, Config::kStages,
      cutlass::gemm::kernel::GroupScheduleMode::kDeviceOnly, cutlass::arch::OpMultiplyAdd,
      cutlass::gemm::SharedMemoryClearOption::kNone>::GemmKernel;

  static_assert(sizeof(typename Type::SharedStorage) == Config::kSharedBytes,
                "shared storage differs from the configuration's figure");
  static_assert(Type::kThreadCount == Config::kThreads, "threads per block differ from the configuration's");
  static_assert(Type::kTransposed == !CRowMajor);
};

template <class E, class Config, bool ARowMajor, bool CRowMajor>
const void* GroupedGemmKernel<E, Config, ARowMajor, CRowMajor>::function() {
  using K = typename CutlassGroupedKernel<E, Config, ARowMajor, CRowMajor>::Type;
  return reinterpret_cast<const void*>(cutlass::Kernel<K>);
}

template <class E, class Config, bool ARowMajor, bool CRowMajor>
int GroupedGemmKernel<E, Config, ARowMajor, CRowMajor>::max_active_blocks() {
  using K = typename CutlassGroupedKernel<E, Config, ARowMajor, CRowMajor>::Type;
  return cutlass::gemm::device::GemmGrouped<K>::maximum_active_blocks();
}

template <class E, class Config, bool ARowMajor, bool CRowMajor>
GroupedGemmLaunchStatus GroupedGemmKernel<E, Config, ARowMajor, CRowMajor>::launch(
    const GroupedGemmArguments<E>& a, cudaStream_t stream) {
  using K = typename CutlassGroupedKernel<E, Config, ARowMajor, CRowMajor>::Type;
  typename K::Arguments args(reinterpret_cast<cutlass::gemm::GemmCoord*>(a.problem_sizes), a.problem_count,
                             a.block_count, typename K::EpilogueOutputOp::Params(a.alpha, a.beta), a.ptr_A, a.ptr_B,
                             a.ptr_C, a.ptr_D, a.lda, a.ldb, a.ldc, a.ldd);
  cutlass::gemm::device::GemmGrouped<K> gemm;
  const cutlass::Status init = gemm.initialize(args, nullptr, stream);
  if (init != cutlass::Status::kSuccess) {
    (void)cudaGetLastError();
    return {int(init), int(init)};
  }
  (void)cudaGetLastError();  // the launch's own status only
  return {kGemmSuccess, int(gemm.run(stream))};
}

}  // namespace orvo

// The four layout variants of one element type and configuration.
#define ORVO_GROUPED_GEMM_KERNELS(E, Config)                         \
  template struct orvo::GroupedGemmKernel<E, Config, true, true>;   \
  template struct orvo::GroupedGemmKernel<E, Config, true, false>;  \
  template struct orvo::GroupedGemmKernel<E, Config, false, true>;  \
  template struct orvo::GroupedGemmKernel<E, Config, false, false>;
