// The upload of the active experts' weights into the GPU staging, on the host
// stand-in of the CUDA runtime, from layers the weight store built on
// fabricated 1-, 2- and 4-node machines. Expected staging comes straight from
// the engine's source arrays: slot s holds expert active[s]'s N/32 blocks in
// order, each block K-major (unit c of row r at unit c * 32 + r), and for the
// quantised formats each block's scale tile (entry (k / groupK) * Dn + r /
// groupN, Dn = max(32 / groupN, 1)).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "cuda/moe_v2_gpu_memory.h"
#include "cuda_standin.h"
#include "test_moe_util.h"

namespace {

using namespace orvo;
using moe_test::Checks;
using moe_test::run_scenario;
using moe_test::source_row;
using moe_test::TrackingPlatform;

// Fill byte written over the whole staging before each upload, so that any byte still equal to it
// afterwards was never written by the copy.
constexpr uint8_t kUntouched = 0xA5;

// A layer's source arrays as random bytes: the upload moves bytes, whatever
// they encode.
template <class W>
struct RawLayer {
  // A copy of the config. It supplies the sizes, `groupK` and `groupN` used by every offset
  // computed below.
  MOEConfigV2 cfg;
  // `w13` holds the gate rows (when `has_gate_proj`) and the up rows, and `w2` holds the down
  // rows. `s13` and `s2` hold their scales, and both stay empty for formats whose `kScaleBytes` is
  // 0.
  std::vector<uint8_t> w13, w2, s13, s2;

  // Bytes in one source row of K elements. For example, with 4 nibbles per element and k = 64 a
  // row takes 64 * 4 / 2 = 128 bytes.
  static uint64_t row_bytes(int k) { return uint64_t(k) * W::kWeightNibbles / 2; }
  // Scale columns per row, never fewer than one. K = 64 with groupK 128 gives 64 / 128 = 0, which
  // is raised to 1. K = 3584 with groupK 128 gives 28.
  int col_groups(int k) const { return std::max(k / cfg.groupK, 1); }

  // Sizes each array from the expert count, the number of projection matrices and the row sizes,
  // then fills it from a seeded generator. The same seed therefore rebuilds the same bytes.
  RawLayer(const MOEConfigV2& c, uint32_t seed) : cfg(c) {
    std::mt19937 rng(seed);
    const uint64_t e = uint64_t(c.expert_num), h = uint64_t(c.hidden_size), i = uint64_t(c.intermediate_size);
    const uint64_t mats = c.has_gate_proj ? 2 : 1;
    w13.resize(e * mats * i * row_bytes(c.hidden_size));
    w2.resize(e * h * row_bytes(c.intermediate_size));
    if constexpr (W::kScaleBytes > 0) {
      s13.resize(e * mats * i / uint64_t(c.groupN) * uint64_t(col_groups(c.hidden_size)) * W::kScaleBytes);
      s2.resize(e * h / uint64_t(c.groupN) * uint64_t(col_groups(c.intermediate_size)) * W::kScaleBytes);
    }
    // The empty scale arrays of unscaled formats are visited too, but contain no bytes.
    for (auto* v : {&w13, &w2, &s13, &s2})
      for (uint8_t& b : *v) b = uint8_t(rng());
  }
  // An empty array passes address 0, which is what the layer receives for the scales of unscaled
  // formats.
  uint64_t addr(const std::vector<uint8_t>& v) const { return v.empty() ? 0 : reinterpret_cast<uint64_t>(v.data()); }

  // Matrix m (0 gate, 1 up, 2 down): K and N.
  int k_of(int m) const { return m == 2 ? cfg.intermediate_size : cfg.hidden_size; }
  // Gate and up map hidden_size (K) to intermediate_size (N); down swaps the two.
  int n_of(int m) const { return m == 2 ? cfg.hidden_size : cfg.intermediate_size; }

