// The projection stages on the host road, over routing metadata built and
// padded by the road itself: one problem per active expert with its padded
// segment and weight slot, products of every segment equal to an independent
// loop (operands exact in float), experts without pairs skipped, nothing done
// without an active expert, and a failed status printed and raised.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <cuda_standin.h>

#include "cuda/grouped_gemm_runner.h"
#include "cuda/moe_v2_gpu_gemm_stages.h"
#include "cuda/moe_v2_gpu_metadata.h"
#include "cuda/moe_v2_gpu_padding.h"
#include "gpu_test_util.h"

namespace {

using gputest::Half16;
constexpr uint16_t kMarker = 0x7E5A;  // a NaN code no product gives

template <class T>
using Stage = void (*)(const T*, const T*, T*, orvo::RoutingMetadata*, int32_t, int32_t, const int32_t*, cudaStream_t);

template <class T>
class GemmStages : public gputest::StreamTest {
 protected:
  static constexpr int32_t K = 32, N = 24;

  void TearDown() override {
    standin::record_ops = false;
    standin::clear_failures();
    standin::set_devices({standin::Device{}});
    StreamTest::TearDown();
  }

  // Routes counts[e] pairs to expert e (two slots per token) and lays the rows
  // out as the driver does: build, read back, plan, apply the plan.
  void route(const std::vector<int32_t>& counts) {
    const int32_t E = int32_t(counts.size()), top_k = 2;
    ids_.clear();
    for (int32_t e = E - 1; e >= 0; --e) ids_.insert(ids_.end(), size_t(counts[size_t(e)]), e);
    if (ids_.size() % 2) ids_.push_back(-1);
    tokens_ = int32_t(ids_.size()) / top_k;
    active_.clear();
    for (int32_t e = 0; e < E; ++e)
      if (counts[size_t(e)] > 0) active_.push_back(e);
    const int64_t pairs = int64_t(ids_.size());
    const uint64_t bytes = orvo::routing_metadata_bytes(E, pairs, int32_t(active_.size()));
    workspace_.assign(bytes / 4 + 1, 0);
    meta_ = orvo::lay_out_routing_metadata(workspace_.data(), bytes, E, pairs, int32_t(active_.size()));
    orvo::build_routing_metadata(ids_.data(), active_.data(), tokens_, top_k, &meta_, stream_);
    std::vector<int32_t> c, o, a;
    meta_.copy_to_host(stream_, c, o, a);
    plan_ = orvo::plan_expert_segments(meta_, c, o, a);
    orvo::apply_expert_segments(&meta_, plan_, ids_.data(), tokens_, top_k, stream_);
    sync();
  }

  // Rows of A for `rows` rows, weight slots, D filled with the marker.
  void operands(int64_t rows, int32_t slots) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> quarter(-8, 8);
    a_.resize(size_t(rows) * K);
    b_.resize(size_t(slots) * N * K);
    for (auto& v : a_) v = Half16<T>::round(quarter(rng) / 4.0f);
    for (auto& v : b_) v = Half16<T>::round(quarter(rng) / 4.0f);
    d_.assign(size_t(rows) * N, kMarker);
  }

  // Rows [first, first + m) of D are those of A times slot `slot` (N rows of K).
  void expect_segment(int64_t first, int32_t m, int64_t slot) {
    for (int64_t r = first; r < first + m; ++r)
      for (int32_t c = 0; c < N; ++c) {
        double sum = 0;
        for (int32_t i = 0; i < K; ++i)
          sum += double(Half16<T>::widen(a_[size_t(r * K + i)])) *
                 Half16<T>::widen(b_[size_t((slot * N + c) * K + i)]);
        ASSERT_EQ(d_[size_t(r * N + c)], Half16<T>::round(float(sum))) << "row " << r << " column " << c;
      }
  }

