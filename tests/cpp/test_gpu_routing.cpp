// Routing metadata and expert row padding on the host road: counts, offsets
// and pair rows for edge-case routings, the padding table of the layout rule
// (plan, device offsets, rows, gap fill), and a failure injected into every
// runtime call of the build.
#include <cuda_standin.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "cuda/moe_v2_gpu_metadata.h"
#include "cuda/moe_v2_gpu_padding.h"
#include "gpu_test_util.h"

namespace {

using orvo::ExpertSegmentPlan;
using orvo::RoutingMetadata;

// The ids in [0, E) that occur, ascending.
std::vector<int32_t> active_of(const std::vector<int32_t>& ids, int32_t E) {
  std::vector<int32_t> a;
  for (int32_t e = 0; e < E; ++e)
    if (std::find(ids.begin(), ids.end(), e) != ids.end()) a.push_back(e);
  return a;
}

std::vector<int32_t> histogram(const std::vector<int32_t>& ids, int32_t E) {
  std::vector<int32_t> c(size_t(E), 0);
  for (int32_t id : ids)
    if (id >= 0 && id < E) ++c[size_t(id)];
  return c;
}

// Ids of `tokens` x `top_k` pairs giving expert e counts[e] pairs, spread so
// that one token names one expert in several slots; the rest are -1.
std::vector<int32_t> ids_with_counts(const std::vector<int32_t>& counts, int32_t tokens, int32_t top_k) {
  std::vector<int32_t> ids(size_t(tokens) * top_k, -1);
  size_t p = 0;
  for (size_t e = 0; e < counts.size(); ++e)
    for (int32_t i = 0; i < counts[e]; ++i) ids.at(p++) = int32_t(e);
  std::reverse(ids.begin(), ids.end());
  return ids;
}

class GpuRouting : public gputest::StreamTest {
 protected:
  // Lays the record out over a fresh workspace and builds it.
  void build(const std::vector<int32_t>& ids, int32_t tokens, int32_t top_k, int32_t E) {
    start(ids, tokens, top_k, E);
    sync();
  }
  // The same, without waiting for the queued placement.
  void start(const std::vector<int32_t>& ids, int32_t tokens, int32_t top_k, int32_t E) {
    ids_ = ids;
    tokens_ = tokens;
    top_k_ = top_k;
    active_ = active_of(ids, E);
    const int64_t pairs = int64_t(tokens) * top_k;
    const uint64_t bytes = orvo::routing_metadata_bytes(E, pairs, int32_t(active_.size()));
    workspace_.assign(bytes / 4, 0x5A5A5A5A);
    meta_ = orvo::lay_out_routing_metadata(workspace_.data(), bytes, E, pairs, int32_t(active_.size()));
    orvo::build_routing_metadata(ids_.data(), active_.data(), tokens, top_k, &meta_, stream_);
  }

  // Rows of the pairs against the segments (first row per expert, expected
  // count per expert): each placed pair inside its segment's first count
  // rows, no row twice, every other pair at -1.
  void check_rows(const std::vector<int64_t>& first, const std::vector<int32_t>& counts) {
    const int32_t E = meta_.num_experts;
    std::vector<std::vector<int32_t>> rows(static_cast<size_t>(E));
    for (size_t p = 0; p < ids_.size(); ++p) {
      const int32_t e = ids_[p], r = meta_.token_positions[p];
      if (e < 0 || e >= E) {
        EXPECT_EQ(r, -1) << "pair " << p << " id " << e;
        continue;
      }
      rows[size_t(e)].push_back(r);
    }
    for (int32_t e = 0; e < E; ++e) {
      std::vector<int32_t> r = rows[size_t(e)];
      std::sort(r.begin(), r.end());
      std::vector<int32_t> want(size_t(counts[size_t(e)]));
      std::iota(want.begin(), want.end(), int32_t(first[size_t(e)]));
      EXPECT_EQ(r, want) << "rows of expert " << e;
    }
  }

  std::vector<int32_t> device_offsets() const {
    return std::vector<int32_t>(meta_.expert_offsets, meta_.expert_offsets + meta_.num_experts + 1);
  }

