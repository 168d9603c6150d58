// The grouped GEMM runner on the host road: dispatch by SM version (which
// kernel, threads and shared memory each version gets, refusals included),
// the argument arrays and leading dimensions of the four layout variants, the
// block count, the statuses and messages, and what a failed allocation leaves.
// Products are checked against an independent loop over operands whose
// products and sums are exact in float, so only the final rounding remains.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <type_traits>
#include <string>
#include <vector>

#include <cuda_standin.h>

#include "cuda/grouped_gemm_config.h"
#include "cuda/grouped_gemm_runner.h"
#include "gpu_test_util.h"

namespace {

using gputest::Half16;
using orvo::GemmSize;

template <class T>
using ElementOf = typename orvo::GemmElement<T>::type;

// The kernel the runner must launch for a band and layout variant.
template <class E>
const void* kernel_of(int band, bool a_row, bool c_row) {
  auto pick = [&](auto config) {
    using C = decltype(config);
    if (a_row) {
      return c_row ? orvo::GroupedGemmKernel<E, C, true, true>::function()
                   : orvo::GroupedGemmKernel<E, C, true, false>::function();
    }
    return c_row ? orvo::GroupedGemmKernel<E, C, false, true>::function()
                 : orvo::GroupedGemmKernel<E, C, false, false>::function();
  };
  switch (band) {
    case 75: return pick(orvo::GemmSm75{});
    case 80: return pick(orvo::GemmSm80{});
    case 86: return pick(orvo::GemmSm86{});
    case 90: return pick(orvo::GemmSm90{});
    case 120: return pick(orvo::GemmSm120{});
  }
  return nullptr;
}

// Operands of one problem in device memory, values multiples of 1/4 in
// [-2, 2]; D starts as a marker that no product gives.
template <class T>
struct Operands {
  int32_t m, n, k;
  bool a_row, c_row;
  std::vector<uint16_t> a, b;
  uint16_t* A = nullptr;
  uint16_t* B = nullptr;
  uint16_t* D = nullptr;

