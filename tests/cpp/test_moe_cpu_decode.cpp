// The CPU decode of an MoE layer queued on a stream, against the host
// stand-in of the CUDA runtime. Each scenario is a fresh forked process (the
// pool and the instantiation's staging are one per process).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "cuda_standin.h"
#include "cuda/moe_v2_cpu_decode.h"

#include "test_moe_util.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using namespace moe_test;

constexpr float kStale = -7.25f;  // what the "device" output holds before the decode lands

// Under LeakSanitizer: nothing allocated so far (a per-call record above all)
// is unreachable.
void check_no_leak(Checks& c) {
#if defined(__SANITIZE_ADDRESS__)
  MOE_CHECK(c, __lsan_do_recoverable_leak_check() == 0, "memory leaked");
#else
  (void)c;
#endif
}

// One decode call's device arrays.
struct DeviceCall {
  int batch, k;
  std::vector<BFloat16> input;
  std::vector<int32_t> ids;  // exactly batch x k: a wider row stride would read past it
  std::vector<float> weights;
  std::vector<float> output;

  DeviceCall(int b, int slots, int h, std::vector<int32_t> expert_ids, uint32_t seed)
      : batch(b), k(slots), input(random_input<BFloat16>(b, h, seed)), ids(std::move(expert_ids)),
        output(size_t(b) * h, kStale) {
    for (size_t i = 0; i < ids.size(); ++i) weights.push_back(0.25f + 0.125f * float(i % 5));
  }
  void enqueue(MOE_BF16& layer, StandinStream& s) {
    enqueue_cpu_decode(layer, address(&s), batch, k, address(input.data()), address(ids.data()),
                       address(weights.data()), address(output.data()));
  }
  // The layer's direct CPU forward on the same data.
  std::vector<float> direct(MOE_BF16& layer) const {
    std::vector<float> out(output.size(), 0.0f);
    layer.forward_prefill(batch, k, ids.data(), weights.data(), input.data(), out.data());
    return out;
  }
};

TEST(MoeCpuDecode, QueuedDecodeEqualsDirectForward) {
  EXPECT_EQ(run_scenario([](Checks& c, TrackingPlatform&) {
              const MOEConfigV2 cfg = small_config(4, 256, 128, 3);  // max_num_seqs 4
              const LayerData<BF16WeightTraits, BFloat16> data(cfg, 11);
              auto layer = build(data);
              StandinStream s;
              struct Case {
                const char* what;
                int batch, k;
                std::vector<int32_t> ids;
              };
              const Case cases[] = {
                  {"one token (decode_one)", 1, 3, {2, 0, 3}},
                  {"one token, fewer slots than top_k", 1, 2, {1, -1}},
                  {"one token, every slot empty", 1, 3, {-1, -1, -1}},
                  {"batch of 2 at k = top_k", 2, 3, {3, 1, 0, 2, 2, -1}},
                  {"batch of 3 at k = 2 (row stride k)", 3, 2, {0, 3, 1, 1, 2, 0}},
                  {"full batch, one token without experts", 4, 1, {1, -1, 3, 0}},
              };
              for (const Case& t : cases) {
                DeviceCall call(t.batch, t.k, cfg.hidden_size, t.ids, uint32_t(t.batch * 10 + t.k));
                s.hold();
                call.enqueue(*layer, s);
                // Returned while the stream is held: nothing has landed yet.
                MOE_CHECK(c, call.output == std::vector<float>(call.output.size(), kStale), t.what);
                s.release();
                s.synchronize();
                const std::string diff = first_difference(call.output, call.direct(*layer));
                MOE_CHECK(c, diff.empty(), t.what, ": ", diff);
              }
              check_no_leak(c);
            }),
            "ok");
}

TEST(MoeCpuDecode, TwoLayersOnOneStreamShareTheStaging) {
  EXPECT_EQ(run_scenario([](Checks& c, TrackingPlatform&) {
              const MOEConfigV2 cfg = small_config(4, 256, 128, 3);
              const LayerData<BF16WeightTraits, BFloat16> d1(cfg, 21), d2(cfg, 22);
              auto l1 = build(d1);
              auto l2 = build(d2);
              StandinStream s;
              standin::default_stream = &s;  // stream 0
              DeviceCall a(3, 3, cfg.hidden_size, {0, 1, 2, 3, -1, 0, 2, 2, 1}, 5);
              DeviceCall b(2, 2, cfg.hidden_size, {3, 0, 1, 2}, 6);
              DeviceCall one(1, 3, cfg.hidden_size, {2, 3, 1}, 7);
              s.hold();
              a.enqueue(*l1, s);
              b.enqueue(*l2, s);
              enqueue_cpu_decode(*l1, 0, one.batch, one.k, address(one.input.data()), address(one.ids.data()),
                                 address(one.weights.data()), address(one.output.data()));
              s.release();
              s.synchronize();
              MOE_CHECK(c, first_difference(a.output, a.direct(*l1)).empty(), "first layer");
              MOE_CHECK(c, first_difference(b.output, b.direct(*l2)).empty(), "second layer");
              MOE_CHECK(c, first_difference(one.output, one.direct(*l1)).empty(), "first layer again, stream 0");
              check_no_leak(c);
            }),
            "ok");
}

