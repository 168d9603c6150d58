// 16-bit weight kernels (512-bit GEMM, GEMV, 256-bit GEMM) against the scalar
// fma-chain reference, bit for bit, over one table of shapes with padded
// strides, unaligned operands, NaN/inf data, sentinel-filled outputs and
// operands that end at a guard page; plus the identities between the paths.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "kernel_reference.h"
#include "kernel_test_support.h"
#include "kernels/gemm_16bit.h"
#include "kernels/gemm_16bit_ymm.h"
#include "kernels/gemv_16bit.h"

using namespace orvo;
using namespace ktest;

namespace {

// ---------------------------------------------------------------- members

#define ORVO_MEMBER(Name, A, Wt, gemm_fn, ymm_fn, gemv_fn)                                                     \
  struct Name {                                                                                                \
    using TA = A;                                                                                              \
    using TW = Wt;                                                                                             \
    static constexpr auto gemm = gemm_fn;                                                                      \
    static constexpr auto gemm_ymm = ymm_fn;                                                                   \
    static constexpr auto gemv = gemv_fn;                                                                      \
    template <int M>                                                                                           \
    static void tile(const TA* a, const TW* w, float* c, int64_t K, int64_t lda, int64_t ldb, int64_t ldc) {   \
      gemm_fn##_tile<M>(a, w, c, nullptr, K, lda, ldb, ldc);                                                   \
    }                                                                                                          \
    template <int M>                                                                                           \
    static void tile_ymm(const TA* a, const TW* w, float* c, int64_t K, int64_t lda, int64_t ldb, int64_t ldc) { \
      ymm_fn##_tile<M>(a, w, c, nullptr, K, lda, ldb, ldc);                                                    \
    }                                                                                                          \
  };
// Each member pairs one activation type TA with one weight type TW and names its three drivers;
// the tile wrappers call the member's single-tile entry points with nullptr as the fourth
// argument, matching most driver calls below.
ORVO_MEMBER(Bf16Bf16, BFloat16, BFloat16, gemm_bf16_bf16, gemm_bf16_bf16_ymm, gemv_bf16_bf16)
ORVO_MEMBER(Bf16F32, float, BFloat16, gemm_bf16_f32, gemm_bf16_f32_ymm, gemv_bf16_f32)
ORVO_MEMBER(Fp16Fp16, Float16, Float16, gemm_fp16_fp16, gemm_fp16_fp16_ymm, gemv_fp16_fp16)
ORVO_MEMBER(Fp16F32, float, Float16, gemm_fp16_f32, gemm_fp16_f32_ymm, gemv_fp16_f32)
#undef ORVO_MEMBER

struct Shape {
  // int64_t so the tests can pass zero and negative sizes; M is rows of A and C, N is columns of W
  // and C, K is the shared inner length.
  int64_t M, N, K;
};

// One case of the table: operands with padding, offset and data chosen by
// `variant`, the reference result, and runners for every path.
template <typename Mem>
struct Case {
  using TA = typename Mem::TA;
  using TW = typename Mem::TW;
  Shape s;
  // Strides are in elements, and lead is the element offset of the first element inside each
  // operand's storage.
  int64_t lda, ldb, ldc, lead;
  Operand<TA> A;
  Operand<TW> W;
  // The reference result is dense, M rows with row stride N, whatever ldc is.
  std::vector<float> expect;

