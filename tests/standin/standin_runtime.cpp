// The host stand-in of the CUDA runtime (see include/cuda_standin.h).
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "cuda_standin.h"

// Every kernel body compiled for the host sees block 0, thread 0 of a one-by-one grid; the queued
// work of a launch walks the whole grid itself, so these values never change.
const uint3 threadIdx{0, 0, 0};
const uint3 blockIdx{0, 0, 0};
const dim3 blockDim{1, 1, 1};
const dim3 gridDim{1, 1, 1};

namespace standin {
namespace {

// One pending injected failure. With `number` at 0 or above it matches only the call of that
// number in `calls`; with -1 it matches the call named `function` once `skip` such calls have
// passed.
struct Failure {
  int number;           // of all calls, or -1
  std::string function;  // with `skip` such calls to let pass first
  int skip;
  cudaError_t error;
};

// Point in a stream's FIFO: done once the work queued before it has run.
struct Mark {
  // Set by the stream thread that reaches the record and read by waiters, both under the state
  // mutex, with marks_cv announcing the change.
  bool done = false;
};

struct Allocation {
  size_t bytes;
  bool mapped;  // large buffers are reserved, not committed, so huge shapes cost nothing until touched
};

// 64 MiB: cudaMalloc maps anything larger than this and takes anything up to it from the heap.
constexpr size_t kMapAbove = size_t(64) << 20;

struct State {
  std::mutex mutex;
  std::condition_variable marks_cv;
  std::vector<Failure> failures;
  // When not cudaSuccess, every call that goes through enter fails with this, before any listed
  // failure is looked at.
  cudaError_t fail_all = cudaSuccess;
  // Keyed by start address, so find_allocation can locate the block that holds any pointer with
  // one ordered lookup.
  std::map<uintptr_t, Allocation> allocations;
  // Every live stream, tests' own included; its own lock, held while draining,
  // so that a stream cannot be destroyed under drain_all.
  std::mutex streams_mutex;
  std::set<StandinStream*> streams;
  // Only the streams cudaStreamCreate made: cudaStreamDestroy refuses any other handle, and
  // live_streams counts only these.
  std::set<StandinStream*> created;   // by cudaStreamCreate
  std::set<StandinEvent*> events;
  // Kernel address to the dynamic shared memory limit last set; a kernel with no entry gets 48 KiB
  // from max_dynamic_shared.
  std::map<const void*, int> dynamic_shared;
  std::vector<Device> devices{Device{}};
  std::vector<QueuedOp> ops;
  std::vector<QueuedLaunch> launches;
  std::vector<std::string> call_names;
};

State& state() {
  // Made on first use, so static construction order cannot leave it unbuilt for an early caller.
  static State* s = new State;  // never destroyed: stream threads may outlive static destruction
  return *s;
}

// Per thread, as in the runtime: an error returned on a stream thread or on another test thread
// never shows in this thread's cudaGetLastError, and each new thread starts on device 0.
thread_local cudaError_t last_error = cudaSuccess;
thread_local int current_device = 0;
// Set only by StandinStream::run, so cudaFree can tell that it runs inside queued work.
thread_local bool on_stream_thread = false;

// Failing paths return through here so the status also becomes the thread's last error; a success
// leaves an earlier error in place.
cudaError_t fail(cudaError_t e) {
  if (e != cudaSuccess) last_error = e;
  return e;
}

// The live allocation that holds [p, p + bytes), or null.
const Allocation* find_allocation(const void* p, size_t bytes) {
  // The caller must hold the state mutex. upper_bound gives the first block starting above `a`,
  // and stepping back gives the last one starting at or below it. Example: a block of 256 bytes at
  // 0x1000 and p = 0x10F0 with 32 bytes: the range ends at 0x1110, past 0x1100, so null.
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  State& st = state();
  auto it = st.allocations.upper_bound(a);
  if (it == st.allocations.begin()) return nullptr;
  --it;
  if (a < it->first || a + bytes > it->first + it->second.bytes) return nullptr;
  return &it->second;
}

bool device_range_ok(const void* p, size_t bytes) {
  // With strict checks off, or for an empty range, every pointer passes, null included.
  if (!strict_device_memory || bytes == 0) return true;
  std::lock_guard<std::mutex> lock(state().mutex);
  return find_allocation(p, bytes) != nullptr;
}

bool copy_ok(void* dst, const void* src, size_t bytes, cudaMemcpyKind kind) {
  // Which side must be device memory follows only from `kind`; HostToHost and Default check
  // neither side.
  const bool dst_dev = kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToDevice;
  const bool src_dev = kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyDeviceToDevice;
  if (kind < cudaMemcpyHostToHost || kind > cudaMemcpyDefault) return false;
  return (!dst_dev || device_range_ok(dst, bytes)) && (!src_dev || device_range_ok(src, bytes));
}

// Host memory neither registered nor a device allocation: what the runtime
// reads during an asynchronous copy call rather than when the stream runs.
bool pageable(const void* p, size_t bytes) {
  // A range counts as registered only if a single cudaHostRegister entry covers all of it.
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  std::lock_guard<std::mutex> lock(state().mutex);
  for (const auto& r : registered) {
    const uintptr_t b = reinterpret_cast<uintptr_t>(r.first);
    if (a >= b && a + bytes <= b + r.second) return false;
  }
  return find_allocation(p, bytes) == nullptr;
}

void record(const char* what, cudaStream_t s, void* dst, const void* src, size_t bytes, cudaMemcpyKind kind) {
  // Checked before taking the lock, so with recording off a queued copy or memset costs no
  // contention.
  if (!record_ops) return;
  std::lock_guard<std::mutex> lock(state().mutex);
  state().ops.push_back(QueuedOp{what, s, dst, src, bytes, kind});
}

}  // namespace

cudaError_t enter(const char* function, bool enqueue) {
  // Numbers start at 0 and are taken before the lock, so concurrent calls get distinct numbers,
  // though their names may land in call_names in another order.
  const int number = calls++;
  State& st = state();
  std::lock_guard<std::mutex> lock(st.mutex);
  if (record_calls) st.call_names.emplace_back(function);
  // This failure is not counted in failures_injected and leaves the listed failures and the
  // enqueue count untouched.
  if (st.fail_all != cudaSuccess) return fail(st.fail_all);
  for (size_t i = 0; i < st.failures.size(); ++i) {
    Failure& f = st.failures[i];
    bool hit = false;
    if (f.number >= 0) {
      hit = f.number == number;
    } else if (f.function == function) {
      // `skip` counts down on each call of that name: with skip 2 the first two calls pass (2 to
      // 1, 1 to 0) and the third fires (0 equals 0).
      hit = f.skip-- == 0;
    }
    if (hit) {
      const cudaError_t e = f.error;
      // A failure fires once and is then gone; the remaining entries keep their order.
      st.failures.erase(st.failures.begin() + long(i));
      ++failures_injected;
      return fail(e);
    }
  }
  // Only a call that passed every injected failure takes an enqueue number; fail_enqueue at -1
  // never matches, since numbers start at 0.
  if (enqueue && enqueues++ == fail_enqueue) return fail(cudaErrorInvalidValue);
  return cudaSuccess;
}

void fail_call(int number, cudaError_t error) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().failures.push_back(Failure{number, "", 0, error});
}

