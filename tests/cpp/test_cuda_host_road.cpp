// The host road of the GPU code: the kernel launch helper, the atomics and
// scan helpers, and the CUDA runtime stand-in they run on (streams, events,
// copies, devices, failure injection).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cuda/check_cuda.h"
#include "cuda/device_atomics.h"
#include "cuda/device_scan.h"
#include "cuda/kernel_launch.h"
#include "cuda_standin.h"

namespace {

using orvo::KernelIndex;
using orvo::Launch;

// Records which thread ran, in which order: out[n] = (block, thread) packed.
__host__ __device__ void record_body(const KernelIndex& ix, int32_t* order, int32_t* count, int scale) {
  // atomic_add returns the value before the add, so each thread claims the next free slot of order
  // in the sequence the threads ran.
  const int32_t n = orvo::atomic_add(count, 1);
  // The block index is flattened with x fastest. Block (1, 2, 0) in grid (2, 3, 2) gives 1 + 2 *
  // (2 + 3 * 0) = 5.
  const int32_t b = int32_t(ix.block.x + ix.grid.x * (ix.block.y + ix.grid.y * ix.block.z));
  const int32_t t = int32_t(ix.thread.x + ix.threads.x * (ix.thread.y + ix.threads.y * ix.thread.z));
  // With scale 2, block 1 thread 3 writes 2006. A scale that did not reach the body would show up
  // as the wrong value.
  order[n] = scale * (b * 1000 + t);
}
// The device kernel and the host path share record_body. Here kernel_index() supplies the index
// that the host launcher passes in directly.
__global__ void record_kernel(int32_t* order, int32_t* count, int scale) {
  record_body(orvo::kernel_index(), order, count, scale);
}

// Block sums through shared memory: phase 0 stores, phase 1 lets thread 0 add.
struct SumShared {
  // There is one slot per thread of the 64-thread blocks used below, and a wider block would write
  // past it.
  int32_t v[64];
};
__host__ __device__ void block_sum_body(const KernelIndex& ix, int phase, SumShared& s, const int32_t* in,
                                        int32_t* out) {
  // Phase 1 reads every thread's store from phase 0. The sum is correct only because the phases of
  // a block run in order on the same SumShared.
  if (phase == 0) s.v[ix.thread.x] = int32_t(in[ix.global_x()]);
  if (phase == 1 && ix.thread.x == 0) {
    int32_t sum = 0;
    for (unsigned i = 0; i < ix.threads.x; ++i) sum += s.v[i];
    // Block b adds inputs 64b..64b+63, which sum to 64*64*b + 2016. Block 2, for example, gives
    // 10208.
    out[ix.block.x] = sum;
  }
}
__global__ void block_sum_kernel(const int32_t* in, int32_t* out) {
  __shared__ SumShared s;
  orvo::run_block_phases<2, block_sum_body>(s, in, out);
}

// Returns "" when f does not throw. Only std::runtime_error is caught, so other exceptions pass
// through.
std::string launch_error(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(HostRoadLaunch, RunsEveryThreadOfTheGridInOrderOnTheStream) {
  StandinStream s;
  struct Case {
    dim3 grid, block;
  };
  // The cases cover a one-dimensional grid, a three-dimensional grid and block, and a single
  // thread.
  for (const Case& c : {Case{dim3(3), dim3(4)}, Case{dim3(2, 3, 2), dim3(2, 1, 3)}, Case{dim3(1), dim3(1)}}) {
    const int n = int(c.grid.x * c.grid.y * c.grid.z * c.block.x * c.block.y * c.block.z);
    std::vector<int32_t> order(size_t(n), -1);
    int32_t count = 0;
    // While the stream is held, the launch can only queue. A count of 0 afterwards shows that
    // launch_kernel did not run the work itself.
    s.hold();
    orvo::launch_kernel(Launch{"record_kernel", c.grid, c.block, 0, &s}, record_kernel, record_body, order.data(),
                        &count, 2);
    EXPECT_EQ(count, 0) << "ran before the stream reached it";
    s.release();
    s.synchronize();
    ASSERT_EQ(count, n);
    // Blocks in order, each block's threads in order, x fastest.
    const int threads = int(c.block.x * c.block.y * c.block.z);
    // The i-th thread to run must be thread i % threads of block i / threads. With grid 3 and
    // block 4, i = 5 gives block 1, thread 1, so 2 * 1001.
    for (int i = 0; i < n; ++i) EXPECT_EQ(order[size_t(i)], 2 * ((i / threads) * 1000 + i % threads)) << i;
  }
}

TEST(HostRoadLaunch, PhasesOfABlockRunInOrderWithTheBlocksSharedStorage) {
  StandinStream s;
  std::vector<int32_t> in(4 * 64), out(4, -1);
  for (size_t i = 0; i < in.size(); ++i) in[i] = int32_t(i);
  orvo::launch_phased_kernel<SumShared, 2>(Launch{"block_sum_kernel", dim3(4), dim3(64), 0, &s}, block_sum_kernel,
                                           block_sum_body, in.data(), out.data());
  s.synchronize();
  for (int b = 0; b < 4; ++b) EXPECT_EQ(out[size_t(b)], 64 * 64 * b + 63 * 32) << b;
}

TEST(HostRoadLaunch, RejectedLaunchesRaiseNamingTheKernelAndQueueNothing) {
  StandinStream s;
  int32_t order[4], count = 0;
  struct Case {
    const char* what;
    dim3 grid, block;
    size_t shared;
    const char* error;
  };
  // The rejected cases are an empty grid, more than 1024 threads per block (32*32*2 = 2048), a
  // grid y above 65535, and dynamic shared memory over 48 KiB.
  const Case cases[] = {
      {"empty grid", dim3(0), dim3(32), 0, "invalid configuration argument"},
      {"1025 threads", dim3(1), dim3(1025), 0, "invalid configuration argument"},
      {"threads over 1024 in all", dim3(1), dim3(32, 32, 2), 0, "invalid configuration argument"},
      {"grid y over 65535", dim3(1, 65536), dim3(1), 0, "invalid configuration argument"},
      {"dynamic shared memory above 48 KiB without the attribute", dim3(1), dim3(1), 48 * 1024 + 1,
       "invalid argument"},
  };
  for (const Case& c : cases) {
    const std::string m = launch_error([&] {
      orvo::launch_kernel(Launch{"record_kernel", c.grid, c.block, c.shared, &s}, record_kernel, record_body, order,
                          &count, 1);
    });
    EXPECT_EQ(m, std::string("record_kernel launch failed: ") + c.error) << c.what;
  }
  // The attribute allows it; an injected failure is reported the same way.
  ASSERT_EQ(cudaFuncSetAttribute(record_kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, 100000), cudaSuccess);
  // Once the attribute allows 100000 bytes, this launch is accepted and runs. It is the only one
  // that adds to count.
  orvo::launch_kernel(Launch{"record_kernel", dim3(1), dim3(1), 100000, &s}, record_kernel, record_body, order, &count,
                      1);
  // Only the next launch is made to fail.
  standin::fail_next("launch", 0, cudaErrorLaunchOutOfResources);
  EXPECT_EQ(launch_error([&] {
              orvo::launch_kernel(Launch{"record_kernel", dim3(1), dim3(1), 0, &s}, record_kernel, record_body, order,
                                  &count, 1);
            }),
            "record_kernel launch failed: too many resources requested for launch");
  s.synchronize();
  // A count of 1 shows that neither the rejected launches nor the injected failure queued any
  // work.
  EXPECT_EQ(count, 1);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the launch error stays behind";
}

// Threads released together: the values the adds hand back are exactly
// 0 ... n - 1, each once (a lost or torn update repeats or skips one).
TEST(HostRoadAtomics, ConcurrentAddsHandOutEveryValueOnce) {
  constexpr int kThreads = 4, kAdds = 20000;
  int32_t counter = 0;
  // All threads spin until go is set, so their adds overlap instead of running one thread after
  // another.
  std::atomic<bool> go{false};
  std::vector<std::vector<int32_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      for (int i = 0; i < kAdds; ++i) got[size_t(t)].push_back(orvo::atomic_add(&counter, 1));
    });
  go.store(true, std::memory_order_release);
  for (auto& t : threads) t.join();
  std::vector<int32_t> all;
  for (const auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  std::vector<int32_t> want(size_t(kThreads) * kAdds);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_TRUE(all == want) << "the values handed out are not 0 ... n - 1 once each";
  // After 4 * 20000 adds, the add returns the previous total of 80000.
  EXPECT_EQ(orvo::atomic_add(&counter, -5), kThreads * kAdds);
}

TEST(HostRoadScan, QueryThenExclusiveSumOnTheStream) {
  StandinStream s;
  // n = 0 is included. out has one extra slot holding -1 to catch a write past the end.
  for (const int n : {0, 1, 7, 300}) {
    std::vector<int32_t> in(static_cast<size_t>(n)), out(static_cast<size_t>(n) + 1, -1);
    for (int i = 0; i < n; ++i) in[size_t(i)] = (i * 7) % 5;
    size_t bytes = 0;
    // A null temp pointer only asks for the size of temporary storage, and that size is nonzero
    // even for n = 0.
    ASSERT_EQ(orvo::device_exclusive_sum(nullptr, bytes, in.data(), out.data(), n, &s), cudaSuccess);
    EXPECT_GT(bytes, 0u);
    std::vector<char> temp(bytes);
    s.hold();
    // With the stream held, the scan only queues, so out can be read only after release and
    // synchronize.
    ASSERT_EQ(orvo::device_exclusive_sum(temp.data(), bytes, in.data(), out.data(), n, &s), cudaSuccess);
    s.release();
    s.synchronize();
    int32_t sum = 0;
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(out[size_t(i)], sum) << n << " " << i;
      sum += in[size_t(i)];
    }
    EXPECT_EQ(out[size_t(n)], -1) << "wrote past the end";
    // In place, as the routing metadata does not, but CUB allows.
    ASSERT_EQ(orvo::device_exclusive_sum(temp.data(), bytes, in.data(), in.data(), n, &s), cudaSuccess);
    s.synchronize();
    // Run in place on in, the scan must leave the same prefix sums that went into out.
    for (int i = 0; i < n; ++i) EXPECT_EQ(in[size_t(i)], out[size_t(i)]);
  }
  // Less storage than asked for, and an injected failure, are statuses.
  std::vector<int32_t> v(10, 1);
  size_t bytes = 0;
  ASSERT_EQ(orvo::device_exclusive_sum(nullptr, bytes, v.data(), v.data(), 10, &s), cudaSuccess);
  std::vector<char> temp(bytes);
  // One byte short of the queried size is refused before any work is queued.
  size_t less = bytes - 1;
  EXPECT_EQ(orvo::device_exclusive_sum(temp.data(), less, v.data(), v.data(), 10, &s), cudaErrorInvalidValue);
  standin::fail_next("scan", 0, cudaErrorLaunchFailure);
  EXPECT_EQ(orvo::device_exclusive_sum(temp.data(), bytes, v.data(), v.data(), 10, &s), cudaErrorLaunchFailure);
  s.synchronize();
  // v is unchanged, so neither the refused scan nor the failed one wrote anything.
  EXPECT_EQ(v, std::vector<int32_t>(10, 1));
}

