// The CPU decode queued on a CUDA stream: three device-to-host copies into
// the instantiation's staging, a host function computing the layer on the
// worker pool, and the copy of the float32 result back. Host code only.
#include "cuda/moe_v2_cpu_decode.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include <cuda_runtime.h>

#include "backend/backend_numa.h"

#include "cuda/check_cuda.h"
#include "moe/layer_classes.h"

namespace orvo {
namespace {

// What one call's host function needs; owned by the queued host function
// from the moment it is queued, released once it has run.
template <class W, class T>
struct CpuDecodeHostArgs {
  MOE_V2<W, T>* moe;
  int batch_size;
  int k;
};

// Runs on the runtime's callback thread: nothing may escape into the runtime,
// and the staging output it leaves is what the queued copy delivers.
template <class W, class T>
void cpu_decode_host_fn(void* data) {
  std::unique_ptr<CpuDecodeHostArgs<W, T>> args(static_cast<CpuDecodeHostArgs<W, T>*>(data));
  MOE_V2<W, T>& moe = *args->moe;
  const DecodeStaging<T>& st = MOE_V2<W, T>::decode_staging_;
  try {
    if (args->batch_size == 1)
      moe.decode_one(args->k, st.expert_ids, st.weights, st.input, st.output);
    else
      moe.forward_many(args->batch_size, args->k, st.expert_ids, st.weights, st.input, st.output);
    return;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: MoE cpu_decode failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "Error: MoE cpu_decode failed: unknown exception\n");
  }
  // No result rather than a stale or partial one.
  const int64_t values = int64_t(args->batch_size) * moe.config_.hidden_size;
  std::fill_n(st.output, values, std::numeric_limits<float>::quiet_NaN());
}

void refuse(const std::string& what) { throw std::invalid_argument("cpu_decode: " + what); }

void* device_ptr(int64_t address) { return reinterpret_cast<void*>(static_cast<uintptr_t>(address)); }

}  // namespace

template <class W, class T>
void enqueue_cpu_decode(MOE_V2<W, T>& moe, int64_t stream, int batch_size, int k, int64_t input_gpu,
                        int64_t expert_ids_gpu, int64_t weights_gpu, int64_t output_gpu) {
  const MOEConfigV2& cfg = moe.config_;
  // The staging and decode scratch hold max_num_seqs tokens of top_k slots.
  if (batch_size < 0 || batch_size > cfg.max_num_seqs)
    refuse("batch_size = " + std::to_string(batch_size) + " is outside [0, max_num_seqs = " +
           std::to_string(cfg.max_num_seqs) + "]");
  if (k < 1 || k > cfg.top_k)
    refuse("k = " + std::to_string(k) + " is outside [1, top_k = " + std::to_string(cfg.top_k) + "]");
  if (batch_size == 0) return;
  if (input_gpu == 0) refuse("input_gpu address is null");
  if (expert_ids_gpu == 0) refuse("expert_ids_gpu address is null");
  if (weights_gpu == 0) refuse("weights_gpu address is null");
  if (output_gpu == 0) refuse("output_gpu address is null");
  // Refused here rather than in the host function, where it could only be printed.
  Backend_NUMA::check_not_forked();

  const DecodeStaging<T>& st = MOE_V2<W, T>::decode_staging_;
  const cudaStream_t s = reinterpret_cast<cudaStream_t>(static_cast<uintptr_t>(stream));
  const size_t rows = size_t(batch_size) * size_t(cfg.hidden_size);
  const size_t slots = size_t(batch_size) * size_t(k);
  auto args = std::make_unique<CpuDecodeHostArgs<W, T>>(CpuDecodeHostArgs<W, T>{&moe, batch_size, k});
  check_cuda(cudaMemcpyAsync(st.input, device_ptr(input_gpu), rows * sizeof(T), cudaMemcpyDeviceToHost, s));
  check_cuda(cudaMemcpyAsync(st.expert_ids, device_ptr(expert_ids_gpu), slots * sizeof(int32_t),
                             cudaMemcpyDeviceToHost, s));
  check_cuda(cudaMemcpyAsync(st.weights, device_ptr(weights_gpu), slots * sizeof(float), cudaMemcpyDeviceToHost, s));
  check_cuda(cudaLaunchHostFunc(s, cpu_decode_host_fn<W, T>, args.get()));
  args.release();  // the queued host function frees it
  check_cuda(cudaMemcpyAsync(device_ptr(output_gpu), st.output, rows * sizeof(float), cudaMemcpyHostToDevice, s));
}

#define ORVO_CPU_DECODE_INSTANTIATE(name, W, T, unit) \
  template void enqueue_cpu_decode(name&, int64_t, int, int, int64_t, int64_t, int64_t, int64_t);
ORVO_LAYER_CLASSES(ORVO_CPU_DECODE_INSTANTIATE)
#undef ORVO_CPU_DECODE_INSTANTIATE

}  // namespace orvo
