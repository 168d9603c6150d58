// Weight preparation of the 16-bit, FP8 and WNA16 formats: one thread per
// output element. The relayout runs K along x (consecutive threads write
// consecutive outputs); the dequantising kernels run N along x, so consecutive
// threads read consecutive staged bytes of one K column.
#include "cuda/moe_v2_gpu_dequant.h"

#include "cuda/kernel_launch.h"
#include "cuda/moe_v2_gpu_dequant_elements.h"

namespace orvo {

using dequant::grouped_scale_offset;
using dequant::tile_offset;

template <class T>
__host__ __device__ void reorder_weight_body(const KernelIndex& ix, const T* raw, T* out, int K, int N, int block,
                                             unsigned long elems_per_expert) {
  const auto [k, n, z] = dequant::grid_pos(ix);
  if (n >= N || k >= K) return;
  out[z * N * K + n * K + k] = raw[z * int64_t(elems_per_expert) + tile_offset(n, k, K, block)];
}

template <class T>
__global__ void reorder_weight_kernel(const T* raw, T* out, int K, int N, int block, unsigned long elems_per_expert) {
  reorder_weight_body<T>(kernel_index(), raw, out, K, N, block, elems_per_expert);
}

template <class T>
__host__ __device__ void fp8_dequant_reorder_body(const KernelIndex& ix, const __nv_fp8_e4m3* raw, const float* scales,
                                                  T* out, int K, int N, int block, int group_k, int group_n,
                                                  unsigned long weights_per_expert, unsigned long scales_per_expert) {
  const auto [n, k, z] = dequant::grid_pos(ix);
  if (n >= N || k >= K) return;
  const uint8_t code = raw[z * int64_t(weights_per_expert) + tile_offset(n, k, K, block)].__x;
  const float s = scales[z * int64_t(scales_per_expert) + grouped_scale_offset(n, k, K, block, group_k, group_n)];
  out[z * N * K + n * K + k] = from_float<T>(dequant::fp8_weight(code, s));
}

template <class T>
__global__ void fp8_dequant_reorder_kernel(const __nv_fp8_e4m3* raw, const float* scales, T* out, int K, int N,
                                           int block, int group_k, int group_n, unsigned long weights_per_expert,
                                           unsigned long scales_per_expert) {
  fp8_dequant_reorder_body<T>(kernel_index(), raw, scales, out, K, N, block, group_k, group_n, weights_per_expert,
                              scales_per_expert);
}

template <class T>
__host__ __device__ void wna16_dequant_reorder_body(const KernelIndex& ix, const unsigned char* raw,
                                                    const __nv_bfloat16* scales, T* out, int K, int N, int block,
                                                    int group_k, int group_n, unsigned long bytes_per_expert,
                                                    unsigned long scales_per_expert) {
  const auto [n, k, z] = dequant::grid_pos(ix);
  if (n >= N || k >= K) return;
  const uint8_t byte = raw[z * int64_t(bytes_per_expert) + tile_offset(n, k / 2, K / 2, block)];
  const __nv_bfloat16 s =
      scales[z * int64_t(scales_per_expert) + grouped_scale_offset(n, k, K, block, group_k, group_n)];
  out[z * N * K + n * K + k] = from_float<T>(dequant::wna16_weight(dequant::nibble(byte, k), __bfloat16_as_ushort(s)));
}

template <class T>
__global__ void wna16_dequant_reorder_kernel(const unsigned char* raw, const __nv_bfloat16* scales, T* out, int K,
                                             int N, int block, int group_k, int group_n,
                                             unsigned long bytes_per_expert, unsigned long scales_per_expert) {
  wna16_dequant_reorder_body<T>(kernel_index(), raw, scales, out, K, N, block, group_k, group_n, bytes_per_expert,
                                scales_per_expert);
}

namespace {

// Scales of one expert's matrix: N / block blocks of
// max(block / group_n, 1) x max(K / group_k, 1) each.
inline int64_t grouped_scales_per_expert(int K, int N, int block, int group_k, int group_n) {
  return int64_t(N / block) * dequant::at_least_one(block / group_n) * dequant::at_least_one(K / group_k);
}

}  // namespace

// The relayout runs K along x, the dequantising kernels N (header comment).
GridExtent reorder_weight_grid(int num_active, int K, int N) { return dequant::prep_grid(num_active, K, N); }
GridExtent dequant_reorder_grid(int num_active, int K, int N) { return dequant::prep_grid(num_active, N, K); }

template <class T>
void launch_reorder_weight(const T* raw, T* out, int num_active, int K, int N, int block, int64_t elems_per_expert,
                           cudaStream_t stream) {
  if (num_active < 1) return;
  launch_kernel(dequant::prep_launch("reorder_weight_kernel", reorder_weight_grid(num_active, K, N), stream),
                reorder_weight_kernel<T>, reorder_weight_body<T>, raw, out, K, N, block,
                static_cast<unsigned long>(elems_per_expert));
}

template <class T>
void launch_fp8_dequant_reorder(const void* raw, const void* scales, T* out, int num_active, int K, int N, int block,
                                int group_k, int group_n, cudaStream_t stream) {
  if (num_active < 1) return;
  const unsigned long weights_per_expert = static_cast<unsigned long>(int64_t(K) * block * (N / block));
  const unsigned long scales_per_expert =
      static_cast<unsigned long>(grouped_scales_per_expert(K, N, block, group_k, group_n));
  launch_kernel(dequant::prep_launch("fp8_dequant_reorder_kernel", dequant_reorder_grid(num_active, K, N), stream),
                fp8_dequant_reorder_kernel<T>, fp8_dequant_reorder_body<T>, static_cast<const __nv_fp8_e4m3*>(raw),
                static_cast<const float*>(scales), out, K, N, block, group_k, group_n, weights_per_expert,
                scales_per_expert);
}

template <class T>
void launch_wna16_dequant_reorder(const void* raw, const void* scales, T* out, int num_active, int K, int N, int block,
                                  int group_k, int group_n, cudaStream_t stream) {
  if (num_active < 1) return;
  const unsigned long bytes_per_expert = static_cast<unsigned long>(int64_t(K / 2) * block * (N / block));
  const unsigned long scales_per_expert =
      static_cast<unsigned long>(grouped_scales_per_expert(K, N, block, group_k, group_n));
  launch_kernel(dequant::prep_launch("wna16_dequant_reorder_kernel", dequant_reorder_grid(num_active, K, N), stream),
                wna16_dequant_reorder_kernel<T>, wna16_dequant_reorder_body<T>,
                static_cast<const unsigned char*>(raw), static_cast<const __nv_bfloat16*>(scales), out, K, N, block,
                group_k, group_n, bytes_per_expert, scales_per_expert);
}

#define ORVO_DEQUANT_INSTANTIATE(T)                                                                                  \
  template void launch_reorder_weight<T>(const T*, T*, int, int, int, int, int64_t, cudaStream_t);                   \
  template void launch_fp8_dequant_reorder<T>(const void*, const void*, T*, int, int, int, int, int, int,            \
                                              cudaStream_t);                                                         \
  template void launch_wna16_dequant_reorder<T>(const void*, const void*, T*, int, int, int, int, int, int,          \
                                                cudaStream_t);
ORVO_DEQUANT_INSTANTIATE(__nv_bfloat16)
ORVO_DEQUANT_INSTANTIATE(__half)
#undef ORVO_DEQUANT_INSTANTIATE

}  // namespace orvo