  // The value of variant % 3 picks the padding. With 0 the strides are dense; with 1 they are
  // lda=K+3, ldb=N+8 and ldc=N+5; with 2 they are K+17, N+1 and N+32. For W, lead 3 gives offset
  // (3*3)%5 = 4. Padding is built from NaN values, so a kernel that reads past a row shows NaN in
  // its output.
  Case(Shape shape, int variant, std::mt19937& rng)
      : s(shape),
        lda(shape.K + (variant % 3 == 0 ? 0 : variant % 3 == 1 ? 3 : 17)),
        ldb(shape.N + (variant % 3 == 0 ? 0 : variant % 3 == 1 ? 8 : 1)),
        ldc(shape.N + (variant % 3 == 0 ? 0 : variant % 3 == 1 ? 5 : 32)),
        lead(variant % 4),  // element-aligned, mostly not vector-aligned
        A(shape.M, shape.K, lda, lead, special<TA>(Special::NaN)),
        W(shape.K, shape.N, ldb, (lead * 3) % 5, special<TW>(Special::NaN)),
        expect(size_t(shape.M * shape.N)) {
    for (int64_t r = 0; r < s.M; ++r)
      for (int64_t k = 0; k < s.K; ++k) A.set(r, k, random_value<TA>(rng));
    for (int64_t k = 0; k < s.K; ++k)
      for (int64_t n = 0; n < s.N; ++n) W.set(k, n, random_value<TW>(rng));
    // Variants 4, 9, 14 and so on hit this branch. Positions are random and may coincide, so a
    // later set can overwrite an earlier special.
    if (variant % 5 == 4) {  // specials in one column each and in one row
      W.set(rng() % s.K, rng() % s.N, special<TW>(Special::PosInf));
      W.set(rng() % s.K, rng() % s.N, special<TW>(Special::NaN));
      A.set(rng() % s.M, rng() % s.K, special<TA>(Special::NaN));
      A.set(rng() % s.M, rng() % s.K, special<TA>(Special::NegInf));
    }
    // The reference runs after the specials are placed and widens every element to float. Every
    // path below is compared against it bit for bit.
    kref::ref_gemm(
        s.M, s.N, s.K, [&](int64_t r, int64_t k) { return kref::widen(A.get(r, k)); },
        [&](int64_t k, int64_t n) { return kref::widen(W.get(k, n)); }, expect.data(), s.N);
  }

  // The new C has the same lead as A and is prefilled with sentinel(), so an element the kernel
  // never stores keeps a value other than the expected one.
  Operand<float> fresh_c(int64_t rows, int64_t ld) { return Operand<float>(rows, s.N, ld, lead, sentinel()); }

  template <typename Driver>
  ::testing::AssertionResult run_gemm(Driver driver) {
    Operand<float> C = fresh_c(s.M, ldc);
    // The driver gets nullptr in the scale position.
    driver(A.data(), W.data(), C.data(), nullptr, s.M, s.N, s.K, lda, ldb, ldc, 1);
    return region_matches(C, s.M, s.N, expect);
  }

