// The layer object as a store: shared buffers of an instantiation, second and
// larger layers, teardown, rollback of failed constructions at every
// allocation, pinning, global scales, the configuration copy, and the layer
// types this build refuses. Scenarios run in forked children on a described
// 1-node machine whose NUMA allocations are tracked.
#include <gtest/gtest.h>

#include <stdexcept>

#include "cuda_standin.h"
#include "test_moe_util.h"

namespace moe_test {
namespace {

// Raw starts of the shared buffers of instantiation L.
template <class L>
std::set<void*> shared_blocks() {
  // Only non-null pointers are added, so an empty set means none of the instantiation's shared
  // buffers is allocated. Each pointer is mapped through raw_of, so the set can be compared with
  // the platform's live blocks.
  std::set<void*> s;
  // The loop runs over pointers to the two static scratch sets, so one body covers both the
  // prefill and the decode buffers.
  for (const auto* f : {&L::prefill_scratch_, &L::decode_scratch_}) {
    for (const void* p : {static_cast<const void*>(f->input_buf), static_cast<const void*>(f->grouped_input),
                          static_cast<const void*>(f->gate_out), static_cast<const void*>(f->up_out),
                          static_cast<const void*>(f->down_out)})
      if (p) s.insert(TrackingPlatform::raw_of(p));
  }
  // The decode staging record has its own four buffers, which are added the same way as the
  // scratch buffers.
  const auto& d = L::decode_staging_;
  for (const void* p : {static_cast<const void*>(d.input), static_cast<const void*>(d.expert_ids),
                        static_cast<const void*>(d.weights), static_cast<const void*>(d.output)})
    if (p) s.insert(TrackingPlatform::raw_of(p));
  return s;
}

// Collects the raw starts of one layer's per-node weight and scale buffers. A node with no share
// holds nullptr in these vectors and adds nothing.
template <class L>
std::set<void*> node_blocks(const L& layer) {
  std::set<void*> s;
  for (const auto* v : {&layer.gate_ptrs_, &layer.up_ptrs_, &layer.down_ptrs_, &layer.gate_scale_ptrs_,
                        &layer.up_scale_ptrs_, &layer.down_scale_ptrs_})
    for (void* p : *v)
      if (p) s.insert(TrackingPlatform::raw_of(p));
  return s;
}

// Takes a snapshot of the pin registry's keys while holding its mutex. The keys are the pointers
// as they were pinned, so callers that compare them with allocations convert them with raw_of
// first.
std::set<void*> pinned_now() {
  std::lock_guard<std::mutex> lock(pins().mutex);
  std::set<void*> s;
  for (const auto& kv : pins().pinned) s.insert(kv.first);
  return s;
}

// True only when no layer is live, no shared buffer remains, and the staging and shape records are
// back to zero. Because the records are cleared, the next first layer can size the buffers again.
template <class L>
bool shared_state_empty() {
  return L::instance_count_.load() == 0 && shared_blocks<L>().empty() && L::decode_staging_.max_num_seqs == 0 &&
         L::shared_shape_.top_k == 0;
}

// Checks that the first layer of an instantiation sizes every shared buffer from its own shape.
// Prefill buffers hold group_max_len rows and decode buffers hold max_num_seqs rows. For example,
// prefill input_buf is 8 × 256 × 2 = 4096 bytes, while decode gate_out is 3 × 4 × 128 × 4 = 6144
// bytes.
TEST(MoeStore, SharedBuffersSizedByTheFirstLayer) {
  EXPECT_EQ(run_scenario([](Checks& c, TrackingPlatform&) {
              MOEConfigV2 cfg = small_config(4, 256, 128, 3);  // max_num_seqs 4, group_max_len 8
              const LayerData<BF16WeightTraits, BFloat16> d(cfg, 1);
              auto layer = build(d);
              using L = MOE_BF16;
              // k, h and i are the top_k, hidden size and intermediate size that cfg was built
              // with.
              const uint64_t k = 3, h = 256, i = 128;
              struct Expect {
                const char* what;
                const void* p;
                uint64_t bytes;
              };
              // Input and grouped buffers hold 2-byte BFloat16 values. Projection outputs and the
              // staging output hold 4-byte floats, and expert_ids and weights take 4 bytes per
              // slot. For example, staging expert_ids is 4 × 3 × 4 = 48 bytes.
              const Expect want[] = {
                  {"prefill input_buf", L::prefill_scratch_.input_buf, 8 * h * 2},
                  {"prefill grouped_input", L::prefill_scratch_.grouped_input, k * 8 * h * 2},
                  {"prefill gate_out", L::prefill_scratch_.gate_out, k * 8 * i * 4},
                  {"prefill up_out", L::prefill_scratch_.up_out, k * 8 * i * 4},
                  {"prefill down_out", L::prefill_scratch_.down_out, k * 8 * h * 4},
                  {"decode input_buf", L::decode_scratch_.input_buf, 4 * h * 2},
                  {"decode grouped_input", L::decode_scratch_.grouped_input, k * 4 * h * 2},
                  {"decode gate_out", L::decode_scratch_.gate_out, k * 4 * i * 4},
                  {"decode up_out", L::decode_scratch_.up_out, k * 4 * i * 4},
                  {"decode down_out", L::decode_scratch_.down_out, k * 4 * h * 4},
                  {"staging input", L::decode_staging_.input, 4 * h * 2},
                  {"staging expert_ids", L::decode_staging_.expert_ids, 4 * k * 4},
                  {"staging weights", L::decode_staging_.weights, 4 * k * 4},
                  {"staging output", L::decode_staging_.output, 4 * h * 4},
              };
              for (const Expect& e : want) {
                MOE_CHECK(c, e.p != nullptr, e.what);
                if (!e.p) continue;
                // Alignment is checked on the pointer the layer uses, not on the raw block behind
                // it.
                MOE_CHECK(c, reinterpret_cast<uintptr_t>(e.p) % 64 == 0, e.what, " not 64-byte aligned");
                MOE_CHECK(c, TrackingPlatform::requested_bytes(e.p) == e.bytes, e.what, " holds ",
                          TrackingPlatform::requested_bytes(e.p), " bytes, want ", e.bytes);
                // The registry maps each pinned pointer to the length it pinned. A buffer counts
                // as pinned whole only if that length equals its requested size.
                std::lock_guard<std::mutex> lock(pins().mutex);
                auto it = pins().pinned.find(const_cast<void*>(e.p));
                MOE_CHECK(c, it != pins().pinned.end() && it->second == e.bytes, e.what, " not pinned whole");
              }
              // The staging buffers start zeroed.
              const auto& s = L::decode_staging_;
              // Only the staging buffers are required to start zeroed. The scratch contents are
              // not checked.
              const auto* in = reinterpret_cast<const uint8_t*>(s.input);
              MOE_CHECK(c, std::all_of(in, in + 4 * h * 2, [](uint8_t b) { return b == 0; }), "staging input");
              // Comparing bit patterns makes a -0.0f count as nonzero.
              MOE_CHECK(c, std::all_of(s.output, s.output + 4 * h, [](float f) { return bits_of(f) == 0; }),
                        "staging output");
              MOE_CHECK(c, s.max_num_seqs == 4 && s.hidden_size == 256 && s.top_k == 3, "staging record");
            }),
            "ok");
}

// Checks that later layers reuse the first layer's shared buffers, that larger layers are refused,
// and that the last teardown frees the shared state.
TEST(MoeStore, LaterLayersShareOrAreRefused) {
  EXPECT_EQ(run_scenario([](Checks& c, TrackingPlatform& plat) {
              using L = MOE_BF16;
              const MOEConfigV2 first_cfg = small_config(4, 256, 128, 3);
              const LayerData<BF16WeightTraits, BFloat16> d1(first_cfg, 1);
              auto first = build(d1);
              // This snapshot is compared after each later step, so any reallocation of the shared
              // buffers shows up.
              const std::set<void*> shared = shared_blocks<L>();

              // A second, smaller layer allocates only its own node buffers and computes in the shared ones.
              MOEConfigV2 small = small_config(2, 128, 64, 2);
              // Every dimension of the second layer is at or below the first layer's: 2 sequences,
              // groups of 4, hidden size 128 and intermediate size 64.
              small.max_num_seqs = 2;
              small.group_max_len = 4;
              const LayerData<BF16WeightTraits, BFloat16> d2(small, 2);
              // Whatever is live after the build but not in this set was allocated by the second
              // construction.
              const std::set<void*> before = plat.live_blocks();
              const std::set<void*> pinned_before = pinned_now();
              auto second = build(d2);
              std::set<void*> added, pins_added;
              for (void* p : plat.live_blocks())
                if (!before.count(p)) added.insert(p);
              for (void* p : pinned_now())
                if (!pinned_before.count(p)) pins_added.insert(TrackingPlatform::raw_of(p));
              MOE_CHECK(c, added == node_blocks(*second), "second layer allocated more than its node buffers");
              MOE_CHECK(c, pins_added == node_blocks(*second), "second layer pinned more than its node buffers");
              MOE_CHECK(c, shared_blocks<L>() == shared, "shared buffers changed");
              MOE_CHECK(c, L::instance_count_.load() == 2, "instance count");
              // There are qlen × top_k = 2 × 2 slots. The -1 id marks a slot with no expert, and
              // the negative weight checks the sign path. The result must match reference_layer
              // exactly.
              const std::vector<int32_t> ids{1, 0, -1, 1};
              const std::vector<float> w{0.5f, 2.0f, 1.0f, -1.0f};
              const std::vector<BFloat16> x = random_input<BFloat16>(2, 128, 3);
              std::vector<float> out(2 * 128);
              second->forward_prefill(2, 2, ids.data(), w.data(), x.data(), out.data());
              MOE_CHECK(c, first_difference(out, reference_layer(d2, 2, 2, ids, w, x)).empty(), "second layer result");

              // A layer larger than the shared buffers in any dimension is refused
              // before anything is allocated.
              const std::pair<const char*, void (*)(MOEConfigV2&)> larger[] = {
                  {"top_k", [](MOEConfigV2& g) { g.top_k = 4; }},
                  {"hidden_size", [](MOEConfigV2& g) { g.hidden_size = 288; }},
                  {"intermediate_size", [](MOEConfigV2& g) { g.intermediate_size = 160; }},
                  {"max_num_seqs", [](MOEConfigV2& g) { g.max_num_seqs = 5; }},
                  {"group_max_len", [](MOEConfigV2& g) { g.group_max_len = 9; }},
              };
              // Each edit raises exactly one dimension one step above the first layer's: top_k 4 >
              // 3, hidden 288 > 256, intermediate 160 > 128, max_num_seqs 5 > 4 and group_max_len
              // 9 > 8. The error text must name that field.
              for (const auto& [name, edit] : larger) {
                MOEConfigV2 big = first_cfg;
                edit(big);
                const LayerData<BF16WeightTraits, BFloat16> db(big, 4);
                const std::set<void*> live = plat.live_blocks();
                try {
                  // The returned layer is discarded. If construction succeeded, the layer is
                  // destroyed at the end of this statement and the test records the failure.
                  build(db);
                  c.fail(name, ": larger layer accepted");
                } catch (const std::invalid_argument& e) {
                  MOE_CHECK(c, std::string(e.what()).find(name) != std::string::npos, e.what());
                }
                // An unchanged live set shows the refusal happened before any allocation, not
                // after a rollback.
                MOE_CHECK(c, plat.live_blocks() == live, name, ": refusal left allocations");
                MOE_CHECK(c, L::instance_count_.load() == 2, name, ": instance count changed");
              }

              // The last layer's teardown frees everything of the instantiation.
              const std::set<void*> first_blocks = node_blocks(*first);
              // The first layer still counts, so releasing the second must leave the shared
              // buffers in place.
              second.reset();
              MOE_CHECK(c, shared_blocks<L>() == shared, "shared buffers freed before the last layer");
              first.reset();
              // Releasing the last layer frees the shared buffers and resets the count and the
              // sizing records.
              MOE_CHECK(c, shared_state_empty<L>(), "shared state left after the last layer");
              for (void* p : shared) MOE_CHECK(c, !plat.live_blocks().count(p), "shared block still allocated");
              for (void* p : first_blocks) MOE_CHECK(c, !plat.live_blocks().count(p), "node block still allocated");
              MOE_CHECK(c, pinned_now().empty(), "buffers left pinned");

              // A new lifetime sizes the buffers by its own first layer, larger included.
              MOEConfigV2 bigger = first_cfg;
              // 16 exceeds the 8 of the earlier lifetime, which would be refused while it lived.
              // The new lifetime therefore sizes prefill input_buf to 16 × 256 × 2 = 8192 bytes.
              bigger.group_max_len = 16;
              const LayerData<BF16WeightTraits, BFloat16> d3(bigger, 5);
              auto third = build(d3);
              MOE_CHECK(c, TrackingPlatform::requested_bytes(L::prefill_scratch_.input_buf) == 16 * 256 * 2,
                        "new lifetime sizes");
            }),
            "ok");
}

// The shared state is static per template instantiation. The BF16 and FP8 layers are each counted
// once, and each instantiation is sized by its own first layer (256 versus 128 hidden).
TEST(MoeStore, InstantiationsShareNothing) {
  EXPECT_EQ(run_scenario([](Checks& c, TrackingPlatform&) {
              const LayerData<BF16WeightTraits, BFloat16> db(small_config(), 1);
              MOEConfigV2 cf = small_config(2, 128, 64, 2);
              cf.groupK = 128;
              const LayerData<FP8WeightTraits, BFloat16> df(cf, 2);
              auto a = build(db);
              auto b = build(df);
              MOE_CHECK(c, MOE_BF16::instance_count_.load() == 1 && MOE_FP8::instance_count_.load() == 1, "counts");
              MOE_CHECK(c, MOE_FP8::shared_shape_.hidden_size == 128 && MOE_BF16::shared_shape_.hidden_size == 256,
                        "each sized by its own first layer");
              std::set<void*> sa = shared_blocks<MOE_BF16>(), sb = shared_blocks<MOE_FP8>();
              for (void* p : sa) MOE_CHECK(c, !sb.count(p), "a shared buffer is shared across instantiations");
              a.reset();
              // Dropping the only BF16 layer tears down the BF16 shared state, while the FP8
              // buffers stay exactly as they were.
              MOE_CHECK(c, shared_blocks<MOE_FP8>() == sb, "teardown of one touched the other");
            }),
            "ok");
}

// Fails the n-th allocation of a construction for every n it makes: each
// failure raises std::bad_alloc and leaves allocations, pins and the
// instance count exactly as before.
template <class W, class T>
void check_rollback(Checks& c, TrackingPlatform& plat, const MOEConfigV2& cfg, int live_layers) {
  using L = MOE_V2<W, T>;
  // The live, pinned and shared sets are taken before the loop, and every failed attempt must
  // restore them exactly.
  const LayerData<W, T> d(cfg, 8);
  const std::set<void*> live = plat.live_blocks();
  const std::set<void*> pinned = pinned_now();
  const std::set<void*> shared = shared_blocks<L>();
  // Allocation n is made to fail for n = 0, 1, 2 and so on. The first n at which construction
  // succeeds exceeds the number of allocations it makes, so every allocation point has been failed
  // once.
  for (int n = 0;; ++n) {
    plat.fail_allocation_in(n);
    try {
      auto layer = build(d, true);
      // Injection is disarmed before the layer leaves scope, so its teardown cannot hit an
      // injected failure.
      plat.fail_allocation_in(-1);
      // A construction making fewer than three allocations is reported, since the rollback would
      // then cover too few points.
      MOE_CHECK(c, n >= 3, "construction needed only ", n, " allocations");
      break;  // every allocation point has been failed once
    } catch (const std::bad_alloc&) {
    }
    // Injection is disarmed after a failure too, so the checks below and the next iteration start
    // clean.
    plat.fail_allocation_in(-1);
    MOE_CHECK(c, plat.live_blocks() == live, W::kName, " failure at allocation ", n, " left memory");
    MOE_CHECK(c, pinned_now() == pinned, W::kName, " failure at allocation ", n, " left pins");
    MOE_CHECK(c, L::instance_count_.load() == live_layers, W::kName, " failure at allocation ", n, " count");
    MOE_CHECK(c, shared_blocks<L>() == shared, W::kName, " failure at allocation ", n, " shared buffers");
    // This cap ends the loop if construction keeps failing past 100 allocation points.
    if (n > 100) {
      c.fail("construction never succeeded");
      break;
    }
  }
}

TEST(MoeStore, FailedConstructionLeavesNothing) {
  EXPECT_EQ(run_scenario([](Checks& c, TrackingPlatform& plat) {
              // The pool is initialised before check_rollback takes its snapshot, so the pool's
              // allocations belong to the baseline.
              Backend_NUMA::init(1, 0, 0);  // the pool's own memory is not the layer's
              MOEConfigV2 fp8 = small_config();
              fp8.groupK = 128;
              check_rollback<BF16WeightTraits, BFloat16>(c, plat, small_config(), 0);
              check_rollback<FP8WeightTraits, BFloat16>(c, plat, fp8, 0);
              // With a live first layer the failing second one must not disturb it.
              const LayerData<FP16WeightTraits, Float16> d(small_config(), 9);
              auto first = build(d);
              check_rollback<FP16WeightTraits, Float16>(c, plat, small_config(), 1);
              MOE_CHECK(c, MOE_FP16::instance_count_.load() == 1, "first layer lost");
            }),
            "ok");
}

// Checks that layer configurations this build cannot serve throw without leaving host or device
// resources behind.
TEST(MoeStore, RefusedLayerTypesLeaveNothing) {
  EXPECT_EQ(run_scenario([](Checks& c, TrackingPlatform& plat) {
              Backend_NUMA::init(1, 0, 0);
              const std::set<void*> live = plat.live_blocks();
              // a is a nonzero host address passed as weights, so only the refusal itself is being
              // tested.
              std::vector<uint8_t> bytes(1 << 20);
              const uint64_t a = reinterpret_cast<uint64_t>(bytes.data());
              // The helper expects a runtime_error whose text contains the given fragment. In
              // every case, the live host blocks must match the snapshot afterwards.
              auto expect_runtime_error = [&](const char* what, const std::function<void()>& f, const char* text) {
                try {
                  f();
                  c.fail(what, ": accepted");
                } catch (const std::runtime_error& e) {
                  MOE_CHECK(c, std::string(e.what()).find(text) != std::string::npos, what, ": ", e.what());
                }
                MOE_CHECK(c, plat.live_blocks() == live, what, ": left memory");
              };
              // The GPU context of a machine without a driver cannot be made.
              MOEConfigV2 gpu = small_config();
              gpu.use_gpu_prefill = true;
              standin::fail_every_call(cudaErrorInsufficientDriver);
              expect_runtime_error("use_gpu_prefill", [&] { MOE_BF16(gpu, a, a, 0, 0, 0, 0); },
                                   "CUDA error at csrc/cuda/moe_v2_gpu_memory.cu:");
              // Injected failures are cleared before checking, so later device calls in this child
              // behave normally.
              standin::clear_failures();
              MOE_CHECK(c, MOE_BF16::instance_count_.load() == 0, "instance count");
              MOE_CHECK(c, standin::live_allocations() == 0 && standin::live_streams() == 0, "device resources left");
              // Missing weight or scale addresses are refused before anything is read.
              MOEConfigV2 f8 = small_config();
              f8.groupK = 128;
              try {
                // The fourth argument is zero while the fifth is given. The FP8 layer must throw
                // invalid_argument naming w13_scale.
                MOE_FP8(f8, a, a, 0, a, 0, 0);
                c.fail("FP8 without w13_scale accepted");
              } catch (const std::invalid_argument& e) {
                MOE_CHECK(c, std::string(e.what()).find("w13_scale") != std::string::npos, e.what());
              }
            }),
            "ok");
}

// Checks that exactly the node weight buffers, plus the scale buffers for FP8, are pinned at their
// full sizes. Both unregistering and registering must be repeatable.
TEST(MoeStore, PinningFollowsTheNodeBuffers) {
  EXPECT_EQ(run_scenario([](Checks& c, TrackingPlatform&) {
              // The lambda collects the layer's node and scale pointers that appear as keys in the
              // pin registry, under its mutex.
              auto layer_pins = [](const auto& layer) {
                std::set<void*> s;
                std::lock_guard<std::mutex> lock(pins().mutex);
                for (const auto* v : {&layer.gate_ptrs_, &layer.up_ptrs_, &layer.down_ptrs_, &layer.gate_scale_ptrs_,
                                      &layer.up_scale_ptrs_, &layer.down_scale_ptrs_})
                  for (void* p : *v)
                    if (p && pins().pinned.count(p)) s.insert(p);
                return s;
              };
              // BF16: gate, up and down; their sizes are the whole buffers.
              const LayerData<BF16WeightTraits, BFloat16> db(small_config(), 1);
              auto b = build(db);
              const std::set<void*> want_b{b->gate_ptrs_[0], b->up_ptrs_[0], b->down_ptrs_[0]};
              MOE_CHECK(c, layer_pins(*b) == want_b, "BF16 pins");
              {
                std::lock_guard<std::mutex> lock(pins().mutex);
                // The up buffer is pinned with the length the layer recorded in up_sizes_.
                MOE_CHECK(c, pins().pinned[b->up_ptrs_[0]] == b->up_sizes_[0], "pinned size");
              }
              // Unregistering twice and then registering twice must leave the same pin set as the
              // first registration. Both calls must therefore tolerate repeats.
              b->unregister_numa_weights();
              MOE_CHECK(c, layer_pins(*b).empty(), "unregister");
              b->unregister_numa_weights();
              b->register_numa_weights();
              b->register_numa_weights();
              MOE_CHECK(c, layer_pins(*b) == want_b, "register again");
              // FP8: the three weight buffers and the three scale buffers.
              MOEConfigV2 cf = small_config();
              cf.groupK = 128;
              const LayerData<FP8WeightTraits, Float16> df(cf, 2);
              auto f = build(df);
              const std::set<void*> want_f{f->gate_ptrs_[0],       f->up_ptrs_[0],       f->down_ptrs_[0],
                                           f->gate_scale_ptrs_[0], f->up_scale_ptrs_[0], f->down_scale_ptrs_[0]};
              MOE_CHECK(c, layer_pins(*f) == want_f, "FP8 pins");
              // Without a gate: up and down only, the gate members stay empty.
              MOEConfigV2 cu = small_config();
              // Without a gate, w13 holds only the up matrix, so w13_mat_count_ is 1 and every
              // gate member stays empty.
              cu.has_gate_proj = false;
              const LayerData<FP16WeightTraits, Float16> du(cu, 3);
              auto u = build(du);
              MOE_CHECK(c, u->gate_ptrs_[0] == nullptr && u->gate_sizes_[0] == 0 && u->gate_blocks_[0].num_blocks == 0,
                        "gate members of an ungated layer");
              MOE_CHECK(c, layer_pins(*u) == (std::set<void*>{u->up_ptrs_[0], u->down_ptrs_[0]}), "ungated pins");
              MOE_CHECK(c, u->w13_mat_count_ == 1, "w13_mat_count_");
              b.reset();
              f.reset();
              u.reset();
              // Destroying all three layers must release every pin they made.
              MOE_CHECK(c, pinned_now().empty(), "pins left after teardown");
            }),
            "ok");
}

// Checks that global scale arrays are copied at construction, that a stride below 1 gives blocks
// of 32, and that get_config returns every field exactly as given.
TEST(MoeStore, GlobalScalesConfigAndBlockSize) {
  EXPECT_EQ(run_scenario([](Checks& c, TrackingPlatform&) {
              MOEConfigV2 cfg = small_config();
              cfg.has_gate_proj = false;
              cfg.stride = -3;  // blocks of 32
              LayerData<BF16WeightTraits, BFloat16> d(cfg, 1);
              // These local copies give the constructor addresses that the test can overwrite
              // later without altering d.
              std::vector<float> g13 = d.g13, g2 = d.g2;
              const uint64_t w13 = d.addr(d.w13), w2 = d.addr(d.w2);
              {
                MOE_BF16 both(cfg, w13, w2, 0, 0, d.addr(g13), d.addr(g2));
                const std::vector<float> want13 = g13, want2 = g2;
                g13.assign(g13.size(), -7.0f);  // later changes of the engine's arrays are not seen
                g2.assign(g2.size(), -7.0f);
                // The pointers differ from the caller's arrays, and their contents still equal the
                // values from before the overwrite, so the layer holds its own copies.
                MOE_CHECK(c, both.w13_global_scale_ != g13.data() && both.w2_global_scale_ != g2.data(), "not copied");
                MOE_CHECK(c, std::equal(want13.begin(), want13.end(), both.w13_global_scale_), "w13 copy (E floats)");
                MOE_CHECK(c, std::equal(want2.begin(), want2.end(), both.w2_global_scale_), "w2 copy");
                MOE_CHECK(c, both.block_n_ == 32 && both.block_k_ == 32, "stride below 1 gives 32");
                // For a 16-bit format, locate_scales returns nullptr whatever block it is asked
                // for.
                MOE_CHECK(c, both.locate_scales(both.up_scale_ptrs_, 0, 1, 4, 2, 32, 256) == nullptr,
                          "16-bit formats have no scales");
              }
              {
                // Only the w2 global scale is given. The w13 scale stays null, and the w2 array is
                // still copied rather than referenced.
                MOE_BF16 one(cfg, w13, w2, 0, 0, 0, d.addr(g2));
                MOE_CHECK(c, one.w13_global_scale_ == nullptr, "absent w13 global scale");
                MOE_CHECK(c, one.w2_global_scale_ != nullptr && one.w2_global_scale_ != g2.data() &&
                                 one.w2_global_scale_[1] == g2[1],
                          "a single given array is copied too");
              }
              {
                MOE_BF16 none(cfg, w13, w2, 0, 0, 0, 0);
                MOE_CHECK(c, none.w13_global_scale_ == nullptr && none.w2_global_scale_ == nullptr, "none given");
              }
              // cfg gives back every field as given, those no code reads included.
              MOEConfigV2 all = small_config(6, 128, 96, 5);
              all.num_processes = 1;
              all.process_id = 0;
              all.gpu_id = 3;
              all.has_gate_proj = true;
              all.max_batch_size = 77;
              all.max_num_seqs = 3;
              all.stride = 32;
              all.group_min_len = 11;
              all.group_max_len = 13;
              all.groupN = 7;
              all.groupK = 9;
              all.swiglu_alpha = 1.25f;
              all.swiglu_limit = 6.5f;
              all.activation_type = 4;
              const LayerData<BF16WeightTraits, BFloat16> da(all, 2);
              MOE_BF16 layer(all, da.addr(da.w13), da.addr(da.w2), 0, 0, 0, 0);
              // use_gpu_prefill is never set here, so it must come back false.
              const MOEConfigV2 got = layer.get_config();
              MOE_CHECK(c,
                        got.num_processes == 1 && got.process_id == 0 && got.gpu_id == 3 && got.has_gate_proj &&
                            got.expert_num == 6 && got.top_k == 5 && got.hidden_size == 128 &&
                            got.intermediate_size == 96 && got.max_batch_size == 77 && got.max_num_seqs == 3 &&
                            got.stride == 32 && got.group_min_len == 11 && got.group_max_len == 13 &&
                            got.groupN == 7 && got.groupK == 9 && got.swiglu_alpha == 1.25f &&
                            got.swiglu_limit == 6.5f && got.activation_type == 4 && !got.use_gpu_prefill,
                        "cfg copy");
            }),
            "ok");
}

}  // namespace
}  // namespace moe_test
