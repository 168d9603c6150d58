// decode_one and forward_many_impl of the 16-bit and FP8 layers against a
// scalar reference of the same operation order (bit for bit), routing edge
// cases, and refusal of bad input before anything is written. Every scenario
// runs in a forked child on a described 1-node machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <thread>

#include "test_moe_util.h"

namespace moe_test {
namespace {

// Runs the body in a forked child through run_scenario with its default machine and drops the
// platform argument; callers expect the returned string to be "ok".
std::string in_child(const std::function<void(Checks&)>& body) {
  return run_scenario([&](Checks& c, TrackingPlatform&) { body(c); });
}

// Forward in chunks (prefill scratch), forward on the decode scratch, and a
// decode of every token, all against the reference.
template <class W, class T>
void check_against_reference(Checks& c, const MOEConfigV2& cfg, uint32_t seed) {
  // The seed fixes the weights, and seed + 1 and seed + 2 fix the routing and the input, so the
  // three differ but repeat from run to run.
  const LayerData<W, T> d(cfg, seed);
  auto layer = build(d);
  const int h = cfg.hidden_size, k = cfg.top_k;
  // With group_max_len 16, for example, qlen is 27: one full chunk of 16 rows, then a partial
  // chunk of 11.
  const int qlen = 2 * cfg.group_max_len - 5;  // two chunks, the second partial
  const Routing r = random_routing(qlen, k, cfg.expert_num, seed + 1);
  const std::vector<T> x = random_input<T>(qlen, h, seed + 2);
  const std::vector<float> want = reference_layer(d, qlen, k, r.ids, r.weights, x);
  // Decode is checked on the first two tokens, the middle one and the last, so both chunks are
  // covered.
  check_forward_and_decode(c, "", *layer, qlen, k, r.ids, r.weights, x, want, {0, 1, qlen / 2, qlen - 1});

  // forward_many is bounded by the decode scratch (max_num_seqs tokens, as the refusal test below
  // shows), so only the first few tokens go through it. Their rows are compared with the same
  // prefix of the reference, since each token's output depends only on its own row.
  const int few = std::min(qlen, cfg.max_num_seqs);
  // NaN fill: any output row the call leaves unwritten shows up as a difference.
  std::vector<float> few_out(size_t(few) * h, std::numeric_limits<float>::quiet_NaN());
  layer->forward_many(few, k, r.ids.data(), r.weights.data(), x.data(), few_out.data());
  const std::string diff = first_difference(few_out, std::vector<float>(want.begin(), want.begin() + size_t(few) * h));
  MOE_CHECK(c, diff.empty(), "forward_many: ", diff);
}

// edit changes the small config before run; run fixes the weight traits and activation type
// through its template arguments.
struct FormatCase {
  const char* name;
  std::function<void(Checks&, MOEConfigV2&)> run;
  std::function<void(MOEConfigV2&)> edit;
};

template <class W, class T>
std::function<void(Checks&, MOEConfigV2&)> run_as() {
  return [](Checks& c, MOEConfigV2& cfg) { check_against_reference<W, T>(c, cfg, 17); };
}

TEST(MoeCompute, MatchesReferenceAcrossFormatsAndActivations) {
  const FormatCase cases[] = {
      {"BF16 SiLU", run_as<BF16WeightTraits, BFloat16>(), [](MOEConfigV2&) {}},
      {"BF16 with unread group sizes 0", run_as<BF16WeightTraits, BFloat16>(),
       [](MOEConfigV2& c) {
         // The BF16 layer takes no scales, so zero group sizes must be accepted and must not
         // change the result.
         c.groupN = 0;
         c.groupK = 0;
       }},
      {"BF16 no gate, squared ReLU", run_as<BF16WeightTraits, BFloat16>(),
       [](MOEConfigV2& c) { c.has_gate_proj = false; }},
      {"BF16 swiglu-oai, limit 7", run_as<BF16WeightTraits, BFloat16>(),
       [](MOEConfigV2& c) {
         // Type 1 with a limit selects the swiglu-oai form: the gate is clamped from above, the up
         // value to [-7, 7].
         c.activation_type = 1;
         c.swiglu_limit = 7.0f;
       }},
      {"FP16 clamped SiLU, block 64", run_as<FP16WeightTraits, Float16>(),
       [](MOEConfigV2& c) {
         // Type 0 with a positive limit clamps gate and up in SiLU; stride 64 gives blocks of 64
         // rows.
         c.swiglu_limit = 3.0f;
         c.stride = 64;
       }},
      {"FP16 no gate, clamped squared ReLU", run_as<FP16WeightTraits, Float16>(),
       [](MOEConfigV2& c) {
         c.has_gate_proj = false;
         // Without a gate the limit clamps the squared ReLU's input to [0, 1.5].
         c.swiglu_limit = 1.5f;
       }},
      {"FP8 column scales (1 x 128)", run_as<FP8WeightTraits, BFloat16>(), [](MOEConfigV2& c) { c.groupK = 128; }},
      {"FP8 column scales, block 32 from stride 0", run_as<FP8WeightTraits, BFloat16>(),
       [](MOEConfigV2& c) {
         // Stride 0 makes the layer fall back to its default block of 32 rows, per the case name.
         c.stride = 0;
         c.groupK = 128;
       }},
      {"FP8 block scales (128 x 128)", run_as<FP8WeightTraits, BFloat16>(),
       [](MOEConfigV2& c) {
         // 128 x 128 block scales: one scale for each group of 128 rows and 128 columns.
         c.groupN = 128;
         c.groupK = 128;
       }},
      {"FP8 half activations, groupN = block, one K group, swiglu-oai", run_as<FP8WeightTraits, Float16>(),
       [](MOEConfigV2& c) {
         // groupN equals the 32-row block, so each block has exactly one row group; groupK 4096
         // gives a single K group across the row.
         c.groupN = 32;
         c.groupK = 4096;
         c.activation_type = 1;
         c.swiglu_limit = 2.0f;
       }},
      {"FP8 half activations, per-row scales, block 64, no gate", run_as<FP8WeightTraits, Float16>(),
       [](MOEConfigV2& c) {
         // One scale per row (groupN 1) with K groups of 256, on 64-row blocks.
         c.groupN = 1;
         c.groupK = 256;
         c.stride = 64;
         c.has_gate_proj = false;
       }},
  };
  // Each case runs in its own child, so a crash or a corrupted layer in one cannot affect the
  // next; SCOPED_TRACE names the failing case.
  for (const FormatCase& fc : cases) {
    SCOPED_TRACE(fc.name);
    EXPECT_EQ(in_child([&](Checks& c) {
                // A fresh config for each case, so one case's edits never carry over into another.
                MOEConfigV2 cfg = small_config();
                fc.edit(cfg);
                fc.run(c, cfg);
              }),
              "ok");
  }
}

// The batch grouped by expert: rows of each expert in token order, experts
// ascending, one row per (token, slot) naming an expert.
TEST(MoeCompute, GroupsRowsByExpertInTokenOrder) {
  EXPECT_EQ(in_child([](Checks& c) {
              // 3 experts, hidden 128, intermediate 64, top_k 2, as the buffer sizes below assume
              // (6 rows = 3 tokens x 2 slots).
              MOEConfigV2 cfg = small_config(3, 128, 64, 2);
              const LayerData<BF16WeightTraits, BFloat16> d(cfg, 5);
              auto layer = build(d);
              // Token 0 routes to {2, 0}, token 1 to {2, empty}, token 2 to {0, 2}. The weight 7.0
              // on the empty slot must have no effect.
              const std::vector<int32_t> ids{2, 0, 2, -1, 0, 2};
              const std::vector<float> w{0.5f, -1.0f, 2.0f, 7.0f, 0.25f, 1.5f};
              const std::vector<BFloat16> x = random_input<BFloat16>(3, 128, 6);
              // Grouped and scratch buffers hold qlen * k = 6 rows, though only 5 slots name an
              // expert.
              std::vector<BFloat16> input_buf(3 * 128), grouped(6 * 128);
              std::vector<float> gate(6 * 64), up(6 * 64), down(6 * 128), out(3 * 128);
              layer->forward_many_impl(3, 2, ids.data(), w.data(), x.data(), out.data(), input_buf.data(),
                                       grouped.data(), gate.data(), up.data(), down.data());
              // Expert 0: tokens 0 and 2; expert 2: tokens 0, 1 and 2.
              const int rows[5] = {0, 2, 0, 1, 2};
              // 256 bytes is one row of 128 BF16 values.
              for (int r = 0; r < 5; ++r)
                MOE_CHECK(c, std::memcmp(&grouped[r * 128], &x[rows[r] * 128], 256) == 0, "grouped row ", r);
              const std::string diff = first_difference(out, reference_layer(d, 3, 2, ids, w, x));
              MOE_CHECK(c, diff.empty(), diff);
            }),
            "ok");
}

// Rows that no task owns keep their contents: a decode slot naming no expert,
// and the gate rows of a layer without a gate projection.
TEST(MoeCompute, UnownedScratchRowsStayUntouched) {
  EXPECT_EQ(in_child([](Checks& c) {
              // A value the scratch rows are filled with beforehand, so untouched rows can be told
              // apart from written ones.
              const float mark = -3.5f;
              MOEConfigV2 cfg = small_config(3, 128, 64, 3);
              const LayerData<BF16WeightTraits, BFloat16> d(cfg, 12);
              auto layer = build(d);
              // The decode scratch belongs to the layer type, not to the instance, so it can be
              // read directly after decode_one.
              const ForwardScratch<BFloat16>& s = MOE_BF16::decode_scratch_;
              std::fill(s.gate_out, s.gate_out + 3 * 64, mark);
              std::fill(s.up_out, s.up_out + 3 * 64, mark);
              std::fill(s.down_out, s.down_out + 3 * 128, mark);
              // Slot 1 is empty, so its gate and up rows 64..127 and its down rows 128..255 must
              // keep the mark.
              const int32_t ids[3] = {2, -1, 0};
              const float w[3] = {1.0f, 1.0f, 1.0f};
              const std::vector<BFloat16> x = random_input<BFloat16>(1, 128, 13);
              std::vector<float> out(128);
              layer->decode_one(3, ids, w, x.data(), out.data());
              auto all_marked = [&](const float* p, int n) { return std::all_of(p, p + n, [&](float v) { return v == mark; }); };
              MOE_CHECK(c, all_marked(s.gate_out + 64, 64) && all_marked(s.up_out + 64, 64) && all_marked(s.down_out + 128, 128),
                        "empty slot's rows written");
              // Slot 0's up rows and slot 2's down rows must have been written, so the mark check
              // above cannot pass trivially.
              MOE_CHECK(c, !all_marked(s.up_out, 64) && !all_marked(s.down_out + 256, 128), "used slots not written");
              layer.reset();

              // Without a gate projection the caller's gate buffer, filled with the mark, must
              // come back unchanged.
              cfg.has_gate_proj = false;
              const LayerData<BF16WeightTraits, BFloat16> du(cfg, 14);
              auto ungated = build(du);
              // Two tokens with three slots each; token 1's last slot is empty.
              const std::vector<int32_t> ids2{0, 1, 2, 1, -1, 0};
              const std::vector<float> w2(6, 0.5f);
              const std::vector<BFloat16> x2 = random_input<BFloat16>(2, 128, 15);
              std::vector<BFloat16> input_buf(2 * 128), grouped(6 * 128);
              std::vector<float> gate(6 * 64, mark), up(6 * 64), down(6 * 128), out2(2 * 128);
              ungated->forward_many_impl(2, 3, ids2.data(), w2.data(), x2.data(), out2.data(), input_buf.data(),
                                         grouped.data(), gate.data(), up.data(), down.data());
              MOE_CHECK(c, all_marked(gate.data(), 6 * 64), "gate rows written without a gate projection");
              MOE_CHECK(c, first_difference(out2, reference_layer(du, 2, 3, ids2, w2, x2)).empty(), "ungated result");
            }),
            "ok");
}

TEST(MoeCompute, RoutingEdgeCases) {
  EXPECT_EQ(in_child([](Checks& c) {
              // 4 tokens x 3 slots = 12 routing entries for each case with k = 3.
              MOEConfigV2 cfg = small_config(4, 128, 64, 3);
              const LayerData<BF16WeightTraits, BFloat16> d(cfg, 9);
              auto layer = build(d);
              const std::vector<BFloat16> x = random_input<BFloat16>(4, 128, 10);
              const float nan = std::numeric_limits<float>::quiet_NaN();
              struct Case {
                const char* what;
                int k;
                std::vector<int32_t> ids;
              };
              const Case cases[] = {
                  {"every slot empty: +0.0", 3, {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
                  {"slot 0 empty", 3, {-1, 1, -1, -1, 3, 0, -1, -1, 2, -1, 0, 0}},
                  {"duplicate experts", 3, {1, 1, 1, 2, 2, -1, 0, 3, 0, 3, 3, 3}},
                  {"unused experts", 3, {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}},
                  {"k below top_k", 2, {3, 0, -1, 1, 1, 2, 0, -1}},
                  {"k = 1", 1, {1, -1, 3, 0}},
              };
              for (const Case& cs : cases) {
                std::vector<float> w;
                // Weights 0.5, 0.75, 1.0 and so on: each slot has its own weight, so a weight
                // applied to the wrong slot changes the result.
                for (size_t i = 0; i < cs.ids.size(); ++i) w.push_back(0.5f + 0.25f * float(i));
                check_forward_and_decode(c, std::string(cs.what) + ": ", *layer, 4, cs.k, cs.ids, w, x,
                                         reference_layer(d, 4, cs.k, cs.ids, w, x), {0, 1, 2, 3});
              }
              // Every slot empty gives +0.0, not -0.0.
              std::vector<int32_t> none(3, -1);
              // Negative weights on empty slots: a sum of -0.0 products would give -0.0, while the
              // check expects the bits of +0.0.
              std::vector<float> w(3, -1.0f), one(128, nan);
              layer->decode_one(3, none.data(), w.data(), x.data(), one.data());
              MOE_CHECK(c, kref::bits(one[5]) == 0u, "empty token");
              // No token: the output is untouched.
              std::vector<float> out(128, nan);
              // qlen 0 must return without writing, so the NaN stays.
              layer->forward_prefill(0, 3, none.data(), w.data(), x.data(), out.data());
              MOE_CHECK(c, std::isnan(out[0]), "qlen 0 wrote");
            }),
            "ok");
}

// Routing arrays at any byte offset (the engine's addresses are used as
// given) give the results of aligned ones, bit for bit; the sanitizer build
// checks that they are read through unaligned loads.
TEST(MoeCompute, RoutingArraysAtAnyOffset) {
  EXPECT_EQ(in_child([](Checks& c) {
              MOEConfigV2 cfg = small_config(4, 128, 64, 2);
              const LayerData<BF16WeightTraits, BFloat16> d(cfg, 21);
              auto layer = build(d);
              const int qlen = 3, k = 2, h = 128;
              const Routing r = random_routing(qlen, k, 4, 22);
              const std::vector<BFloat16> x = random_input<BFloat16>(qlen, h, 23);
              // 3 tokens x 2 slots x 4 bytes = 24 bytes each for ids and weights.
              const size_t slot_bytes = size_t(qlen) * k * 4;
              auto run = [&](const int32_t* ids, const float* w) {
                std::vector<float> out(size_t(qlen) * h), many(out.size()), one(static_cast<size_t>(h));
                layer->forward_prefill(qlen, k, ids, w, x.data(), out.data());
                layer->forward_many(qlen, k, ids, w, x.data(), many.data());
                layer->decode_one(k, ids, w, x.data(), one.data());
                out.insert(out.end(), many.begin(), many.end());
                out.insert(out.end(), one.begin(), one.end());
                return out;
              };
              const std::vector<float> want = run(r.ids.data(), r.weights.data());
              for (int offset : {1, 2, 3}) {
                // 2 * 24 + 4 = 52 bytes: both arrays fit after the largest offset of 3, and
                // offsets 1 to 3 move them off 4-byte alignment.
                std::vector<uint8_t> bytes(2 * slot_bytes + 4);  // new[] storage: 16-byte aligned
                uint8_t* ids = bytes.data() + offset;
                uint8_t* w = ids + slot_bytes;
                std::memcpy(ids, r.ids.data(), slot_bytes);
                std::memcpy(w, r.weights.data(), slot_bytes);
                const std::string diff =
                    first_difference(run(reinterpret_cast<const int32_t*>(ids), reinterpret_cast<const float*>(w)), want);
                MOE_CHECK(c, diff.empty(), "offset ", offset, ": ", diff);
              }
            }),
            "ok");
}

// Every refusal is std::invalid_argument and leaves the output as it was.
TEST(MoeCompute, BadInputRejectedWithoutWriting) {
  EXPECT_EQ(in_child([](Checks& c) {
              MOEConfigV2 cfg = small_config(4, 128, 64, 2);
              // Chunks of 2 tokens: 6 tokens make 3 chunks, and the id 4 (equal to expert_num) at
              // entry 10 falls in token 5, the third chunk.
              cfg.group_max_len = 2;
              const LayerData<FP16WeightTraits, Float16> d(cfg, 3);
              auto layer = build(d);
              const std::vector<Float16> x = random_input<Float16>(6, 128, 4);
              const std::vector<float> w(12, 1.0f);
              // The bad id sits in the last chunk: the chunks before it must not run.
              const std::vector<int32_t> bad_late{0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 4, 0};
              const std::vector<int32_t> good{0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3};
              // Sentinel filling every output; any changed element means a refused call wrote
              // output.
              const float sentinel = 12345.0f;
              struct Case {
                const char* what;
                std::function<void(float*)> call;
              };
              const Case cases[] = {
                  {"id past expert_num in a later chunk",
                   [&](float* o) { layer->forward_prefill(6, 2, bad_late.data(), w.data(), x.data(), o); }},
                  {"id below -1", [&](float* o) {
                     std::vector<int32_t> ids = good;
                     // Entry 3 is token 1's second slot; -2 is below the empty-slot value -1.
                     ids[3] = -2;
                     layer->forward_many(2, 2, ids.data(), w.data(), x.data(), o);
                   }},
                  {"k above top_k", [&](float* o) { layer->forward_prefill(2, 3, good.data(), w.data(), x.data(), o); }},
                  {"k zero", [&](float* o) { layer->decode_one(0, good.data(), w.data(), x.data(), o); }},
                  {"negative qlen", [&](float* o) { layer->forward_prefill(-1, 2, good.data(), w.data(), x.data(), o); }},
                  {"null weights", [&](float* o) { layer->forward_prefill(2, 2, good.data(), nullptr, x.data(), o); }},
                  {"null input", [&](float* o) { layer->decode_one(2, good.data(), w.data(), nullptr, o); }},
                  {"decode id out of range", [&](float* o) {
                     const int32_t ids[2] = {1, 9};
                     layer->decode_one(2, ids, w.data(), x.data(), o);
                   }},
                  {"more tokens than the decode scratch holds",
                   [&](float* o) { layer->forward_many(5, 2, good.data(), w.data(), x.data(), o); }},
                  {"more tokens than the prefill scratch holds",
                   [&](float* o) { layer->forward_prefill_chunk(3, 2, good.data(), w.data(), x.data(), o); }},
              };
              for (const Case& cs : cases) {
                std::vector<float> out(6 * 128, sentinel);
                // Both outcomes count as failures: a call that returns and an exception of another
                // type.
                try {
                  cs.call(out.data());
                  c.fail(cs.what, ": accepted");
                } catch (const std::invalid_argument&) {
                } catch (const std::exception& e) {
                  c.fail(cs.what, ": wrong exception ", e.what());
                }
                // Checked even after a correct refusal: the output must be unchanged as well.
                for (float v : out)
                  if (v != sentinel) {
                    c.fail(cs.what, ": output written");
                    break;
                  }
              }
              // A pass that failed inside the lock left it free: the next one runs.
              MOE_CHECK(c, !MOE_FP16::shared_buffer_lock_.busy, "lock left busy");
              std::vector<float> out(6 * 128);
              // A valid prefill after all the refusals must still match the reference.
              layer->forward_prefill(6, 2, good.data(), w.data(), x.data(), out.data());
              const std::string diff = first_difference(out, reference_layer(d, 6, 2, good, w, x));
              MOE_CHECK(c, diff.empty(), diff);
            }),
            "ok");
}

// Two Python-less callers prefilling the same layer type at once share the
// prefill scratch through the busy flag and both get their own results.
TEST(MoeCompute, ConcurrentPrefillsShareTheScratch) {
  EXPECT_EQ(in_child([](Checks& c) {
              MOEConfigV2 cfg = small_config(4, 128, 64, 2);
              // Chunks of 3: each 10-token prefill takes 4 chunks, giving the two threads many
              // turns at the shared scratch.
              cfg.group_max_len = 3;
              const LayerData<BF16WeightTraits, BFloat16> d(cfg, 21);
              auto layer = build(d);
              const Routing r1 = random_routing(10, 2, 4, 1), r2 = random_routing(10, 2, 4, 2);
              const std::vector<BFloat16> x1 = random_input<BFloat16>(10, 128, 3),
                                          x2 = random_input<BFloat16>(10, 128, 4);
              std::vector<float> o1(10 * 128), o2(10 * 128);
              // Three rounds reuse o1 and o2; each round's results are compared with the reference
              // again.
              for (int round = 0; round < 3; ++round) {
                std::thread a([&] { layer->forward_prefill(10, 2, r1.ids.data(), r1.weights.data(), x1.data(), o1.data()); });
                std::thread b([&] { layer->forward_prefill(10, 2, r2.ids.data(), r2.weights.data(), x2.data(), o2.data()); });
                a.join();
                b.join();
                MOE_CHECK(c, first_difference(o1, reference_layer(d, 10, 2, r1.ids, r1.weights, x1)).empty(), "first");
                MOE_CHECK(c, first_difference(o2, reference_layer(d, 10, 2, r2.ids, r2.weights, x2)).empty(), "second");
              }
            }),
            "ok");
}

}  // namespace
}  // namespace moe_test