  // Builds one expert's staging slot: N/32 blocks of 32 rows. Inside a block, unit c of row r
  // lands at c * 32 + r, so the 32 rows' first units come first. The result's size is the slot
  // size for every expert.
  std::vector<uint8_t> expected_weights(int m, int e) const {
    const int k = k_of(m), n = n_of(m);
    // A format with one nibble per element gets a one-byte unit carrying two elements, because
    // `kWeightNibbles / 2` would be 0.
    const uint64_t unit = std::max(W::kWeightNibbles / 2, 1), units = row_bytes(k) / unit;
    // With hidden 3584 the down matrix has 3584 / 32 = 112 blocks, each 32 rows of 64 elements.
    const uint64_t block_bytes = 32 * row_bytes(k);
    std::vector<uint8_t> out(uint64_t(n / 32) * block_bytes);
    for (int g = 0; g < n / 32; ++g)
      for (int r = 0; r < 32; ++r) {
        // Only `.down` (which source array) and `.row` (the row index in it) of the mapping are
        // used here.
        const auto src = source_row(cfg, m, e, int64_t(g) * 32 + r);
        const uint8_t* row = (src.down ? w2 : w13).data() + uint64_t(src.row) * row_bytes(k);
        for (uint64_t c = 0; c < units; ++c)
          std::memcpy(&out[g * block_bytes + (c * 32 + uint64_t(r)) * unit], row + c * unit, unit);
      }
    return out;
  }

