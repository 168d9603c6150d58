// Token gather and weighted combine on the host road, over metadata built and
// padded by the road itself: each pair's row holds its token's row, gap and
// unused rows are not written, and the combine equals an fma chain over the
// token's active pairs in slot order, rounded once; columns past H and tokens
// without an active pair are handled.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "cuda/moe_v2_gpu_forward_kernels.h"
#include "cuda/moe_v2_gpu_metadata.h"
#include "cuda/moe_v2_gpu_padding.h"
#include "gpu_test_util.h"

namespace {

using gputest::Half16;

constexpr uint16_t kMarker = 0x7E5A;  // a NaN code neither kernel writes

struct Scenario {
  const char* name;
  int32_t E, tokens, top_k, H;
  std::vector<int32_t> ids;
  std::vector<float> weights;  // empty: 1.0 for every pair
};

template <class T>
class GpuTokenKernels : public gputest::StreamTest {
 protected:
  void run(const Scenario& s) {
    SCOPED_TRACE(std::string(Half16<T>::name) + " " + s.name);
    const int64_t pairs = int64_t(s.tokens) * s.top_k;
    ASSERT_EQ(int64_t(s.ids.size()), pairs);
    std::vector<float> weights = s.weights;
    if (weights.empty()) weights.assign(size_t(pairs), 1.0f);

    // Token rows of distinct values.
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> dist(-4.0f, 4.0f);
    std::vector<uint16_t> input(size_t(s.tokens) * s.H);
    for (auto& v : input) v = Half16<T>::round(dist(rng));

    // Metadata, plan and device layout as the driver makes them.
    std::vector<int32_t> active;
    for (int32_t e = 0; e < s.E; ++e)
      if (std::find(s.ids.begin(), s.ids.end(), e) != s.ids.end()) active.push_back(e);
    const uint64_t bytes = orvo::routing_metadata_bytes(s.E, pairs, int32_t(active.size()));
    std::vector<int32_t> workspace(bytes / 4);
    orvo::RoutingMetadata meta =
        orvo::lay_out_routing_metadata(workspace.data(), bytes, s.E, pairs, int32_t(active.size()));
    orvo::build_routing_metadata(s.ids.data(), active.data(), s.tokens, s.top_k, &meta, stream_);
    std::vector<int32_t> counts, offsets, got_active;
    meta.copy_to_host(stream_, counts, offsets, got_active);
    const orvo::ExpertSegmentPlan plan = orvo::plan_expert_segments(meta, counts, offsets, got_active);
    orvo::apply_expert_segments(&meta, plan, s.ids.data(), s.tokens, s.top_k, stream_);

    // Gather into a buffer with spare rows after the total.
    const int64_t capacity = plan.total + 3;
    std::vector<uint16_t> rows(size_t(capacity * s.H), kMarker);
    orvo::launch_moe_reorder_tokens<T>(gputest::as<T>(input), meta.token_positions, s.ids.data(), gputest::as<T>(rows),
                                       s.tokens, s.H, s.top_k, stream_);
    sync();
    std::vector<bool> pointed(size_t(capacity), false);
    for (int64_t p = 0; p < pairs; ++p) {
      const int32_t e = s.ids[size_t(p)], r = meta.token_positions[p];
      if (e < 0 || e >= s.E) {
        ASSERT_EQ(r, -1) << "pair " << p;
        continue;
      }
      ASSERT_TRUE(r >= 0 && r < plan.total && !pointed[size_t(r)]) << "pair " << p << " row " << r;
      pointed[size_t(r)] = true;
      const int64_t t = p / s.top_k;
      for (int32_t h = 0; h < s.H; ++h)
        ASSERT_EQ(rows[size_t(r * s.H + h)], input[size_t(t * s.H + h)]) << "pair " << p << " column " << h;
    }
    for (int64_t r = 0; r < capacity; ++r) {
      if (pointed[size_t(r)]) continue;
      for (int32_t h = 0; h < s.H; ++h) ASSERT_EQ(rows[size_t(r * s.H + h)], kMarker) << "row " << r;
    }

    // Down rows: each row scaled by its owner's factor (expert + 1), so a pair
    // reading another expert's or another pair's row shows.
    std::vector<uint16_t> down(rows.size(), kMarker);
    for (int32_t e : active)
      for (int64_t r = plan.segment_offsets[size_t(e)]; r < plan.segment_offsets[size_t(e)] + counts[size_t(e)]; ++r)
        for (int32_t h = 0; h < s.H; ++h)
          down[size_t(r * s.H + h)] = Half16<T>::round(Half16<T>::widen(rows[size_t(r * s.H + h)]) * float(e + 1));

    // Output with one spare row of marker after it.
    std::vector<uint16_t> out(size_t(s.tokens + 1) * s.H, kMarker);
    orvo::launch_moe_weighted_sum<T>(gputest::as<T>(down), weights.data(), meta.token_positions, s.ids.data(),
                                     gputest::as<T>(out), s.tokens, s.H, s.top_k, meta.active_experts, meta.num_active,
                                     s.E, stream_);
    sync();
    for (int32_t t = 0; t < s.tokens; ++t)
      for (int32_t h = 0; h < s.H; ++h) {
        float sum = 0.0f;
        for (int32_t j = 0; j < s.top_k; ++j) {
          const size_t p = size_t(t) * s.top_k + j;
          const int32_t e = s.ids[p];
          if (e < 0 || e >= s.E) continue;
          const float v =
              Half16<T>::widen(Half16<T>::round(Half16<T>::widen(input[size_t(t) * s.H + h]) * float(e + 1)));
          sum = std::fma(weights[p], v, sum);
        }
        ASSERT_EQ(out[size_t(t) * s.H + h], Half16<T>::round(sum)) << "token " << t << " column " << h;
      }
    for (int32_t h = 0; h < s.H; ++h) ASSERT_EQ(out[size_t(s.tokens) * s.H + h], kMarker);
  }
};
using Types = ::testing::Types<__nv_bfloat16, __half>;
TYPED_TEST_SUITE(GpuTokenKernels, Types);

TYPED_TEST(GpuTokenKernels, Scenarios) {
  std::vector<Scenario> scenarios = {
      // top_k 1 with weight 1: each token's output is its own Down row.
      {"top_k 1, weight 1", 4, 9, 1, 64, {0, 1, 2, 3, 3, 2, 1, 0, 2}, {}},
      // Token 0 names expert 2 in both slots: two rows, both added.
      {"two slots on one expert", 5, 3, 2, 40, {2, 2, 1, 2, 4, 4}, {0.25f, 0.5f, 1.5f, -0.75f, 0.125f, 2.0f}},
      // H not a multiple of 64: the last column group is partial.
      {"H = 100", 3, 4, 2, 100, {0, 1, 1, 2, 2, 0, 0, 0}, {1, 2, 3, 4, 5, 6, 7, 8}},
      // Ids outside [0, E) take no row and add nothing; token 1 has no active pair.
      {"ids outside [0, E)", 4, 3, 3, 70, {1, -1, 4, -1, 9, -3, 3, 3, 100}, {0.5f, 9, 9, 9, 9, 9, 0.25f, 0.75f, 9}},
  };
  Scenario big{"many pairs, padded segments", 7, 150, 3, 129, {}, {}};
  std::mt19937 rng(5);
  std::uniform_int_distribution<int32_t> id(-1, 7);
  std::uniform_real_distribution<float> w(-1.0f, 1.0f);
  for (int i = 0; i < 450; ++i) {
    big.ids.push_back(id(rng));
    big.weights.push_back(w(rng));
  }
  scenarios.push_back(big);
  for (const Scenario& s : scenarios) this->run(s);
}

// A failed launch of either kernel raises, naming it, and writes nothing.
TYPED_TEST(GpuTokenKernels, FailedLaunchRaises) {
  using T = TypeParam;
  std::vector<uint16_t> in(4 * 8, 0x3C00), rows(4 * 8, kMarker);
  const std::vector<int32_t> ids = {0, 1, 1, 0}, positions = {0, 2, 3, 1}, active = {0, 1};
  const std::vector<float> weights(4, 1.0f);
  const std::string reorder = gputest::error_of([&] {
    standin::fail_next("launch");
    orvo::launch_moe_reorder_tokens<T>(gputest::as<T>(in), positions.data(), ids.data(), gputest::as<T>(rows), 2, 8, 2,
                                       this->stream_);
  });
  const std::string sum = gputest::error_of([&] {
    standin::fail_next("launch");
    orvo::launch_moe_weighted_sum<T>(gputest::as<T>(in), weights.data(), positions.data(), ids.data(),
                                     gputest::as<T>(rows), 2, 8, 2, active.data(), 2, 2, this->stream_);
  });
  standin::clear_failures();
  this->sync();
  const std::string status = cudaGetErrorString(cudaErrorInvalidValue);
  EXPECT_EQ(reorder, "moe_reorder_tokens launch failed: " + status);
  EXPECT_EQ(sum, "moe_weighted_sum_kernel launch failed: " + status);
  EXPECT_EQ(rows, std::vector<uint16_t>(4 * 8, kMarker));
}

}  // namespace