  // Each row through the one-row kernel; lda and ldc get values it must ignore.
  ::testing::AssertionResult run_gemv() {
    for (int64_t r = 0; r < s.M; ++r) {
      Operand<float> C = fresh_c(1, s.N);
      // The one-row kernel gets the start of row r, with lda=-7 and ldc=1<<30. If it used either
      // value it would address memory far outside the buffers.
      Mem::gemv(A.ptr(r, 0), W.data(), C.data(), s.N, s.K, -7, ldb, 1 << 30);
      // Compares against row r of the dense reference only.
      auto res = region_matches(C, 1, s.N, rows_of(expect, r, r + 1, s.N));
      if (!res) return res << " (gemv row " << r << ")";
    }
    return ::testing::AssertionSuccess();
  }
};

template <typename Mem>
class Kernels16 : public ::testing::Test {};
using Members = ::testing::Types<Bf16Bf16, Bf16F32, Fp16Fp16, Fp16F32>;
// Every TYPED_TEST below runs once for each of the four members.
TYPED_TEST_SUITE(Kernels16, Members);

// ---------------------------------------------------------------- the table

TYPED_TEST(Kernels16, EveryPathMatchesReferenceOverShapeTable) {
  // The seed is fixed and variant increments over all 8*3*7 = 168 shapes, so each stride, lead and
  // special combination recurs across shapes. M runs from below to above 8, and K sits on both
  // sides of 128.
  std::mt19937 rng(12345);
  int variant = 0;
  for (int64_t M : {1, 2, 4, 5, 7, 8, 9, 17})
    for (int64_t N : {32, 64, 96})
      for (int64_t K : {1, 16, 127, 128, 130, 160, 300}) {
        Case<TypeParam> c({M, N, K}, variant++, rng);
        SCOPED_TRACE(::testing::Message() << "M=" << M << " N=" << N << " K=" << K << " lda=" << c.lda
                                          << " ldb=" << c.ldb << " ldc=" << c.ldc << " lead=" << c.lead);
        // ASSERT stops at the first failing case, so the scoped trace names exactly that shape and
        // layout.
        ASSERT_TRUE(c.run_gemm(TypeParam::gemm)) << "512-bit";
        ASSERT_TRUE(c.run_gemm(TypeParam::gemm_ymm)) << "256-bit";
        ASSERT_TRUE(c.run_gemv());
      }
}

// The stand-alone tile routines compute what the drivers' bodies compute.
TYPED_TEST(Kernels16, TileRoutinesMatchReference) {
  std::mt19937 rng(777);
  // Variant 1 gives lda=303, ldb=40, ldc=37 and lead=1. Each tile covers all 32 columns, and an
  // m-row tile is checked against the first m rows of the reference.
  Case<TypeParam> c({8, 32, 300}, 1, rng);
  auto check = [&](auto rows, auto tile) {
    // The integral_constant carries the row count as a compile-time value, so it matches the
    // tile's template argument.
    constexpr int m = decltype(rows)::value;
    Operand<float> C = c.fresh_c(m, c.ldc);
    tile(c.A.data(), c.W.data(), C.data(), c.s.K, c.lda, c.ldb, c.ldc);
    EXPECT_TRUE(region_matches(C, m, 32, rows_of(c.expect, 0, m, 32))) << m << " rows";
  };
  using P = TypeParam;
  check(std::integral_constant<int, 1>{}, P::template tile<1>);
  check(std::integral_constant<int, 2>{}, P::template tile<2>);
  check(std::integral_constant<int, 3>{}, P::template tile<3>);
  check(std::integral_constant<int, 4>{}, P::template tile<4>);
  check(std::integral_constant<int, 5>{}, P::template tile<5>);
  check(std::integral_constant<int, 6>{}, P::template tile<6>);
  check(std::integral_constant<int, 7>{}, P::template tile<7>);
  check(std::integral_constant<int, 8>{}, P::template tile<8>);
  // The 256-bit path is checked only for one- and two-row tiles.
  check(std::integral_constant<int, 1>{}, P::template tile_ymm<1>);
  check(std::integral_constant<int, 2>{}, P::template tile_ymm<2>);
}

// ---------------------------------------------------------------- identities

// Any split of the rows into calls, down to one row per call, gives the bits of
// one call over all rows (the row tile a row lands in does not matter).
TYPED_TEST(Kernels16, EveryRowChunkingEqualsOneCall) {
  std::mt19937 rng(99);
  // Variant 2 gives lda=317, ldb=65, ldc=96 and lead=2.
  Case<TypeParam> c({17, 64, 300}, 2, rng);
  for (auto driver : {TypeParam::gemm, TypeParam::gemm_ymm}) {
    // The cuts {0,5,13,17} give chunks of 5, 8 and 4 rows. The last list gives one row per call,
    // so each row lands at the start of a fresh call.
    for (std::vector<int64_t> cuts : {std::vector<int64_t>{0, 5, 13, 17}, std::vector<int64_t>{0, 9, 17},
                                      std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}}) {
      Operand<float> C = c.fresh_c(17, c.ldc);
      // Each call gets A and C pointers moved to its chunk's first row, but the same strides. All
      // chunks write into one shared C that is checked as a whole.
      for (size_t i = 0; i + 1 < cuts.size(); ++i)
        driver(c.A.ptr(cuts[i], 0), c.W.data(), C.ptr(cuts[i], 0), nullptr, cuts[i + 1] - cuts[i], c.s.N, c.s.K,
               c.lda, c.ldb, c.ldc, 1);
      EXPECT_TRUE(region_matches(C, 17, c.s.N, c.expect)) << cuts.size() - 1 << " chunks";
    }
  }
}