  std::vector<int32_t> ids_, active_;
  int32_t tokens_ = 0, top_k_ = 0;
  std::vector<int32_t> workspace_;
  RoutingMetadata meta_{};
};

// Counts, unpadded offsets (entry E the total), rows, and the read-back.
TEST_F(GpuRouting, BuildEdgeCases) {
  struct Case {
    const char* name;
    int32_t E, tokens, top_k;
    std::vector<int32_t> ids;
  };
  std::vector<Case> cases = {
      {"all on expert 5", 8, 13, 3, std::vector<int32_t>(39, 5)},
      {"all on expert 0", 4, 2, 2, {0, 0, 0, 0}},
      {"all on the last expert", 4, 3, 1, {3, 3, 3}},
      {"ids outside [0, E)", 6, 4, 3, {-1, 2, 6, 2, 7, -5, 0, 5, 100, 2, -1, 5}},
      {"one token, two slots on one expert", 3, 1, 2, {1, 1}},
  };
  Case many{"600 pairs over 16 experts", 16, 200, 3, {}};
  for (int i = 0; i < 600; ++i) many.ids.push_back((i * 7 + i / 5) % 19 - 1);  // -1 .. 17
  cases.push_back(many);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    build(c.ids, c.tokens, c.top_k, c.E);
    const std::vector<int32_t> counts = histogram(c.ids, c.E);
    std::vector<int32_t> offsets(size_t(c.E) + 1, 0);
    std::partial_sum(counts.begin(), counts.end(), offsets.begin() + 1);
    EXPECT_EQ(device_offsets(), offsets);
    EXPECT_EQ(meta_.total_rows, offsets.back());
    EXPECT_EQ(meta_.total_rows,
              std::count_if(c.ids.begin(), c.ids.end(), [&](int32_t id) { return id >= 0 && id < c.E; }));
    check_rows(std::vector<int64_t>(offsets.begin(), offsets.end() - 1), counts);

    // The counts come back from their copy: the device counts serve as
    // cursors and must not be read back.
    std::fill(meta_.expert_counts, meta_.expert_counts + c.E, -5);
    std::vector<int32_t> got_counts, got_offsets, got_active;
    meta_.copy_to_host(stream_, got_counts, got_offsets, got_active);
    EXPECT_EQ(got_counts, counts);
    EXPECT_EQ(got_offsets, std::vector<int32_t>(offsets.begin(), offsets.end() - 1));
    EXPECT_EQ(got_active, active_);
  }
}

