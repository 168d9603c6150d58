// Placement of the expert matrices over fabricated 2- and 4-node machines:
// the node shares, the node-local tiles and scale slabs byte for byte against
// tiles built here from the engine's arrays, the node of every node buffer,
// pinning and shared-buffer placement, and results that do not depend on the node or thread count.
// Each machine is a fresh forked process (the worker pool is one per process).
#include <gtest/gtest.h>

#include <cstring>

#include "test_moe_util.h"

namespace moe_test {
namespace {

bool same(const NumaBlock& a, const NumaBlock& b) {
  return a.numa_node == b.numa_node && a.start_block == b.start_block && a.num_blocks == b.num_blocks;
}

// Every node entry, tile and scale slab of one layer against its source.
template <class W, class T>
void check_layout(Checks& c, const MOE_V2<W, T>& L, const LayerData<W, T>& d) {
  const MOEConfigV2& cfg = d.cfg;
  const NumaRange range = Backend_NUMA::curr_process_numa_;
  const int n = range.end_node - range.start_node;
  const int e_num = cfg.expert_num, b = L.block_n_, bytes = LayerData<W, T>::kBytes;
  struct M {
    const char* name;
    bool present;
    int rows, cols, n_mats, mat;
    const std::vector<uint8_t>& src;
    const std::vector<float>& scales;
    const std::vector<NumaBlock>& blocks;
    const std::vector<void*>& ptrs;
    const std::vector<uint64_t>& sizes;
    const std::vector<void*>& scale_ptrs;
    uint64_t block_bytes;
  };
  const int nm = d.n_mats();
  const M mats[] = {
      {"gate", cfg.has_gate_proj, cfg.intermediate_size, cfg.hidden_size, nm, 0, d.w13, d.s13, L.gate_blocks_,
       L.gate_ptrs_, L.gate_sizes_, L.gate_scale_ptrs_, L.gate_block_bytes_},
      {"up", true, cfg.intermediate_size, cfg.hidden_size, nm, nm - 1, d.w13, d.s13, L.up_blocks_, L.up_ptrs_,
       L.up_sizes_, L.up_scale_ptrs_, L.up_block_bytes_},
      {"down", true, cfg.hidden_size, cfg.intermediate_size, 1, 0, d.w2, d.s2, L.down_blocks_, L.down_ptrs_,
       L.down_sizes_, L.down_scale_ptrs_, L.down_block_bytes_},
  };
  for (const M& m : mats) {
    const int nblk = m.rows / b;
    for (size_t node = 0; node < m.blocks.size(); ++node) {
      const bool inside = int(node) >= range.start_node && int(node) < range.end_node;
      const NumaBlock want = inside && m.present ? expected_share(int(node), range.start_node, n, nblk) : NumaBlock{};
      MOE_CHECK(c, same(m.blocks[node], want), m.name, " share of node ", node);
      MOE_CHECK(c, (m.ptrs[node] != nullptr) == (want.num_blocks > 0), m.name, " buffer of node ", node);
      MOE_CHECK(c, m.sizes[node] == uint64_t(e_num) * b * m.cols * bytes * want.num_blocks, m.name, " size of node ",
                node);
      if (want.num_blocks == 0 || m.ptrs[node] == nullptr) continue;
      MOE_CHECK(c, m.block_bytes == uint64_t(b) * m.cols * bytes, m.name, " block bytes");
      const int p = W::kScaleBytes > 0 ? b / cfg.groupN : 0;
      const int cg = std::max(m.cols / cfg.groupK, 1);
      const int64_t slab = int64_t(std::max(p, 1)) * cg;
      for (int e = 0; e < e_num; ++e) {
        for (int j = 0; j < want.num_blocks; ++j) {
          const int64_t g = int64_t(e) * m.n_mats * nblk + int64_t(m.mat) * nblk + want.start_block + j;
          const int64_t local = int64_t(e) * want.num_blocks + j;
          // The tile: column k of the block's rows, one run of B elements per k.
          std::vector<uint8_t> tile(size_t(b) * m.cols * bytes);
          for (int k = 0; k < m.cols; ++k)
            for (int r = 0; r < b; ++r)
              std::memcpy(&tile[(size_t(k) * b + r) * bytes], &m.src[((g * b + r) * m.cols + k) * bytes], bytes);
          const uint8_t* got = static_cast<const uint8_t*>(m.ptrs[node]) + local * m.block_bytes;
          if (std::memcmp(got, tile.data(), tile.size()) != 0) {
            c.fail(m.name, " tile of expert ", e, " block ", want.start_block + j, " on node ", node, " differs");
            continue;
          }
          if constexpr (W::kScaleBytes > 0) {
            std::vector<float> s(static_cast<size_t>(slab));
            for (int cc = 0; cc < cg; ++cc) {
              if (p >= 2) {  // per row group, a run of p scales per column group
                for (int jj = 0; jj < p; ++jj) s[size_t(cc) * p + jj] = m.scales[size_t((g * p + jj) * cg + cc)];
              } else {  // the one row group holding the block
                const int64_t q = int64_t(g) * b / cfg.groupN;
                s[size_t(cc)] = m.scales[size_t(q * cg + cc)];
              }
            }
            const float* got_s = static_cast<const float*>(m.scale_ptrs[node]) + local * slab;
            MOE_CHECK(c, std::memcmp(got_s, s.data(), s.size() * 4) == 0, m.name, " scales of expert ", e, " block ",
                      want.start_block + j, " on node ", node);
            MOE_CHECK(c, L.locate_scales(m.scale_ptrs, int(node), e, want.num_blocks, j, b, m.cols) == got_s,
                      m.name, " locate_scales");
          }
        }
      }
    }
  }
}

struct Shape {
  const char* what;
  void (*edit)(MOEConfigV2&);
};

// Formats, block sizes and group sizes whose splits leave uneven shares.
template <class W, class T>
void layout_cases(Checks& c, TrackingPlatform& plat, const std::vector<Shape>& shapes) {
  for (const Shape& s : shapes) {
    MOEConfigV2 cfg = small_config(3, 384, 224, 2);
    s.edit(cfg);
    const LayerData<W, T> d(cfg, 31);
    auto layer = build(d);
    Checks inner;
    check_layout(inner, *layer, d);
    check_placement(inner, plat, *layer);
    if (!inner.ok()) c.fail(s.what, ":\n", inner.result());
  }
}

void all_layout_cases(Checks& c, TrackingPlatform& plat) {
  layout_cases<BF16WeightTraits, BFloat16>(c, plat, {{"BF16 block 32", [](MOEConfigV2&) {}},
                                               {"BF16 block 64", [](MOEConfigV2& g) {
                                                  g.stride = 64;
                                                  g.intermediate_size = 192;
                                                }},
                                               {"BF16 no gate", [](MOEConfigV2& g) { g.has_gate_proj = false; }}});
  layout_cases<FP16WeightTraits, Float16>(c, plat, {{"FP16 stride 0", [](MOEConfigV2& g) { g.stride = 0; }}});
  layout_cases<FP8WeightTraits, BFloat16>(
      c, plat, {{"FP8 column (1 x 128)", [](MOEConfigV2& g) {
             g.groupK = 128;
             g.intermediate_size = 256;
           }},
          {"FP8 column, one K group", [](MOEConfigV2& g) { g.groupK = 1000; }},
          {"FP8 block 128 x 128, block 64", [](MOEConfigV2& g) {
             g.groupN = 128;
             g.groupK = 128;
             g.stride = 64;
             g.intermediate_size = 256;
           }},
          {"FP8 block, groupN = block, no gate", [](MOEConfigV2& g) {
             g.groupN = 32;
             g.groupK = 384;
             g.has_gate_proj = false;
           }},
          {"FP8 block 64 x 128, a row group across the gate/up edge", [](MOEConfigV2& g) {
             g.groupN = 64;
             g.groupK = 128;
             g.intermediate_size = 96;
           }}});
  layout_cases<FP8WeightTraits, Float16>(c, plat, {{"FP8 half, column mode, block 64", [](MOEConfigV2& g) {
                                                g.groupK = 128;
                                                g.stride = 64;
                                                g.intermediate_size = 256;
                                              }}});
}

TEST(MoeTopology, NodeLocalLayoutByteForByte) {
  EXPECT_EQ(run_scenario(all_layout_cases, 2, 2), "ok");
  EXPECT_EQ(run_scenario(all_layout_cases, 4, 1), "ok");
  EXPECT_EQ(run_on_nodes_2_to_4(all_layout_cases), "ok");
}

TEST(MoeTopology, DistributionExamples) {
  // 10 blocks over 4 nodes: 3, 3, 2, 2 starting at 0, 3, 6, 8.
  EXPECT_EQ(run_scenario(
                [](Checks& c, TrackingPlatform&) {
                  const LayerData<BF16WeightTraits, BFloat16> d(small_config(2, 128, 320, 2), 1);
                  auto l = build(d);
                  const NumaBlock want[] = {{0, 0, 3}, {1, 3, 3}, {2, 6, 2}, {3, 8, 2}};
                  for (int i = 0; i < 4; ++i) {
                    MOE_CHECK(c, same(l->up_blocks_[i], want[i]), "up share of node ", i);
                    MOE_CHECK(c, same(l->gate_blocks_[i], want[i]), "gate share of node ", i);
                  }
                },
                4, 1),
            "ok");
  // Process on nodes [2, 4), 7 blocks: {2, 0, 4} and {3, 4, 3}; nodes 0 and 1
  // stay empty. Up matrix of a gated 4-expert layer: task 21 of the copy job
  // is node 3's local tile 5 = expert 1, block 4 + 2, global block 27.
  EXPECT_EQ(run_scenario(
                [](Checks& c, TrackingPlatform& plat) {
                  MOEConfigV2 cfg = small_config(4, 128, 224, 2);
                  cfg.process_id = 1;
                  cfg.num_processes = 2;
                  cfg.gpu_id = 1;
                  const LayerData<BF16WeightTraits, BFloat16> d(cfg, 1);
                  auto l = build(d);
                  MOE_CHECK(c, same(l->up_blocks_[2], NumaBlock{2, 0, 4}), "node 2");
                  MOE_CHECK(c, same(l->up_blocks_[3], NumaBlock{3, 4, 3}), "node 3");
                  for (int i : {0, 1})
                    MOE_CHECK(c, same(l->up_blocks_[i], NumaBlock{}) && l->up_ptrs_[i] == nullptr &&
                                     l->down_ptrs_[i] == nullptr && l->up_sizes_[i] == 0,
                              "node ", i, " outside the interval");
                  const uint8_t* tile = static_cast<const uint8_t*>(l->up_ptrs_[3]) + 5 * l->up_block_bytes_;
                  const uint8_t* src = d.w13.data() + size_t(27) * 32 * 128 * 2;  // stacked rows 27 * 32 on
                  MOE_CHECK(c, std::memcmp(tile + 2, src + 128 * 2, 2) == 0, "tile (k 1? r 1)");
                  MOE_CHECK(c, std::memcmp(tile + 64, src + 2, 2) == 0, "tile element k 1, r 0");
                  // Node buffers on their own nodes; shared buffers on the GPU's node 2.
                  MOE_CHECK(c, plat.node_of(l->up_ptrs_[3]) == 3 && plat.node_of(l->down_ptrs_[2]) == 2, "placement");
                  MOE_CHECK(c, plat.node_of(MOE_BF16::prefill_scratch_.up_out) == 2 &&
                                   plat.node_of(MOE_BF16::decode_staging_.output) == 2,
                            "shared buffers on the GPU node");
                },
                4, 2, {"0", "2"}),
            "ok");
  // The GPU's node outside the interval (both GPUs on node 0, process 1
  // takes the remote interval [2, 4)): shared buffers on the first node.
  EXPECT_EQ(run_scenario(
                [](Checks& c, TrackingPlatform& plat) {
                  MOEConfigV2 cfg = small_config(2, 128, 64, 2);
                  cfg.process_id = 1;
                  cfg.num_processes = 2;
                  cfg.gpu_id = 1;
                  const LayerData<BF16WeightTraits, BFloat16> d(cfg, 1);
                  auto l = build(d);
                  MOE_CHECK(c, Backend_NUMA::curr_process_numa_.start_node == 2, "interval");
                  MOE_CHECK(c, plat.node_of(MOE_BF16::prefill_scratch_.gate_out) == 2, "shared buffers on start_node");
                },
                4, 2, {"0", "0"}),
            "ok");
  // Fewer blocks than nodes: one up block, on node 0; the nodes without up
  // blocks are not pinned although they hold down blocks.
  EXPECT_EQ(run_scenario(
                [](Checks& c, TrackingPlatform&) {
                  const LayerData<BF16WeightTraits, BFloat16> d(small_config(2, 128, 32, 2), 1);
                  auto l = build(d);
                  MOE_CHECK(c, same(l->up_blocks_[0], NumaBlock{0, 0, 1}), "node 0");
                  for (int i = 1; i < 4; ++i) {
                    MOE_CHECK(c, l->up_blocks_[i].num_blocks == 0 && l->up_ptrs_[i] == nullptr && l->up_sizes_[i] == 0,
                              "node ", i, " has no up block");
                    MOE_CHECK(c, l->down_ptrs_[i] != nullptr, "node ", i, " holds a down block");
                  }
                  std::lock_guard<std::mutex> lock(pins().mutex);
                  for (int i = 1; i < 4; ++i) MOE_CHECK(c, !pins().pinned.count(l->down_ptrs_[i]), "node ", i, " pinned");
                  MOE_CHECK(c, pins().pinned.count(l->down_ptrs_[0]) && pins().pinned.count(l->gate_ptrs_[0]), "node 0");
                },
                4, 1),
            "ok");
}

// One layer computed on machines of different node and thread counts: each
// equals the reference bit for bit, so all equal each other.
template <class W, class T>
void check_everywhere(const MOEConfigV2& cfg) {
  const LayerData<W, T> d(cfg, 77);
  const int qlen = 9, k = cfg.top_k, h = cfg.hidden_size;
  const Routing r = random_routing(qlen, k, cfg.expert_num, 5);
  const std::vector<T> x = random_input<T>(qlen, h, 6);
  const std::vector<float> want = reference_layer(d, qlen, k, r.ids, r.weights, x);  // before the children fork
  auto body = [&](Checks& c, TrackingPlatform&) {
    auto layer = build(d);
    check_forward_and_decode(c, "", *layer, qlen, k, r.ids, r.weights, x, want, {0, qlen / 2, qlen - 1});
  };
  struct Machine {
    int nodes, cores, threads;
  };
  for (const Machine& m : {Machine{1, 1, 0}, Machine{1, 3, 0}, Machine{2, 2, 0}, Machine{2, 3, 2}, Machine{4, 1, 0}}) {
    SCOPED_TRACE(std::to_string(m.nodes) + " nodes x " + std::to_string(m.cores) + " cores, ORVO_THREADS " +
                 std::to_string(m.threads));
    EXPECT_EQ(run_scenario(body, m.nodes, m.cores, {}, m.threads), "ok");
  }
  SCOPED_TRACE("nodes [2, 4) of 4");
  MOEConfigV2 second = cfg;
  second.num_processes = 2;
  second.process_id = 1;
  second.gpu_id = 1;
  const LayerData<W, T> d2(second, 77);  // same weights (same seed)
  EXPECT_EQ(run_scenario(
                [&](Checks& c, TrackingPlatform& p) {
                  MOE_CHECK(c, std::memcmp(d2.w13.data(), d.w13.data(), d.w13.size()) == 0, "same weights");
                  Backend_NUMA::init(2, 1, 1);
                  body(c, p);
                },
                4, 2, {"0", "2"}),
            "ok");
}

TEST(MoeTopology, ResultsIndependentOfNodesAndThreads) {
  // 10 hidden and 7 intermediate blocks: uneven shares on every machine.
  MOEConfigV2 cfg = small_config(5, 320, 224, 3);
  cfg.group_max_len = 4;
  check_everywhere<BF16WeightTraits, BFloat16>(cfg);
  cfg.groupN = 1;
  cfg.groupK = 4096;
  check_everywhere<FP8WeightTraits, Float16>(cfg);
}

}  // namespace
}  // namespace moe_test
