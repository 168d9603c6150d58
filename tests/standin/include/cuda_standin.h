#pragma once
// Test-side controls of the host CUDA runtime stand-in (standin_runtime.cpp).
// Device memory is host memory; a stream is a FIFO run in order by its own
// thread, which also plays the runtime's callback thread; an event marks a
// point in a stream's FIFO. Any runtime call can be made to fail, a stream
// can be held so that a test sees what a call did before its queued work ran,
// and live allocations, streams and events are counted for leak checks.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <cuda_runtime.h>

// One stream: work runs in order on its own thread.
struct StandinStream {
  StandinStream();
  ~StandinStream();
  StandinStream(const StandinStream&) = delete;
  StandinStream& operator=(const StandinStream&) = delete;

  void push(std::function<void()> f);
  // Queues a wait that blocks everything queued after it until release().
  void hold();
  void release();
  // Returns once everything queued so far has run.
  void synchronize();

 private:
  void run();
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> work_;
  bool busy_ = false, stop_ = false, held_ = false;
  std::thread thread_;
};

namespace standin {

// ---- failure injection: every runtime call (and the scan twin) is counted
inline std::atomic<int> calls{0};      // runtime calls so far
inline std::atomic<int> enqueues{0};   // calls that queue work on a stream
inline std::atomic<int> fail_enqueue{-1};  // the enqueue with this number fails (invalid argument)
// The call numbered `number` (as `calls` counts) fails with `error`.
void fail_call(int number, cudaError_t error = cudaErrorInvalidValue);
// The `skip`-th next call of `function` ("cudaMalloc", "launch", "scan", ...) fails with `error`.
void fail_next(const std::string& function, int skip = 0, cudaError_t error = cudaErrorInvalidValue);
// Every call fails with `error` (a machine without a driver), until clear_failures().
void fail_every_call(cudaError_t error);
void clear_failures();
// Injected failures that have been returned so far (fail_every_call's not counted).
inline std::atomic<int> failures_injected{0};

// ---- what the code did
inline std::vector<std::pair<void*, size_t>> registered;  // cudaHostRegister calls
inline StandinStream* default_stream = nullptr;  // stream 0; made on first use when null
// One queued copy or memset, in the order queued (kept while `record_ops`).
struct QueuedOp {
  std::string what;  // "memcpy" or "memset"
  cudaStream_t stream;
  void* dst;
  const void* src;
  size_t bytes;
  cudaMemcpyKind kind;
};
// One accepted kernel launch, in the order queued (kept while `record_ops`).
struct QueuedLaunch {
  const void* kernel;
  cudaStream_t stream;
  dim3 grid, block;
  size_t shared_bytes;
};
inline std::atomic<bool> record_ops{false};
std::vector<QueuedOp> queued_ops();
std::vector<QueuedLaunch> queued_launches();
void clear_queued_ops();  // and the launches
// The name of every runtime call (as fail_next names them), in the order
// made, while `record_calls`.
inline std::atomic<bool> record_calls{false};
std::vector<std::string> recorded_calls();
void clear_recorded_calls();

// ---- what is alive
size_t live_allocations();
size_t live_device_bytes();
int live_streams();  // made by cudaStreamCreate
int live_events();
// Device memory refuses copies and memsets outside its live allocations
// (invalid argument) while set; off by default, since the stream-queued CPU
// paths are tested on plain host arrays.
inline std::atomic<bool> strict_device_memory{false};
// cudaMemcpyAsync host-to-device reads a source that is neither registered
// nor device memory during the call, as the runtime stages pageable memory,
// so the caller may free it at once. Off by default: the tests of the
// stream-queued CPU paths pass unregistered arrays where the module pins.
inline std::atomic<bool> stage_pageable_sources{false};
// Waits until every stream has run all its work.
void drain_all();

// ---- the machine
struct Device {
  int major = 9, minor = 0;
  int multiprocessors = 132;
  size_t shared_optin = 232448;  // opt-in dynamic shared memory per block
  size_t total_memory = size_t(80) << 30;
};
// Replaces the devices (at least one); the current device becomes 0.
void set_devices(const std::vector<Device>& devices);
inline std::atomic<int> occupancy_blocks{2};  // what the occupancy query answers
// Largest dynamic shared memory a kernel has been allowed (cudaFuncSetAttribute).
int max_dynamic_shared(const void* kernel);

// Temporary storage the scan twin asks for: this many bytes per item plus 256.
inline std::atomic<size_t> scan_bytes_per_item{4};

// Counts a runtime call named `function`; a failure to inject comes back as
// its status (and becomes the thread's last error). `enqueue` also counts it
// as an enqueue.
cudaError_t enter(const char* function, bool enqueue = false);
// The stream a handle names (0 = the default stream).
StandinStream* resolve(cudaStream_t s);

}  // namespace standin