  std::vector<int32_t> ids_, active_;
  int32_t tokens_ = 0;
  std::vector<int32_t> workspace_;
  orvo::RoutingMetadata meta_{};
  orvo::ExpertSegmentPlan plan_;
  std::vector<uint16_t> a_, b_, d_;
};

using Types = ::testing::Types<__nv_bfloat16, __half>;
TYPED_TEST_SUITE(GemmStages, Types);

// Experts 2 and 5 of 8, with and without padding, with the driver's slot map
// and without one (slot = expert): the problems, one launch, and each
// segment's product; rows past the segments are not written.
TYPED_TEST(GemmStages, TwoExperts) {
  using T = TypeParam;
  constexpr int32_t K = TestFixture::K, N = TestFixture::N;
  struct Case {
    const char* name;
    int32_t count2, count5;
    bool slot_map;
    int32_t rows2, rows5;  // segment rows; expert 5's segment starts at rows2
    Stage<T> stage;
  };
  const Case cases[] = {
      {"3 and 8 pairs, padded, gate", 3, 8, true, 8, 8, orvo::gate_grouped_gemm<T>},
      {"8 and 16 pairs, up", 8, 16, true, 8, 16, orvo::up_grouped_gemm<T>},
      {"3 and 8 pairs, no slot map, down", 3, 8, false, 8, 8, orvo::down_grouped_gemm<T>},
  };
  const std::vector<int32_t> slot_map = {-1, -1, 0, -1, -1, 1, -1, -1};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    this->route({0, 0, c.count2, 0, 0, c.count5, 0, 0});
    EXPECT_EQ(this->plan_.padded, c.count2 % 8 != 0);
    const int64_t rows = c.rows2 + c.rows5 + 8;  // and 8 rows the stage must not touch
    const int64_t slot2 = c.slot_map ? 0 : 2, slot5 = c.slot_map ? 1 : 5;
    this->operands(rows, c.slot_map ? 2 : 8);
    const T* A = gputest::as<T>(this->a_);
    const T* B = gputest::as<T>(this->b_);
    T* D = gputest::as<T>(this->d_);
    const int32_t* map = c.slot_map ? slot_map.data() : nullptr;

    std::vector<int32_t> counts, offsets, active;
    this->meta_.copy_to_host(this->stream_, counts, offsets, active);
    const auto problems = orvo::expert_gemm_problems<T>(this->plan_, counts, active, A, B, D, K, N, map);
    ASSERT_EQ(problems.size(), 2u);
    const int32_t m[] = {c.rows2, c.rows5};
    const int64_t first[] = {0, c.rows2}, slot[] = {slot2, slot5};
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(problems[i].m, m[i]);
      EXPECT_EQ(problems[i].n, N);
      EXPECT_EQ(problems[i].k, K);
      EXPECT_EQ(static_cast<const void*>(problems[i].A), A + first[i] * K);
      EXPECT_EQ(static_cast<const void*>(problems[i].B), B + slot[i] * N * K);
      EXPECT_EQ(static_cast<void*>(problems[i].D), D + first[i] * N);
    }

    standin::record_ops = true;
    standin::clear_queued_ops();
    testing::internal::CaptureStdout();
    c.stage(A, B, D, &this->meta_, K, N, map, this->stream_);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    this->sync();
    EXPECT_EQ(standin::queued_launches().size(), 1u);
    standin::record_ops = false;
    this->expect_segment(0, c.rows2, slot2);
    this->expect_segment(c.rows2, c.rows5, slot5);
    EXPECT_TRUE(std::all_of(this->d_.begin() + (c.rows2 + c.rows5) * N, this->d_.end(),
                            [](uint16_t v) { return v == kMarker; }));
  }
}