  // Builds one expert's scale slot. Each block gets `dn * gk` entries ordered column group first,
  // so entry (c, d) sits at c * dn + d within the block.
  std::vector<uint8_t> expected_scales(int m, int e) const {
    const int k = k_of(m), n = n_of(m), gn = cfg.groupN, z = W::kScaleBytes;
    // `dn` is the number of scale rows one 32-row block spans: groupN 1 gives 32, groupN 32 gives
    // 1, and groupN above 32 still gives 1.
    const int dn = std::max(32 / gn, 1), gk = col_groups(k);
    std::vector<uint8_t> out(size_t(n / 32) * dn * gk * z);
    for (int g = 0; g < n / 32; ++g) {
      const auto first = source_row(cfg, m, e, int64_t(g) * 32);
      const std::vector<uint8_t>& s = first.down ? s2 : s13;
      for (int c = 0; c < gk; ++c)
        for (int d = 0; d < dn; ++d) {
          // Only the block's first row is looked up. Its scale row `first.row / gn` and the next
          // `dn - 1` scale rows are read, each scale row holding `gk` entries in column order.
          const int64_t src_entry = (first.row / gn + d) * gk + c;
          std::memcpy(&out[(size_t(g) * dn * gk + size_t(c) * dn + size_t(d)) * z], &s[size_t(src_entry) * z], z);
        }
    }
    return out;
  }
};

// Borrows references into a layer's per-node vectors, so a `Matrix` must not outlive the layer it
// was taken from.
template <class W, class T>
struct Matrix {
  const std::vector<void*>& ptrs;
  const std::vector<void*>& scale_ptrs;
  const std::vector<NumaBlock>& blocks;
  uint64_t block_bytes;
};

// m 0 selects gate, m 1 selects up, and any other value selects down.
template <class W, class T>
Matrix<W, T> matrix_of(const MOE_V2<W, T>& l, int m) {
  if (m == 0) return {l.gate_ptrs_, l.gate_scale_ptrs_, l.gate_blocks_, l.gate_block_bytes_};
  if (m == 1) return {l.up_ptrs_, l.up_scale_ptrs_, l.up_blocks_, l.up_block_bytes_};
  return {l.down_ptrs_, l.down_scale_ptrs_, l.down_blocks_, l.down_block_bytes_};
}

// Throws rather than returning, so a failed readback can never be compared as if it held staging
// bytes.
std::vector<uint8_t> device_bytes(const void* p, size_t n) {
  std::vector<uint8_t> v(n);
  if (cudaMemcpy(v.data(), p, n, cudaMemcpyDeviceToHost) != cudaSuccess) throw std::runtime_error("readback");
  return v;
}

// Compares `want` against `got` starting at `at`. The caller must make sure `got` has at least `at
// + want.size()` bytes; the readbacks below take five slots for that reason.
void expect_range(Checks& c, const std::vector<uint8_t>& got, size_t at, const std::vector<uint8_t>& want,
                  const std::string& what) {
  if (!std::equal(want.begin(), want.end(), got.begin() + long(at))) c.fail(what, ": bytes differ");
}

// True when every byte in [from, to) still holds the fill byte.
bool untouched(const std::vector<uint8_t>& v, size_t from, size_t to) {
  return std::all_of(v.begin() + long(from), v.begin() + long(to), [](uint8_t b) { return b == kUntouched; });
}

// Uploads every matrix of experts {3, 5, 11, 15} into slots 0..3 and checks
// the staging byte for byte, the untouched slot after them, and which copy
// stream carried each copy in which order.
template <class W, class T>
void check_upload(Checks& c, MOEConfigV2 cfg, int nodes) {
  constexpr bool kScales = W::kScaleBytes > 0;
  const std::string fmt = std::string(W::kName) + (std::is_same_v<T, Float16> ? "/fp16" : "/bf16") + " on " +
                          std::to_string(nodes) + " nodes";
  cfg.use_gpu_prefill = true;
  // Seed 7 fixes the source bytes, so the expected staging can be rebuilt at any time from `d`.
  const RawLayer<W> d(cfg, 7);
  MOE_V2<W, T> layer(cfg, d.addr(d.w13), d.addr(d.w2), d.addr(d.s13), d.addr(d.s2), 0, 0);
  GpuPrefillContext<W, T>& ctx = GpuPrefillContext<W, T>::instance();
  // The full staging extents, used to fill the buffers and to tell whether a copy's destination
  // lies in the scale buffer.
  const GpuPrefillSizes sizes = gpu_prefill_sizes<W>(cfg.expert_num, cfg.hidden_size, cfg.intermediate_size,
                                                     cfg.max_batch_size, cfg.top_k, cfg.groupK, cfg.groupN);
  // 112 down blocks split over two nodes must give 56 each. The node-by-node stream order checked
  // below depends on that split.
  if (nodes == 2 && !(layer.down_blocks_[1].start_block == 56 && layer.down_blocks_[1].num_blocks == 56))
    c.fail(fmt, ": the down matrix is not split [0, 56) / [56, 112)");
  // Experts 3 and 11 both map to copy stream 3 (3 mod 8 and 11 mod 8), so their relative order on
  // that stream can be checked.
  const std::vector<int> active{3, 5, 11, 15}, slots{0, 1, 2, 3};
  auto lease = ctx.acquire();
  // Unscaled formats get a non-null placeholder address instead of the lease's scale buffer.
  void* raw_scales = kScales ? lease->raw_scales : reinterpret_cast<void*>(uintptr_t(16));  // never read
  // Without a gate projection only up (1) and down (2) are uploaded.
  for (int m = cfg.has_gate_proj ? 0 : 1; m < 3; ++m) {
    const std::string what = fmt + " matrix " + std::to_string(m);
    const Matrix<W, T> mat = matrix_of(layer, m);
    const int k = d.k_of(m), n = d.n_of(m);
    // Slot sizes do not depend on the expert, so expert 0's expected size serves for every slot.
    const size_t slot = d.expected_weights(m, 0).size();
    const size_t scale_slot = kScales ? d.expected_scales(m, 0).size() : 0;
    // Refilling before each matrix keeps the previous matrix's bytes from passing as writes.
    // Clearing the recorded ops keeps its copies out of the stream checks.
    cudaMemset(lease->raw_weights, kUntouched, sizes.raw_weights);
    if (kScales) cudaMemset(lease->raw_scales, kUntouched, sizes.raw_scales);
    standin::clear_queued_ops();
    // Unscaled formats are handed an empty scale-pointer list and group sizes of 0.
    const std::vector<void*> no_scales;
    upload_expert_weights<W, T>(active, slots, lease->raw_weights, raw_scales,
                                reinterpret_cast<cudaStream_t>(uintptr_t(8)),  // not used
                                mat.ptrs, kScales ? mat.scale_ptrs : no_scales, mat.blocks, mat.block_bytes, k, n,
                                kScales ? cfg.groupK : 0, kScales ? cfg.groupN : 0);
    // Copies are queued asynchronously on up to eight streams, so every stream is drained before
    // reading back.
    for (int i = 0; i < 8; ++i) cudaStreamSynchronize(ctx.get_stream(i));
    // Five slots are read back: the four that were filled, plus slot 4, which must keep the fill
    // byte.
    const std::vector<uint8_t> w = device_bytes(lease->raw_weights, 5 * slot);
    for (size_t s = 0; s < 4; ++s)
      expect_range(c, w, s * slot, d.expected_weights(m, active[s]), what + " weights of slot " + std::to_string(s));
    MOE_CHECK(c, untouched(w, 4 * slot, 5 * slot), what, ": slot 4 written");
    if (kScales) {
      const std::vector<uint8_t> s = device_bytes(lease->raw_scales, 5 * scale_slot);
      for (size_t j = 0; j < 4; ++j)
        expect_range(c, s, j * scale_slot, d.expected_scales(m, active[j]), what + " scales of slot " + std::to_string(j));
      MOE_CHECK(c, untouched(s, 4 * scale_slot, 5 * scale_slot), what, ": scale slot 4 written");
    }
    // Every copy on stream (expert mod 8); on stream 3, node by node, expert
    // 3's copies (weights, then scales) before expert 11's.
    std::vector<int> on_stream3, want3;
    // Builds the expected sequence on stream 3 with codes of slot * 2 + kind (0 weights, 1
    // scales). Only nodes holding blocks and a buffer appear. For example, two nodes with scales
    // give 0, 1, 4, 5, 0, 1, 4, 5.
    for (int node = 0; node < int(mat.ptrs.size()); ++node)
      if (mat.blocks[size_t(node)].num_blocks > 0 && mat.ptrs[size_t(node)] != nullptr)
        for (int slot_of_expert : {0, 2})
          for (int kind = 0; kind < (kScales ? 2 : 1); ++kind) want3.push_back(slot_of_expert * 2 + kind);
    // A copy is classed as scales when its destination falls inside the scale buffer. Its offset
    // divided by the slot size then gives the slot it wrote.
    for (const standin::QueuedOp& op : standin::queued_ops()) {
      const bool scale = kScales && op.dst >= lease->raw_scales &&
                         static_cast<uint8_t*>(op.dst) < static_cast<uint8_t*>(lease->raw_scales) + sizes.raw_scales;
      const size_t at = size_t(static_cast<uint8_t*>(op.dst) -
                               static_cast<uint8_t*>(scale ? lease->raw_scales : lease->raw_weights));
      const int s = int(at / (scale ? scale_slot : slot));
      // Each copy must be host to device and must run on the stream of the expert that its slot
      // holds.
      MOE_CHECK(c, op.kind == cudaMemcpyHostToDevice && op.stream == ctx.get_stream(active[size_t(s)]), what,
                ": copy for slot ", s, " on the wrong stream");
      if (op.stream == ctx.get_stream(3)) on_stream3.push_back(s * 2 + (scale ? 1 : 0));
    }
    MOE_CHECK(c, on_stream3 == want3, what, ": order on copy stream 3");
  }
  // An empty active list queues nothing.
  standin::clear_queued_ops();
  // The empty-list call passes the down matrix's real scale list and groups even for unscaled
  // formats. Nothing is queued either way.
  const Matrix<W, T> down = matrix_of(layer, 2);
  upload_expert_weights<W, T>({}, {}, lease->raw_weights, raw_scales, nullptr, down.ptrs, down.scale_ptrs,
                              down.blocks, down.block_bytes, cfg.intermediate_size, cfg.hidden_size, cfg.groupK,
                              cfg.groupN);
  MOE_CHECK(c, standin::queued_ops().empty(), fmt, ": an empty list queued copies");
}

void upload_scenario(Checks& c, int nodes) {
  // Turns on recording so `queued_ops()` lists each copy with its stream and destination.
  standin::record_ops = true;
  standin::strict_device_memory = true;  // a copy outside the staging fails
  // E 16 (experts 3 and 11 share a copy stream); the down matrix has 112
  // blocks of 32 rows, gate and up 2 (fewer than the nodes of a 4-node machine).
  const MOEConfigV2 base = [] {
    // 16 experts, hidden 3584 and intermediate 64 give 112 down blocks and 2 gate/up blocks. A
    // batch of 2 keeps the staging small.
    MOEConfigV2 b = moe_test::small_config(16, 3584, 64, 2);
    b.max_batch_size = 2;
    return b;
  }();
  auto with = [&](int gn, int gk) {
    MOEConfigV2 x = base;
    x.groupN = gn;
    x.groupK = gk;
    return x;
  };
  check_upload<BF16WeightTraits, BFloat16>(c, base, nodes);
  check_upload<FP16WeightTraits, Float16>(c, base, nodes);
  // groupN 1 with groupK 128 gives 32 scale rows per block, with 28 column groups for gate/up and
  // one for down.
  check_upload<FP8WeightTraits, BFloat16>(c, with(1, 128), nodes);
  check_upload<FP8WeightTraits, Float16>(c, with(1, 128), nodes);
  check_upload<WNA16WeightTraits, BFloat16>(c, with(1, 32), nodes);
  check_upload<NVFP4WeightTraits, BFloat16>(c, with(1, 16), nodes);
  check_upload<MXFP4WeightTraits, Float16>(c, with(1, 32), nodes);
  // groupN 32 makes `dn` 1, so each block carries a single scale row per column group.
  MOEConfigV2 no_gate = with(32, 32);  // one scale row per block, and up alone
  no_gate.has_gate_proj = false;
  check_upload<MXFP4WeightTraits, BFloat16>(c, no_gate, nodes);
}

// Each test runs the scenario on a fabricated machine with the given number of nodes and expects
// "ok".
TEST(GpuWeightUpload, StagingIsByteExactOnOneNode) { EXPECT_EQ(run_scenario([](Checks& c, TrackingPlatform&) { upload_scenario(c, 1); }, 1), "ok"); }
TEST(GpuWeightUpload, StagingIsByteExactOnTwoNodes) { EXPECT_EQ(run_scenario([](Checks& c, TrackingPlatform&) { upload_scenario(c, 2); }, 2), "ok"); }
TEST(GpuWeightUpload, StagingIsByteExactOnFourNodes) { EXPECT_EQ(run_scenario([](Checks& c, TrackingPlatform&) { upload_scenario(c, 4); }, 4), "ok"); }

// One upload the context must refuse whole, and the text that says why.
struct Refused {
  // Each case holds the experts, slots, per-node scale pointers, node shares and groupK to pass,
  // plus the text the exception must contain.
  std::vector<int> active, slots;
  std::vector<void*> scales;
  std::vector<NumaBlock> blocks;
  int group_k;
  std::string says;
};

// Node shares of the down matrix that pass the end of a slot: one block too
// many on the last node, the last node's share moved one block on, and a
// negative first block (with the layer's scales and groupK, which are fine).
std::vector<Refused> blocks_past_a_slot(const std::vector<NumaBlock>& blocks, const std::vector<void*>& scales,
                                        int group_k) {
  // Only the last node's share is altered. The message names that node by index.
  const size_t last = blocks.size() - 1;
  const std::string says = "the blocks of node " + std::to_string(last) + " pass a slot of the staging";
  std::vector<NumaBlock> longer = blocks, moved = blocks, negative = blocks;
  longer[last].num_blocks += 1;
  moved[last].start_block += 1;
  negative[last].start_block = -1;
  // Each case asks for expert 6 in slot 1, which the context could otherwise serve.
  return {{{6}, {1}, scales, longer, group_k, says},
          {{6}, {1}, scales, moved, group_k, says},
          {{6}, {1}, scales, negative, group_k, says}};
}

// Each refused upload of the layer's down matrix raises std::invalid_argument
// with its text and queues nothing.
template <class W, class T>
void expect_refused(Checks& c, const MOE_V2<W, T>& layer, const GpuPrefillBuffers& lease,
                    const std::vector<Refused>& refused, int k, int n, int group_n) {
  for (const Refused& r : refused) {
    // The enqueue counter before the call must match the one after, proving a refusal queues
    // nothing.
    const int queued = standin::enqueues;
    try {
      upload_expert_weights<W, T>(r.active, r.slots, lease.raw_weights, lease.raw_scales, nullptr, layer.down_ptrs_,
                                  r.scales, r.blocks, layer.down_block_bytes_, k, n, r.group_k, group_n);
      // Reached only when the call returns instead of throwing.
      c.fail(r.says, ": accepted");
    } catch (const std::invalid_argument& e) {
      MOE_CHECK(c, std::string(e.what()).find(r.says) != std::string::npos, e.what());
    }
    MOE_CHECK(c, standin::enqueues == queued, r.says, ": the refused upload queued copies");
  }
}

TEST(GpuWeightUpload, AnEmptyContextIsRefused) {
  // Called without any lease from the context, with one zeroed host array standing for every
  // buffer. The refusal must say the staging is not allocated.
  uint8_t node[64] = {};
  const int queued = standin::enqueues;
  try {
    upload_expert_weights<WNA16WeightTraits, Float16>({0}, {0}, node, node, nullptr, {node}, {node},
                                                      {NumaBlock{0, 0, 1}}, 64, 4, 32, 32, 1);
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("is not allocated"), std::string::npos) << e.what();
  }
  EXPECT_EQ(standin::enqueues, queued);
}

