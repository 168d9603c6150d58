// GPU prefill resources of the ten MOE_V2 instantiations: the context, its
// lease, and the weight upload. Host code only.
#include "cuda/moe_v2_gpu_memory.h"

#include <cuda_runtime.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "cuda/check_cuda.h"
#include "moe/gpu_prefill_hooks.h"
#include "moe/layer_classes.h"
#include "moe/moe_config.h"

namespace orvo {
namespace {

void require_positive(const char* name, int value) {
  if (value < 1)
    throw std::invalid_argument(std::string("GpuPrefillContext.allocate: ") + name + " must be positive, got " +
                                std::to_string(value));
}

// The status check of a release that must go on whatever fails.
template <class F>
void warn_on_failure(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Warning: %s\n", e.what());
  }
}

}  // namespace

template <class W>
GpuPrefillSizes gpu_prefill_sizes(int expert_num, int hidden_size, int intermediate_size, int max_batch_size,
                                  int top_k, int group_k, int group_n) {
  const uint64_t e = uint64_t(expert_num), h = uint64_t(hidden_size), i = uint64_t(intermediate_size);
  GpuPrefillSizes s{};
  s.rows = uint64_t(max_batch_size) * uint64_t(top_k) + 7 * e;
  s.input_rows = 2 * h * s.rows;
  s.up_rows = 2 * i * s.rows;
  s.gate_rows = 2 * i * s.rows;
  s.raw_weights = e * tile_bytes<W>(hidden_size, intermediate_size);
  s.weights = 2 * e * h * i;
  s.workspace = kGpuWorkspaceBytes;
  if constexpr (W::kScaleBytes > 0) {
    // Gate and up: I rows of K = H; down: H rows of K = I; 32-row blocks.
    const int64_t gate_up = int64_t(intermediate_size / 32) * scale_entries_per_tile(32, hidden_size, group_n, group_k);
    const int64_t down = int64_t(hidden_size / 32) * scale_entries_per_tile(32, intermediate_size, group_n, group_k);
    s.raw_scales = e * W::kScaleBytes * uint64_t(std::max(gate_up, down));
  }
  return s;
}

// ------------------------------------------------------------ context

template <class W, class T>
GpuPrefillContext<W, T>& GpuPrefillContext<W, T>::instance() {
  static GpuPrefillContext context;
  return context;
}

template <class W, class T>
void GpuPrefillContext<W, T>::allocate(int expert_num, int hidden_size, int intermediate_size, int max_batch_size,
                                       int top_k, int gpu_id, int group_k, int group_n) {
  (void)gpu_id;  // the buffers belong to the device current on this thread
  if (is_allocated()) return;
  require_positive("expert_num", expert_num);
  require_positive("hidden_size", hidden_size);
  require_positive("intermediate_size", intermediate_size);
  require_positive("max_batch_size", max_batch_size);
  require_positive("top_k", top_k);
  if constexpr (W::kScaleBytes > 0) {  // divisors of the scale staging size
    require_positive("groupK", group_k);
    require_positive("groupN", group_n);
  }
  const GpuPrefillSizes sizes =
      gpu_prefill_sizes<W>(expert_num, hidden_size, intermediate_size, max_batch_size, top_k, group_k, group_n);
  int device = -1;
  try {
    check_cuda(cudaGetDevice(&device));
    allocate_all(sizes);
  } catch (...) {
    release_all();  // a failed allocate leaves the context empty
    throw;
  }
  max_rows_ = sizes.rows;
  shape_ = GpuPrefillShape{expert_num, hidden_size, intermediate_size, max_batch_size, top_k, group_k, group_n, device};
  allocated_ = true;
}

template <class W, class T>
void GpuPrefillContext<W, T>::allocate_all(const GpuPrefillSizes& sizes) {
  check_cuda(cudaMalloc(&raw_weights_, sizes.raw_weights));
  check_cuda(cudaMalloc(&weights_, sizes.weights));
  if constexpr (W::kScaleBytes > 0) check_cuda(cudaMalloc(&raw_scales_, sizes.raw_scales));
  check_cuda(cudaMalloc(&input_rows_, sizes.input_rows));
  check_cuda(cudaMalloc(&up_rows_, sizes.up_rows));
  check_cuda(cudaMalloc(&gate_rows_, sizes.gate_rows));
  check_cuda(cudaMalloc(&workspace_, sizes.workspace));
  for (int i = 0; i < kGpuCopyStreams; ++i) {
    check_cuda(cudaStreamCreate(&streams_[i]));
    check_cuda(cudaEventCreate(&events_[i]));
  }
}

