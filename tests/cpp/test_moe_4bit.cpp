// The 4-bit layers (WNA16, NVFP4, MXFP4 with either activation type): their
// node-local tiles and scale slabs byte for byte against layouts built here
// from the engine's arrays, the node of each of their buffers, and their
// results bit for bit against a scalar reference that follows the kernels'
// operation order, on fabricated machines of several node and thread counts;
// single-token decode and every row count of one expert (1 to 13 rows, all
// chunkings of the dispatchers) against rows computed alone. Each machine is
// a forked child.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "test_moe_data4.h"
#include "test_moe_util.h"

namespace moe_test {
namespace {

// ------------------------------------------------------------ layout

template <class W, class T>
void check_layout(Checks& c, const MOE_V2<W, T>& L, const Data4<W, T>& d) {
  const MOEConfigV2& cfg = d.cfg;
  const NumaRange range = Backend_NUMA::curr_process_numa_;
  const int n = range.end_node - range.start_node, b = L.block_n_, e_num = cfg.expert_num, nm = d.n_mats();
  const int eb = W::kScaleBytes;
  struct M {
    const char* name;
    bool present;
    int rows, cols, mat;
    const std::vector<uint8_t>& src;
    const std::vector<uint8_t>& scales;
    const std::vector<NumaBlock>& blocks;
    const std::vector<void*>& ptrs;
    const std::vector<uint64_t>& sizes;
    const std::vector<void*>& scale_ptrs;
    const std::vector<uint64_t>& scale_sizes;
    int n_mats;
  };
  const M mats[] = {
      {"gate", cfg.has_gate_proj, cfg.intermediate_size, cfg.hidden_size, 0, d.w13, d.s13, L.gate_blocks_,
       L.gate_ptrs_, L.gate_sizes_, L.gate_scale_ptrs_, L.gate_scale_sizes_, nm},
      {"up", true, cfg.intermediate_size, cfg.hidden_size, nm - 1, d.w13, d.s13, L.up_blocks_, L.up_ptrs_,
       L.up_sizes_, L.up_scale_ptrs_, L.up_scale_sizes_, nm},
      {"down", true, cfg.hidden_size, cfg.intermediate_size, 0, d.w2, d.s2, L.down_blocks_, L.down_ptrs_,
       L.down_sizes_, L.down_scale_ptrs_, L.down_scale_sizes_, 1},
  };
  for (const M& m : mats) {
    if (!m.present) continue;
    const int nblk = m.rows / b, half = m.cols / 2;
    const int64_t tile_bytes = int64_t(b) * half;
    const int p = b / d.group_n(), cg = m.cols / d.group_k();
    const int64_t slab = int64_t(std::max(p, 1)) * cg;  // entries
    for (int node = range.start_node; node < range.end_node; ++node) {
      const NumaBlock want = expected_share(node, range.start_node, n, nblk);
      const NumaBlock got = m.blocks[size_t(node)];
      MOE_CHECK(c, got.start_block == want.start_block && got.num_blocks == want.num_blocks, m.name, " share ", node);
      MOE_CHECK(c, m.sizes[size_t(node)] == uint64_t(e_num) * tile_bytes * want.num_blocks, m.name, " size ", node);
      MOE_CHECK(c, m.scale_sizes[size_t(node)] == uint64_t(e_num) * slab * eb * want.num_blocks, m.name,
                " scale size ", node);
      if (want.num_blocks == 0) continue;
      for (int e = 0; e < e_num; ++e)
        for (int j = 0; j < want.num_blocks; ++j) {
          const int64_t g = (int64_t(e) * m.n_mats + m.mat) * nblk + want.start_block + j;
          const int64_t local = int64_t(e) * want.num_blocks + j;
          std::vector<uint8_t> tile(static_cast<size_t>(tile_bytes));
          for (int col = 0; col < half; ++col)  // byte column col: byte col of every row of the block
            for (int row = 0; row < b; ++row) tile[size_t(col) * b + row] = m.src[size_t((g * b + row) * half + col)];
          const uint8_t* t = static_cast<const uint8_t*>(m.ptrs[size_t(node)]) + local * tile_bytes;
          MOE_CHECK(c, std::memcmp(t, tile.data(), tile.size()) == 0, m.name, " tile e ", e, " block ",
                    want.start_block + j);
          std::vector<uint8_t> s(size_t(slab * eb));
          auto put = [&](int64_t at, int64_t src_entry) {
            std::memcpy(&s[size_t(at * eb)], &m.scales[size_t(src_entry * eb)], size_t(eb));
          };
          if (Data4<W, T>::kNV) {  // K/16 runs of one byte per block row
            for (int i = 0; i < m.cols / 16; ++i)
              for (int row = 0; row < b; ++row) put(int64_t(i) * b + row, (g * b + row) * (m.cols / 16) + i);
          } else if (p >= 2) {  // per column group, the block's row groups in order
            for (int cc = 0; cc < cg; ++cc)
              for (int jj = 0; jj < p; ++jj) put(int64_t(cc) * p + jj, (g * p + jj) * cg + cc);
          } else {  // the row group that holds the block
            const int64_t rg = g * b / d.group_n();
            for (int cc = 0; cc < cg; ++cc) put(cc, rg * cg + cc);
          }
          const uint8_t* ss = static_cast<const uint8_t*>(m.scale_ptrs[size_t(node)]) + local * slab * eb;
          MOE_CHECK(c, std::memcmp(ss, s.data(), s.size()) == 0, m.name, " scales e ", e, " block ",
                    want.start_block + j);
          MOE_CHECK(c, L.locate_scales(m.scale_ptrs, node, e, want.num_blocks, j, b, m.cols) == ss, m.name,
                    " locate_scales");
        }
    }
  }
}

MOEConfigV2 four_bit_config(int groupN, int groupK, int stride = 32, bool gate = true) {
  MOEConfigV2 c = small_config(5, 192, 128, 3);
  c.groupN = groupN;
  c.groupK = groupK;
  c.stride = stride;
  c.has_gate_proj = gate;
  c.group_max_len = 16;
  return c;
}

template <class W, class T>
void layout_case(Checks& c, TrackingPlatform& plat, const char* what, const MOEConfigV2& cfg) {
  const Data4<W, T> d(cfg, Given::kBoth, 11);
  auto layer = build4(d);
  Checks inner;
  check_layout(inner, *layer, d);
  check_placement(inner, plat, *layer);
  if (!inner.ok()) c.fail(what, ":\n", inner.result());
}

void all_layouts(Checks& c, TrackingPlatform& p) {
  layout_case<WNA16WeightTraits, BFloat16>(c, p, "WNA16", four_bit_config(1, 32));
  layout_case<WNA16WeightTraits, Float16>(c, p, "WNA16 half, no gate", four_bit_config(1, 32, 0, false));
  layout_case<NVFP4WeightTraits, BFloat16>(c, p, "NVFP4 block 64", four_bit_config(1, 16, 64));
  layout_case<NVFP4WeightTraits, Float16>(c, p, "NVFP4 half", four_bit_config(1, 16));
  layout_case<MXFP4WeightTraits, BFloat16>(c, p, "MXFP4 column scales, block 64", four_bit_config(1, 32, 64));
  layout_case<MXFP4WeightTraits, Float16>(c, p, "MXFP4 block scales", four_bit_config(32, 32));
  layout_case<MXFP4WeightTraits, BFloat16>(c, p, "MXFP4 row group of two blocks", four_bit_config(64, 32));
  MOEConfigV2 across = four_bit_config(64, 32);
  across.intermediate_size = 96;  // row group 1 holds gate rows 64..95 and up rows 0..31
  layout_case<MXFP4WeightTraits, Float16>(c, p, "MXFP4 row group across the gate/up edge", across);
}

TEST(Moe4bit, NodeLocalLayoutByteForByte) {
  EXPECT_EQ(run_scenario(all_layouts, 1, 2), "ok");
  EXPECT_EQ(run_scenario(all_layouts, 2, 2), "ok");
  EXPECT_EQ(run_scenario(all_layouts, 4, 1), "ok");
  EXPECT_EQ(run_on_nodes_2_to_4(all_layouts), "ok");
}

TEST(Moe4bit, LayoutExamplesOfLongRows) {
  // K = 7168, blocks of 32: tile byte 1 is byte 0 of the block's row 1, tile
  // byte 32 byte 1 of its row 0; per tile 7168 WNA16 scales (14336 bytes,
  // entry 32c + j for row j, column group c), 224 MXFP4 block-scale bytes
  // (scale row g), 14336 NVFP4 scale bytes.
  EXPECT_EQ(run_scenario(
                [](Checks& c, TrackingPlatform&) {
                  MOEConfigV2 cfg = small_config(2, 7168, 64, 2);
                  cfg.groupN = 1;
                  cfg.groupK = 32;
                  const Data4<WNA16WeightTraits, BFloat16> w(cfg, Given::kNone, 3);
                  auto lw = build4(w);
                  const int64_t tiles = 2 * 2;  // experts x intermediate blocks, one node
                  MOE_CHECK(c, lw->gate_block_bytes_ == 114688, "WNA16 tile bytes");
                  MOE_CHECK(c, lw->gate_scale_sizes_[0] == uint64_t(tiles) * 14336, "WNA16 slab bytes");
                  // Expert 1, block 1 of the gate: g = (1 * 2 + 0) * 2 + 1 = 5, local tile 3.
                  const uint8_t* t = static_cast<const uint8_t*>(lw->gate_ptrs_[0]) + 3 * 114688;
                  MOE_CHECK(c, t[1] == w.w13[size_t(5 * 32 + 1) * 3584], "tile byte 1");
                  MOE_CHECK(c, t[32] == w.w13[size_t(5 * 32) * 3584 + 1], "tile byte 32");
                  const uint8_t* s = static_cast<const uint8_t*>(lw->gate_scale_ptrs_[0]) + 3 * 14336;
                  MOE_CHECK(c, std::memcmp(s + 2 * (223 * 32 + 31), &w.s13[2 * (size_t(5 * 32 + 31) * 224 + 223)], 2) == 0,
                            "WNA16 entry 32c + j");
                  lw.reset();

                  cfg.groupN = 32;
                  const Data4<MXFP4WeightTraits, BFloat16> m(cfg, Given::kNone, 4);
                  auto lm = build4(m);
                  MOE_CHECK(c, lm->gate_scale_sizes_[0] == uint64_t(tiles) * 224, "MXFP4 slab bytes");
                  const uint8_t* ms = static_cast<const uint8_t*>(lm->gate_scale_ptrs_[0]) + 3 * 224;
                  MOE_CHECK(c, std::memcmp(ms, &m.s13[size_t(5) * 224], 224) == 0, "MXFP4 scale row g");
                  lm.reset();

                  cfg.groupN = 1;
                  cfg.groupK = 16;
                  const Data4<NVFP4WeightTraits, BFloat16> v(cfg, Given::kNone, 5);
                  auto lv = build4(v);
                  MOE_CHECK(c, lv->gate_scale_sizes_[0] == uint64_t(tiles) * 14336, "NVFP4 slab bytes");
                },
                1, 2),
            "ok");
}

// ------------------------------------------------------------ compute

struct Case {
  const char* what;
  std::function<void(Checks&, bool chunk_sweep)> run;  // runs inside a machine's child
};

// forward_prefill of a routed batch and decode_one of three of its tokens
// against the reference, then (with chunk_sweep) one expert given 1 .. 13
// rows (every chunking of the row dispatchers) against each row decoded alone.
template <class W, class T>
Case compute_case(const char* what, const MOEConfigV2& cfg, Given given) {
  auto d = std::make_shared<Data4<W, T>>(cfg, given, 77);
  const int qlen = 9, k = cfg.top_k, h = cfg.hidden_size;
  auto r = std::make_shared<Routing>(random_routing(qlen, k, cfg.expert_num, 5));
  auto x = std::make_shared<std::vector<T>>(random_input<T>(13, h, 6));
  // Computed before the children fork, once for every machine.
  auto want = std::make_shared<std::vector<float>>(reference_layer(*d, qlen, k, r->ids, r->weights, *x));
  return Case{what, [=](Checks& c, bool chunk_sweep) {
                auto layer = build4(*d);
                check_forward_and_decode(c, std::string(what) + ": ", *layer, qlen, k, r->ids, r->weights, *x, *want,
                                         {0, 4, qlen - 1});
                if (!chunk_sweep) return;
                // Expert 1 alone, weight 1: rows of every count equal the rows alone.
                const int32_t one_id = 1;
                const float unit = 1.0f;
                std::vector<std::vector<float>> alone(13, std::vector<float>(size_t(h)));
                for (int t = 0; t < 13; ++t)
                  layer->decode_one(1, &one_id, &unit, x->data() + size_t(t) * h, alone[size_t(t)].data());
                const std::vector<int32_t> all_one(13, 1);
                const std::vector<float> units(13, 1.0f);
                for (int rows = 1; rows <= 13; ++rows) {
                  std::vector<float> got(size_t(rows) * h, std::numeric_limits<float>::quiet_NaN());
                  layer->forward_prefill(rows, 1, all_one.data(), units.data(), x->data(), got.data());
                  for (int t = 0; t < rows; ++t) {
                    const std::vector<float> row(got.begin() + size_t(t) * h, got.begin() + size_t(t + 1) * h);
                    MOE_CHECK(c, first_difference(row, alone[size_t(t)]).empty(), what, ": ", rows, " rows: row ", t);
                  }
                }
              }};
}

std::vector<Case> compute_cases() {
  return {
      compute_case<WNA16WeightTraits, BFloat16>("WNA16", four_bit_config(1, 32), Given::kNone),
      compute_case<WNA16WeightTraits, Float16>("WNA16 half, no gate", four_bit_config(1, 32, 0, false), Given::kNone),
      compute_case<NVFP4WeightTraits, BFloat16>("NVFP4 global scales, block 64", four_bit_config(1, 16, 64),
                                                Given::kBoth),
      compute_case<NVFP4WeightTraits, Float16>("NVFP4 half, w13 global scales only", four_bit_config(1, 16),
                                               Given::kW13Only),
      compute_case<NVFP4WeightTraits, BFloat16>("NVFP4 no gate, w2 global scales only",
                                                four_bit_config(1, 16, 32, false), Given::kW2Only),
      compute_case<NVFP4WeightTraits, Float16>("NVFP4 half, no gate, global scales",
                                               four_bit_config(1, 16, 32, false), Given::kBoth),
      compute_case<MXFP4WeightTraits, BFloat16>("MXFP4 column scales, block 64", four_bit_config(1, 32, 64),
                                                Given::kBoth),
      compute_case<MXFP4WeightTraits, Float16>("MXFP4 half, block scales", four_bit_config(32, 32), Given::kNone),
      compute_case<MXFP4WeightTraits, BFloat16>("MXFP4 row group of two blocks, no gate",
                                                four_bit_config(64, 32, 0, false), Given::kNone),
  };
}

TEST(Moe4bit, MatchesReferenceOnEveryMachine) {
  const std::vector<Case> cases = compute_cases();
  struct Machine {
    int nodes, cores, threads;
  };
  for (const Machine& m : {Machine{1, 1, 0}, Machine{2, 2, 0}, Machine{2, 3, 2}, Machine{4, 1, 0}}) {
    SCOPED_TRACE(std::to_string(m.nodes) + " nodes x " + std::to_string(m.cores) + " cores, ORVO_THREADS " +
                 std::to_string(m.threads));
    // The row-count sweep depends on no machine: once is enough.
    const bool sweep = m.nodes == 2 && m.cores == 2;
    EXPECT_EQ(run_scenario(
                  [&](Checks& c, TrackingPlatform&) {
                    for (const Case& cs : cases) cs.run(c, sweep);
                  },
                  m.nodes, m.cores, {}, m.threads),
              "ok");
  }
}

}  // namespace
}  // namespace moe_test