// Every runtime call of the build, of the read-back and of the padding step
// is checked: its failure raises, naming the source and line (check_cuda),
// the kernel (launch helper) or the prefix sum; the record can be built
// again afterwards.
TEST_F(GpuRouting, EveryFailedCallRaises) {
  const std::vector<int32_t> ids = {3, 1, -1, 3, 0, 7, 3, 2};  // 4 tokens x 2, E = 6: -1 and 7 select nothing
  const auto sync_quietly = [&] { (void)cudaStreamSynchronize(stream_); };
  const auto kind = [](const std::string& e) {
    if (e.rfind("CUDA error at csrc/cuda/moe_v2_gpu_metadata", 0) == 0 ||
        e.rfind("CUDA error at csrc/cuda/moe_v2_gpu_padding", 0) == 0)
      return "check";
    if (e.find(" launch failed: ") != std::string::npos) return "launch";
    if (e.rfind("routing metadata prefix sum", 0) == 0) return "scan";
    return "other";
  };
  auto count_kinds = [&](const std::vector<std::string>& errors) {
    std::map<std::string, int> n;
    for (const std::string& e : errors) {
      ++n[kind(e)];
      EXPECT_NE(kind(e), std::string("other")) << e;
    }
    return n;
  };

  // The build: active list copy, counts memset, counting launch, counts copy,
  // scan query and scan, two read-backs, synchronisation, total copy,
  // cursor memset, placement launch.
  auto n = count_kinds(gputest::fail_each_call([&] { start(ids, 4, 2, 6); }, sync_quietly));
  EXPECT_EQ(n["check"], 8);
  EXPECT_EQ(n["launch"], 2);
  EXPECT_EQ(n["scan"], 2);
  build(ids, 4, 2, 6);
  EXPECT_EQ(meta_.total_rows, 6);

  // The read-back: three copies and the synchronisation.
  std::vector<int32_t> counts, offsets, active;
  n = count_kinds(gputest::fail_each_call([&] { meta_.copy_to_host(stream_, counts, offsets, active); }, sync_quietly));
  EXPECT_EQ(n["check"], 4);
  meta_.copy_to_host(stream_, counts, offsets, active);
  EXPECT_EQ(counts, (std::vector<int32_t>{1, 1, 1, 3, 0, 0}));

  // The padding step: offsets copy, cursor memset, placement launch; a gap fill.
  const ExpertSegmentPlan plan = orvo::plan_expert_segments(meta_, counts, offsets, active);
  ASSERT_TRUE(plan.padded);
  n = count_kinds(gputest::fail_each_call(
      [&] { orvo::apply_expert_segments(&meta_, plan, ids_.data(), tokens_, top_k_, stream_); }, sync_quietly));
  EXPECT_EQ(n["check"], 2);
  EXPECT_EQ(n["launch"], 1);
  std::vector<uint16_t> rows(size_t(plan.total) * 4);
  const std::vector<std::string> fill = gputest::fail_each_call(
      [&] { orvo::fill_padding_rows(gputest::as<__half>(rows), 4, counts, active, plan, stream_); }, sync_quietly);
  ASSERT_EQ(fill.size(), 4u);  // one gap per active expert
  for (const std::string& e : fill) EXPECT_EQ(e.rfind("fill_padding_rows_kernel launch failed: ", 0), 0u) << e;
}

// A read-back that fails raises only after the copies it had queued into
// host memory have landed (the build's into its own locals, copy_to_host's
// into the caller's vectors).
TEST_F(GpuRouting, AFailedReadBackRaisesAfterItsQueuedCopiesLanded) {
  const std::vector<int32_t> ids = {3, 1, -1, 3, 0, 5, 3, 2};
  StandinStream* s = standin::resolve(stream_);
  // The build's fourth copy: the last count, behind the last offset.
  standin::fail_next("cudaMemcpyAsync", 3);
  EXPECT_TRUE(gputest::raises_only_after_release(s, [&] { start(ids, 4, 2, 6); }))
      << "the build raised while its read-back was still queued";
  build(ids, 4, 2, 6);
  std::vector<int32_t> counts, offsets, active;
  standin::fail_next("cudaMemcpyAsync", 1);  // the offsets, behind the counts
  EXPECT_TRUE(gputest::raises_only_after_release(s, [&] { meta_.copy_to_host(stream_, counts, offsets, active); }))
      << "copy_to_host raised while its copies were still queued";
  EXPECT_EQ(counts, (std::vector<int32_t>{1, 1, 1, 3, 0, 1})) << "the queued copy landed";
}

// Temporary storage the prefix sum would need beyond the workspace's 131072
// bytes is refused before the sum runs.
TEST_F(GpuRouting, ScanStorageIsCheckedAgainstTheWorkspace) {
  const size_t per_item = standin::scan_bytes_per_item;
  standin::scan_bytes_per_item = 131072 / 4;  // 4 experts: 256 bytes too many
  const std::string e = gputest::error_of([&] { start({0, 1, 2, 3}, 2, 2, 4); });
  standin::scan_bytes_per_item = per_item;
  (void)cudaStreamSynchronize(stream_);
  EXPECT_EQ(e, "routing metadata prefix sum: needs 131328 bytes of temporary storage, the workspace gives 131072");
  build({0, 1, 2, 3}, 2, 2, 4);
  EXPECT_EQ(meta_.total_rows, 4);
}

