#pragma once
// The GPU resources of one MOE_V2 instantiation: device buffers sized for one
// layer (all experts, a full batch with the padding rows), eight copy streams
// and eight events, lent to one prefill at a time through GpuPrefillLease; and
// the upload of the active experts' weights from the layer's node buffers.
#include <cuda_runtime_api.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "kernels/element_types.h"
#include "moe/numa_block.h"
#include "moe/weight_traits.h"

namespace orvo {

// The device pointers a lease hands out. down_rows is input_rows: the down
// projection writes over the gathered rows, which gate and up have finished
// reading by then.
struct GpuPrefillBuffers {
  void* input_rows = nullptr;       // R x H 16-bit, token rows grouped by expert
  void* up_rows = nullptr;          // R x I: up output, then the activation
  void* gate_rows = nullptr;        // R x I: gate output
  void* down_rows = nullptr;        // R x H: down output (= input_rows)
  void* raw_weights = nullptr;      // one uploaded matrix of the active experts
  void* raw_scales = nullptr;       // its scales; null for BF16 and FP16
  void* dequant_weights = nullptr;  // that matrix as dense 16-bit values
  void* workspace = nullptr;        // routing metadata and scratch
};

// Bytes of every buffer for one shape (the Float16 instantiations have the
// sizes of their BFloat16 twins). S, the scales of one expert's larger
// matrix with 32-row blocks, uses 32-bit truncating divisions.
struct GpuPrefillSizes {
  uint64_t rows;  // R = max_batch_size * top_k + 7 * expert_num
  uint64_t input_rows, up_rows, gate_rows, raw_weights, raw_scales, weights, workspace;
};
constexpr uint64_t kGpuWorkspaceBytes = 268435456;  // 256 MiB
constexpr int kGpuCopyStreams = 8;

template <class W>
GpuPrefillSizes gpu_prefill_sizes(int expert_num, int hidden_size, int intermediate_size, int max_batch_size,
                                  int top_k, int group_k, int group_n);

// The shape and device an allocated context serves.
struct GpuPrefillShape {
  int expert_num = 0, hidden_size = 0, intermediate_size = 0, max_batch_size = 0, top_k = 0;
  int group_k = 0, group_n = 0;
  int device = -1;
};

template <class W, class T>
class GpuPrefillLease;

template <class W, class T>
class GpuPrefillContext {
 public:
  // The instantiation's one context: a function-local static, made on first
  // use and destroyed with the other statics at process exit. Its device
  // resources are released only by deallocate (the last layer of the
  // instantiation calls it), never by that destruction.
  static GpuPrefillContext& instance();

  // Allocates every buffer, stream and event on the current device, unless
  // already allocated (then nothing changes, whatever the arguments). Bad
  // sizes raise std::invalid_argument; a failing runtime call raises the
  // check_cuda error after releasing what this call obtained, so the context
  // is empty again. gpu_id is not used: the current device is.
  void allocate(int expert_num, int hidden_size, int intermediate_size, int max_batch_size, int top_k, int gpu_id,
                int group_k, int group_n);
  // Waits until no lease is held, then frees the buffers and destroys the
  // events and streams, keeping the context busy meanwhile so that no lease
  // is taken on what is being released. A failing destruction prints a
  // "Warning: " line and the rest is still released. Does nothing on an
  // empty context.
  void deallocate();

  // Waits until the context is free and lends it (the buffers of the moment);
  // raises std::runtime_error, lending nothing, when it is not allocated then.
  GpuPrefillLease<W, T> acquire();
  // Marks the context free and wakes one waiting acquire; called by the lease.
  void release();

  cudaStream_t get_stream(int i) const { return streams_[wrap(i)]; }
  cudaEvent_t get_event(int i) const { return events_[wrap(i)]; }
  // Safe to ask from any thread; a lease holder sees it stay true.
  bool is_allocated() const { return allocated_.load(); }
  // What a call on an empty context is told: "the GPU context of <format>
  // layers with <activation> activations is not allocated: ...".
  static std::string not_allocated_text();
  size_t max_rows() const { return max_rows_; }
  const GpuPrefillShape& shape() const { return shape_; }