  Operands(int32_t m_, int32_t n_, int32_t k_, bool a_row_, bool c_row_, std::mt19937& rng)
      : m(m_), n(n_), k(k_), a_row(a_row_), c_row(c_row_) {
    std::uniform_int_distribution<int> quarter(-8, 8);
    for (int64_t i = 0; i < int64_t(m) * k; ++i) a.push_back(Half16<T>::round(quarter(rng) / 4.0f));
    for (int64_t i = 0; i < int64_t(n) * k; ++i) b.push_back(Half16<T>::round(quarter(rng) / 4.0f));
    A = alloc(a);
    B = alloc(b);
    std::vector<uint16_t> marker(size_t(m) * n, 0x7E5A);
    D = alloc(marker);
  }
  ~Operands() {
    cudaFree(A);
    cudaFree(B);
    cudaFree(D);
  }
  static uint16_t* alloc(const std::vector<uint16_t>& v) {
    void* p = nullptr;
    EXPECT_EQ(cudaMalloc(&p, v.size() * 2 + 2), cudaSuccess);
    std::copy(v.begin(), v.end(), static_cast<uint16_t*>(p));
    return static_cast<uint16_t*>(p);
  }
  orvo::GroupedGemmProblem<ElementOf<T>> problem() const {
    using E = ElementOf<T>;
    return {m, n, k, reinterpret_cast<const E*>(A), reinterpret_cast<const E*>(B), reinterpret_cast<E*>(D)};
  }
  // alpha * A . B rounded once: A (m x k) row- or column-major, B stored as n
  // rows of k, D row- or column-major.
  void expect_product(float alpha) const {
    for (int32_t r = 0; r < m; ++r)
      for (int32_t c = 0; c < n; ++c) {
        double sum = 0;
        for (int32_t i = 0; i < k; ++i) {
          const uint16_t x = a_row ? a[size_t(r) * k + i] : a[size_t(i) * m + r];
          sum += double(Half16<T>::widen(x)) * Half16<T>::widen(b[size_t(c) * k + i]);
        }
        const uint16_t got = c_row ? D[size_t(r) * n + c] : D[size_t(c) * m + r];
        ASSERT_EQ(got, Half16<T>::round(float(alpha * sum))) << "D(" << r << ", " << c << ") of " << m << "x" << n;
      }
  }
};

template <class T>
class GroupedGemmRunnerTest : public gputest::StreamTest {
 protected:
  using E = ElementOf<T>;
  void SetUp() override {
    StreamTest::SetUp();
    standin::record_ops = true;
    standin::clear_queued_ops();
  }
  void TearDown() override {
    standin::record_ops = false;
    standin::clear_failures();
    standin::set_devices({standin::Device{}});
    standin::occupancy_blocks = 2;
    StreamTest::TearDown();
  }
  static void use_device(int sm, int multiprocessors = 132, size_t shared_optin = 232448) {
    standin::set_devices({standin::Device{sm / 10, sm % 10, multiprocessors, shared_optin}});
  }
  // Runs `problems` on a fresh runner; returns the status and what it printed.
  std::pair<int, std::string> run(const std::vector<orvo::GroupedGemmProblem<E>>& problems, bool a_row = true,
                                  bool c_row = true, float alpha = 1.0f) {
    orvo::GroupedGemmRunner<E> runner;
    testing::internal::CaptureStdout();
    const int status = runner.run(problems, stream_, a_row, c_row, alpha, 0.0f);
    sync();
    return {status, testing::internal::GetCapturedStdout()};
  }
  std::mt19937 rng_{2024};
};

using Types = ::testing::Types<__nv_bfloat16, __half>;
TYPED_TEST_SUITE(GroupedGemmRunnerTest, Types);

// Every SM version of the boundaries: its band (0 refused), whether the module
// has an image for it, and so whether each element type computes there.
TYPED_TEST(GroupedGemmRunnerTest, DispatchBySmVersion) {
  using T = TypeParam;
  using E = ElementOf<T>;
  constexpr bool bf16 = std::is_same_v<T, __nv_bfloat16>;
  struct Row {
    int sm, band;
    bool image;
  };
  const Row rows[] = {{74, 0, false},   {75, 75, true},   {79, 75, true},  {80, 80, true},  {85, 80, true},
                      {86, 86, true},   {88, 86, true},   {89, 86, true},  {90, 90, true},  {100, 90, true},
                      {119, 90, false}, {120, 120, true}, {121, 120, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE("sm " + std::to_string(row.sm));
    EXPECT_EQ(orvo::grouped_gemm_band(row.sm), row.band);
    EXPECT_EQ(orvo::has_device_image(row.sm), row.image);
    this->use_device(row.sm);
    standin::clear_queued_ops();
    Operands<T> op(136, 264, 40, true, true, this->rng_);
    const size_t live = standin::live_allocations();
    const auto [status, printed] = this->run({op.problem()});
    const bool computes = row.image && !(bf16 && row.sm < 80);
    if (!computes) {
      EXPECT_EQ(status, orvo::kGemmNotSupported);
      EXPECT_EQ(printed, "GroupedGemmRunner: unsupported SM version " + std::to_string(row.sm) + "\n");
      EXPECT_TRUE(standin::queued_launches().empty());
      EXPECT_EQ(standin::live_allocations(), live);
      continue;
    }
    EXPECT_EQ(status, orvo::kGemmSuccess);
    EXPECT_EQ(printed, "");
    const auto launches = standin::queued_launches();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].kernel, kernel_of<E>(row.band, true, true));
    const bool wide = row.band == 80 || row.band == 90 || row.band == 120;
    EXPECT_EQ(launches[0].block.x, wide ? 256u : 128u);
    const std::map<int, size_t> shared = {{75, 49168}, {80, 122896}, {86, 65552}, {90, 122896}, {120, 98320}};
    EXPECT_EQ(launches[0].shared_bytes, shared.at(row.band));
    // 136 x 264 in tiles of 128 x 128, 128 x 256 or 256 x 128.
    const unsigned tiles = row.band == 75 || row.band == 86 ? 2 * 3 : row.band == 90 ? 1 * 3 : 2 * 2;
    EXPECT_EQ(launches[0].grid.x, tiles);
    op.expect_product(1.0f);
  }
}