// The 16-bit drivers never read the scale arguments.
TYPED_TEST(Kernels16, ScaleArgumentsIgnored) {
  std::mt19937 rng(5);
  // Variant 0 gives dense strides.
  Case<TypeParam> c({5, 64, 130}, 0, rng);
  const std::vector<float> junk(8, NAN);
  for (auto driver : {TypeParam::gemm, TypeParam::gemm_ymm}) {
    Operand<float> C = c.fresh_c(5, c.ldc);
    // The scale pointer holds NaNs and the last argument is 7 rather than 1. Any read of the scale
    // values would turn outputs into NaN.
    driver(c.A.data(), c.W.data(), C.data(), junk.data(), 5, 64, 130, c.lda, c.ldb, c.ldc, 7);
    EXPECT_TRUE(region_matches(C, 5, 64, c.expect));
  }
}

// K <= 0 stores zeros over the whole region; M <= 0 or N <= 0 stores nothing.
TYPED_TEST(Kernels16, EmptyDimensions) {
  using TA = typename TypeParam::TA;
  using TW = typename TypeParam::TW;
  // Both operands are filled with NaN. With K <= 0 a kernel that read them would produce NaN
  // instead of the expected zeros.
  Operand<TA> A(3, 8, 8, 1, special<TA>(Special::NaN));
  Operand<TW> W(8, 64, 64, 1, special<TW>(Special::NaN));
  for (auto driver : {TypeParam::gemm, TypeParam::gemm_ymm}) {
    for (int64_t K : {0, -5}) {
      // With stride 70 for 64 columns, every C row has padding after it.
      Operand<float> C(3, 64, 70, 1, sentinel());
      driver(A.data(), W.data(), C.data(), nullptr, 3, 64, K, 8, 64, 70, 1);
      EXPECT_TRUE(region_matches(C, 3, 64, std::vector<float>(3 * 64, 0.0f))) << "K=" << K;
    }
    // With zero or negative M or N, the expected region is empty.
    for (Shape s : {Shape{0, 64, 8}, Shape{-1, 64, 8}, Shape{3, 0, 8}, Shape{3, -32, 8}}) {
      Operand<float> C(3, 64, 70, 1, sentinel());
      driver(A.data(), W.data(), C.data(), nullptr, s.M, s.N, s.K, 8, 64, 70, 1);
      EXPECT_TRUE(region_matches(C, 0, 0, {})) << "M=" << s.M << " N=" << s.N;
    }
  }
  Operand<float> C(1, 64, 64, 1, sentinel());
  // Here N=64 and K=0, so all 64 outputs must become zero.
  TypeParam::gemv(A.data(), W.data(), C.data(), 64, 0, 8, 64, 64);
  EXPECT_TRUE(region_matches(C, 1, 64, std::vector<float>(64, 0.0f)));
  Operand<float> C0(1, 64, 64, 1, sentinel());
  // Here N=0 and K=8, so nothing is expected.
  TypeParam::gemv(A.data(), W.data(), C0.data(), 0, 8, 8, 64, 64);
  EXPECT_TRUE(region_matches(C0, 0, 0, {}));
}

// The same activation values given as 16-bit codes and as their float32
// widening give the same bits (gate/up drivers vs down drivers).
template <typename TA, typename TW, typename F16, typename F32, typename V16, typename V32>
void check_activation_types_agree(F16 gemm16, F32 gemm32, V16 gemv16, V32 gemv32) {
  std::mt19937 rng(31);
  const int64_t M = 9, N = 64, K = 300;
  // Strides are dense: lda=K and ldb=ldc=N.
  std::vector<TA> a16(size_t(M * K));
  std::vector<float> a32(a16.size());
  std::vector<TW> w(size_t(K * N));
  // a32 holds the exact widening of each 16-bit code, so both drivers see identical activation
  // values.
  for (size_t i = 0; i < a16.size(); ++i) a32[i] = kref::widen(a16[i] = random_value<TA>(rng));
  for (auto& x : w) x = random_value<TW>(rng);
  std::vector<float> c16(size_t(M * N)), c32(c16.size());
  gemm16(a16.data(), w.data(), c16.data(), nullptr, M, N, K, K, N, N, 1);
  gemm32(a32.data(), w.data(), c32.data(), nullptr, M, N, K, K, N, N, 1);
  // memcmp compares raw bits, so zero signs and NaN payloads must agree too, not just values.
  EXPECT_EQ(0, std::memcmp(c16.data(), c32.data(), c16.size() * 4));
  // The one-row calls reuse c16 and c32, and only their first N floats are compared.
  gemv16(a16.data(), w.data(), c16.data(), N, K, K, N, N);
  gemv32(a32.data(), w.data(), c32.data(), N, K, K, N, N);
  EXPECT_EQ(0, std::memcmp(c16.data(), c32.data(), size_t(N) * 4));
}

