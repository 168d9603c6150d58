// The embedding gather queued on a stream, against the host stand-in of the
// CUDA runtime (tests/standin): device memory is host memory, a stream is a
// FIFO drained by one thread playing the runtime's callback thread, and any
// enqueue can be made to fail. Each scenario is a fresh forked process (pool and staging are
// one per process).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "cuda_standin.h"
#include "embedding/orvo_embedding.h"

#include "test_moe_util.h"

// ------------------------------------------------------------ tests

namespace {

using moe_test::Checks;
using moe_test::run_scenario;
using moe_test::TrackingPlatform;

constexpr uint16_t kStale = 0xABCD;

std::vector<uint16_t> make_table(int64_t rows, int dim) {
  std::vector<uint16_t> t(size_t(rows) * dim);
  for (size_t i = 0; i < t.size(); ++i) t[i] = uint16_t(i * 7 + 3);
  return t;
}

EmbeddingConfigV2 config(int64_t rows, int dim, int max_batch) {
  EmbeddingConfigV2 cfg;
  cfg.num_embeddings = rows;
  cfg.embedding_dim = dim;
  cfg.max_batch_size = max_batch;
  return cfg;
}

int64_t address(const void* p) { return int64_t(reinterpret_cast<uintptr_t>(p)); }

// Decodes `ids` into a "device" output filled with kStale; the source row
// for an id inside the table, zeros for one outside.
void check_decode(Checks& c, OrvoEmbedding& e, const std::vector<uint16_t>& src, StandinStream& s,
                  std::vector<int32_t> ids, const char* what) {
  const int dim = e.cfg.embedding_dim;
  std::vector<uint16_t> out(ids.size() * dim, kStale);
  e.decode(address(&s), int(ids.size()), address(ids.data()), address(out.data()));
  s.synchronize();
  for (size_t t = 0; t < ids.size(); ++t) {
    const bool valid = ids[t] >= 0 && ids[t] < e.cfg.num_embeddings;
    for (int col = 0; col < dim; ++col) {
      const uint16_t want = valid ? src[size_t(ids[t]) * dim + col] : 0;
      if (out[t * dim + col] != want) {
        c.fail(what, ": token ", t, " (id ", ids[t], ") column ", col, " is ", out[t * dim + col], ", want ", want);
        break;
      }
    }
  }
}

TEST(EmbeddingDecode, QueuedGatherDeliversRowsAndZeros) {
  EXPECT_EQ(run_scenario(
                [](Checks& c, TrackingPlatform& plat) {
                  Backend_NUMA::init(1, 0, 0);
                  // Pinning reaches the runtime through the seam, as in the module.
                  orvo::set_host_pinning({[](void* p, size_t n) { (void)cudaHostRegister(p, n, 0); },
                                          [](void*) {}});
                  StandinStream s;
                  const std::vector<uint16_t> src = make_table(7, 12);
                  OrvoEmbedding e(config(7, 12, 5), address(src.data()));
                  check_decode(c, e, src, s, {6, 0, 3, 3, 2}, "first");
                  // Staging from the first decoding table, zeroed and pinned on the interval's first node.
                  MOE_CHECK(c, OrvoEmbedding::staging_rows_ == 5 && OrvoEmbedding::staging_dim_ == 12, "staging shape");
                  MOE_CHECK(c, plat.node_of(OrvoEmbedding::staging_output_) == 0, "staging node");
                  MOE_CHECK(c, standin::registered.size() == 2 && standin::registered[1].second == 5 * 12 * 2,
                            "staging pinned");
                  // Rows the first decode wrote come back as zeros for ids outside the table.
                  check_decode(c, e, src, s, {-1, 7, 1, INT32_MIN, 2147483647}, "outside the table");
                  check_decode(c, e, src, s, {}, "no token");
                  // A second table with shorter rows and a smaller capacity reuses the staging.
                  const std::vector<uint16_t> src2 = make_table(30, 8);
                  OrvoEmbedding e2(config(30, 8, 2), address(src2.data()));
                  const void* staging = OrvoEmbedding::staging_output_;
                  check_decode(c, e2, src2, s, {29, 0, 15, 4, 30}, "second table");
                  MOE_CHECK(c, OrvoEmbedding::staging_output_ == staging && standin::registered.size() == 2,
                            "staging remade");
                  // The default stream (0) serves too.
                  standin::default_stream = &s;
                  std::vector<int32_t> ids{5};
                  std::vector<uint16_t> out(12, kStale);
                  e.decode(0, 1, address(ids.data()), address(out.data()));
                  s.synchronize();
                  MOE_CHECK(c, std::memcmp(out.data(), &src[5 * 12], 24) == 0, "default stream");
                },
                2, 2),
            "ok");
}

TEST(EmbeddingDecode, RefusalsQueueNothing) {
  EXPECT_EQ(run_scenario(
                [](Checks& c, TrackingPlatform&) {
                  StandinStream s;
                  const std::vector<uint16_t> src = make_table(4, 8);
                  OrvoEmbedding e(config(4, 8, 3), address(src.data()));
                  std::vector<int32_t> ids{1, 2, 3, 0};
                  std::vector<uint16_t> out(4 * 8, kStale);
                  const int64_t i = address(ids.data()), o = address(out.data());
                  try {
                    e.decode(address(&s), 2, i, o);
                    c.fail("decode without a pool: accepted");
                  } catch (const std::runtime_error& err) {
                    MOE_CHECK(c, std::string(err.what()).find("no worker pool") != std::string::npos, err.what());
                  }
                  MOE_CHECK(c, OrvoEmbedding::staging_ids_ == nullptr && standin::enqueues == 0, "made or queued");
                  Backend_NUMA::init(1, 0, 0);
                  const std::vector<uint16_t> wide_src = make_table(4, 16);
                  OrvoEmbedding wide(config(4, 16, 3), address(wide_src.data()));
                  struct Bad {
                    const char* what;
                    OrvoEmbedding* table;
                    int qlen;
                    int64_t ids, out;
                  };
                  const Bad bad[] = {{"negative qlen", &e, -1, i, o},
                                     {"null ids", &e, 2, 0, o},
                                     {"null output", &e, 2, i, 0},
                                     {"above the staging capacity", &e, 4, i, o},
                                     {"rows longer than the staging", &wide, 1, i, o}};
                  e.decode(address(&s), 0, 0, 0);  // makes the staging: 3 tokens of 8 values
                  s.synchronize();
                  const int queued = standin::enqueues;
                  for (const Bad& b : bad) {
                    try {
                      b.table->decode(address(&s), b.qlen, b.ids, b.out);
                      c.fail(b.what, ": accepted");
                    } catch (const std::invalid_argument&) {
                    }
                  }
                  MOE_CHECK(c, standin::enqueues == queued, "refused calls queued work");
                  // A failed enqueue raises; what was already queued still runs to its end.
                  for (int k = 0; k < 3; ++k) {
                    standin::fail_enqueue = standin::enqueues + k;
                    try {
                      e.decode(address(&s), 2, i, o);
                      c.fail("failed enqueue ", k, ": accepted");
                    } catch (const std::runtime_error& err) {
                      // The same status check and text as the MoE decode's enqueues.
                      const std::string m = err.what();
                      MOE_CHECK(c, m.find("invalid argument") != std::string::npos, m);
                      MOE_CHECK(c, m.rfind("CUDA error at csrc/cuda/embedding_cpu_decode.cu:", 0) == 0, m);
                    }
                    s.synchronize();
                  }
                  MOE_CHECK(c, out == std::vector<uint16_t>(4 * 8, kStale), "output written");
                },
                1, 2),
            "ok");
}

TEST(EmbeddingDecode, FailedGatherDeliversNaN) {
  // Four nodes but two workers: the gather job finds a node without workers
  // and throws on the callback thread; the rows arrive as NaN, not stale.
  const std::string r = run_scenario(
      [](Checks& c, TrackingPlatform&) {
        Backend_NUMA::init(1, 0, 0);
        StandinStream s;
        const std::vector<uint16_t> src = make_table(9, 4);
        OrvoEmbedding e(config(9, 4, 4), address(src.data()));
        std::vector<int32_t> ids{8, 1, 0, 4};
        std::vector<uint16_t> out(4 * 4, kStale);
        e.decode(address(&s), 4, address(ids.data()), address(out.data()));
        s.synchronize();
        MOE_CHECK(c, out == std::vector<uint16_t>(4 * 4, 0x7FC0), "rows are not NaN");
      },
      4, 1, {}, 2);
  EXPECT_EQ(r, "ok");
}

// In a child forked after the pool started, the queued gather would post a
// job to workers that exist only in the parent: refused before queueing.
TEST(EmbeddingDecode, ChildForkedAfterThePoolStartedRefusesBeforeQueueing) {
  EXPECT_EQ(run_scenario(
                [](Checks& c, TrackingPlatform&) {
                  Backend_NUMA::init(1, 0, 0);
                  const std::vector<uint16_t> src = make_table(4, 8);
                  OrvoEmbedding e(config(4, 8, 3), address(src.data()));
                  // The stream and its thread exist before the fork: a thread
                  // started in the child of this multithreaded process can hang
                  // in AddressSanitizer's allocator, which fork leaves locked.
                  StandinStream s;
                  const std::string child = backend_test::outcome_in_forked_child([&] {
                    std::vector<int32_t> ids{1, 2};
                    std::vector<uint16_t> out(2 * 8, kStale);
                    try {
                      e.decode(address(&s), 2, address(ids.data()), address(out.data()));
                    } catch (...) {
                      if (standin::enqueues != 0) throw std::logic_error("queued before refusing");
                      throw;
                    }
                  });
                  MOE_CHECK(c, child == "refused", child);
                  check_decode(c, e, src, s, {3, 0}, "parent decode");
                },
                1, 2),
            "ok");
}

}  // namespace