TEST(GpuWeightUpload, SkippedNodesAndFailedCopies) {
  EXPECT_EQ(run_scenario(
                [](Checks& c, TrackingPlatform&) {
                  MOEConfigV2 cfg = moe_test::small_config(16, 3584, 64, 2);
                  cfg.max_batch_size = 2;
                  cfg.groupK = 128;
                  cfg.use_gpu_prefill = true;
                  const RawLayer<FP8WeightTraits> d(cfg, 9);
                  MOE_FP8 layer(cfg, d.addr(d.w13), d.addr(d.w2), d.addr(d.s13), d.addr(d.s2), 0, 0);
                  auto& ctx = GpuPrefillContext<FP8WeightTraits, BFloat16>::instance();
                  // The skipped-node checks below depend on node 1 owning a share of the down
                  // blocks.
                  MOE_REQUIRE(c, layer.down_blocks_.size() == 2 && layer.down_blocks_[1].num_blocks > 0,
                              "the down matrix is not split over two nodes");
                  auto lease = ctx.acquire();
                  // `slot` spans the 112 down blocks of one expert, and `block` is the byte size
                  // of one 32-row block.
                  const size_t slot = d.expected_weights(2, 0).size(), block = layer.down_block_bytes_;
                  // Node 0's buffer missing: its blocks [0, 56) stay as they were, node 1's arrive.
                  std::vector<void*> ptrs = layer.down_ptrs_;
                  // With node 0's buffer null, its blocks are skipped and the rest of the upload
                  // still proceeds.
                  ptrs[0] = nullptr;
                  // Fills slots 0 and 1, so both the unused slot 0 and node 0's half of slot 1 can
                  // be checked.
                  cudaMemset(lease->raw_weights, kUntouched, 2 * slot);
                  upload_expert_weights<FP8WeightTraits, BFloat16>({6}, {1}, lease->raw_weights, lease->raw_scales,
                                                                   nullptr, ptrs, layer.down_scale_ptrs_,
                                                                   layer.down_blocks_, block, 64, 3584, 128, 1);
                  cudaStreamSynchronize(ctx.get_stream(6));
                  const std::vector<uint8_t> w = device_bytes(lease->raw_weights, 2 * slot);
                  const std::vector<uint8_t> want = d.expected_weights(2, 6);
                  // Slot 0 plus the first 56 blocks of slot 1 must still hold the fill byte.
                  MOE_CHECK(c, untouched(w, 0, slot + 56 * block), "node 0's share or slot 0 written");
                  // From block 56 onward, slot 1 must match expert 6's expected staging.
                  MOE_CHECK(c, std::equal(want.begin() + long(56 * block), want.end(), w.begin() + long(slot + 56 * block)),
                            "node 1's share");
                  // The second copy failing: the CUDA error, named after this source.
                  standin::fail_next("cudaMemcpyAsync", 1);
                  try {
                    upload_expert_weights<FP8WeightTraits, BFloat16>({6}, {1}, lease->raw_weights, lease->raw_scales,
                                                                     nullptr, layer.down_ptrs_, layer.down_scale_ptrs_,
                                                                     layer.down_blocks_, block, 64, 3584, 128, 1);
                    c.fail("failed copy: accepted");
                  } catch (const std::runtime_error& e) {
                    // `rfind(..., 0) == 0` is a starts-with test on the source-location prefix of
                    // the error message.
                    MOE_CHECK(c, std::string(e.what()).rfind("CUDA error at csrc/cuda/moe_v2_gpu_memory.cu:", 0) == 0,
                              e.what());
                  }
                  // Lists the context cannot serve are refused whole, before anything is queued.
                  std::vector<void*> second_without_scales = layer.down_scale_ptrs_;
                  // Node 1 keeps its weight blocks but loses its scale pointer.
                  second_without_scales[1] = nullptr;
                  const std::vector<void*>& scales = layer.down_scale_ptrs_;
                  const std::vector<NumaBlock>& blocks = layer.down_blocks_;
                  // Each list is invalid on its own: more experts than slots, an expert at or
                  // beyond the 16 experts, a negative expert, a slot beyond the staging, a
                  // negative slot, missing scales, and a groupK of 0.
                  std::vector<Refused> refused = {
                      {{6, 7}, {1}, scales, blocks, 128, "2 experts, 1 slots"},
                      {{6, 16}, {1, 2}, scales, blocks, 128, "expert 16 outside [0, 16)"},
                      {{-1}, {1}, scales, blocks, 128, "expert -1 outside [0, 16)"},
                      {{6, 7}, {1, 16}, scales, blocks, 128, "slot 16 outside the staging"},
                      {{6}, {-1}, scales, blocks, 128, "slot -1 outside the staging"},
                      {{6}, {1}, second_without_scales, blocks, 128, "node 1 holds weight blocks but no scales"},
                      {{6}, {1}, scales, blocks, 0, "group sizes 0 x 1 must be positive"},
                  };
                  for (const Refused& r : blocks_past_a_slot(blocks, scales, 128)) refused.push_back(r);
                  // The down matrix has K 64, N 3584 and groupN 1.
                  expect_refused(c, layer, *lease, refused, 64, 3584, 1);
                  // Drains all streams, since the failed upload above may have queued copies
                  // before its failure.
                  for (int i = 0; i < 8; ++i) cudaStreamSynchronize(ctx.get_stream(i));
                },
                2),
            "ok");
}