void fail_next(const std::string& function, int skip, cudaError_t error) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().failures.push_back(Failure{-1, function, skip, error});
}

void fail_every_call(cudaError_t error) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().fail_all = error;
}

void clear_failures() {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().failures.clear();
  state().fail_all = cudaSuccess;
  // The `calls`, `enqueues` and failures_injected counters are not reset here.
  fail_enqueue = -1;
}

std::vector<QueuedOp> queued_ops() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().ops;
}

std::vector<QueuedLaunch> queued_launches() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().launches;
}

void clear_queued_ops() {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().ops.clear();
  state().launches.clear();
}

std::vector<std::string> recorded_calls() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().call_names;
}

void clear_recorded_calls() {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().call_names.clear();
}

size_t live_allocations() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().allocations.size();
}

size_t live_device_bytes() {
  std::lock_guard<std::mutex> lock(state().mutex);
  size_t n = 0;
  for (const auto& a : state().allocations) n += a.second.bytes;
  return n;
}

int live_streams() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return int(state().created.size());
}

int live_events() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return int(state().events.size());
}

void drain_all() {
  // streams_mutex stays held for the whole drain, so a stream being built or destroyed waits for
  // it, and a held stream keeps drain_all blocked until released.
  std::lock_guard<std::mutex> lock(state().streams_mutex);
  for (StandinStream* s : state().streams) s->synchronize();
}