// An active expert whose read-back count is 0 yields no problem; without any
// active expert the stage makes no runtime call at all.
TYPED_TEST(GemmStages, ExpertsWithoutPairs) {
  using T = TypeParam;
  constexpr int32_t K = TestFixture::K, N = TestFixture::N;
  // Metadata laid by hand: experts 1 and 3 listed as active, only 3 has pairs.
  std::vector<int32_t> offsets = {0, 0, 0, 0, 8}, counts = {0, 0, 0, 8}, active = {1, 3};
  orvo::RoutingMetadata meta{};
  meta.expert_offsets = offsets.data();
  meta.expert_counts_copy = counts.data();
  meta.active_experts = active.data();
  meta.total_rows = 8;
  meta.num_active = 2;
  meta.num_experts = 4;
  this->operands(16, 4);
  const T* A = gputest::as<T>(this->a_);
  const T* B = gputest::as<T>(this->b_);
  T* D = gputest::as<T>(this->d_);
  const auto plan = orvo::plan_expert_segments(meta, counts, {0, 0, 0, 0}, active);
  const auto problems = orvo::expert_gemm_problems<T>(plan, counts, active, A, B, D, K, N, nullptr);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].m, 8);
  EXPECT_EQ(static_cast<const void*>(problems[0].B), B + 3 * N * K);
  standin::record_ops = true;
  standin::clear_queued_ops();
  orvo::gate_grouped_gemm<T>(A, B, D, &meta, K, N, nullptr, this->stream_);
  this->sync();
  EXPECT_EQ(standin::queued_launches().size(), 1u);
  this->expect_segment(0, 8, 3);
  EXPECT_TRUE(std::all_of(this->d_.begin() + 8 * N, this->d_.end(), [](uint16_t v) { return v == kMarker; }));

  meta.num_active = 0;
  const int calls = standin::calls;
  testing::internal::CaptureStdout();
  orvo::up_grouped_gemm<T>(A, B, D, &meta, K, N, nullptr, this->stream_);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(standin::calls, calls);
}

// A status other than success: the runner's message, then the stage's, then
// a runtime error naming the projection and the status; D is not written.
// A failed allocation raises the CUDA error and leaks nothing.
TYPED_TEST(GemmStages, FailuresRaise) {
  using T = TypeParam;
  constexpr int32_t K = TestFixture::K, N = TestFixture::N;
  this->route({0, 0, 3, 0, 0, 8, 0, 0});
  this->operands(16, 8);
  const T* A = gputest::as<T>(this->a_);
  const T* B = gputest::as<T>(this->b_);
  T* D = gputest::as<T>(this->d_);
  struct Case {
    const char* projection;
    Stage<T> stage;
  };
  const Case cases[] = {{"Gate", orvo::gate_grouped_gemm<T>},
                        {"Up", orvo::up_grouped_gemm<T>},
                        {"Down", orvo::down_grouped_gemm<T>}};
  // 7.4 is refused for both types, 7.5 for bfloat16 only.
  const int sm = std::is_same_v<T, __nv_bfloat16> ? 75 : 74;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.projection);
    standin::set_devices({standin::Device{sm / 10, sm % 10}});
    testing::internal::CaptureStdout();
    const std::string error = gputest::error_of([&] { c.stage(A, B, D, &this->meta_, K, N, nullptr, this->stream_); });
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "GroupedGemmRunner: unsupported SM version " +
                                                          std::to_string(sm) + "\n" + c.projection +
                                                          " GEMM failed: 5\n");
    EXPECT_EQ(error, std::string(c.projection) + " GEMM failed: 5 (Error Not Supported)");
    standin::set_devices({standin::Device{}});
    const size_t live = standin::live_allocations();
    standin::fail_next("cudaMalloc", 4, cudaErrorMemoryAllocation);
    EXPECT_EQ(gputest::error_of([&] { c.stage(A, B, D, &this->meta_, K, N, nullptr, this->stream_); }),
              "GroupedGemmRunner: failed to allocate memory - out of memory");
    EXPECT_EQ(standin::live_allocations(), live);
    this->sync();
    EXPECT_TRUE(std::all_of(this->d_.begin(), this->d_.end(), [](uint16_t v) { return v == kMarker; }));
  }
}

}  // namespace