// A format without scales: node shares past a slot are refused the same way.
TEST(GpuWeightUpload, BlocksPastASlotAreRefusedWithoutScales) {
  EXPECT_EQ(run_scenario(
                [](Checks& c, TrackingPlatform&) {
                  MOEConfigV2 cfg = moe_test::small_config(16, 3584, 64, 2);
                  cfg.max_batch_size = 2;
                  cfg.use_gpu_prefill = true;
                  const RawLayer<BF16WeightTraits> d(cfg, 11);
                  // Scale addresses are 0 because BF16 has no scales.
                  MOE_BF16 layer(cfg, d.addr(d.w13), d.addr(d.w2), 0, 0, 0, 0);
                  auto lease = GpuPrefillContext<BF16WeightTraits, BFloat16>::instance().acquire();
                  MOE_REQUIRE(c, layer.down_blocks_.size() == 2 && layer.down_blocks_[1].num_blocks > 0,
                              "the down matrix is not split over two nodes");
                  // An empty scale list with groupK and groupN 0 matches what an unscaled format
                  // passes, so only the node shares can cause the refusal.
                  expect_refused(c, layer, *lease, blocks_past_a_slot(layer.down_blocks_, {}, 0), 64, 3584, 0);
                },
                2),
            "ok");
}

}  // namespace