TEST(HostRoadRuntime, EventsOrderWorkAcrossStreams) {
  cudaStream_t a, b;
  cudaEvent_t ev;
  ASSERT_EQ(cudaStreamCreate(&a), cudaSuccess);
  ASSERT_EQ(cudaStreamCreate(&b), cudaSuccess);
  ASSERT_EQ(cudaEventCreate(&ev), cudaSuccess);
  // A wait on an event never recorded waits for nothing.
  ASSERT_EQ(cudaStreamWaitEvent(b, ev, 0), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(b), cudaSuccess);
  int32_t x = 0, y = 0;
  const int32_t one = 1;
  // Holding a keeps the copy into x, and the event after it, from completing. b's copy is queued
  // behind the wait on that event.
  a->hold();
  ASSERT_EQ(cudaMemcpyAsync(&x, &one, 4, cudaMemcpyHostToHost, a), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(ev, a), cudaSuccess);
  ASSERT_EQ(cudaStreamWaitEvent(b, ev, 0), cudaSuccess);
  ASSERT_EQ(cudaMemcpyAsync(&y, &x, 4, cudaMemcpyHostToHost, b), cudaSuccess);
  // The sleep gives b time to run its copy if it ignored the event, so a y of 0 here shows that it
  // waited.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(y, 0) << "b ran past the event before a reached it";
  a->release();
  ASSERT_EQ(cudaStreamSynchronize(b), cudaSuccess);
  EXPECT_EQ(y, 1);
  ASSERT_EQ(cudaEventSynchronize(ev), cudaSuccess);
  EXPECT_EQ(standin::live_events(), 1);
  EXPECT_EQ(cudaEventDestroy(ev), cudaSuccess);
  // Destroying an event twice is caught, as is destroying a stream twice below.
  EXPECT_EQ(cudaEventDestroy(ev), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaStreamDestroy(a), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(b), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(b), cudaErrorInvalidResourceHandle);
  // The last error is the double destroy. cudaGetLastError hands it back once and then resets to
  // success.
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(standin::live_streams(), 0);
  EXPECT_EQ(standin::live_events(), 0);
}