void set_devices(const std::vector<Device>& devices) {
  std::lock_guard<std::mutex> lock(state().mutex);
  // An empty list falls back to one default device; only the calling thread's current device is
  // reset to 0.
  state().devices = devices.empty() ? std::vector<Device>{Device{}} : devices;
  current_device = 0;
}

int max_dynamic_shared(const void* kernel) {
  std::lock_guard<std::mutex> lock(state().mutex);
  auto it = state().dynamic_shared.find(kernel);
  return it == state().dynamic_shared.end() ? 48 * 1024 : it->second;
}

StandinStream* resolve(cudaStream_t s) {
  // Any non-null handle is used as is; null means the stream a test set as default_stream, or else
  // one stream that lives as long as the process.
  if (s != nullptr) return s;
  if (default_stream != nullptr) return default_stream;
  static StandinStream* const own = new StandinStream;  // lives as long as the process
  return own;
}

cudaError_t launch_grid(const void* kernel, cudaStream_t stream, dim3 grid, dim3 block, size_t shared_bytes,
                        std::function<void()> run) {
  // Counted as an enqueue, so both fail_enqueue and fail_next("launch") reach a launch before its
  // shape is checked.
  if (cudaError_t e = enter("launch", true)) return e;
  const uint64_t threads = uint64_t(block.x) * block.y * block.z;
  // Grid x up to 2^31 - 1, y and z up to 65535; block x and y up to 1024, z up to 64, and at most
  // 1024 threads in all. Example: a 32 x 32 x 2 block passes each dimension but has 2048 threads,
  // so it is rejected.
  const bool shape_ok = grid.x >= 1 && grid.x <= 0x7FFFFFFFu && grid.y >= 1 && grid.y <= 65535 && grid.z >= 1 &&
                        grid.z <= 65535 && block.x >= 1 && block.x <= 1024 && block.y >= 1 && block.y <= 1024 &&
                        block.z >= 1 && block.z <= 64 && threads <= 1024;
  if (!shape_ok) return fail(cudaErrorInvalidConfiguration);
  // Above the default 48 KiB a kernel needs its attribute raised first.
  if (shared_bytes > size_t(max_dynamic_shared(kernel))) return fail(cudaErrorInvalidValue);
  if (record_ops) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().launches.push_back(QueuedLaunch{kernel, stream, grid, block, shared_bytes});
  }
  // Only a launch that passed every check is recorded and queued.
  resolve(stream)->push(std::move(run));
  return cudaSuccess;
}

}  // namespace standin

// ------------------------------------------------------------ streams

StandinStream::StandinStream() : thread_([this] { run(); }) {
  // The thread is already running before this insert, but drain_all cannot see the stream until it
  // is registered.
  std::lock_guard<std::mutex> lock(standin::state().streams_mutex);
  standin::state().streams.insert(this);
}

StandinStream::~StandinStream() {
  {
    std::lock_guard<std::mutex> lock(standin::state().streams_mutex);
    standin::state().streams.erase(this);
  }
  // Releasing first ends any queued hold wait; without it a held stream's thread would never drain
  // and join below would block forever.
  release();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    cv_.notify_all();
  }
  // run returns only once stop_ is set and the queue is empty, so every item queued before
  // destruction has run when join returns.
  thread_.join();
}

void StandinStream::run() {
  standin::on_stream_thread = true;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || !work_.empty(); });
    // A stop request is honored only after the queue has emptied.
    if (work_.empty()) return;
    std::function<void()> f = std::move(work_.front());
    work_.pop_front();
    // busy_ keeps synchronize waiting while the popped item runs with the lock dropped; otherwise
    // an empty queue would look finished mid-item.
    busy_ = true;
    // Dropped so the running item can push to this stream, or call hold and release, without
    // deadlock.
    lock.unlock();
    f();
    lock.lock();
    busy_ = false;
    // Wakes synchronize callers and any hold wait checking held_.
    cv_.notify_all();
  }
}