TEST_F(GpuRouting, LayoutFollowsTheWorkspaceOrder) {
  std::vector<int32_t> ws(1000);
  const RoutingMetadata m = orvo::lay_out_routing_metadata(ws.data(), 1 << 20, 10, 24, 3);
  int32_t* base = ws.data();
  EXPECT_EQ(m.expert_offsets, base);
  EXPECT_EQ(m.token_positions, base + 11);
  EXPECT_EQ(m.active_experts, base + 11 + 24);
  EXPECT_EQ(m.expert_counts, base + 11 + 24 + 3);
  EXPECT_EQ(m.expert_counts_copy, base + 11 + 24 + 3 + 10);
  EXPECT_EQ(static_cast<int32_t*>(m.temp_storage), base + 11 + 24 + 3 + 20);
  EXPECT_EQ(m.temp_storage_bytes, 131072u);
  EXPECT_EQ(m.total_rows, 0);
  EXPECT_EQ(m.num_pairs, 24);
  EXPECT_EQ(orvo::routing_metadata_bytes(10, 24, 3), 4u * (31 + 24 + 3) + 131072u);
  // Passing the bound, or a shape that cannot be laid out, is refused.
  const uint64_t need = orvo::routing_metadata_bytes(64, 33554432, 64);
  EXPECT_THROW(orvo::lay_out_routing_metadata(ws.data(), need - 1, 64, 33554432, 64), std::invalid_argument);
  EXPECT_NO_THROW(orvo::lay_out_routing_metadata(ws.data(), need, 64, 33554432, 64));
  EXPECT_THROW(orvo::lay_out_routing_metadata(ws.data(), 1 << 20, 0, 4, 0), std::invalid_argument);
  EXPECT_THROW(orvo::lay_out_routing_metadata(ws.data(), 1 << 20, 4, -1, 0), std::invalid_argument);
  EXPECT_THROW(orvo::lay_out_routing_metadata(ws.data(), 1 << 20, 4, 4, 5), std::invalid_argument);
}