TEST(HostRoadRuntime, DeviceMemoryCopiesAndMemsetsInEveryDirection) {
  standin::strict_device_memory = true;
  StandinStream s;
  void* d1 = nullptr;
  void* d2 = nullptr;
  ASSERT_EQ(cudaMalloc(&d1, 100), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&d2, 100), cudaSuccess);
  EXPECT_EQ(standin::live_allocations(), 2u);
  EXPECT_EQ(standin::live_device_bytes(), 200u);
  std::vector<uint8_t> h(100), back(100, 0);
  for (int i = 0; i < 100; ++i) h[size_t(i)] = uint8_t(i);
  ASSERT_EQ(cudaMemcpyAsync(d1, h.data(), 100, cudaMemcpyHostToDevice, &s), cudaSuccess);
  // Bytes 10..14 of d1 are overwritten before d1 is copied to d2, so back shows 0xEE only there.
  ASSERT_EQ(cudaMemsetAsync(static_cast<uint8_t*>(d1) + 10, 0xEE, 5, &s), cudaSuccess);
  ASSERT_EQ(cudaMemcpyAsync(d2, d1, 100, cudaMemcpyDeviceToDevice, &s), cudaSuccess);
  ASSERT_EQ(cudaMemcpyAsync(back.data(), d2, 100, cudaMemcpyDeviceToHost, &s), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(&s), cudaSuccess);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(back[size_t(i)], i >= 10 && i < 15 ? 0xEE : i) << i;
  ASSERT_EQ(cudaMemset(d2, 0, 100), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(back.data(), d2, 100, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(back, std::vector<uint8_t>(100, 0));
  // Outside a live allocation: refused.
  EXPECT_EQ(cudaMemcpyAsync(d1, h.data(), 101, cudaMemcpyHostToDevice, &s), cudaErrorInvalidValue);
  EXPECT_EQ(cudaMemcpyAsync(h.data(), static_cast<uint8_t*>(d2) + 1, 100, cudaMemcpyDeviceToHost, &s),
            cudaErrorInvalidValue);
  // A host pointer is not a live device allocation, so both memset and free refuse it.
  EXPECT_EQ(cudaMemsetAsync(h.data(), 0, 4, &s), cudaErrorInvalidValue);
  EXPECT_EQ(cudaFree(h.data()), cudaErrorInvalidValue);
  EXPECT_EQ(cudaFree(d1), cudaSuccess);
  EXPECT_EQ(cudaFree(d2), cudaSuccess);
  EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
  EXPECT_EQ(standin::live_allocations(), 0u);
  // A huge buffer is reserved, not committed.
  void* big = nullptr;
  // 8 GiB is accepted and freed without the memory being written.
  ASSERT_EQ(cudaMalloc(&big, size_t(8) << 30), cudaSuccess);
  EXPECT_EQ(cudaFree(big), cudaSuccess);
  standin::strict_device_memory = false;
  (void)cudaGetLastError();
}

TEST(HostRoadRuntime, DevicesPropertiesAttributesAndOccupancy) {
  // Device 0 is compute 7.5 with 40 multiprocessors and a shared-memory limit of 65536, as the
  // refusal of 65537 below shows. Device 1 is 12.0 with 84.
  standin::set_devices({standin::Device{7, 5, 40, 65536, size_t(16) << 30}, standin::Device{12, 0, 84}});
  int n = 0, dev = -1, v = 0;
  ASSERT_EQ(cudaGetDeviceCount(&n), cudaSuccess);
  EXPECT_EQ(n, 2);
  ASSERT_EQ(cudaGetDevice(&dev), cudaSuccess);
  EXPECT_EQ(dev, 0);
  cudaDeviceProp p;
  ASSERT_EQ(cudaGetDeviceProperties(&p, 0), cudaSuccess);
  EXPECT_EQ(p.major * 10 + p.minor, 75);
  EXPECT_EQ(p.multiProcessorCount, 40);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  ASSERT_EQ(cudaGetDevice(&dev), cudaSuccess);
  EXPECT_EQ(dev, 1);
  ASSERT_EQ(cudaDeviceGetAttribute(&v, cudaDevAttrComputeCapabilityMajor, dev), cudaSuccess);
  EXPECT_EQ(v, 12);
  ASSERT_EQ(cudaDeviceGetAttribute(&v, cudaDevAttrMultiProcessorCount, dev), cudaSuccess);
  EXPECT_EQ(v, 84);
  EXPECT_EQ(cudaSetDevice(2), cudaErrorInvalidDevice);
  // The current device is the thread's own.
  std::thread([] {
    int d = -1;
    (void)cudaGetDevice(&d);
    EXPECT_EQ(d, 0);
  }).join();
  // Shared memory beyond the device's opt-in limit is refused; occupancy
  // answers what the test set, 0 when the shared memory does not fit.
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  EXPECT_EQ(cudaFuncSetAttribute(block_sum_kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, 65537),
            cudaErrorInvalidValue);
  ASSERT_EQ(cudaFuncSetAttribute(block_sum_kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, 60000), cudaSuccess);
  EXPECT_EQ(standin::max_dynamic_shared(reinterpret_cast<const void*>(block_sum_kernel)), 60000);
  // The occupancy answer is whatever the test sets. It drops to 0 when the request exceeds the
  // 60000 bytes the attribute allows.
  standin::occupancy_blocks = 3;
  ASSERT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&v, block_sum_kernel, 128, 60000), cudaSuccess);
  EXPECT_EQ(v, 3);
  ASSERT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&v, block_sum_kernel, 128, 60001), cudaSuccess);
  EXPECT_EQ(v, 0);
  // Clearing the device list keeps this test's devices out of later tests.
  standin::set_devices({});
  (void)cudaGetLastError();
}