void StandinStream::push(std::function<void()> f) {
  std::lock_guard<std::mutex> lock(mutex_);
  work_.push_back(std::move(f));
  cv_.notify_all();
}

// held_ is set before the wait is queued; a release that comes before the stream reaches the wait
// lets it pass at once.
void StandinStream::hold() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
  }
  push([this] {
    std::unique_lock<std::mutex> lock(mutex_);
    // The wait runs as a work item, so busy_ stays set and synchronize on a held stream blocks
    // until release.
    cv_.wait(lock, [&] { return !held_; });
  });
}

void StandinStream::release() {
  std::lock_guard<std::mutex> lock(mutex_);
  held_ = false;
  cv_.notify_all();
}

// Called on this stream's own thread it would never return, since the calling item keeps busy_
// set.
void StandinStream::synchronize() {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [&] { return work_.empty() && !busy_; });
}

struct StandinEvent {
  // Replaced by each record; waits already queued keep the mark they were given.
  std::shared_ptr<standin::Mark> mark;  // the last record, null before it
};

// ------------------------------------------------------------ the runtime calls

using standin::enter;
using standin::fail;
using standin::state;

// Codes outside the listed statuses get the fallback text.
const char* cudaGetErrorString(cudaError_t error) {
  switch (error) {
    case cudaSuccess: return "no error";
    case cudaErrorInvalidValue: return "invalid argument";
    case cudaErrorMemoryAllocation: return "out of memory";
    case cudaErrorInitializationError: return "initialization error";
    case cudaErrorInsufficientDriver: return "CUDA driver version is insufficient for CUDA runtime version";
    case cudaErrorInvalidConfiguration: return "invalid configuration argument";
    case cudaErrorInvalidDeviceFunction: return "invalid device function";
    case cudaErrorNoDevice: return "no CUDA-capable device is detected";
    case cudaErrorInvalidDevice: return "invalid device ordinal";
    case cudaErrorInvalidResourceHandle: return "invalid resource handle";
    case cudaErrorNotReady: return "device not ready";
    case cudaErrorLaunchOutOfResources: return "too many resources requested for launch";
    case cudaErrorLaunchFailure: return "unspecified launch failure";
    case cudaErrorNotSupported: return "operation not supported";
  }
  return "unrecognized error code";
}

// Neither this nor cudaPeekAtLastError goes through enter, so they cannot be made to fail and take
// no call number.
cudaError_t cudaGetLastError() {
  const cudaError_t e = standin::last_error;
  standin::last_error = cudaSuccess;
  return e;
}

cudaError_t cudaPeekAtLastError() { return standin::last_error; }

cudaError_t cudaGetDeviceCount(int* count) {
  if (cudaError_t e = enter("cudaGetDeviceCount")) return e;
  std::lock_guard<std::mutex> lock(state().mutex);
  *count = int(state().devices.size());
  return cudaSuccess;
}

cudaError_t cudaGetDevice(int* device) {
  if (cudaError_t e = enter("cudaGetDevice")) return e;
  *device = standin::current_device;
  return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
  if (cudaError_t e = enter("cudaSetDevice")) return e;
  std::lock_guard<std::mutex> lock(state().mutex);
  // A device index must name one of the devices set by set_devices.
  if (device < 0 || size_t(device) >= state().devices.size()) return fail(cudaErrorInvalidDevice);
  standin::current_device = device;
  return cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
  if (cudaError_t e = enter("cudaGetDeviceProperties")) return e;
  std::lock_guard<std::mutex> lock(state().mutex);
  if (device < 0 || size_t(device) >= state().devices.size()) return fail(cudaErrorInvalidDevice);
  const standin::Device& d = state().devices[size_t(device)];
  // Zeroing first leaves every unlisted field at 0 and guarantees the truncated name ends with a
  // null byte.
  std::memset(prop, 0, sizeof(*prop));
  std::strncpy(prop->name, "host stand-in", sizeof(prop->name) - 1);
  prop->totalGlobalMem = d.total_memory;
  prop->sharedMemPerBlock = 48 * 1024;
  prop->sharedMemPerBlockOptin = d.shared_optin;
  prop->maxThreadsPerBlock = 1024;
  prop->major = d.major;
  prop->minor = d.minor;
  prop->multiProcessorCount = d.multiprocessors;
  return cudaSuccess;
}

cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device) {
  cudaDeviceProp p;
  // Goes through cudaGetDeviceProperties, so the call is recorded, and can be failed, under that
  // name only, never as "cudaDeviceGetAttribute".
  if (cudaError_t e = cudaGetDeviceProperties(&p, device)) return e;
  switch (attr) {
    case cudaDevAttrMaxThreadsPerBlock: *value = p.maxThreadsPerBlock; return cudaSuccess;
    case cudaDevAttrMultiProcessorCount: *value = p.multiProcessorCount; return cudaSuccess;
    case cudaDevAttrComputeCapabilityMajor: *value = p.major; return cudaSuccess;
    case cudaDevAttrComputeCapabilityMinor: *value = p.minor; return cudaSuccess;
    case cudaDevAttrMaxSharedMemoryPerBlockOptin: *value = int(p.sharedMemPerBlockOptin); return cudaSuccess;
  }
  return fail(cudaErrorInvalidValue);
}

cudaError_t cudaDeviceSynchronize() {
  if (cudaError_t e = enter("cudaDeviceSynchronize")) return e;
  standin::drain_all();
  return cudaSuccess;
}

cudaError_t cudaMalloc(void** ptr, size_t bytes) {
  if (cudaError_t e = enter("cudaMalloc")) return e;
  if (ptr == nullptr) return fail(cudaErrorInvalidValue);
  *ptr = nullptr;
  // Zero bytes succeed with a null pointer and record no allocation.
  if (bytes == 0) return cudaSuccess;
  void* p;
  const bool mapped = bytes > standin::kMapAbove;
  if (mapped) {
    // MAP_NORESERVE reserves address space without committing memory, so pages cost nothing until
    // touched.
    p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return fail(cudaErrorMemoryAllocation);
  } else {
    // aligned_alloc needs a size that is a multiple of the alignment: 300 bytes becomes 512. The
    // requested 300 is what is recorded, so strict checks and live_device_bytes use it.
    p = std::aligned_alloc(256, (bytes + 255) / 256 * 256);
    if (p == nullptr) return fail(cudaErrorMemoryAllocation);
  }
  std::lock_guard<std::mutex> lock(state().mutex);
  state().allocations[reinterpret_cast<uintptr_t>(p)] = standin::Allocation{bytes, mapped};
  *ptr = p;
  return cudaSuccess;
}

cudaError_t cudaFree(void* ptr) {
  if (cudaError_t e = enter("cudaFree")) return e;
  if (ptr == nullptr) return cudaSuccess;
  // As the runtime does, a free waits for the work already queued.
  if (!standin::on_stream_thread) standin::drain_all();
  standin::Allocation a;
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    auto it = state().allocations.find(reinterpret_cast<uintptr_t>(ptr));
    // Only the exact start of a live allocation is accepted; an offset into one, or a pointer
    // freed twice, is refused.
    if (it == state().allocations.end()) return fail(cudaErrorInvalidValue);
    a = it->second;
    state().allocations.erase(it);
  }
  if (a.mapped) munmap(ptr, a.bytes);
  else std::free(ptr);
  return cudaSuccess;
}

cudaError_t cudaHostRegister(void* ptr, size_t bytes, unsigned) {
  if (cudaError_t e = enter("cudaHostRegister")) return e;
  std::lock_guard<std::mutex> lock(state().mutex);
  standin::registered.emplace_back(ptr, bytes);
  return cudaSuccess;
}

cudaError_t cudaHostUnregister(void*) { return enter("cudaHostUnregister"); }