template <class W, class T>
void GpuPrefillContext<W, T>::release_all() {
  allocated_ = false;
  for (void** p : {&raw_weights_, &raw_scales_, &weights_, &input_rows_, &up_rows_, &gate_rows_, &workspace_}) {
    if (*p != nullptr) (void)cudaFree(*p);  // a failed free only loses device memory
    *p = nullptr;
  }
  for (int i = 0; i < kGpuCopyStreams; ++i) {
    if (events_[i] != nullptr) warn_on_failure([&] { check_cuda(cudaEventDestroy(events_[i])); });
    events_[i] = nullptr;
    if (streams_[i] != nullptr) warn_on_failure([&] { check_cuda(cudaStreamDestroy(streams_[i])); });
    streams_[i] = nullptr;
  }
  max_rows_ = 0;
  shape_ = GpuPrefillShape{};
}

template <class W, class T>
void GpuPrefillContext<W, T>::deallocate() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return !busy_; });
    busy_ = true;  // an acquire meanwhile waits, then finds the context empty
  }
  release_all();
  std::lock_guard<std::mutex> lock(mutex_);
  busy_ = false;
  cv_.notify_all();
}

template <class W, class T>
std::string GpuPrefillContext<W, T>::not_allocated_text() {
  return std::string("the GPU context of ") + W::kName + " layers with " +
         (std::is_same_v<T, Float16> ? "float16" : "bfloat16") +
         " activations is not allocated: build the first layer of the type with use_gpu_prefill = True";
}

template <class W, class T>
GpuPrefillLease<W, T> GpuPrefillContext<W, T>::acquire() {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [this] { return !busy_; });
  if (!is_allocated()) throw std::runtime_error(not_allocated_text());
  view_ = GpuPrefillBuffers{input_rows_, up_rows_, gate_rows_, input_rows_, raw_weights_, raw_scales_, weights_,
                            workspace_};
  busy_ = true;
  return GpuPrefillLease<W, T>(this, &view_);
}

template <class W, class T>
void GpuPrefillContext<W, T>::release() {
  std::lock_guard<std::mutex> lock(mutex_);
  busy_ = false;
  cv_.notify_one();
}

// ------------------------------------------------------------ upload

namespace {

[[noreturn]] void refuse_upload(const std::string& what) {
  throw std::invalid_argument("upload_expert_weights: " + what);
}

}  // namespace

template <class W, class T>
void upload_expert_weights(const std::vector<int>& active, const std::vector<int>& slots, void* raw_weights,
                           void* raw_scales, cudaStream_t stream, const std::vector<void*>& node_buffers,
                           const std::vector<void*>& node_scale_buffers, const std::vector<NumaBlock>& blocks,
                           size_t block_bytes, int k, int n, int group_k, int group_n) {
  (void)stream;  // the copies run on the context's copy streams
  if (active.empty() || node_buffers.empty()) return;
  constexpr bool kScales = W::kScaleBytes > 0;
  if (slots.size() != active.size() || blocks.size() < node_buffers.size() ||
      (kScales && node_scale_buffers.size() < node_buffers.size()))
    refuse_upload(std::to_string(active.size()) + " experts, " + std::to_string(slots.size()) + " slots, " +
                  std::to_string(node_buffers.size()) + " node buffers, " + std::to_string(blocks.size()) +
                  " block shares and " + std::to_string(node_scale_buffers.size()) + " scale buffers do not match");
  const GpuPrefillContext<W, T>& ctx = GpuPrefillContext<W, T>::instance();
  if (!ctx.is_allocated()) refuse_upload(ctx.not_allocated_text());
  if (kScales && (group_k < 1 || group_n < 1))
    refuse_upload("group sizes " + std::to_string(group_k) + " x " + std::to_string(group_n) + " must be positive");
  const GpuPrefillShape& shape = ctx.shape();
  const GpuPrefillSizes staging = gpu_prefill_sizes<W>(shape.expert_num, shape.hidden_size, shape.intermediate_size,
                                                       shape.max_batch_size, shape.top_k, shape.group_k,
                                                       shape.group_n);
  const uint64_t slot_bytes = tile_bytes<W>(k, n);
  // Scale staging: N/32 tiles of 32 rows per slot.
  const uint64_t z = W::kScaleBytes;
  const uint64_t tile_scales = kScales ? uint64_t(scale_entries_per_tile(32, k, group_n, group_k)) : 0;
  const uint64_t slot_scales = uint64_t(n / 32) * tile_scales;

  // Everything is checked before the first copy: a refused call queues nothing.
  for (size_t j = 0; j < active.size(); ++j) {
    const int e = active[j], s = slots[j];
    if (e < 0 || e >= shape.expert_num)
      refuse_upload("expert " + std::to_string(e) + " outside [0, " + std::to_string(shape.expert_num) + ")");
    if (s < 0 || (uint64_t(s) + 1) * slot_bytes > staging.raw_weights ||
        (uint64_t(s) + 1) * slot_scales * z > staging.raw_scales)
      refuse_upload("slot " + std::to_string(s) + " outside the staging of the GPU context");
  }
  for (size_t node = 0; node < node_buffers.size(); ++node) {
    const NumaBlock& nb = blocks[node];
    if (nb.num_blocks == 0 || node_buffers[node] == nullptr) continue;
    const uint64_t end = uint64_t(nb.start_block) + uint64_t(nb.num_blocks);
    if (nb.start_block < 0 || nb.num_blocks < 0 || end * block_bytes > slot_bytes ||
        (kScales && end * tile_scales > slot_scales))
      refuse_upload("the blocks of node " + std::to_string(node) + " pass a slot of the staging");
    if (kScales && node_scale_buffers[node] == nullptr)
      refuse_upload("node " + std::to_string(node) + " holds weight blocks but no scales");
  }

  for (size_t node = 0; node < node_buffers.size(); ++node) {
    const NumaBlock& nb = blocks[node];
    if (nb.num_blocks == 0 || node_buffers[node] == nullptr) continue;
    const uint64_t nblk = uint64_t(nb.num_blocks), first = uint64_t(nb.start_block);
    for (size_t j = 0; j < active.size(); ++j) {
      const int e = active[j], s = slots[j];
      const cudaStream_t copy = ctx.get_stream(e);
      const uint8_t* src = static_cast<const uint8_t*>(node_buffers[node]) + uint64_t(e) * nblk * block_bytes;
      uint8_t* dst = static_cast<uint8_t*>(raw_weights) + uint64_t(s) * slot_bytes + first * block_bytes;
      check_cuda(cudaMemcpyAsync(dst, src, nblk * block_bytes, cudaMemcpyHostToDevice, copy));
      if constexpr (kScales) {
        const uint8_t* s_src =
            static_cast<const uint8_t*>(node_scale_buffers[node]) + uint64_t(e) * nblk * tile_scales * z;
        uint8_t* s_dst = static_cast<uint8_t*>(raw_scales) + (uint64_t(s) * slot_scales + first * tile_scales) * z;
        check_cuda(cudaMemcpyAsync(s_dst, s_src, nblk * tile_scales * z, cudaMemcpyHostToDevice, copy));
      }
    }
  }
}

