#pragma once
// Host stand-in of the CUDA runtime for the stream-queued paths: device memory
// is host memory, a stream is a FIFO drained by one thread playing the
// runtime's callback thread, any enqueue can be made to fail, and a stream can
// be held so that a test sees what a call did before its queued work ran.
// Include before the .cu source under test, with ORVO_CUDA_STANDIN defined.
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

enum cudaError_t { cudaSuccess = 0, cudaErrorInvalidValue = 1 };
enum cudaMemcpyKind { cudaMemcpyHostToDevice = 1, cudaMemcpyDeviceToHost = 2 };
using cudaHostFn_t = void (*)(void*);

// One stream: work runs in order on its own thread.
struct StandinStream {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> work;
  bool busy = false, stop = false, held = false;
  std::thread thread{[this] { run(); }};

  void run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      cv.wait(lock, [&] { return stop || !work.empty(); });
      if (work.empty()) return;
      std::function<void()> f = std::move(work.front());
      work.pop_front();
      busy = true;
      lock.unlock();
      f();
      lock.lock();
      busy = false;
      cv.notify_all();
    }
  }
  void push(std::function<void()> f) {
    std::lock_guard<std::mutex> lock(mutex);
    work.push_back(std::move(f));
    cv.notify_all();
  }
  // Queues a wait that blocks everything queued after it until release().
  void hold() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      held = true;
    }
    push([this] {
      std::unique_lock<std::mutex> lock(mutex);
      cv.wait(lock, [&] { return !held; });
    });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    held = false;
    cv.notify_all();
  }
  void synchronize() {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return work.empty() && !busy; });
  }
  ~StandinStream() {
    release();
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop = true;
      cv.notify_all();
    }
    thread.join();
  }
};
using cudaStream_t = StandinStream*;

namespace standin {
inline int enqueues = 0;       // enqueue calls so far
inline int fail_enqueue = -1;  // the enqueue with this number fails
inline std::vector<std::pair<void*, size_t>> registered;
inline StandinStream* default_stream = nullptr;

inline StandinStream* resolve(cudaStream_t s) { return s != nullptr ? s : default_stream; }
inline bool failing() { return enqueues++ == fail_enqueue; }
}  // namespace standin

inline cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t n, cudaMemcpyKind, cudaStream_t s) {
  if (standin::failing()) return cudaErrorInvalidValue;
  standin::resolve(s)->push([=] {
    if (n > 0) std::memcpy(dst, src, n);  // a zero-byte copy may name no buffer
  });
  return cudaSuccess;
}
inline cudaError_t cudaLaunchHostFunc(cudaStream_t s, cudaHostFn_t fn, void* data) {
  if (standin::failing()) return cudaErrorInvalidValue;
  standin::resolve(s)->push([=] { fn(data); });
  return cudaSuccess;
}
inline cudaError_t cudaHostRegister(void* p, size_t n, unsigned) {
  standin::registered.emplace_back(p, n);
  return cudaSuccess;
}
inline const char* cudaGetErrorString(cudaError_t e) { return e == cudaSuccess ? "no error" : "invalid argument"; }

// cuda/check_cuda.h needs the real runtime header; the same check and text here.
#ifndef ORVO_SRC_FILE
#define ORVO_SRC_FILE __FILE__
#endif
namespace orvo {
[[noreturn]] inline void throw_cuda_error(cudaError_t status, const char* file, int line) {
  throw std::runtime_error(std::string("CUDA error at ") + file + ":" + std::to_string(line) + " - " +
                           cudaGetErrorString(status));
}
inline void check_cuda_status(cudaError_t status, const char* file, int line) {
  if (status != cudaSuccess) throw_cuda_error(status, file, line);
}
}  // namespace orvo
#define check_cuda(call) ::orvo::check_cuda_status((call), ORVO_SRC_FILE, __LINE__)