  GpuPrefillContext(const GpuPrefillContext&) = delete;
  GpuPrefillContext& operator=(const GpuPrefillContext&) = delete;

 private:
  GpuPrefillContext() = default;
  static int wrap(int i) { return ((i % kGpuCopyStreams) + kGpuCopyStreams) % kGpuCopyStreams; }
  void allocate_all(const GpuPrefillSizes& sizes);
  void release_all();

  void* input_rows_ = nullptr;
  void* up_rows_ = nullptr;
  void* gate_rows_ = nullptr;
  void* raw_weights_ = nullptr;
  void* raw_scales_ = nullptr;
  void* weights_ = nullptr;
  void* workspace_ = nullptr;
  cudaStream_t streams_[kGpuCopyStreams] = {};
  cudaEvent_t events_[kGpuCopyStreams] = {};
  std::mutex mutex_;
  std::condition_variable cv_;
  bool busy_ = false;
  std::atomic<bool> allocated_{false};  // set last by allocate, cleared first by the release
  GpuPrefillBuffers view_;
  size_t max_rows_ = 0;
  GpuPrefillShape shape_;
};

// Exclusive use of an instantiation's context; destruction (and nothing
// else) gives it back. Move-only: exactly one of a moved pair gives back.
template <class W, class T>
class GpuPrefillLease {
 public:
  GpuPrefillLease(GpuPrefillContext<W, T>* owner, GpuPrefillBuffers* buffers)
      : owner_(owner), buffers_(buffers), released_(false) {}
  ~GpuPrefillLease() { give_back(); }
  GpuPrefillLease(GpuPrefillLease&& other) noexcept
      : owner_(other.owner_), buffers_(other.buffers_), released_(other.released_) {
    other.released_ = true;
  }
  GpuPrefillLease& operator=(GpuPrefillLease&& other) noexcept {
    if (this != &other) {
      give_back();
      owner_ = other.owner_;
      buffers_ = other.buffers_;
      released_ = other.released_;
      other.released_ = true;
    }
    return *this;
  }
  GpuPrefillLease(const GpuPrefillLease&) = delete;
  GpuPrefillLease& operator=(const GpuPrefillLease&) = delete;

  GpuPrefillBuffers* get() const { return buffers_; }
  GpuPrefillBuffers* operator->() const { return buffers_; }
  GpuPrefillBuffers& operator*() const { return *buffers_; }

 private:
  void give_back() noexcept {
    if (!released_ && owner_ != nullptr) owner_->release();
    released_ = true;
  }
  GpuPrefillContext<W, T>* owner_;
  GpuPrefillBuffers* buffers_;
  bool released_;
};

// Queues the copies of one matrix (gate, up or down) of the listed experts
// from the layer's node buffers into the staging of the lease: expert
// active[j] into slot slots[j], each node's share of its blocks at the
// share's first block, scales likewise for the quantised formats (32-row
// blocks). Expert e's copies go to copy stream e mod 8 of the instantiation's
// context, node by node, weights before scales; `stream` is not used. The
// lists are checked whole before the first copy (std::invalid_argument):
// equal lengths, experts in [0, expert_num) of the context, slots and node
// blocks within its staging, and a scale buffer for every node that holds
// blocks of a scaled format. Returns once queued; a failing copy raises the
// check_cuda error.
template <class W, class T>
void upload_expert_weights(const std::vector<int>& active, const std::vector<int>& slots, void* raw_weights,
                           void* raw_scales, cudaStream_t stream, const std::vector<void*>& node_buffers,
                           const std::vector<void*>& node_scale_buffers, const std::vector<NumaBlock>& blocks,
                           size_t block_bytes, int k, int n, int group_k, int group_n);

}  // namespace orvo