TEST(HostRoadRuntime, AnyCallCanBeMadeToFail) {
  void* p = nullptr;
  // By number among all calls.
  standin::fail_call(standin::calls + 1, cudaErrorMemoryAllocation);
  ASSERT_EQ(cudaMalloc(&p, 8), cudaSuccess);
  EXPECT_EQ(cudaFree(p), cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
  // The injected failure is one-shot and the first free did not release p, so this free succeeds.
  EXPECT_EQ(cudaFree(p), cudaSuccess);
  // By function, after letting some pass.
  standin::fail_next("cudaEventCreate", 1);
  cudaEvent_t e1, e2;
  ASSERT_EQ(cudaEventCreate(&e1), cudaSuccess);
  EXPECT_EQ(cudaEventCreate(&e2), cudaErrorInvalidValue);
  EXPECT_EQ(cudaEventDestroy(e1), cudaSuccess);
  // Every call, as on a machine without a driver.
  standin::fail_every_call(cudaErrorInsufficientDriver);
  EXPECT_EQ(cudaMalloc(&p, 8), cudaErrorInsufficientDriver);
  int d;
  EXPECT_EQ(cudaGetDevice(&d), cudaErrorInsufficientDriver);
  standin::clear_failures();
  EXPECT_EQ(cudaGetDevice(&d), cudaSuccess);
  // check_cuda's text.
  try {
    check_cuda(cudaErrorNoDevice);
    FAIL() << "no throw";
  } catch (const std::runtime_error& e) {
    // __LINE__ - 4 is the line of the check_cuda call, so adding or removing lines between the two
    // changes the expected text.
    EXPECT_EQ(std::string(e.what()), "CUDA error at tests/cpp/test_cuda_host_road.cpp:" +
                                         std::to_string(__LINE__ - 4) + " - no CUDA-capable device is detected");
  }
  (void)cudaGetLastError();
  // Every allocation made in this test has been freed, including the one whose first free failed.
  EXPECT_EQ(standin::live_allocations(), 0u);
}

}  // namespace