cudaError_t cudaMemcpy(void* dst, const void* src, size_t bytes, cudaMemcpyKind kind) {
  if (cudaError_t e = enter("cudaMemcpy")) return e;
  if (!standin::copy_ok(dst, src, bytes, kind)) return fail(cudaErrorInvalidValue);
  // Only the default stream is waited for; work on other streams is not ordered with this copy.
  standin::resolve(nullptr)->synchronize();  // ordered after the default stream's work
  // memmove, so overlapping source and destination copy correctly.
  if (bytes > 0) std::memmove(dst, src, bytes);
  return cudaSuccess;
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t bytes, cudaMemcpyKind kind, cudaStream_t s) {
  if (cudaError_t e = enter("cudaMemcpyAsync", true)) return e;
  if (!standin::copy_ok(dst, src, bytes, kind)) return fail(cudaErrorInvalidValue);
  // Recorded before the choice below, so staged and deferred copies appear alike.
  standin::record("memcpy", s, dst, src, bytes, kind);
  if (standin::stage_pageable_sources && kind == cudaMemcpyHostToDevice && bytes > 0 &&
      standin::pageable(src, bytes)) {
    // The runtime has staged a pageable source before it returns: the caller
    // may free or reuse it at once.
    auto staged = std::make_shared<std::vector<unsigned char>>(static_cast<const unsigned char*>(src),
                                                               static_cast<const unsigned char*>(src) + bytes);
    standin::resolve(s)->push([=] { std::memmove(dst, staged->data(), bytes); });
    return cudaSuccess;
  }
  // The source is read only when the stream runs, so the caller must keep it alive until then.
  standin::resolve(s)->push([=] {
    if (bytes > 0) std::memmove(dst, src, bytes);  // a zero-byte copy may name no buffer
  });
  return cudaSuccess;
}

cudaError_t cudaMemset(void* ptr, int value, size_t bytes) {
  if (cudaError_t e = enter("cudaMemset")) return e;
  if (!standin::device_range_ok(ptr, bytes)) return fail(cudaErrorInvalidValue);
  // Like cudaMemcpy, ordered after the default stream's work only.
  standin::resolve(nullptr)->synchronize();
  if (bytes > 0) std::memset(ptr, value, bytes);
  return cudaSuccess;
}

cudaError_t cudaMemsetAsync(void* ptr, int value, size_t bytes, cudaStream_t s) {
  if (cudaError_t e = enter("cudaMemsetAsync", true)) return e;
  if (!standin::device_range_ok(ptr, bytes)) return fail(cudaErrorInvalidValue);
  // A memset has no source, so it is recorded with a null one.
  standin::record("memset", s, ptr, nullptr, bytes, cudaMemcpyHostToDevice);
  standin::resolve(s)->push([=] {
    if (bytes > 0) std::memset(ptr, value, bytes);
  });
  return cudaSuccess;
}

cudaError_t cudaStreamCreate(cudaStream_t* stream) {
  if (cudaError_t e = enter("cudaStreamCreate")) return e;
  StandinStream* s = new StandinStream;
  std::lock_guard<std::mutex> lock(state().mutex);
  state().created.insert(s);
  *stream = s;
  return cudaSuccess;
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
  if (cudaError_t e = enter("cudaStreamDestroy")) return e;
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    // A handle not made by cudaStreamCreate, including one already destroyed, is refused before
    // anything is deleted.
    if (state().created.erase(stream) == 0) return fail(cudaErrorInvalidResourceHandle);
  }
  delete stream;  // runs what is queued first
  return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  if (cudaError_t e = enter("cudaStreamSynchronize")) return e;
  standin::resolve(stream)->synchronize();
  return cudaSuccess;
}

cudaError_t cudaLaunchHostFunc(cudaStream_t s, cudaHostFn_t fn, void* data) {
  if (cudaError_t e = enter("cudaLaunchHostFunc", true)) return e;
  // fn runs on the stream thread in FIFO order, after everything queued earlier.
  standin::resolve(s)->push([=] { fn(data); });
  return cudaSuccess;
}

cudaError_t cudaEventCreate(cudaEvent_t* event) {
  if (cudaError_t e = enter("cudaEventCreate")) return e;
  StandinEvent* ev = new StandinEvent;
  std::lock_guard<std::mutex> lock(state().mutex);
  state().events.insert(ev);
  *event = ev;
  return cudaSuccess;
}

