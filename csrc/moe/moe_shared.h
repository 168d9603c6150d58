#pragma once
// Buffers and locks that all layers of one MOE_V2 instantiation share.
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace orvo {

// Host buffers of one forward pass over at most R tokens with k slots each
// (H = hidden_size, I = intermediate_size of the layer that made them).
template <class T>
struct ForwardScratch {
  T* input_buf = nullptr;      // R x H: the pass's input rows
  T* grouped_input = nullptr;  // k*R x H: input rows grouped by expert
  float* gate_out = nullptr;   // k*R x I
  float* up_out = nullptr;     // k*R x I: up rows, then the activation
  float* down_out = nullptr;   // k*R x H
};

// Host ends of the copies of a CPU decode queued on a CUDA stream
// (S = max_num_seqs tokens).
template <class T>
struct DecodeStaging {
  T* input = nullptr;             // S x H
  int32_t* expert_ids = nullptr;  // S x top_k
  float* weights = nullptr;       // S x top_k
  float* output = nullptr;        // S x H
  int32_t max_num_seqs = 0;
  int32_t hidden_size = 0;
  int32_t top_k = 0;
};

// The sizes the shared buffers were made for, by the instantiation's first
// layer; every later layer must fit them.
struct SharedShape {
  int32_t top_k = 0;
  int32_t hidden_size = 0;
  int32_t intermediate_size = 0;
  int32_t max_num_seqs = 0;
  int32_t group_max_len = 0;
};

// Lets one prefill pass at a time use the instantiation's prefill scratch.
struct SharedBufferLock {
  std::mutex mutex;
  std::condition_variable cv;
  bool busy = false;
};

// Holds the busy flag of a SharedBufferLock for one pass: waits until the
// flag is clear, sets it, and on every exit (return or exception) clears it
// and wakes one waiter. The mutex itself is not held during the pass.
class SharedBufferGuard {
 public:
  explicit SharedBufferGuard(SharedBufferLock& lock) : lock_(lock) {
    std::unique_lock<std::mutex> hold(lock_.mutex);
    lock_.cv.wait(hold, [this] { return !lock_.busy; });
    lock_.busy = true;
  }
  ~SharedBufferGuard() {
    {
      std::lock_guard<std::mutex> hold(lock_.mutex);
      lock_.busy = false;
    }
    lock_.cv.notify_one();
  }
  SharedBufferGuard(const SharedBufferGuard&) = delete;
  SharedBufferGuard& operator=(const SharedBufferGuard&) = delete;

 private:
  SharedBufferLock& lock_;
};

}  // namespace orvo
