// The embedding table on fabricated machines: how its rows are cut over the
// node interval, where each block lives and what it holds, the CPU gather
// against the source rows, and refusals that leave memory and output as they
// were. Each machine is a fresh forked process (the pool is one per process).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "embedding/embedding_split.h"
#include "embedding/orvo_embedding.h"
#include "test_moe_util.h"

namespace {

using moe_test::address;
using moe_test::Checks;
using orvo::BFloat16;
using moe_test::TrackingPlatform;
using moe_test::run_scenario;

constexpr uint16_t kUntouched = 0xABCD;

// A table whose every element is distinct: row r, column c.
std::vector<uint16_t> make_table(int64_t rows, int dim) {
  std::vector<uint16_t> t(size_t(rows) * dim);
  for (int64_t r = 0; r < rows; ++r)
    for (int c = 0; c < dim; ++c) t[size_t(r) * dim + c] = uint16_t(r * 97 + c * 3 + 1);
  return t;
}

EmbeddingConfigV2 config(int64_t rows, int dim) {
  EmbeddingConfigV2 cfg;
  cfg.num_embeddings = rows;
  cfg.embedding_dim = dim;
  return cfg;
}

// Rows each part is expected to hold, from the rule stated directly: every
// part ceil(n / P) rows, in order, until the rows run out.
std::vector<int64_t> expected_rows(int64_t n, int parts) {
  const int64_t per = parts == 0 ? 0 : (n + parts - 1) / parts;
  std::vector<int64_t> rows;
  int64_t left = n;
  for (int i = 0; i < parts; ++i) {
    const int64_t r = left < per ? left : per;
    rows.push_back(r > 0 ? r : 0);
    left -= per;
  }
  return rows;
}

// Blocks of `e` against the rule, their nodes and contents against `src`.
void check_blocks(Checks& c, TrackingPlatform& plat, const OrvoEmbedding& e, const std::vector<uint16_t>& src,
                  const char* what) {
  const NumaRange range = Backend_NUMA::curr_process_numa_;
  const int parts = range.end_node > range.start_node ? range.end_node - range.start_node : 1;
  const int dim = e.cfg.embedding_dim;
  const std::vector<int64_t> rows = expected_rows(e.cfg.num_embeddings, parts);
  MOE_CHECK(c, int(e.numa_weights_.size()) == parts && int(e.numa_weight_bytes_.size()) == parts, what, " parts");
  if (int(e.numa_weights_.size()) != parts) return;
  int64_t first = 0;
  for (int i = 0; i < parts; ++i) {
    const void* block = e.numa_weights_[i];
    MOE_CHECK(c, (block != nullptr) == (rows[i] > 0), what, " block of part ", i);
    MOE_CHECK(c, e.numa_weight_bytes_[i] == size_t(rows[i]) * dim * 2, what, " bytes of part ", i);
    if (block == nullptr) continue;
    MOE_CHECK(c, plat.node_of(block) == range.start_node + i, what, " node of part ", i);
    MOE_CHECK(c, reinterpret_cast<uintptr_t>(block) % 64 == 0, what, " alignment of part ", i);
    MOE_CHECK(c, std::memcmp(block, &src[size_t(first) * dim], size_t(rows[i]) * dim * 2) == 0, what,
              " contents of part ", i);
    first += rows[i];
  }
}

// Gathers `ids` into an output filled with a marker and compares every row:
// the source row for a valid id, the marker otherwise.
void check_gather(Checks& c, const OrvoEmbedding& e, const std::vector<uint16_t>& src, std::vector<int32_t> ids,
                  const char* what) {
  const int dim = e.cfg.embedding_dim;
  std::vector<uint16_t> out(ids.size() * dim, kUntouched);
  e.gather_cpu(int(ids.size()), ids.data(), reinterpret_cast<BFloat16*>(out.data()));
  for (size_t t = 0; t < ids.size(); ++t) {
    const int64_t id = ids[t];
    const bool valid = id >= 0 && id < e.cfg.num_embeddings;
    for (int col = 0; col < dim; ++col) {
      const uint16_t want = valid ? src[size_t(id) * dim + col] : kUntouched;
      if (out[t * dim + col] != want) {
        c.fail(what, ": token ", t, " (id ", id, ") column ", col, " is ", out[t * dim + col], ", want ", want);
        break;
      }
    }
  }
}

// Every row count around the part boundaries, gathered in full with
// out-of-range and repeated ids mixed in.
void split_cases(Checks& c, TrackingPlatform& plat) {
  const int dim = 40;  // 80-byte rows: blocks and rows off the 64-byte grid
  for (int64_t n : {0, 1, 2, 3, 4, 5, 7, 8, 9, 13}) {
    const std::vector<uint16_t> src = make_table(n, dim);
    OrvoEmbedding e(config(n, dim), address(src.data()));
    const std::string what = "num_embeddings " + std::to_string(n);
    check_blocks(c, plat, e, src, what.c_str());
    std::vector<int32_t> ids;
    for (int32_t id = int32_t(n) - 1; id >= 0; --id) ids.push_back(id);
    ids.insert(ids.end(), {-1, int32_t(n), INT32_MIN, INT32_MAX});
    if (n > 0) ids.insert(ids.end(), {0, int32_t(n - 1), 0});
    check_gather(c, e, src, ids, what.c_str());
  }
}

TEST(Embedding, PartRuleMapsEveryRowOnce) {
  // Each id lands in exactly the part and local row the layout puts it at.
  for (int parts = 1; parts <= 5; ++parts) {
    for (int64_t n = 0; n <= 23; ++n) {
      const int64_t per = orvo::embedding_rows_per_part(n, parts);
      const std::vector<int64_t> rows = expected_rows(n, parts);
      int64_t id = 0;
      for (int p = 0; p < parts; ++p) {
        EXPECT_EQ(orvo::embedding_part_rows(n, per, p), rows[p]) << "n " << n << " parts " << parts << " part " << p;
        for (int64_t l = 0; l < rows[p]; ++l, ++id) {
          const orvo::EmbeddingRowPlace at = orvo::embedding_locate(id, per, parts);
          EXPECT_TRUE(at.part == p && at.local == l) << "n " << n << " parts " << parts << " id " << id;
        }
      }
      EXPECT_EQ(id, n);
    }
  }
}

TEST(Embedding, SplitAndGatherOverNodeCounts) {
  // One, two, three and four nodes, each process owning every node.
  for (int nodes : {1, 2, 3, 4}) {
    EXPECT_EQ(run_scenario(
                  [nodes](Checks& c, TrackingPlatform& plat) {
                    Backend_NUMA::init(1, 0, 0);
                    const NumaRange r = Backend_NUMA::curr_process_numa_;
                    MOE_CHECK(c, r.start_node == 0 && r.end_node == nodes, "interval");
                    split_cases(c, plat);
                  },
                  nodes, 2),
              "ok")
        << nodes << " nodes";
  }
}

// Ids at any byte offset (the engine's addresses are used as given) gather
// the rows of aligned ones; the sanitizer build checks the unaligned reads.
TEST(Embedding, IdsAtAnyOffset) {
  EXPECT_EQ(run_scenario([](Checks& c, TrackingPlatform&) {
              Backend_NUMA::init(1, 0, 0);
              const std::vector<uint16_t> src = make_table(9, 8);
              OrvoEmbedding e(config(9, 8), address(src.data()));
              const std::vector<int32_t> ids{8, -1, 0, 3, 9, 3};
              const size_t id_bytes = ids.size() * sizeof(int32_t);
              for (int offset : {1, 2, 3}) {
                std::vector<uint8_t> bytes(id_bytes + 4);  // new[] storage: 16-byte aligned
                std::memcpy(bytes.data() + offset, ids.data(), id_bytes);
                std::vector<uint16_t> got(ids.size() * 8, kUntouched), want(got);
                e.gather_cpu(int(ids.size()), ids.data(), reinterpret_cast<BFloat16*>(want.data()));
                e.gather_cpu(int(ids.size()), reinterpret_cast<const int32_t*>(bytes.data() + offset),
                             reinterpret_cast<BFloat16*>(got.data()));
                MOE_CHECK(c, got == want, "offset ", offset);
              }
            }),
            "ok");
}

TEST(Embedding, IntervalExamples) {
  // Process 1 of 2 on four nodes, its GPU on node 2: interval [2, 4). Five
  // rows: three on node 2, two on node 3; id 4 is local row 1 of part 1.
  EXPECT_EQ(run_scenario(
                [](Checks& c, TrackingPlatform& plat) {
                  Backend_NUMA::init(2, 1, 1);
                  const NumaRange r = Backend_NUMA::curr_process_numa_;
                  MOE_CHECK(c, r.start_node == 2 && r.end_node == 4, "interval [", r.start_node, ", ", r.end_node, ")");
                  const std::vector<uint16_t> src = make_table(5, 8);
                  OrvoEmbedding e(config(5, 8), address(src.data()));
                  MOE_CHECK(c, plat.node_of(e.numa_weights_[0]) == 2 && plat.node_of(e.numa_weights_[1]) == 3, "nodes");
                  MOE_CHECK(c, e.numa_weight_bytes_[0] == 3 * 16 && e.numa_weight_bytes_[1] == 2 * 16, "sizes");
                  MOE_CHECK(c, std::memcmp(e.numa_weights_[1], &src[3 * 8], 2 * 16) == 0, "part 1 holds rows 3 and 4");
                  check_gather(c, e, src, {4, 3, 2, 5, -1}, "[2, 4)");
                  check_blocks(c, plat, e, src, "[2, 4)");
                },
                4, 1, {"0", "2"}),
            "ok");
  // One row on four nodes: only part 0 has a block, nothing else is taken.
  EXPECT_EQ(run_scenario(
                [](Checks& c, TrackingPlatform& plat) {
                  Backend_NUMA::init(1, 0, 0);
                  const size_t before = plat.live_count();
                  const std::vector<uint16_t> src = make_table(1, 16);
                  OrvoEmbedding e(config(1, 16), address(src.data()));
                  MOE_CHECK(c, plat.live_count() == before + 1, "one block");
                  MOE_CHECK(c, e.numa_weights_.size() == 4 && e.numa_weights_[0] != nullptr &&
                                   plat.node_of(e.numa_weights_[0]) == 0,
                            "part 0 on node 0");
                },
                4, 1),
            "ok");
}

TEST(Embedding, BeforeAnyPool) {
  // Built before any layer: one block on node 0 of a two-node machine; a
  // gather refuses clearly and leaves the output alone.
  EXPECT_EQ(run_scenario(
                [](Checks& c, TrackingPlatform& plat) {
                  const std::vector<uint16_t> src = make_table(6, 4);
                  OrvoEmbedding e(config(6, 4), address(src.data()));
                  MOE_CHECK(c, e.numa_weights_.size() == 1 && plat.node_of(e.numa_weights_[0]) == 0, "one block");
                  check_blocks(c, plat, e, src, "before the pool");
                  std::vector<int32_t> ids{1, 2};
                  std::vector<uint16_t> out(8, kUntouched);
                  try {
                    e.gather_cpu(2, ids.data(), reinterpret_cast<BFloat16*>(out.data()));
                    c.fail("gather without a pool did not throw");
                  } catch (const std::runtime_error& err) {
                    MOE_CHECK(c, std::string(err.what()).find("no worker pool") != std::string::npos, err.what());
                  }
                  MOE_CHECK(c, out == std::vector<uint16_t>(8, kUntouched), "output written");
                  MOE_CHECK(c, Backend_NUMA::instance_ == nullptr, "the table started a pool");
                  // Once a pool exists the table keeps its single block and serves.
                  Backend_NUMA::init(1, 0, 0);
                  MOE_CHECK(c, e.numa_weights_.size() == 1, "split moved");
                  check_gather(c, e, src, {5, 0, 6}, "after the pool");
                },
                2, 1),
            "ok");
}

TEST(Embedding, RefusalsLeaveNothingBehind) {
  EXPECT_EQ(run_scenario(
                [](Checks& c, TrackingPlatform& plat) {
                  Backend_NUMA::init(1, 0, 0);
                  const std::vector<uint16_t> src = make_table(9, 4);
                  const size_t before = plat.live_count();
                  struct Bad {
                    const char* what;
                    int64_t rows;
                    int dim;
                    int64_t table;
                  };
                  const Bad bad[] = {
                      {"negative rows", -1, 4, address(src.data())},
                      {"zero dim", 9, 0, address(src.data())},
                      {"negative dim", 9, -4, address(src.data())},
                      {"null table", 9, 4, 0},
                      {"byte size beyond 64 bits", INT64_MAX / 4, 4, address(src.data())},
                  };
                  for (const Bad& b : bad) {
                    try {
                      OrvoEmbedding e(config(b.rows, b.dim), b.table);
                      c.fail(b.what, ": accepted");
                    } catch (const std::invalid_argument&) {
                    }
                    MOE_CHECK(c, plat.live_count() == before, b.what, ": memory left");
                  }
                  // The third block cannot be had: the first two are given back.
                  plat.fail_allocation_in(2);
                  try {
                    OrvoEmbedding e(config(9, 4), address(src.data()));
                    c.fail("failed allocation: accepted");
                  } catch (const std::bad_alloc&) {
                  }
                  plat.fail_allocation_in(-1);
                  MOE_CHECK(c, plat.live_count() == before, "failed allocation: memory left");

                  OrvoEmbedding e(config(9, 4), address(src.data()));
                  std::vector<int32_t> ids{1, 2};
                  std::vector<uint16_t> out(8, kUntouched);
                  BFloat16* o = reinterpret_cast<BFloat16*>(out.data());
                  struct BadCall {
                    const char* what;
                    int qlen;
                    const int32_t* ids;
                    BFloat16* out;
                  };
                  const BadCall calls[] = {{"negative qlen", -1, ids.data(), o},
                                           {"null ids", 2, nullptr, o},
                                           {"null output", 2, ids.data(), nullptr}};
                  for (const BadCall& b : calls) {
                    try {
                      e.gather_cpu(b.qlen, b.ids, b.out);
                      c.fail(b.what, ": accepted");
                    } catch (const std::invalid_argument&) {
                    }
                  }
                  MOE_CHECK(c, out == std::vector<uint16_t>(8, kUntouched), "output written");
                  // Nothing to gather needs no arrays.
                  e.gather_cpu(0, nullptr, nullptr);
                },
                4, 1),
            "ok");
}

TEST(Embedding, PinningFollowsTheBlocks) {
  EXPECT_EQ(run_scenario(
                [](Checks& c, TrackingPlatform&) {
                  Backend_NUMA::init(1, 0, 0);
                  const std::vector<uint16_t> src = make_table(3, 8);
                  {
                    OrvoEmbedding e(config(3, 8), address(src.data()));
                    MOE_CHECK(c, moe_test::pins().pinned.empty(), "pinned by the constructor");
                    e.register_numa_weights();
                    std::map<void*, size_t> want;
                    for (size_t i = 0; i < e.numa_weights_.size(); ++i)
                      if (e.numa_weights_[i] != nullptr) want[e.numa_weights_[i]] = e.numa_weight_bytes_[i];
                    MOE_CHECK(c, want.size() == 3 && moe_test::pins().pinned == want, "pinned blocks");
                    e.unregister_numa_weights();
                    MOE_CHECK(c, moe_test::pins().pinned.empty(), "unpinned");
                    e.register_numa_weights();
                  }
                  MOE_CHECK(c, moe_test::pins().pinned.empty(), "freed while pinned");
                },
                4, 1),
            "ok");
}

}  // namespace
