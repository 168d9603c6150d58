#pragma once
// Shared by the tests of the GPU prefill kernels on the host road: the 16-bit
// device element types with independent widening (kref) and rounding (bit
// arithmetic for bfloat16, F16C for half), a distance in 16-bit steps, and a
// stand-in stream per test.
#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_runtime.h>
#include <cuda_standin.h>
#include <gtest/gtest.h>
#include <immintrin.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kernel_reference.h"
#include "wait_until.h"

namespace gputest {

template <class T>
struct Half16;
template <>
struct Half16<__nv_bfloat16> {
  static constexpr const char* name = "bf16";
  static float widen(uint16_t c) { return kref::bf16(c); }
  static uint16_t round(float f) {  // nearest, ties to even
    if (std::isnan(f)) return 0x7FC0;
    uint32_t u = kref::bits(f);
    u += 0x7FFFu + ((u >> 16) & 1u);
    return uint16_t(u >> 16);
  }
};
template <>
struct Half16<__half> {
  static constexpr const char* name = "fp16";
  static float widen(uint16_t c) { return kref::fp16(c); }
  static uint16_t round(float f) { return _cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT); }
};

// Codes of T as seen by the kernels (T is a bare 16-bit code in both types).
template <class T>
T* as(std::vector<uint16_t>& v) {
  static_assert(sizeof(T) == 2);
  return reinterpret_cast<T*>(v.data());
}
template <class T>
const T* as(const std::vector<uint16_t>& v) {
  return reinterpret_cast<const T*>(v.data());
}

// Steps between two non-NaN 16-bit codes of one sign-magnitude format.
inline int steps(uint16_t a, uint16_t b) {
  auto ordered = [](uint16_t c) { return (c & 0x8000) ? -int(c & 0x7FFF) : int(c & 0x7FFF); };
  return std::abs(ordered(a) - ordered(b));
}

// The text of the std::runtime_error `f` raises; "" when it raises none.
inline std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// Makes each runtime call of `f` fail in turn (call 0, 1, ... of those `f`
// makes), running `after` once the failure has been raised; returns the
// error texts, one per call, and fails the test for a call whose failure
// `f` does not raise. A failed cudaFree only loses device memory and need
// not be raised: its text is "" unless `f` raises it.
inline std::vector<std::string> fail_each_call(const std::function<void()>& f, const std::function<void()>& after) {
  standin::clear_recorded_calls();
  standin::record_calls = true;
  f();
  standin::record_calls = false;
  const std::vector<std::string> names = standin::recorded_calls();
  after();
  std::vector<std::string> errors;
  for (size_t k = 0; k < names.size(); ++k) {
    standin::fail_call(standin::calls + int(k));
    const std::string e = error_of(f);
    standin::clear_failures();
    if (names[k] != "cudaFree") {
      EXPECT_NE(e, "") << "the failure of call " << k << " (" << names[k] << ") was not raised";
    }
    errors.push_back(e);
    after();
  }
  return errors;
}

// Holds `stream`, runs `f`, which must raise once a failure was injected, and
// releases the stream from another thread a little after that failure: true
// when `f` raised only after the release, so it waited for what it had
// queued on the stream. `after_failure` runs on that thread before the
// release, while `f` is still unwinding; `released` turns true just before
// the release. A failure that has not fired within 10 s fails the test and
// releases the stream, so that `f` cannot hang on it.
inline bool raises_only_after_release(StandinStream* stream, const std::function<void()>& f,
                                      const std::function<void()>& after_failure = [] {},
                                      std::atomic<bool>* released_flag = nullptr) {
  const int fired = standin::failures_injected;
  std::atomic<bool> own{false};
  std::atomic<bool>& released = released_flag ? *released_flag : own;
  std::atomic<bool> never_fired{false};
  stream->hold();
  std::thread releaser([&] {
    never_fired = !testwait::wait_until([&] { return standin::failures_injected != fired; });
    if (!never_fired) {
      after_failure();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    released = true;
    stream->release();
  });
  const bool raised = !error_of(f).empty();
  const bool in_order = released;
  releaser.join();
  EXPECT_FALSE(never_fired) << "the injected failure never fired";
  EXPECT_TRUE(raised) << "the injected failure was not raised";
  return in_order && !never_fired;
}

// A stand-in stream of its own for each test; host sources of copies are
// staged during the call, as the runtime does for pageable memory.
class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::stage_pageable_sources = true;
    ASSERT_EQ(cudaStreamCreate(&stream_), cudaSuccess);
  }
  void TearDown() override { EXPECT_EQ(cudaStreamDestroy(stream_), cudaSuccess); }
  void sync() { ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess); }
  cudaStream_t stream_ = nullptr;
};

}  // namespace gputest