// An empty list returns success without a runtime call, on every device that
// is not refused; below 7.5 it is refused all the same.
TYPED_TEST(GroupedGemmRunnerTest, EmptyList) {
  using E = ElementOf<TypeParam>;
  this->use_device(90);
  {
    orvo::GroupedGemmRunner<E> runner;
    const int calls = standin::calls;
    testing::internal::CaptureStdout();
    EXPECT_EQ(runner.run({}, this->stream_, true, true, 1.0f, 0.0f), orvo::kGemmSuccess);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(standin::calls, calls);
    EXPECT_EQ(runner.capacity(), 0);
  }
  this->use_device(74);
  const auto [status, printed] = this->run({});
  EXPECT_EQ(status, orvo::kGemmNotSupported);
  EXPECT_EQ(printed, "GroupedGemmRunner: unsupported SM version 74\n");
}

// Each layout variant: the device arrays the kernel reads, in list order
// (sizes, the problems' pointers, null C, the variant's leading dimensions),
// and the products in that layout.
TYPED_TEST(GroupedGemmRunnerTest, LayoutVariants) {
  using T = TypeParam;
  using E = ElementOf<T>;
  this->use_device(86);
  struct Variant {
    bool a_row, c_row;
    const char* lda;  // leading dimensions of A, B, C, D by m, n, k
    const char* ldb;
    const char* ldc;
    const char* ldd;
  };
  const Variant variants[] = {{true, true, "k", "k", "n", "n"},
                              {true, false, "k", "k", "m", "m"},
                              {false, true, "m", "k", "n", "n"},
                              {false, false, "m", "k", "m", "m"}};
  for (const Variant& v : variants) {
    SCOPED_TRACE(std::string("A ") + (v.a_row ? "row" : "col") + ", D " + (v.c_row ? "row" : "col"));
    Operands<T> p0(24, 16, 32, v.a_row, v.c_row, this->rng_), p1(8, 136, 16, v.a_row, v.c_row, this->rng_),
        p2(200, 8, 48, v.a_row, v.c_row, this->rng_);
    const std::vector<const Operands<T>*> ops = {&p0, &p1, &p2};
    orvo::GroupedGemmRunner<E> runner;
    standin::clear_queued_ops();
    ASSERT_EQ(runner.run({p0.problem(), p1.problem(), p2.problem()}, this->stream_, v.a_row, v.c_row, 2.0f, 0.0f),
              orvo::kGemmSuccess);
    this->sync();
    ASSERT_EQ(standin::queued_launches().size(), 1u);
    EXPECT_EQ(standin::queued_launches()[0].kernel, kernel_of<E>(86, v.a_row, v.c_row));
    const orvo::GroupedGemmArguments<E> args = runner.arguments();
    EXPECT_EQ(args.problem_count, 3);
    auto dim = [](const Operands<T>& o, const char* which) { return which[0] == 'm' ? o.m : which[0] == 'n' ? o.n : o.k; };
    for (size_t i = 0; i < ops.size(); ++i) {
      const Operands<T>& o = *ops[i];
      const GemmSize s = args.problem_sizes[i];
      EXPECT_EQ(s.m, o.m);
      EXPECT_EQ(s.n, o.n);
      EXPECT_EQ(s.k, o.k);
      EXPECT_EQ(static_cast<const void*>(args.ptr_A[i]), o.A);
      EXPECT_EQ(static_cast<const void*>(args.ptr_B[i]), o.B);
      EXPECT_EQ(args.ptr_C[i], nullptr);
      EXPECT_EQ(static_cast<const void*>(args.ptr_D[i]), o.D);
      EXPECT_EQ(args.lda[i], dim(o, v.lda));
      EXPECT_EQ(args.ldb[i], dim(o, v.ldb));
      EXPECT_EQ(args.ldc[i], dim(o, v.ldc));
      EXPECT_EQ(args.ldd[i], dim(o, v.ldd));
      o.expect_product(2.0f);
    }
  }
}