// The padding table: counts of the active experts (8 experts), and what the
// plan, the device metadata and the gap fill must give.
TEST_F(GpuRouting, PaddingTable) {
  constexpr int32_t E = 8, H = 12;
  struct Case {
    const char* name;
    std::vector<int32_t> counts;  // per expert, 0 = not active
    bool padded;
    std::vector<int32_t> rows;
    std::vector<int64_t> offsets;
    int64_t total;
    int fill_launches;
  };
  const Case cases[] = {
      // name, counts, padded, segment rows, segment offsets, total, fill launches
      {"16 and 8", {0, 0, 16, 0, 0, 8, 0, 0}, false, {0, 0, 16, 0, 0, 8, 0, 0}, {0, 0, 0, 0, 0, 16, 0, 0}, 24, 0},
      {"3 and 8", {0, 0, 3, 0, 0, 8, 0, 0}, true, {0, 0, 8, 0, 0, 8, 0, 0}, {0, 0, 0, 0, 0, 8, 0, 0}, 16, 1},
      {"1, 9, 17", {0, 1, 0, 9, 0, 0, 17, 0}, true, {0, 8, 0, 16, 0, 0, 24, 0}, {0, 0, 0, 8, 0, 0, 24, 0}, 48, 3},
      {"one expert, 5", {0, 0, 0, 0, 0, 0, 0, 5}, true, {0, 0, 0, 0, 0, 0, 0, 8}, {0, 0, 0, 0, 0, 0, 0, 0}, 8, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t pairs = std::accumulate(c.counts.begin(), c.counts.end(), 0);
    const int32_t top_k = 2, tokens = (pairs + 1 + top_k - 1) / top_k;  // at least one -1 pair
    build(ids_with_counts(c.counts, tokens, top_k), tokens, top_k, E);
    std::vector<int32_t> counts, offsets, active;
    meta_.copy_to_host(stream_, counts, offsets, active);
    const ExpertSegmentPlan plan = orvo::plan_expert_segments(meta_, counts, offsets, active);
    EXPECT_EQ(plan.padded, c.padded);
    EXPECT_EQ(plan.segment_rows, c.rows);
    EXPECT_EQ(plan.segment_offsets, c.offsets);
    EXPECT_EQ(plan.total, c.total);

    // Clobber the rows so that the relaunch must place every pair again.
    std::fill(meta_.token_positions, meta_.token_positions + meta_.num_pairs, 999);
    orvo::apply_expert_segments(&meta_, plan, ids_.data(), tokens_, top_k_, stream_);
    sync();
    std::vector<int32_t> want_offsets(c.offsets.begin(), c.offsets.end());
    want_offsets.push_back(pairs);  // entry E keeps the unpadded total
    EXPECT_EQ(device_offsets(), want_offsets);
    EXPECT_EQ(meta_.total_rows, c.total);
    check_rows(c.offsets, c.counts);

    // Gap rows only are cleared: token rows and rows past the total keep the marker.
    const int64_t capacity = c.total + 16;
    std::vector<uint16_t> rows(size_t(capacity * H), 0x1234);
    const int calls = standin::calls;  // a fill queues nothing but its launches
    orvo::fill_padding_rows(gputest::as<__nv_bfloat16>(rows), H, counts, active, plan, stream_);
    EXPECT_EQ(standin::calls - calls, c.fill_launches);
    sync();
    for (int64_t r = 0; r < capacity; ++r) {
      bool gap = false;
      for (int32_t e : active)
        gap = gap || (r >= c.offsets[size_t(e)] + c.counts[size_t(e)] && r < c.offsets[size_t(e)] + c.rows[size_t(e)]);
      for (int32_t h = 0; h < H; ++h)
        ASSERT_EQ(rows[size_t(r * H + h)], gap ? 0 : 0x1234) << "row " << r << " column " << h;
    }
  }
}

TEST(GpuPadding, ComputePaddedOffsets) {
  std::vector<int32_t> rows;
  std::vector<int64_t> offsets;
  int64_t total = -1;
  // An active expert with no pair keeps 0 and 0 and does not move the running offset.
  orvo::compute_padded_offsets({0, 3, 0, 0, 9, 8}, {1, 3, 4, 5}, 6, &rows, &offsets, &total, 8);
  EXPECT_EQ(rows, (std::vector<int32_t>{0, 8, 0, 0, 16, 8}));
  EXPECT_EQ(offsets, (std::vector<int64_t>{0, 0, 0, 0, 8, 24}));
  EXPECT_EQ(total, 32);
  // Segments follow the list order; other alignments; outputs are resized to E.
  rows.assign(20, 7);
  offsets.assign(1, 7);
  orvo::compute_padded_offsets({5, 1, 4, 0}, {2, 0}, 4, &rows, &offsets, &total, 4);
  EXPECT_EQ(rows, (std::vector<int32_t>{8, 0, 4, 0}));
  EXPECT_EQ(offsets, (std::vector<int64_t>{4, 0, 0, 0}));
  EXPECT_EQ(total, 12);
  // Offsets and the total are 64-bit: two segments of 2^31 - 8 rows.
  orvo::compute_padded_offsets({2147483640, 2147483640}, {0, 1}, 2, &rows, &offsets, &total, 8);
  EXPECT_EQ(rows, (std::vector<int32_t>{2147483640, 2147483640}));
  EXPECT_EQ(offsets, (std::vector<int64_t>{0, 2147483640}));
  EXPECT_EQ(total, 4294967280);
  // Bad input is refused, never read out of bounds.
  EXPECT_THROW(orvo::compute_padded_offsets({1, 2}, {2}, 2, &rows, &offsets, &total, 8), std::invalid_argument);
  EXPECT_THROW(orvo::compute_padded_offsets({1, 2}, {-1}, 2, &rows, &offsets, &total, 8), std::invalid_argument);
  EXPECT_THROW(orvo::compute_padded_offsets({1}, {0}, 2, &rows, &offsets, &total, 8), std::invalid_argument);
  EXPECT_THROW(orvo::compute_padded_offsets({1, 2}, {0}, 2, &rows, &offsets, &total, 0), std::invalid_argument);
  EXPECT_THROW(orvo::compute_padded_offsets({1, 2}, {0}, 2, nullptr, &offsets, &total, 8), std::invalid_argument);
  EXPECT_THROW(orvo::compute_padded_offsets({2147483641}, {0}, 1, &rows, &offsets, &total, 8), std::invalid_argument);
}

}  // namespace