// ------------------------------------------------------------ the layer's hooks

namespace {

template <class W, class T>
void allocate_for_layer(const MOEConfigV2& c) {
  GpuPrefillContext<W, T>::instance().allocate(c.expert_num, c.hidden_size, c.intermediate_size, c.max_batch_size,
                                               c.top_k, c.gpu_id, c.groupK, c.groupN);
}

template <class W, class T>
bool context_allocated() {
  return GpuPrefillContext<W, T>::instance().is_allocated();
}

template <class W, class T>
void deallocate_for_layer() {
  warn_on_failure([] { GpuPrefillContext<W, T>::instance().deallocate(); });
}

template <class W, class T>
bool install() {
  gpu_prefill_hooks<W, T> = GpuPrefillHooks{allocate_for_layer<W, T>, context_allocated<W, T>, deallocate_for_layer<W, T>};
  return true;
}

#define ORVO_INSTALL_HOOKS(name, W, T, unit) &&install<W, T>()
const bool installed = true ORVO_LAYER_CLASSES(ORVO_INSTALL_HOOKS);
#undef ORVO_INSTALL_HOOKS

}  // namespace

#define ORVO_GPU_MEMORY_INSTANTIATE(name, W, T, unit)                                                                \
  template class GpuPrefillContext<W, T>;                                                                            \
  template void upload_expert_weights<W, T>(const std::vector<int>&, const std::vector<int>&, void*, void*,          \
                                            cudaStream_t, const std::vector<void*>&, const std::vector<void*>&,      \
                                            const std::vector<NumaBlock>&, size_t, int, int, int, int);
ORVO_LAYER_CLASSES(ORVO_GPU_MEMORY_INSTANTIATE)
#undef ORVO_GPU_MEMORY_INSTANTIATE

template GpuPrefillSizes gpu_prefill_sizes<BF16WeightTraits>(int, int, int, int, int, int, int);
template GpuPrefillSizes gpu_prefill_sizes<FP16WeightTraits>(int, int, int, int, int, int, int);
template GpuPrefillSizes gpu_prefill_sizes<FP8WeightTraits>(int, int, int, int, int, int, int);
template GpuPrefillSizes gpu_prefill_sizes<WNA16WeightTraits>(int, int, int, int, int, int, int);
template GpuPrefillSizes gpu_prefill_sizes<NVFP4WeightTraits>(int, int, int, int, int, int, int);
template GpuPrefillSizes gpu_prefill_sizes<MXFP4WeightTraits>(int, int, int, int, int, int, int);

}  // namespace orvo