TEST(MoeCpuDecode, RefusalsAndFailedEnqueuesQueueNothingAndLeakNothing) {
  EXPECT_EQ(run_scenario([](Checks& c, TrackingPlatform&) {
              const MOEConfigV2 cfg = small_config(4, 256, 128, 3);
              const LayerData<BF16WeightTraits, BFloat16> data(cfg, 31);
              auto layer = build(data);
              StandinStream s;
              DeviceCall call(2, 3, cfg.hidden_size, {0, 1, 2, 3, 0, 1}, 8);
              const int64_t in = address(call.input.data()), ids = address(call.ids.data()),
                            w = address(call.weights.data()), out = address(call.output.data());
              struct Bad {
                const char* what;
                int batch, k;
                int64_t in, ids, w, out;
              };
              const Bad bad[] = {{"batch_size", -1, 3, in, ids, w, out}, {"batch_size", 5, 3, in, ids, w, out},
                                 {"k", 2, 0, in, ids, w, out},           {"k", 2, 4, in, ids, w, out},
                                 {"input_gpu", 2, 3, 0, ids, w, out},    {"expert_ids_gpu", 2, 3, in, 0, w, out},
                                 {"weights_gpu", 2, 3, in, ids, 0, out}, {"output_gpu", 2, 3, in, ids, w, 0}};
              for (const Bad& b : bad) {
                try {
                  enqueue_cpu_decode(*layer, address(&s), b.batch, b.k, b.in, b.ids, b.w, b.out);
                  c.fail(b.what, ": accepted");
                } catch (const std::invalid_argument& e) {
                  MOE_CHECK(c, std::string(e.what()).find(b.what) != std::string::npos, e.what());
                }
              }
              enqueue_cpu_decode(*layer, address(&s), 0, 3, 0, 0, 0, 0);  // no token: nothing to do
              MOE_CHECK(c, standin::enqueues == 0, "refused calls queued work");
              // Each of the five enqueues failing in turn: the CUDA error is raised;
              // what was already queued still runs to its end.
              for (int n = 0; n < 5; ++n) {
                standin::fail_enqueue = standin::enqueues + n;
                try {
                  call.enqueue(*layer, s);
                  c.fail("failed enqueue ", n, ": accepted");
                } catch (const std::runtime_error& e) {
                  const std::string m = e.what();
                  MOE_CHECK(c,
                            m.rfind("CUDA error at csrc/cuda/moe_v2_cpu_decode.cu:", 0) == 0 &&
                                m.find(" - invalid argument") != std::string::npos,
                            m);
                }
                s.synchronize();
              }
              MOE_CHECK(c, call.output == std::vector<float>(call.output.size(), kStale), "output written");
              check_no_leak(c);
            }),
            "ok");
}

TEST(MoeCpuDecode, FailedComputeDeliversNaNAndSaysSo) {
  EXPECT_EQ(run_scenario([](Checks& c, TrackingPlatform&) {
              const MOEConfigV2 cfg = small_config(4, 256, 128, 3);
              const LayerData<BF16WeightTraits, BFloat16> data(cfg, 41);
              auto layer = build(data);
              StandinStream s;
              // Expert ids outside [-1, expert_num) arrive with the device data;
              // the compute refuses them on the callback thread.
              struct Case {
                const char* what;
                int batch, k;
                std::vector<int32_t> ids;
              };
              const Case cases[] = {{"one token", 1, 3, {0, 4, 1}}, {"batch", 3, 2, {0, 1, 2, -2, 3, 3}}};
              for (const Case& t : cases) {
                DeviceCall call(t.batch, t.k, cfg.hidden_size, t.ids, 9);
                testing::internal::CaptureStderr();
                call.enqueue(*layer, s);
                s.synchronize();
                const std::string err = testing::internal::GetCapturedStderr();
                bool all_nan = true;
                for (float v : call.output) all_nan = all_nan && std::isnan(v);
                MOE_CHECK(c, all_nan, t.what, ": output is not NaN");
                MOE_CHECK(c, err.rfind("Error: ", 0) == 0 && err.find("expert") != std::string::npos, t.what, ": ",
                          err);
              }
              // The staging serves the next call as usual.
              DeviceCall good(2, 3, cfg.hidden_size, {1, 2, 3, 0, -1, 2}, 10);
              good.enqueue(*layer, s);
              s.synchronize();
              MOE_CHECK(c, first_difference(good.output, good.direct(*layer)).empty(), "after a failure");
              check_no_leak(c);
            }),
            "ok");
}

// In a child forked after the pool started, the host function would post a
// job to workers that exist only in the parent: refused before queueing.
TEST(MoeCpuDecode, ChildForkedAfterThePoolStartedRefusesBeforeQueueing) {
  EXPECT_EQ(run_scenario([](Checks& c, TrackingPlatform&) {
              const MOEConfigV2 cfg = small_config(4, 256, 128, 3);
              const LayerData<BF16WeightTraits, BFloat16> data(cfg, 51);
              auto layer = build(data);
              DeviceCall call(2, 3, cfg.hidden_size, {1, 2, 3, 0, -1, 2}, 12);
              // The stream and its thread exist before the fork: a thread started
              // in the child of this multithreaded process can hang in
              // AddressSanitizer's allocator, which fork leaves locked.
              StandinStream s;
              const std::string child = backend_test::outcome_in_forked_child([&] {
                try {
                  call.enqueue(*layer, s);
                } catch (...) {
                  if (standin::enqueues != 0) throw std::logic_error("queued before refusing");
                  throw;
                }
              });
              MOE_CHECK(c, child == "refused", child);
              // The parent's own decode is untouched.
              call.enqueue(*layer, s);
              s.synchronize();
              MOE_CHECK(c, first_difference(call.output, call.direct(*layer)).empty(), "parent decode");
            }),
            "ok");
}

}  // namespace