TEST(Kernels16Identities, ActivationTypesAgreeForSameValues) {
  // Each 16-bit-activation driver is paired with the float-activation driver for the same weight
  // format.
  check_activation_types_agree<BFloat16, BFloat16>(gemm_bf16_bf16, gemm_bf16_f32, gemv_bf16_bf16, gemv_bf16_f32);
  check_activation_types_agree<Float16, Float16>(gemm_fp16_fp16, gemm_fp16_f32, gemv_fp16_fp16, gemv_fp16_f32);
}

// ---------------------------------------------------------------- worked examples

// One NaN weight poisons exactly its column, one NaN activation exactly its
// row; an infinity times a nonzero finite value gives that column +-inf.
TEST(Kernels16Examples, SpecialsStayInTheirRowOrColumn) {
  // All ones with K=130 makes every clean output exactly 130.0f.
  const int64_t M = 9, N = 64, K = 130;
  std::vector<BFloat16> a(size_t(M * K), BFloat16{0x3F80}), w(size_t(K * N), BFloat16{0x3F80});  // 1.0
  w[size_t(5 * N + 40)] = BFloat16{0x7FC0};  // NaN at column 40
  w[size_t(7 * N + 3)] = BFloat16{0x7F80};   // +inf at column 3
  a[size_t(8 * K + 100)] = BFloat16{0x7FC0};  // NaN in row 8
  std::vector<float> c(size_t(M * N));
  gemm_bf16_bf16(a.data(), w.data(), c.data(), nullptr, M, N, K, K, N, N, 1);
  for (int64_t r = 0; r < M; ++r)
    for (int64_t n = 0; n < N; ++n) {
      const float v = c[size_t(r * N + n)];
      // NaN is checked before infinity, so cell (8,3) must be NaN: row 8 adds NaN to the +inf
      // term.
      if (r == 8 || n == 40)
        EXPECT_TRUE(std::isnan(v)) << r << "," << n;
      else if (n == 3)
        EXPECT_EQ(v, INFINITY) << r;
      else
        EXPECT_EQ(v, 130.0f) << r << "," << n;
    }
}

// Ones everywhere: each output counts K exactly; K = 1 is the single product.
TEST(Kernels16Examples, SmallExactSums) {
  const int64_t N = 32;
  for (int64_t K : {1, 130}) {
    // Each product is 2.0*0.5 = 1, so each output is exactly K, for K=1 and for K=130. Sums this
    // small are exact in float.
    std::vector<Float16> a(size_t(K), Float16{0x4000}), w(size_t(K * N), Float16{0x3800});  // 2.0, 0.5
    // Outputs start at -1, so any element left unwritten fails the check.
    std::vector<float> c(N, -1.0f), cv(N, -1.0f);
    gemm_fp16_fp16(a.data(), w.data(), c.data(), nullptr, 1, N, K, K, N, N, 1);
    // The one-row call passes lda=0 and ldc=0.
    gemv_fp16_fp16(a.data(), w.data(), cv.data(), N, K, 0, N, 0);
    for (int64_t n = 0; n < N; ++n) {
      EXPECT_EQ(c[size_t(n)], float(K));
      EXPECT_EQ(cv[size_t(n)], float(K));
    }
  }
}

}  // namespace
