// Weight preparation of the FP4 formats (32-row blocks throughout), and the
// NVFP4 side area of global scales. One thread per output element, N along x
// so that consecutive threads read consecutive staged bytes of one K pair.
#include <cuda_runtime.h>

#include "cuda/check_cuda.h"
#include "cuda/moe_v2_gpu_dequant.h"
#include "cuda/moe_v2_gpu_dequant_elements.h"

namespace orvo {

using dequant::fp4_byte_offset;
using dequant::fp4_row_scale_offset;

// group_k and group_n are fixed by the format (16 and 1); the layout read is
// that of those groups.
template <class T>
__host__ __device__ void nvfp4_dequant_reorder_body(const KernelIndex& ix, const unsigned char* packed,
                                                    const __nv_fp8_e4m3* block_scales, const float* global_scales,
                                                    const int* slot_experts, T* out, int K, int N, int group_k,
                                                    int group_n, int n_mats, int mat_idx,
                                                    unsigned long bytes_per_expert, unsigned long scales_per_expert) {
  (void)group_k;
  (void)group_n;
  const auto [n, k, z] = dequant::grid_pos(ix);
  if (n >= N || k >= K) return;
  const uint8_t byte = packed[z * int64_t(bytes_per_expert) + fp4_byte_offset(n, k, K)];
  const uint8_t scale = block_scales[z * int64_t(scales_per_expert) + fp4_row_scale_offset(n, k, K, 16)].__x;
  const float g = global_scales[int64_t(slot_experts[z]) * n_mats + mat_idx];
  out[z * N * K + n * K + k] = from_float<T>(dequant::nvfp4_weight(dequant::nibble(byte, k), scale, g));
}

template <class T>
__global__ void nvfp4_dequant_reorder_kernel(const unsigned char* packed, const __nv_fp8_e4m3* block_scales,
                                             const float* global_scales, const int* slot_experts, T* out, int K, int N,
                                             int group_k, int group_n, int n_mats, int mat_idx,
                                             unsigned long bytes_per_expert, unsigned long scales_per_expert) {
  nvfp4_dequant_reorder_body<T>(kernel_index(), packed, block_scales, global_scales, slot_experts, out, K, N, group_k,
                                group_n, n_mats, mat_idx, bytes_per_expert, scales_per_expert);
}

// Per-row mode: one scale per row and 32 K values; block mode: one per 32-row
// block and 32 K values.
template <class T>
__host__ __device__ void mxfp4_dequant_reorder_body(const KernelIndex& ix, const unsigned char* packed,
                                                    const __nv_fp8_e8m0* scales, T* out, int K, int N, int group_k,
                                                    int group_n, int per_row_scales, unsigned long bytes_per_expert,
                                                    unsigned long scales_per_expert) {
  (void)group_k;
  (void)group_n;
  const auto [n, k, z] = dequant::grid_pos(ix);
  if (n >= N || k >= K) return;
  const uint8_t byte = packed[z * int64_t(bytes_per_expert) + fp4_byte_offset(n, k, K)];
  const int64_t at = per_row_scales ? fp4_row_scale_offset(n, k, K, 32)
                                    : (n / dequant::kFp4BlockRows) * (K / 32) + k / 32;
  const uint8_t scale = scales[z * int64_t(scales_per_expert) + at].__x;
  out[z * N * K + n * K + k] = from_float<T>(dequant::mxfp4_weight(dequant::nibble(byte, k), scale));
}

template <class T>
__global__ void mxfp4_dequant_reorder_kernel(const unsigned char* packed, const __nv_fp8_e8m0* scales, T* out, int K,
                                             int N, int group_k, int group_n, int per_row_scales,
                                             unsigned long bytes_per_expert, unsigned long scales_per_expert) {
  mxfp4_dequant_reorder_body<T>(kernel_index(), packed, scales, out, K, N, group_k, group_n, per_row_scales,
                                bytes_per_expert, scales_per_expert);
}

namespace {
// Bytes of one slot's packed weights: N / 32 blocks of 32 rows by K / 2 bytes.
inline unsigned long fp4_bytes_per_expert(int K, int N) {
  return static_cast<unsigned long>(int64_t(K / 2) * (N / 32) * 32);
}
}  // namespace

template <class T>
void launch_nvfp4_dequant_reorder(const void* packed, const void* block_scales, const float* global_scales,
                                  const int* slot_experts, T* out, int num_active, int K, int N, int group_k,
                                  int group_n, int n_mats, int mat_idx, cudaStream_t stream) {
  if (num_active < 1) return;
  const unsigned long scales_per_expert = static_cast<unsigned long>(int64_t(K / 16) * (N / 32) * 32);
  launch_kernel(dequant::prep_launch("nvfp4_dequant_reorder_kernel", dequant_reorder_grid(num_active, K, N), stream),
                nvfp4_dequant_reorder_kernel<T>, nvfp4_dequant_reorder_body<T>,
                static_cast<const unsigned char*>(packed), static_cast<const __nv_fp8_e4m3*>(block_scales),
                global_scales, slot_experts, out, K, N, group_k, group_n, n_mats, mat_idx,
                fp4_bytes_per_expert(K, N), scales_per_expert);
}

template <class T>
void launch_mxfp4_dequant_reorder(const void* packed, const void* scales, T* out, int num_active, int K, int N,
                                  int group_k, int group_n, cudaStream_t stream) {
  if (num_active < 1) return;
  const int per_row = group_n == 1 ? 1 : 0;
  const int64_t scale_rows = per_row ? 32 : 1;
  const unsigned long scales_per_expert = static_cast<unsigned long>(int64_t(K / 32) * (N / 32) * scale_rows);
  launch_kernel(dequant::prep_launch("mxfp4_dequant_reorder_kernel", dequant_reorder_grid(num_active, K, N), stream),
                mxfp4_dequant_reorder_kernel<T>, mxfp4_dequant_reorder_body<T>,
                static_cast<const unsigned char*>(packed), static_cast<const __nv_fp8_e8m0*>(scales), out, K, N,
                group_k, group_n, per_row, fp4_bytes_per_expert(K, N), scales_per_expert);
}

Nvfp4SideArea nvfp4_side_area(void* workspace, int expert_num, bool has_gate) {
  char* base = static_cast<char*>(workspace) + kNvfp4SideAreaOffset;
  const size_t e = size_t(expert_num);
  return Nvfp4SideArea{reinterpret_cast<int*>(base), reinterpret_cast<float*>(base + 4 * e),
                       reinterpret_cast<float*>(base + 4 * e * (size_t(has_gate) + 2))};
}

void stage_nvfp4_side_area(const Nvfp4SideArea& area, const std::vector<int>& active, const float* w13_global_scale,
                           const float* w2_global_scale, int expert_num, bool has_gate, cudaStream_t stream) {
  const size_t w13_count = size_t(expert_num) * (size_t(has_gate) + 1);
  // Stands in for absent global scales. The copies may read their sources
  // until the stream has passed them, so every exit waits for the stream
  // before `ones` goes away, a failed one included.
  const std::vector<float> ones(w13_global_scale && w2_global_scale ? 0 : w13_count, 1.0f);
  const float* w13 = w13_global_scale ? w13_global_scale : ones.data();
  const float* w2 = w2_global_scale ? w2_global_scale : ones.data();
  try {
    check_cuda(cudaMemcpyAsync(area.slot_experts, active.data(), active.size() * sizeof(int),
                               cudaMemcpyHostToDevice, stream));
    check_cuda(cudaMemcpyAsync(area.w13, w13, w13_count * sizeof(float), cudaMemcpyHostToDevice, stream));
    check_cuda(cudaMemcpyAsync(area.w2, w2, size_t(expert_num) * sizeof(float), cudaMemcpyHostToDevice, stream));
    check_cuda(cudaStreamSynchronize(stream));
  } catch (...) {
    (void)cudaStreamSynchronize(stream);
    throw;
  }
}

#define ORVO_DEQUANT_FP4_INSTANTIATE(T)                                                                              \
  template void launch_nvfp4_dequant_reorder<T>(const void*, const void*, const float*, const int*, T*, int, int,    \
                                                int, int, int, int, int, cudaStream_t);                              \
  template void launch_mxfp4_dequant_reorder<T>(const void*, const void*, T*, int, int, int, int, int, cudaStream_t);
ORVO_DEQUANT_FP4_INSTANTIATE(__nv_bfloat16)
ORVO_DEQUANT_FP4_INSTANTIATE(__half)
#undef ORVO_DEQUANT_FP4_INSTANTIATE

}  // namespace orvo
