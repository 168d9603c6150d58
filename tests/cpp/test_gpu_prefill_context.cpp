// The GPU prefill context of an instantiation and its lease, on the host
// stand-in of the CUDA runtime: buffer sizes per format, allocation and
// release (failures included), exclusive leases, and the layer's set-up and
// teardown of the context.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cuda/moe_v2_gpu_memory.h"
#include "cuda_standin.h"
#include "test_moe_util.h"
#include "wait_until.h"

namespace {

using namespace orvo;
using moe_test::Checks;
using moe_test::run_scenario;
using moe_test::TrackingPlatform;

using BF16Context = GpuPrefillContext<BF16WeightTraits, BFloat16>;
using FP8Context = GpuPrefillContext<FP8WeightTraits, BFloat16>;
using NVFP4HalfContext = GpuPrefillContext<NVFP4WeightTraits, Float16>;

bool is_cuda_error_here(const std::string& m) {
  return m.rfind("CUDA error at csrc/cuda/moe_v2_gpu_memory.cu:", 0) == 0;
}

// ------------------------------------------------------------ sizes

TEST(GpuPrefillSizes, TableOfFormatsAndShapes) {
  struct Case {
    const char* what;
    std::function<GpuPrefillSizes(int, int, int, int, int, int, int)> sizes;
    int e, h, i, batch, k, gk, gn;
    uint64_t rows, input_rows, up_rows, raw_weights, raw_scales, weights;
  };
  // The defaults: R = 4096 * 8 + 7 * 64 = 33,216 rows.
  constexpr uint64_t kR = 33216, kIn = 272105472, kUp = 476184576, kW = 3758096384;
  const Case cases[] = {
      {"BF16 defaults", gpu_prefill_sizes<BF16WeightTraits>, 64, 4096, 7168, 4096, 8, 1, 1, kR, kIn, kUp, kW, 0, kW},
      {"FP16 defaults", gpu_prefill_sizes<FP16WeightTraits>, 64, 4096, 7168, 4096, 8, 1, 1, kR, kIn, kUp, kW, 0, kW},
      // S = 32 * max(224 * 4096, 128 * 7168) = 29,360,128 float scales per expert.
      {"FP8 defaults, 1 x 1 groups", gpu_prefill_sizes<FP8WeightTraits>, 64, 4096, 7168, 4096, 8, 1, 1, kR, kIn, kUp,
       1879048192, 7516192768, kW},
      // 128 x 128 blocks: S = 1 * max(224 * 32, 128 * 56) = 7168.
      {"FP8 defaults, 128 x 128 groups", gpu_prefill_sizes<FP8WeightTraits>, 64, 4096, 7168, 4096, 8, 128, 128, kR,
       kIn, kUp, 1879048192, 1835008, kW},
      // S = 32 * max(224 * 128, 128 * 224) = 917,504 two-byte scales.
      {"WNA16 defaults", gpu_prefill_sizes<WNA16WeightTraits>, 64, 4096, 7168, 4096, 8, 32, 1, kR, kIn, kUp,
       939524096, 117440512, kW},
      // S = 32 * max(224 * 256, 128 * 448) = 1,835,008 one-byte scales.
      {"NVFP4 defaults", gpu_prefill_sizes<NVFP4WeightTraits>, 64, 4096, 7168, 4096, 8, 16, 1, kR, kIn, kUp,
       939524096, 117440512, kW},
      // One scale row per 32-row block: S = max(224 * 128, 128 * 224) = 28,672.
      {"MXFP4 defaults, block scales", gpu_prefill_sizes<MXFP4WeightTraits>, 64, 4096, 7168, 4096, 8, 32, 32, kR,
       kIn, kUp, 939524096, 1835008, kW},
      // groupN above 32 still gives one scale row per block; groupK above H one
      // column for gate and up: S = max(3 * 1, 2 * 1).
      {"FP8 groups larger than a block", gpu_prefill_sizes<FP8WeightTraits>, 2, 64, 96, 3, 2, 128, 64, 20, 2560, 3840,
       12288, 24, 24576},
      // H and I not multiples of 32: the partial block adds no scale rows;
      // S = 32 * max(2 * 1, 1 * 2) = 64.
      {"WNA16 partial blocks", gpu_prefill_sizes<WNA16WeightTraits>, 1, 48, 80, 1, 1, 32, 1, 8, 768, 1280, 1920, 128,
       7680},
  };
  for (const Case& c : cases) {
    const GpuPrefillSizes s = c.sizes(c.e, c.h, c.i, c.batch, c.k, c.gk, c.gn);
    EXPECT_EQ(s.rows, c.rows) << c.what;
    EXPECT_EQ(s.input_rows, c.input_rows) << c.what;
    EXPECT_EQ(s.up_rows, c.up_rows) << c.what;
    EXPECT_EQ(s.gate_rows, c.up_rows) << c.what;
    EXPECT_EQ(s.raw_weights, c.raw_weights) << c.what;
    EXPECT_EQ(s.raw_scales, c.raw_scales) << c.what;
    EXPECT_EQ(s.weights, c.weights) << c.what;
    EXPECT_EQ(s.workspace, 268435456u) << c.what;
  }
}

// ------------------------------------------------------------ context

template <class C>
GpuPrefillBuffers view_of(C& ctx) {
  return *ctx.acquire();
}

bool same(const GpuPrefillBuffers& a, const GpuPrefillBuffers& b) {
  return a.input_rows == b.input_rows && a.up_rows == b.up_rows && a.gate_rows == b.gate_rows &&
         a.down_rows == b.down_rows && a.raw_weights == b.raw_weights && a.raw_scales == b.raw_scales &&
         a.dequant_weights == b.dequant_weights && a.workspace == b.workspace;
}

// Device memory, streams and events alive beyond what the process held when
// the test began (a failed destruction leaves its stream or event alive).
struct Live {
  size_t allocations = standin::live_allocations();
  int streams = standin::live_streams();
  int events = standin::live_events();
  bool operator==(const Live& o) const {
    return allocations == o.allocations && streams == o.streams && events == o.events;
  }
};
thread_local Live baseline;

bool nothing_live() { return Live{} == baseline; }

class GpuPrefillTest : public testing::Test {
 protected:
  void SetUp() override { baseline = Live{}; }
};
class Context : public GpuPrefillTest {};
class Lease : public GpuPrefillTest {};
class Layer : public GpuPrefillTest {};

TEST_F(Context, AllocateOnceDeallocateTwiceAndAgainWithANewShape) {
  BF16Context& ctx = BF16Context::instance();
  EXPECT_EQ(&ctx, &BF16Context::instance());
  EXPECT_THROW(ctx.acquire(), std::runtime_error) << "a lease on an empty context";

  // The worked example with the defaults: reserved, never touched.
  ctx.allocate(64, 4096, 7168, 4096, 8, 3, 0, 0);  // groupK and groupN are not read for BF16
  ASSERT_TRUE(ctx.is_allocated());
  EXPECT_EQ(ctx.max_rows(), 33216u);
  EXPECT_EQ(standin::live_device_bytes(), 2 * 3758096384ull + 272105472ull + 2 * 476184576ull + 268435456ull);
  EXPECT_EQ(standin::live_streams(), baseline.streams + 8);
  EXPECT_EQ(standin::live_events(), baseline.events + 8);
  EXPECT_EQ(ctx.shape().expert_num, 64);
  EXPECT_EQ(ctx.shape().intermediate_size, 7168);
  EXPECT_EQ(ctx.shape().device, 0);
  const GpuPrefillBuffers first = view_of(ctx);
  EXPECT_EQ(first.raw_scales, nullptr);
  EXPECT_EQ(first.down_rows, first.input_rows);
  for (int i = 0; i < 8; ++i) {
    EXPECT_NE(ctx.get_stream(i), nullptr);
    EXPECT_NE(ctx.get_event(i), nullptr);
    EXPECT_EQ(ctx.get_stream(i + 8), ctx.get_stream(i));
    EXPECT_EQ(ctx.get_event(i + 16), ctx.get_event(i));
  }

  // A second allocate, larger, changes nothing and calls nothing.
  int calls = standin::calls;
  ctx.allocate(128, 8192, 8192, 8192, 8, 0, 1, 1);
  EXPECT_EQ(standin::calls, calls);
  EXPECT_EQ(ctx.max_rows(), 33216u);
  EXPECT_TRUE(same(view_of(ctx), first));

  ctx.deallocate();
  EXPECT_FALSE(ctx.is_allocated());
  EXPECT_TRUE(nothing_live());
  const GpuPrefillShape& gone = ctx.shape();
  EXPECT_TRUE(gone.expert_num == 0 && gone.hidden_size == 0 && gone.intermediate_size == 0 &&
              gone.max_batch_size == 0 && gone.top_k == 0 && gone.group_k == 0 && gone.group_n == 0 &&
              gone.device == -1 && ctx.max_rows() == 0)
      << "the shape of a released context";
  EXPECT_THROW(ctx.acquire(), std::runtime_error) << "a lease on a released context";
  calls = standin::calls;
  ctx.deallocate();
  EXPECT_EQ(standin::calls, calls) << "a second deallocate did something";

  // A new shape after deallocate.
  ctx.allocate(4, 64, 32, 5, 2, 0, 0, 0);
  EXPECT_EQ(ctx.max_rows(), 38u);
  EXPECT_EQ(standin::live_device_bytes(), 2 * (2 * 4 * 64 * 32) + 2 * 64 * 38 + 2 * (2 * 32 * 38) + 268435456ull);
  ctx.deallocate();
  EXPECT_TRUE(nothing_live());
}

TEST_F(Context, BadSizesAreRefusedBeforeAnyCall) {
  struct Case {
    const char* what;
    int e, h, i, batch, k, gk, gn;
  };
  const Case cases[] = {{"expert_num", 0, 64, 64, 1, 1, 1, 1},     {"hidden_size", 2, -64, 64, 1, 1, 1, 1},
                        {"intermediate_size", 2, 64, 0, 1, 1, 1, 1}, {"max_batch_size", 2, 64, 64, 0, 1, 1, 1},
                        {"top_k", 2, 64, 64, 1, 0, 1, 1},          {"groupK", 2, 64, 64, 1, 1, 0, 1},
                        {"groupN", 2, 64, 64, 1, 1, 1, -1}};
  const int calls = standin::calls;
  for (const Case& c : cases) {
    try {
      FP8Context::instance().allocate(c.e, c.h, c.i, c.batch, c.k, 0, c.gk, c.gn);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.what), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(standin::calls, calls);
  EXPECT_FALSE(FP8Context::instance().is_allocated());
}

// Each runtime call of allocate failing in turn: the CUDA error is raised and
// the context is empty again, with nothing left on the device.
template <class C>
int failing_calls_until_allocated(int groups) {
  C& ctx = C::instance();
  for (int n = 0;; ++n) {
    standin::fail_call(standin::calls + n, n % 2 ? cudaErrorMemoryAllocation : cudaErrorInvalidValue);
    try {
      ctx.allocate(3, 64, 96, 4, 2, 0, groups, groups);
    } catch (const std::runtime_error& e) {
      EXPECT_TRUE(is_cuda_error_here(e.what())) << e.what();
      EXPECT_FALSE(ctx.is_allocated()) << n;
      EXPECT_TRUE(nothing_live()) << n;
      continue;
    }
    standin::clear_failures();
    (void)cudaGetLastError();
    EXPECT_TRUE(ctx.is_allocated());
    ctx.deallocate();
    EXPECT_TRUE(nothing_live());
    return n;
  }
}

TEST_F(Context, AFailureAtEachCallLeavesTheContextEmpty) {
  // The device query, the buffers (six, or seven with scales) and 8 streams
  // and events.
  EXPECT_EQ(failing_calls_until_allocated<BF16Context>(1), 1 + 6 + 16);
  EXPECT_EQ(failing_calls_until_allocated<NVFP4HalfContext>(16), 1 + 7 + 16);
}

TEST_F(Context, AFailedDestructionWarnsAndTheRestIsReleased) {
  FP8Context& ctx = FP8Context::instance();
  ctx.allocate(2, 64, 64, 2, 2, 0, 128, 1);
  std::vector<cudaStream_t> streams;
  std::vector<cudaEvent_t> events;
  for (int i = 0; i < kGpuCopyStreams; ++i) streams.push_back(ctx.get_stream(i)), events.push_back(ctx.get_event(i));
  standin::fail_next("cudaEventDestroy", 2);
  standin::fail_next("cudaStreamDestroy", 5);
  testing::internal::CaptureStderr();
  ctx.deallocate();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  EXPECT_EQ(err.rfind("Warning: CUDA error at csrc/cuda/moe_v2_gpu_memory.cu:", 0), 0u) << err;
  EXPECT_FALSE(ctx.is_allocated());
  EXPECT_EQ(standin::live_allocations(), baseline.allocations);
  EXPECT_EQ(standin::live_streams(), baseline.streams + 1) << "only the stream whose destruction failed";
  EXPECT_EQ(standin::live_events(), baseline.events + 1);
  // The stream and event left alive are the test's to destroy: the stream's
  // thread would run on in this process, and the layer tests below fork it.
  // fork copies only the calling thread, so a child would hold the stream
  // without the thread that runs it, and any lock that thread held at that
  // moment would stay locked in the child for good; under ThreadSanitizer a
  // child that starts a thread after a fork of a multi-threaded process
  // dies. The others are gone, and their handles are refused.
  int destroyed = 0;
  for (cudaStream_t s : streams) destroyed += cudaStreamDestroy(s) == cudaSuccess;
  for (cudaEvent_t e : events) destroyed += cudaEventDestroy(e) == cudaSuccess;
  EXPECT_EQ(destroyed, 2);
  (void)cudaGetLastError();
  EXPECT_TRUE(nothing_live());
  // The context serves a new allocation.
  ctx.allocate(2, 64, 64, 2, 2, 0, 128, 1);
  EXPECT_TRUE(ctx.is_allocated());
  ctx.deallocate();
  EXPECT_TRUE(nothing_live());
}

// ------------------------------------------------------------ lease

// Runs `f` on another thread. finished_within(ms), a short wait, may only be
// expected false: a correct wait keeps it false, a late thread cannot make it
// true. finishes() waits for `f` up to its deadline (deadline.h).
struct Background {
  std::future<void> done;
  explicit Background(std::function<void()> f) : done(std::async(std::launch::async, std::move(f))) {}
  bool finished_within(int ms) { return done.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready; }
  bool finishes() {
    return testwait::wait_within_deadline(std::chrono::seconds(10), [&](std::chrono::milliseconds allowed) {
      return done.wait_for(allowed) == std::future_status::ready;
    });
  }
};

using BF16Lease = GpuPrefillLease<BF16WeightTraits, BFloat16>;

TEST_F(Lease, ASecondAcquireWaitsAndGetsTheSameBuffers) {
  BF16Context& ctx = BF16Context::instance();
  ctx.allocate(2, 64, 32, 2, 2, 0, 1, 1);
  std::optional<BF16Lease> lease(ctx.acquire());
  const GpuPrefillBuffers first = **lease;
  EXPECT_EQ((*lease)->down_rows, (*lease)->input_rows);
  EXPECT_EQ(lease->get(), &**lease);
  GpuPrefillBuffers second{};
  Background other([&] { second = *ctx.acquire(); });
  EXPECT_FALSE(other.finished_within(50)) << "the second acquire did not wait";
  // Another instantiation's context is free meanwhile: its acquire returns a
  // lease (it raises on an empty context, so that one is allocated).
  FP8Context& fp8_ctx = FP8Context::instance();
  fp8_ctx.allocate(2, 64, 32, 2, 2, 0, 128, 1);
  Background fp8([&] { EXPECT_NE(fp8_ctx.acquire()->input_rows, nullptr); });
  const bool fp8_done = fp8.finishes();
  EXPECT_TRUE(fp8_done) << "another class's acquire waited";
  if (fp8_done) {
    try {
      fp8.done.get();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "another class's acquire raised: " << e.what();
    }
  }
  fp8_ctx.deallocate();
  lease.reset();
  ASSERT_TRUE(other.finishes());
  EXPECT_TRUE(same(second, first));
  ctx.deallocate();
}

TEST_F(Lease, MovesGiveTheContextBackExactlyOnce) {
  BF16Context& ctx = BF16Context::instance();
  ctx.allocate(2, 64, 32, 2, 2, 0, 1, 1);
  {
    std::optional<BF16Lease> a(ctx.acquire());
    std::optional<BF16Lease> b(std::move(*a));
    a.reset();  // moved from: owes nothing
    Background waiter([&] { (void)ctx.acquire(); });
    EXPECT_FALSE(waiter.finished_within(50)) << "a moved-from lease gave the context back";
    BF16Lease& alias = *b;
    *b = std::move(alias);  // onto itself: nothing
    EXPECT_FALSE(waiter.finished_within(20)) << "self-assignment gave the context back";
    b.reset();
    EXPECT_TRUE(waiter.finishes());
  }
  {
    // Move assignment gives the target's own context back before taking over.
    BF16Lease owning = ctx.acquire();
    BF16Lease empty(nullptr, nullptr);
    owning = std::move(empty);
    Background waiter([&] { (void)ctx.acquire(); });
    EXPECT_TRUE(waiter.finishes());
    // And the source's duty moves with it.
    BF16Lease target(nullptr, nullptr);
    std::optional<BF16Lease> source(ctx.acquire());
    target = std::move(*source);
    source.reset();
    Background second([&] { (void)ctx.acquire(); });
    EXPECT_FALSE(second.finished_within(50));
    target = BF16Lease(nullptr, nullptr);
    EXPECT_TRUE(second.finishes());
  }
  ctx.deallocate();
}

TEST_F(Context, DeallocateWaitsForAHeldLease) {
  BF16Context& ctx = BF16Context::instance();
  ctx.allocate(2, 64, 32, 2, 2, 0, 1, 1);
  std::optional<BF16Lease> lease(ctx.acquire());
  Background teardown([&] { ctx.deallocate(); });
  EXPECT_FALSE(teardown.finished_within(50)) << "deallocate did not wait";
  EXPECT_TRUE(ctx.is_allocated());
  lease.reset();
  ASSERT_TRUE(teardown.finishes());
  EXPECT_FALSE(ctx.is_allocated());
  EXPECT_TRUE(nothing_live());
}

TEST_F(Context, NoLeaseIsTakenWhileTheContextIsReleased) {
  BF16Context& ctx = BF16Context::instance();
  ctx.allocate(2, 64, 32, 2, 2, 0, 1, 1);
  // A free waits for every stream's queued work: a held stream keeps the
  // release going for as long as the test wishes.
  StandinStream held;
  held.hold();
  Background teardown([&] { ctx.deallocate(); });
  // The release clears the flag before it frees anything, and the held stream
  // keeps it inside deallocate: the acquire below starts while it runs.
  if (!testwait::wait_until([&] { return !ctx.is_allocated(); })) {
    held.release();
    FAIL() << "the release never started";
  }
  EXPECT_FALSE(teardown.finished_within(50)) << "the release did not wait for the held stream";
  std::string raised;
  Background call([&] {
    try {
      (void)ctx.acquire();
      raised = "a lease during the release";
    } catch (const std::runtime_error& e) {
      raised = e.what();
    }
  });
  EXPECT_FALSE(call.finished_within(50)) << "an acquire did not wait for the release: " << raised;
  held.release();
  ASSERT_TRUE(teardown.finishes());
  ASSERT_TRUE(call.finishes());
  EXPECT_NE(raised.find("not allocated"), std::string::npos) << raised;
  EXPECT_TRUE(nothing_live());
}

// ------------------------------------------------------------ the layer

TEST_F(Layer, FirstLayerAllocatesLastLayerReleasesWhateverItsFlag) {
  EXPECT_EQ(run_scenario([](Checks& c, TrackingPlatform&) {
              MOEConfigV2 on = moe_test::small_config();
              on.use_gpu_prefill = true;
              on.max_batch_size = 6;
              MOEConfigV2 off = on;
              off.use_gpu_prefill = false;
              const moe_test::LayerData<BF16WeightTraits, BFloat16> d_on(on, 1), d_off(off, 2);
              BF16Context& ctx = BF16Context::instance();
              auto first = moe_test::build(d_on);
              MOE_CHECK(c, ctx.is_allocated() && ctx.max_rows() == 6 * 3 + 7 * 4, "context of the first layer");
              const GpuPrefillShape& s = ctx.shape();
              MOE_CHECK(c,
                        s.expert_num == 4 && s.hidden_size == 256 && s.intermediate_size == 128 &&
                            s.max_batch_size == 6 && s.top_k == 3,
                        "recorded shape");
              auto second = moe_test::build(d_off);
              first.reset();
              MOE_CHECK(c, ctx.is_allocated(), "released while a layer lives");
              second.reset();
              MOE_CHECK(c, !ctx.is_allocated() && nothing_live(), "the last layer (flag off) kept the context");
              auto plain = moe_test::build(d_off);
              MOE_CHECK(c, !ctx.is_allocated() && nothing_live(), "a layer without the flag");
              plain.reset();
              // An FP8 layer with half activations has its own context.
              MOEConfigV2 f8 = on;
              f8.groupK = 128;
              const moe_test::LayerData<FP8WeightTraits, Float16> d8(f8, 3);
              auto fp8 = moe_test::build(d8);
              MOE_CHECK(c, (GpuPrefillContext<FP8WeightTraits, Float16>::instance().is_allocated()) &&
                               !ctx.is_allocated(),
                        "contexts per instantiation");
            }),
            "ok");
}

TEST_F(Layer, AFailureAtEachCallOfTheSetUpLeavesNothingBehind) {
  EXPECT_EQ(run_scenario([](Checks& c, TrackingPlatform& plat) {
              Backend_NUMA::init(1, 0, 0);  // the pool's own memory is not the layer's
              MOEConfigV2 on = moe_test::small_config();
              on.use_gpu_prefill = true;
              on.max_batch_size = 6;
              const moe_test::LayerData<BF16WeightTraits, BFloat16> d(on, 4);
              const std::set<void*> live = plat.live_blocks();
              int failures = 0;
              for (int n = 0; n < 100; ++n) {
                standin::fail_call(standin::calls + n, cudaErrorMemoryAllocation);
                std::unique_ptr<MOE_BF16> layer;
                try {
                  layer = moe_test::build(d);
                } catch (const std::runtime_error& e) {
                  ++failures;
                  MOE_CHECK(c, is_cuda_error_here(e.what()), e.what());
                  MOE_CHECK(c, MOE_BF16::instance_count_.load() == 0, "instance count after failure ", n);
                  MOE_CHECK(c, plat.live_blocks() == live, "host memory left after failure ", n);
                  MOE_CHECK(c, nothing_live() && !BF16Context::instance().is_allocated(), "device left ", n);
                  continue;
                }
                standin::clear_failures();  // the failure still pending would hit the teardown
                layer.reset();
                break;
              }
              MOE_CHECK(c, failures == 1 + 6 + 16, "failing calls: ", failures);
              MOE_CHECK(c, nothing_live(), "the built layer left device resources");
            }),
            "ok");
}

}  // namespace