// Blocks: all tiles of a single problem even beyond one wave, otherwise the
// tiles capped by the wave (4 multiprocessors x 2 blocks here). Tiles of the
// 8.0 configuration are 128 x 256, counted on n x m for a column-major D.
TYPED_TEST(GroupedGemmRunnerTest, BlockCount) {
  using T = TypeParam;
  this->use_device(80, 4);
  standin::occupancy_blocks = 2;
  struct Case {
    const char* name;
    std::vector<GemmSize> sizes;
    bool c_row;
    unsigned grid;
  };
  const Case cases[] = {
      {"one problem beyond a wave", {{1024, 1024, 8}}, true, 8 * 4},
      {"one problem, column-major D", {{300, 1024, 8}}, false, 8 * 2},
      {"one problem, row-major D", {{300, 1024, 8}}, true, 3 * 4},
      {"several below a wave", {{128, 256, 8}, {8, 16, 8}, {129, 8, 8}}, true, 1 + 1 + 2},
      {"several above a wave", {{256, 512, 8}, {256, 512, 8}, {256, 512, 8}}, true, 8},
      {"m of 1 counts the tiles of n", {{1, 520, 8}, {1, 8, 8}}, true, 3 + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<Operands<T>>> ops;
    std::vector<orvo::GroupedGemmProblem<ElementOf<T>>> problems;
    for (const GemmSize& s : c.sizes) {
      ops.push_back(std::make_unique<Operands<T>>(s.m, s.n, s.k, true, c.c_row, this->rng_));
      problems.push_back(ops.back()->problem());
    }
    standin::clear_queued_ops();
    ASSERT_EQ(this->run(problems, true, c.c_row).first, orvo::kGemmSuccess);
    ASSERT_EQ(standin::queued_launches().size(), 1u);
    EXPECT_EQ(standin::queued_launches()[0].grid.x, c.grid);
    for (const auto& o : ops) o->expect_product(1.0f);
  }
}

// Statuses other than success, each with its message (none for a rejected
// launch), and nothing launched.
TYPED_TEST(GroupedGemmRunnerTest, FailureStatuses) {
  using T = TypeParam;
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<int32_t> m;
    int status;
    std::string printed;
  };
  const std::string none = "GroupedGemmRunner: sufficient returned 0, G=";
  const Case cases[] = {
      {"every m zero", [] {}, {0, 0, 0}, orvo::kGemmInvalidProblem, none + "3\n"},
      {"a single m zero", [] {}, {0}, orvo::kGemmInvalidProblem, none + "1\n"},
      {"occupancy zero", [] { standin::occupancy_blocks = 0; }, {8, 8}, orvo::kGemmInvalidProblem, none + "2\n"},
      {"occupancy query fails", [] { standin::fail_next("cudaOccupancyMaxActiveBlocksPerMultiprocessor"); }, {8},
       orvo::kGemmInvalidProblem, none + "1\n"},
      {"attribute refused", [] { standin::fail_next("cudaFuncSetAttribute"); }, {8}, orvo::kGemmInvalidProblem,
       none + "1\n"},
      {"device query fails", [] { standin::fail_next("cudaGetDevice"); }, {8}, orvo::kGemmInvalidProblem,
       none + "1\n"},
      {"multiprocessor query fails", [] { standin::fail_next("cudaGetDeviceProperties"); }, {8},
       orvo::kGemmInvalidProblem, none + "1\n"},
      {"initialize fails", [] { standin::fail_next("cudaFuncSetAttribute", 1); }, {8}, orvo::kGemmInternalError,
       "GroupedGemmRunner: initialize failed, status=7\n"},
      {"launch rejected", [] { standin::fail_next("launch"); }, {8}, orvo::kGemmInternalError, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    this->use_device(90);
    standin::occupancy_blocks = 2;
    std::vector<std::unique_ptr<Operands<T>>> ops;
    std::vector<orvo::GroupedGemmProblem<ElementOf<T>>> problems;
    for (int32_t m : c.m) {
      ops.push_back(std::make_unique<Operands<T>>(m, 16, 16, true, true, this->rng_));
      problems.push_back(ops.back()->problem());
    }
    standin::clear_queued_ops();
    orvo::GroupedGemmRunner<ElementOf<T>> runner;
    c.arrange();
    testing::internal::CaptureStdout();
    const int status = runner.run(problems, this->stream_, true, true, 1.0f, 0.0f);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    standin::clear_failures();
    EXPECT_EQ(status, c.status);
    EXPECT_TRUE(standin::queued_launches().empty());
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "a failed call left its error behind";
    for (const auto& o : ops)
      for (int64_t i = 0; i < int64_t(o->m) * o->n; ++i) ASSERT_EQ(o->D[i], 0x7E5A);
  }
}

// A device whose blocks cannot claim a configuration's shared memory gets no
// block: 7.5 needs 16 bytes more than 48 KiB.
using HalfRunner = GroupedGemmRunnerTest<__half>;
TEST_F(HalfRunner, SharedMemoryBeyondTheDevice) {
  using T = __half;
  this->use_device(75, 40, 49152);
  Operands<T> op(8, 8, 8, true, true, this->rng_);
  const auto [status, printed] = this->run({op.problem()});
  EXPECT_EQ(status, orvo::kGemmInvalidProblem);
  EXPECT_EQ(printed, "GroupedGemmRunner: sufficient returned 0, G=1\n");
  this->use_device(75, 40, 49168);
  EXPECT_EQ(this->run({op.problem()}).first, orvo::kGemmSuccess);
  op.expect_product(1.0f);
}

// Arrays grow to the largest list and never shrink; a failed allocation
// raises with the CUDA error, keeps the old capacity, and the runner releases
// exactly the arrays it holds; a failed copy raises too.
TYPED_TEST(GroupedGemmRunnerTest, ArraysAndFailedAllocation) {
  using T = TypeParam;
  using E = ElementOf<T>;
  this->use_device(90);
  Operands<T> p0(8, 8, 8, true, true, this->rng_), p1(16, 8, 8, true, true, this->rng_),
      p2(8, 24, 8, true, true, this->rng_);
  const size_t live = standin::live_allocations();
  {
    orvo::GroupedGemmRunner<E> runner;
    ASSERT_EQ(runner.run({p0.problem(), p1.problem(), p2.problem()}, this->stream_, true, true, 1.0f, 0.0f), 0);
    EXPECT_EQ(runner.capacity(), 3);
    EXPECT_EQ(standin::live_allocations(), live + 9);
    this->sync();  // the kernel has read the arrays before they are refilled
    const GemmSize* sizes = runner.arguments().problem_sizes;
    ASSERT_EQ(runner.run({p1.problem()}, this->stream_, true, true, 1.0f, 0.0f), 0);
    this->sync();
    EXPECT_EQ(runner.capacity(), 3);
    EXPECT_EQ(runner.arguments().problem_sizes, sizes);
    EXPECT_EQ(runner.arguments().problem_count, 1);
    EXPECT_EQ(standin::live_allocations(), live + 9);
    p1.expect_product(1.0f);
  }
  EXPECT_EQ(standin::live_allocations(), live);

  for (int obtained = 0; obtained < 9; ++obtained) {
    SCOPED_TRACE("allocation " + std::to_string(obtained) + " fails");
    {
      orvo::GroupedGemmRunner<E> runner;
      standin::fail_next("cudaMalloc", obtained, cudaErrorMemoryAllocation);
      const std::string error = gputest::error_of([&] { runner.run({p0.problem()}, this->stream_, true, true, 1, 0); });
      EXPECT_EQ(error, "GroupedGemmRunner: failed to allocate memory - out of memory");
      EXPECT_EQ(runner.capacity(), 0);
      EXPECT_EQ(standin::live_allocations(), live + size_t(obtained));
    }
    EXPECT_EQ(standin::live_allocations(), live);
    // Growing from 1 to 2: the arrays replaced before the failure are the new
    // ones, the rest keep the old; nine arrays either way.
    {
      orvo::GroupedGemmRunner<E> runner;
      ASSERT_EQ(runner.run({p0.problem()}, this->stream_, true, true, 1, 0), 0);
      standin::fail_next("cudaMalloc", obtained, cudaErrorMemoryAllocation);
      EXPECT_NE(gputest::error_of([&] { runner.run({p0.problem(), p1.problem()}, this->stream_, true, true, 1, 0); }),
                "");
      EXPECT_EQ(runner.capacity(), 1);
      EXPECT_EQ(standin::live_allocations(), live + 9);
    }
    EXPECT_EQ(standin::live_allocations(), live);
  }
  standin::clear_failures();
  orvo::GroupedGemmRunner<E> runner;
  standin::clear_queued_ops();
  standin::fail_next("cudaMemcpy", 4);
  EXPECT_EQ(gputest::error_of([&] { runner.run({p0.problem()}, this->stream_, true, true, 1, 0); }),
            "GroupedGemmRunner: failed to copy memory to the device - invalid argument");
  EXPECT_TRUE(standin::queued_launches().empty());
}

}  // namespace
