// Configuration, address and routing checks: each refusal names the argument,
// and the shapes the kernels serve pass.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "moe/moe_validate.h"

namespace orvo {
namespace {

// The baseline every case edits: 4 experts, top_k 2, hidden 256 and intermediate 128. Both sizes
// are multiples of the default 32-row block. The group sizes, stride, max_batch_size and process
// fields keep their defaults, so each case changes only what it names.
MOEConfigV2 small_config() {
  MOEConfigV2 c;
  c.expert_num = 4;
  c.top_k = 2;
  c.hidden_size = 256;
  c.intermediate_size = 128;
  c.max_num_seqs = 4;
  c.group_max_len = 16;
  c.use_gpu_prefill = false;
  return c;
}

// Expects std::invalid_argument whose text contains `name`.
void expect_refused(const std::function<void()>& f, const std::string& name) {
  // A call that returns records a non-fatal failure and the test goes on. A std::invalid_argument
  // passes only if its text contains `name` as a substring, so `name` can be a bare argument name
  // or a whole expected sentence. Any other exception type escapes this catch.
  try {
    f();
    ADD_FAILURE() << "accepted; expected a refusal naming " << name;
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
  }
}

// The 4-bit layer shape of the layer tests (5 experts, hidden 192, top_k 3)
// with the given group sizes and stride.
std::function<void(MOEConfigV2&)> four_bit(int groupN, int groupK, int stride = 32) {
  // The lambda captures the group sizes and stride by value, so it stays valid after four_bit
  // returns. It leaves intermediate_size at 128. For example, four_bit(64, 32, 64) puts groupN 64
  // on 64-row blocks (refused), while four_bit(64, 32) puts it on 32-row blocks (accepted).
  return [=](MOEConfigV2& c) {
    c.expert_num = 5;
    c.hidden_size = 192;
    c.top_k = 3;
    c.groupN = groupN;
    c.groupK = groupK;
    c.stride = stride;
  };
}

// One row of the table: the format validated, an edit applied to a fresh small_config, and either
// nullptr (accepted) or a substring the refusal's text must contain.
struct ConfigCase {
  const char* what;
  WeightFormat format;
  std::function<void(MOEConfigV2&)> edit;
  const char* refused;  // nullptr: accepted
};

TEST(ValidateConfig, Table) {
  const ConfigCase cases[] = {
      {"defaults of a small BF16 layer", WeightFormat::BF16, [](MOEConfigV2&) {}, nullptr},
      {"stride below 1 means 32", WeightFormat::BF16, [](MOEConfigV2& c) { c.stride = 0; }, nullptr},
      {"stride 64", WeightFormat::FP16, [](MOEConfigV2& c) { c.stride = 64; }, nullptr},
      {"stride not a multiple of 32", WeightFormat::BF16, [](MOEConfigV2& c) { c.stride = 48; }, "stride"},
      {"hidden not a multiple of the block", WeightFormat::BF16, [](MOEConfigV2& c) { c.hidden_size = 250; },
       "hidden_size = 250 must be a multiple of the block size 32 (stride = 32)"},
      {"intermediate not a multiple of the block", WeightFormat::BF16,
       [](MOEConfigV2& c) { c.intermediate_size = 100; }, "intermediate_size"},
      {"intermediate not a multiple of a 64-row block", WeightFormat::BF16,
       [](MOEConfigV2& c) {
         // With stride 64 the block is 64 rows. 96 is a multiple of 32 but is 1.5 blocks of 64, so
         // it is refused.
         c.stride = 64;
         c.intermediate_size = 96;
       },
       "intermediate_size = 96 must be a multiple of the block size 64 (stride = 64)"},
      {"hidden not a multiple of the block stride 0 means", WeightFormat::BF16,
       [](MOEConfigV2& c) {
         // Stride 0 falls back to a block of 32, and 80 is 2.5 blocks. The expected text spells
         // out that fallback.
         c.stride = 0;
         c.hidden_size = 80;
       },
       "hidden_size = 80 must be a multiple of the block size 32 (stride = 0, which means 32)"},
      {"block larger than a dimension", WeightFormat::BF16, [](MOEConfigV2& c) { c.stride = 512; }, "hidden_size"},
      {"zero experts", WeightFormat::BF16, [](MOEConfigV2& c) { c.expert_num = 0; }, "expert_num"},
      {"zero top_k", WeightFormat::BF16, [](MOEConfigV2& c) { c.top_k = 0; }, "top_k"},
      {"negative hidden", WeightFormat::BF16, [](MOEConfigV2& c) { c.hidden_size = -32; }, "hidden_size"},
      {"zero max_num_seqs", WeightFormat::BF16, [](MOEConfigV2& c) { c.max_num_seqs = 0; }, "max_num_seqs"},
      {"zero group_max_len", WeightFormat::BF16, [](MOEConfigV2& c) { c.group_max_len = 0; }, "group_max_len"},
      {"zero max_batch_size", WeightFormat::BF16, [](MOEConfigV2& c) { c.max_batch_size = 0; }, "max_batch_size"},
      {"zero processes", WeightFormat::BF16, [](MOEConfigV2& c) { c.num_processes = 0; }, "num_processes"},
      {"process id past the count", WeightFormat::BF16,
       [](MOEConfigV2& c) {
         // With 2 processes the valid ids are 0 and 1, so 2 is past the count.
         c.num_processes = 2;
         c.process_id = 2;
       },
       "process_id"},
      {"16-bit formats ignore the group sizes", WeightFormat::BF16,
       [](MOEConfigV2& c) {
         // Values that are refused for FP8 (groupN 0) pass here, because BF16 does not check them.
         c.groupN = 0;
         c.groupK = -5;
       },
       nullptr},
      // FP8: per-row scales with 128-wide K groups, or 128x128 blocks, or one per K.
      {"FP8 defaults (1, 1) are not served", WeightFormat::FP8, [](MOEConfigV2&) {}, "groupK"},
      {"FP8 column scales, groupK 128", WeightFormat::FP8, [](MOEConfigV2& c) { c.groupK = 128; }, nullptr},
      {"FP8 block scales 128 x 128", WeightFormat::FP8,
       [](MOEConfigV2& c) {
         // One scale per 128 x 128 tile. hidden 256 is a multiple of 128, and intermediate 128 is
         // covered by one K group.
         c.groupN = 128;
         c.groupK = 128;
       },
       nullptr},
      {"FP8 groupN equal to the block", WeightFormat::FP8,
       [](MOEConfigV2& c) {
         c.groupN = 32;
         c.groupK = 128;
       },
       nullptr},
      {"FP8 one scale for all of K", WeightFormat::FP8, [](MOEConfigV2& c) { c.groupK = 4096; }, nullptr},
      {"FP8 groupN between 1 and the block", WeightFormat::FP8,
       [](MOEConfigV2& c) {
         // 16 lies between 1 and the 32-row block, and 48 (next case) is not a whole number of
         // blocks; both are refused.
         c.groupN = 16;
         c.groupK = 128;
       },
       "groupN"},
      {"FP8 groupN not a multiple of the block", WeightFormat::FP8,
       [](MOEConfigV2& c) {
         c.groupN = 48;
         c.groupK = 128;
       },
       "groupN"},
      // Row groups count over the stacked rows: they need not divide hidden
      // or intermediate, only each source's stacked rows.
      {"FP8 groupN above intermediate", WeightFormat::FP8,
       [](MOEConfigV2& c) {
         // The stacked w13 rows are 4 experts x 2 matrices x 128 = 1024, and the stacked w2 rows
         // are 4 x 256 = 1024. Both divide by 256, even though 256 exceeds intermediate_size.
         c.groupN = 256;
         c.groupK = 128;
       },
       nullptr},
      {"FP8 groupN 64 with intermediate 96", WeightFormat::FP8,
       [](MOEConfigV2& c) {
         // w13 stacks 4 x 2 x 96 = 768 = 12 x 64 rows, and w2 stacks 1024 = 16 x 64. groupK 128
         // covers all of the down matrix's K of 96.
         c.intermediate_size = 96;
         c.groupN = 64;
         c.groupK = 128;
       },
       nullptr},
      {"MXFP4 groupN 64 with intermediate 96", WeightFormat::MXFP4,
       [](MOEConfigV2& c) {
         // The same row counts as the FP8 case above. For MXFP4, groupK is 32.
         c.intermediate_size = 96;
         c.groupN = 64;
         c.groupK = 32;
       },
       nullptr},
      {"FP8 groupN not dividing the stacked w13 rows", WeightFormat::FP8,
       [](MOEConfigV2& c) {
         // With one expert and no gate, w13 stacks only 96 rows, and 96 / 64 is not whole. w2's
         // 256 rows divide, so only w13 is named.
         c.expert_num = 1;
         c.has_gate_proj = false;
         c.intermediate_size = 96;
         c.groupN = 64;
         c.groupK = 128;
       },
       "stacked rows of w13_weight"},
      {"MXFP4 groupN not dividing the stacked w2 rows", WeightFormat::MXFP4,
       [](MOEConfigV2& c) {
         // w2 stacks 1 x 96 rows, which is refused. w13 stacks 1 x 2 x 128 = 256 = 4 x 64, and
         // hidden 96 is still a multiple of the 32 block.
         c.expert_num = 1;
         c.hidden_size = 96;
         c.groupN = 64;
         c.groupK = 32;
       },
       "stacked rows of w2_weight"},
      {"FP8 groupK 64", WeightFormat::FP8, [](MOEConfigV2& c) { c.groupK = 64; },
       "groupK = 64 is not served for FP8 weights with hidden_size = 256: groupK must be at least hidden_size, or "
       "128 with hidden_size a multiple of 128"},
      {"FP8 groupK 128 with K not a multiple of 128", WeightFormat::FP8,
       [](MOEConfigV2& c) {
         // hidden 256 passes the groupK rule. The down matrix's K of 160 is above 128 but not a
         // multiple of it, so only intermediate_size is named.
         c.groupK = 128;
         c.intermediate_size = 160;
       },
       "with intermediate_size = 160: groupK must be at least intermediate_size, or 128 with intermediate_size a "
       "multiple of 128"},
      {"FP8 groupK 128 covering all of a short K", WeightFormat::FP8,
       [](MOEConfigV2& c) {
         // hidden 384 = 3 x 128, and intermediate 96 is at most 128, so a single group spans the
         // down matrix's whole K.
         c.groupK = 128;
         c.hidden_size = 384;
         c.intermediate_size = 96;
       },
       nullptr},
      {"FP8 zero groupN", WeightFormat::FP8,
       [](MOEConfigV2& c) {
         // A zero groupN is refused for FP8, unlike for the 16-bit formats.
         c.groupN = 0;
         c.groupK = 128;
       },
       "groupN"},
      // 4-bit formats: the group sizes their kernels take.
      {"WNA16 32 x (1, 32)", WeightFormat::WNA16, [](MOEConfigV2& c) { c.groupK = 32; }, nullptr},
      {"WNA16 with block 64", WeightFormat::WNA16,
       [](MOEConfigV2& c) {
         // WNA16's group sizes are accepted on the default block but refused with stride 64.
         c.groupK = 32;
         c.stride = 64;
       },
       "stride"},
      {"NVFP4 (1, 16)", WeightFormat::NVFP4, [](MOEConfigV2& c) { c.groupK = 16; }, nullptr},
      {"NVFP4 groupK 32", WeightFormat::NVFP4, [](MOEConfigV2& c) { c.groupK = 32; }, "groupK"},
      {"MXFP4 block scales", WeightFormat::MXFP4,
       [](MOEConfigV2& c) {
         // 32 x 32 scale blocks, with groupN equal to the 32-row block.
         c.groupN = 32;
         c.groupK = 32;
       },
       nullptr},
      {"MXFP4 groupN 8", WeightFormat::MXFP4,
       [](MOEConfigV2& c) {
         // A groupN of 8 is below the block and is refused.
         c.groupN = 8;
         c.groupK = 32;
       },
       "groupN"},
      // Group sizes the 4-bit kernels cannot serve.
      {"MXFP4 block scales on 64-row blocks", WeightFormat::MXFP4, four_bit(64, 32, 64), "groupN"},
      {"MXFP4 block scales on 32-row blocks", WeightFormat::MXFP4, four_bit(64, 32), nullptr},
      {"MXFP4 column scales on 64-row blocks", WeightFormat::MXFP4, four_bit(1, 32, 64), nullptr},
      {"MXFP4 groupK 16", WeightFormat::MXFP4, four_bit(1, 16), "groupK"},
      {"NVFP4 groupN 2", WeightFormat::NVFP4, four_bit(2, 16), "groupN"},
      {"WNA16 groupK 64", WeightFormat::WNA16, four_bit(1, 64), "groupK"},
      {"WNA16 groupN 32", WeightFormat::WNA16, four_bit(32, 32), "groupN"},
      // Counts that would overflow the pool's 32-bit task indices.
      {"too many (expert, block) tasks", WeightFormat::BF16,
       [](MOEConfigV2& c) {
         // The down matrix alone gives 2^20 experts x (2^16 / 32) = 2^31 (expert, block) pairs.
         c.expert_num = 1 << 20;
         c.hidden_size = 1 << 16;
       },
       "too large"},
      {"too many prefill rows", WeightFormat::BF16,
       [](MOEConfigV2& c) {
         // 2^28 rows per group times 16 slots gives 2^32 prefill rows.
         c.group_max_len = 1 << 28;
         c.top_k = 16;
       },
       "too large"},
      {"sizes past 64 bits", WeightFormat::BF16,
       [](MOEConfigV2& c) {
         // The stride equals every dimension, so the block checks pass. The w13 elements come to
         // 2^29 x 2 x 2^30 x 2^30 = 2^90, which does not fit in 64 bits. top_k and group_max_len
         // are set to 1 to keep the row counts small.
         c.expert_num = 1 << 29;
         c.stride = 1 << 30;
         c.hidden_size = 1 << 30;
         c.intermediate_size = 1 << 30;
         c.top_k = 1;
         c.group_max_len = 1;
       },
       "64 bits"},
  };
  // Each case starts from a fresh config, and SCOPED_TRACE tags any failure with the case's
  // description.
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(c.what);
    MOEConfigV2 cfg = small_config();
    c.edit(cfg);
    if (c.refused == nullptr)
      EXPECT_NO_THROW(validate_config(c.format, cfg));
    else
      expect_refused([&] { validate_config(c.format, cfg); }, c.refused);
  }
}

TEST(ValidateConfig, EffectiveBlock) {
  MOEConfigV2 c = small_config();
  // Any stride of 0 or below gives the 32 block; a positive stride is taken as the block.
  for (auto [stride, block] : std::vector<std::pair<int, int>>{{0, 32}, {-7, 32}, {32, 32}, {64, 64}}) {
    c.stride = stride;
    EXPECT_EQ(effective_block(c), block) << stride;
  }
}

// Arguments are the format, then the w13 and w2 weight addresses, then their scale addresses; zero
// counts as absent. Both weight addresses are needed for every format. The scale addresses are
// checked only for quantised formats, so BF16 with zero scales passes.
TEST(ValidateAddresses, WeightsAlwaysScalesForQuantised) {
  expect_refused([] { validate_weight_addresses(WeightFormat::BF16, 0, 8, 0, 0); }, "w13_weight");
  expect_refused([] { validate_weight_addresses(WeightFormat::FP16, 8, 0, 0, 0); }, "w2_weight");
  EXPECT_NO_THROW(validate_weight_addresses(WeightFormat::BF16, 8, 8, 0, 0));
  expect_refused([] { validate_weight_addresses(WeightFormat::FP8, 8, 8, 0, 8); }, "w13_scale");
  expect_refused([] { validate_weight_addresses(WeightFormat::MXFP4, 8, 8, 8, 0); }, "w2_scale");
  EXPECT_NO_THROW(validate_weight_addresses(WeightFormat::FP8, 8, 8, 8, 8));
}

// The same four ids serve as 2 tokens x 2 slots or 4 tokens x 1 slot, and the -1 empty slot is
// accepted. With qlen 0, null pointers pass. Both k 0 and k 3, above top_k 2, are refused with "k
// " including its space.
TEST(ValidateRouting, Table) {
  const MOEConfigV2 cfg = small_config();  // 4 experts, top_k 2
  std::vector<int32_t> ids{0, 3, -1, 2};
  const std::vector<float> w(4, 1.0f);
  const std::vector<float> in(2 * 256, 0.0f);
  std::vector<float> out(2 * 256);
  EXPECT_NO_THROW(validate_routing(cfg, 2, 2, ids.data(), w.data(), in.data(), out.data()));
  EXPECT_NO_THROW(validate_routing(cfg, 4, 1, ids.data(), w.data(), in.data(), out.data()));
  EXPECT_NO_THROW(validate_routing(cfg, 0, 2, nullptr, nullptr, nullptr, nullptr));
  expect_refused([&] { validate_routing(cfg, -1, 2, ids.data(), w.data(), in.data(), out.data()); }, "qlen");
  expect_refused([&] { validate_routing(cfg, 1, 0, ids.data(), w.data(), in.data(), out.data()); }, "k ");
  expect_refused([&] { validate_routing(cfg, 1, 3, ids.data(), w.data(), in.data(), out.data()); }, "k ");
  expect_refused([&] { validate_routing(cfg, 1, 2, nullptr, w.data(), in.data(), out.data()); }, "expert_ids");
  expect_refused([&] { validate_routing(cfg, 1, 2, ids.data(), nullptr, in.data(), out.data()); }, "weights");
  expect_refused([&] { validate_routing(cfg, 1, 2, ids.data(), w.data(), nullptr, out.data()); }, "input");
  expect_refused([&] { validate_routing(cfg, 1, 2, ids.data(), w.data(), in.data(), nullptr); }, "output");
  // 4 equals expert_num, -2 is below the empty-slot marker, and the integer extremes test the
  // bounds. Each refusal must name the offending index.
  for (int32_t bad : {4, -2, INT_MAX, INT_MIN}) {
    ids[3] = bad;
    expect_refused([&] { validate_routing(cfg, 2, 2, ids.data(), w.data(), in.data(), out.data()); },
                   "expert_ids[3]");
  }
}

}  // namespace
}  // namespace orvo