cudaError_t cudaEventDestroy(cudaEvent_t event) {
  if (cudaError_t e = enter("cudaEventDestroy")) return e;
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    if (state().events.erase(event) == 0) return fail(cudaErrorInvalidResourceHandle);
  }
  // A stream waiting on this event keeps its own reference to the mark, so the wait can still
  // complete.
  delete event;  // queued waits hold the mark itself
  return cudaSuccess;
}

namespace {
bool live_event(cudaEvent_t event) {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().events.count(event) > 0;
}
}  // namespace

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t s) {
  if (cudaError_t e = enter("cudaEventRecord", true)) return e;
  // The record consumes an enqueue number even when the event then turns out not to be live.
  if (!live_event(event)) return fail(cudaErrorInvalidResourceHandle);
  // A fresh mark per record: earlier waits stay tied to the earlier point in the FIFO.
  auto mark = std::make_shared<standin::Mark>();
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    event->mark = mark;
  }
  standin::resolve(s)->push([mark] {
    std::lock_guard<std::mutex> lock(state().mutex);
    // Set under the state mutex that wait_mark waits on, so no waiter misses the notify.
    mark->done = true;
    state().marks_cv.notify_all();
  });
  return cudaSuccess;
}

namespace {
void wait_mark(const std::shared_ptr<standin::Mark>& mark) {
  std::unique_lock<std::mutex> lock(state().mutex);
  // Every mark shares this one condition variable, so each completion wakes all waiters to recheck
  // their own mark.
  state().marks_cv.wait(lock, [&] { return mark->done; });
}
std::shared_ptr<standin::Mark> last_mark(cudaEvent_t event) {
  std::lock_guard<std::mutex> lock(state().mutex);
  return event->mark;
}
}  // namespace

cudaError_t cudaStreamWaitEvent(cudaStream_t s, cudaEvent_t event, unsigned) {
  if (cudaError_t e = enter("cudaStreamWaitEvent", true)) return e;
  // The mark is read now, so a later record of the same event does not move a wait already queued.
  if (!live_event(event)) return fail(cudaErrorInvalidResourceHandle);
  // An event never recorded is complete: the wait is empty.
  if (std::shared_ptr<standin::Mark> mark = last_mark(event)) standin::resolve(s)->push([mark] { wait_mark(mark); });
  return cudaSuccess;
}

cudaError_t cudaEventSynchronize(cudaEvent_t event) {
  if (cudaError_t e = enter("cudaEventSynchronize")) return e;
  if (!live_event(event)) return fail(cudaErrorInvalidResourceHandle);
  // Blocks the calling thread itself, not a stream, until the recorded point has run.
  if (std::shared_ptr<standin::Mark> mark = last_mark(event)) wait_mark(mark);
  return cudaSuccess;
}

cudaError_t cudaFuncSetAttribute(const void* func, cudaFuncAttribute attr, int value) {
  if (cudaError_t e = enter("cudaFuncSetAttribute")) return e;
  std::lock_guard<std::mutex> lock(state().mutex);
  // The limit is the opt-in of the calling thread's current device.
  const size_t optin = state().devices[size_t(standin::current_device)].shared_optin;
  if (func == nullptr || attr != cudaFuncAttributeMaxDynamicSharedMemorySize || value < 0 || size_t(value) > optin)
    return fail(cudaErrorInvalidValue);
  // The latest value wins, even when lower than an earlier one.
  state().dynamic_shared[func] = value;
  return cudaSuccess;
}

cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessor(int* blocks, const void* func, int block_size,
                                                          size_t dynamic_shared_bytes) {
  if (cudaError_t e = enter("cudaOccupancyMaxActiveBlocksPerMultiprocessor")) return e;
  // A valid query answers occupancy_blocks, or 0 when the requested dynamic shared memory exceeds
  // what the kernel has been allowed.
  if (func == nullptr || block_size < 1 || block_size > 1024) return fail(cudaErrorInvalidValue);
  *blocks = dynamic_shared_bytes > size_t(standin::max_dynamic_shared(func)) ? 0 : standin::occupancy_blocks.load();
  return cudaSuccess;
}
