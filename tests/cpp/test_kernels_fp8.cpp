// FP8 E4M3 weight kernels (512-bit and 256-bit GEMM, block and column scales)
// against the scalar fma-chain reference, bit for bit, over one table of
// shapes with padded strides, unaligned operands, NaN/inf data, every kind of
// n_scale_kblocks, sentinel-filled outputs and operands (scales included) that
// end at a guard page; plus the identities between paths and the worked cases.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "kernel_reference.h"
#include "kernel_test_support.h"
#include "kernels/gemm_fp8.h"
#include "kernels/gemm_fp8_ymm.h"

using namespace orvo;
using namespace ktest;

namespace {

// ---------------------------------------------------------------- members

#define ORVO_MEMBER(Name, A, scale_mode, driver)                                                               \
  struct Name {                                                                                                \
    using TA = A;                                                                                              \
    static constexpr Fp8Scale kMode = scale_mode;                                                              \
    static constexpr auto gemm = driver;                                                                       \
    static constexpr auto gemm_ymm = driver##_ymm;                                                             \
    template <int M>                                                                                           \
    static constexpr auto tile = driver##_tile<M>;                                                             \
    template <int M>                                                                                           \
    static constexpr auto tile_ymm = driver##_ymm_tile<M>;                                                     \
  };
ORVO_MEMBER(Bf16Block, BFloat16, Fp8Scale::kBlock, gemm_fp8_bf16_blockscale)
ORVO_MEMBER(Fp16Block, Float16, Fp8Scale::kBlock, gemm_fp8_fp16_blockscale)
ORVO_MEMBER(F32Block, float, Fp8Scale::kBlock, gemm_fp8_f32_blockscale)
ORVO_MEMBER(Bf16Column, BFloat16, Fp8Scale::kColumn, gemm_fp8_bf16_colscale)
ORVO_MEMBER(Fp16Column, Float16, Fp8Scale::kColumn, gemm_fp8_fp16_colscale)
ORVO_MEMBER(F32Column, float, Fp8Scale::kColumn, gemm_fp8_f32_colscale)
#undef ORVO_MEMBER

template <typename TA>
using Driver = void (*)(const TA*, const uint8_t*, float*, const float*, int64_t, int64_t, int64_t, int64_t, int64_t,
                        int64_t, int64_t);

// ---------------------------------------------------------------- data

// Any E4M3 code but the two NaNs (subnormals, +-0 and +-448 included).
uint8_t random_code(std::mt19937& rng) {
  uint8_t c;
  do c = uint8_t(rng());
  while ((c & 0x7F) == 0x7F);
  return c;
}

// Scale classes: moderate, around 2^120 (where the 512-bit path switches to
// its two-step product; large codes overflow to infinity there), tiny and
// subnormal, zero.
float random_scale(std::mt19937& rng, int flavour) {
  const uint32_t r = rng();
  const float sign = (r & 1) ? -1.0f : 1.0f;
  const float mant = 1.0f + float((r >> 1) % 1024) / 1024.0f;
  switch (flavour) {
    case 1: return sign * std::ldexp(mant, 118 + int((r >> 12) % 4));   // 2^118 .. 2^122
    case 2: return sign * std::ldexp(mant, -135 + int((r >> 12) % 12)); // subnormal and smallest normals
    case 3: return (r >> 12) % 4 == 0 ? 0.0f : sign * std::ldexp(mant, -12 + int((r >> 14) % 18));
    default: return sign * std::ldexp(mant, -12 + int((r >> 12) % 18));
  }
}

int64_t k_blocks(int64_t K) { return K > 0 ? (K + 127) / 128 : 0; }

// The scales a call may read, ending at a guard page: one float (block) or one
// row of N floats (column) when n_scale_kblocks == 1, else one float or one
// row of ldb floats per K block, the last row only N long.
class Scales {
 public:
  Scales(Fp8Scale mode, int64_t K, int64_t N, int64_t ldb, int64_t nsk, int64_t lead)
      : mode_(mode), rows_(nsk == 1 ? 1 : k_blocks(K)),
        buf_(rows_, mode == Fp8Scale::kBlock ? 1 : N, mode == Fp8Scale::kBlock ? 1 : ldb, lead, NAN),
        nsk_(nsk) {}
  float* data() { return buf_.data(); }
  int64_t rows() const { return rows_; }
  void set(int64_t row, int64_t n, float v) { buf_.set(row, mode_ == Fp8Scale::kBlock ? 0 : n, v); }
  // Scale of weight (k, n).
  float of(int64_t k, int64_t n) const {
    return buf_.get(nsk_ == 1 ? 0 : k / 128, mode_ == Fp8Scale::kBlock ? 0 : n);
  }

 private:
  Fp8Scale mode_;
  int64_t rows_;
  Operand<float> buf_;
  int64_t nsk_;
};

struct Shape {
  int64_t M, N, K;
};

// One case of the table: operands with padding, offsets, n_scale_kblocks,
// scale class and data chosen by `variant`, and the reference result.
template <typename Mem>
struct Case {
  using TA = typename Mem::TA;
  Shape s;
  int64_t lda, ldb, ldc, lead, nsk;
  Operand<TA> A;
  Operand<uint8_t> W;
  Scales S;
  std::vector<float> expect;

  // n_scale_kblocks: 1, the K block count, or values that only differ from 1.
  static int64_t pick_nsk(int variant, int64_t K) {
    const int64_t kinds[] = {1, k_blocks(K), 0, -3, 7, 1};
    return kinds[variant % 6];
  }

  Case(Shape shape, int variant, std::mt19937& rng) : Case(shape, variant, rng, pick_nsk(variant, shape.K)) {}
  Case(Shape shape, int variant, std::mt19937& rng, int64_t n_scale_kblocks)
      : s(shape),
        lda(shape.K + (variant % 3 == 0 ? 0 : variant % 3 == 1 ? 3 : 17)),
        ldb(shape.N + (variant % 4 == 0 ? 0 : variant % 4 == 1 ? 1 : variant % 4 == 2 ? 8 : 35)),
        ldc(shape.N + (variant % 3 == 0 ? 0 : variant % 3 == 1 ? 5 : 32)),
        lead(variant % 4),  // element-aligned, mostly not vector-aligned; W at odd addresses
        nsk(n_scale_kblocks),
        A(shape.M, shape.K, lda, lead, special<TA>(Special::NaN)),
        W(shape.K, shape.N, ldb, (lead * 3) % 5 + 1, 0x38),  // padding: a plain 1.0, never a NaN code
        S(Mem::kMode, shape.K, shape.N, ldb, nsk, (variant * 7) % 3),
        expect(size_t(shape.M * shape.N)) {
    for (int64_t r = 0; r < s.M; ++r)
      for (int64_t k = 0; k < s.K; ++k) A.set(r, k, random_value<TA>(rng));
    for (int64_t k = 0; k < s.K; ++k)
      for (int64_t n = 0; n < s.N; ++n) W.set(k, n, random_code(rng));
    const int flavour = variant % 7 == 3 ? 1 : variant % 7 == 5 ? 2 : variant % 7 == 6 ? 3 : 0;
    for (int64_t row = 0; row < S.rows(); ++row)
      for (int64_t n = 0; n < (Mem::kMode == Fp8Scale::kBlock ? 1 : s.N); ++n) S.set(row, n, random_scale(rng, flavour));
    if (variant % 5 == 4) {  // NaN codes, infinite and NaN scales, special activations
      W.set(rng() % s.K, rng() % s.N, 0x7F);
      W.set(rng() % s.K, rng() % s.N, 0xFF);
      S.set(int64_t(rng() % uint64_t(S.rows())), int64_t(rng() % uint64_t(s.N)), INFINITY);
      if (Mem::kMode == Fp8Scale::kColumn) S.set(0, int64_t(rng() % uint64_t(s.N)), NAN);
      A.set(rng() % s.M, rng() % s.K, special<TA>(Special::NaN));
      A.set(rng() % s.M, rng() % s.K, special<TA>(Special::NegInf));
    }
    // Operands widened (and weights scaled, rounded to float) once, then the chain.
    std::vector<float> a(size_t(s.M * s.K)), w(size_t(s.K * s.N));
    for (int64_t r = 0; r < s.M; ++r)
      for (int64_t k = 0; k < s.K; ++k) a[size_t(r * s.K + k)] = kref::widen(A.get(r, k));
    for (int64_t k = 0; k < s.K; ++k)
      for (int64_t n = 0; n < s.N; ++n) w[size_t(k * s.N + n)] = kref::e4m3(W.get(k, n)) * S.of(k, n);
    kref::ref_gemm(
        s.M, s.N, s.K, [&](int64_t r, int64_t k) { return a[size_t(r * s.K + k)]; },
        [&](int64_t k, int64_t n) { return w[size_t(k * s.N + n)]; }, expect.data(), s.N);
  }

  Operand<float> fresh_c(int64_t rows, int64_t ld) { return Operand<float>(rows, s.N, ld, lead, sentinel()); }

  ::testing::AssertionResult run(Driver<TA> driver, std::vector<float>* out = nullptr) {
    Operand<float> C = fresh_c(s.M, ldc);
    driver(A.data(), W.data(), C.data(), S.data(), s.M, s.N, s.K, lda, ldb, ldc, nsk);
    if (out) {
      out->resize(size_t(s.M * s.N));
      for (int64_t r = 0; r < s.M; ++r)
        for (int64_t n = 0; n < s.N; ++n) (*out)[size_t(r * s.N + n)] = C.get(r, n);
    }
    return region_matches(C, s.M, s.N, expect);
  }
};

template <typename Mem>
class KernelsFp8 : public ::testing::Test {};
using Members = ::testing::Types<Bf16Block, Fp16Block, F32Block, Bf16Column, Fp16Column, F32Column>;
TYPED_TEST_SUITE(KernelsFp8, Members);

// ---------------------------------------------------------------- the table

// Both widths against the reference, and against each other element for
// element (the 512-bit weight path and the 256-bit one, which goes through the
// shared 8-lane decoder, are written differently).
TYPED_TEST(KernelsFp8, BothWidthsMatchReferenceOverShapeTable) {
  std::mt19937 rng(2024);
  int variant = 0;
  for (int64_t M : {1, 2, 4, 5, 7, 8, 9, 17})
    for (int64_t N : {32, 64, 96})
      for (int64_t K : {1, 16, 127, 128, 130, 160, 300}) {
        Case<TypeParam> c({M, N, K}, variant++, rng);
        SCOPED_TRACE(::testing::Message() << "M=" << M << " N=" << N << " K=" << K << " lda=" << c.lda
                                          << " ldb=" << c.ldb << " ldc=" << c.ldc << " lead=" << c.lead
                                          << " n_scale_kblocks=" << c.nsk << " variant=" << variant - 1);
        std::vector<float> wide, narrow;
        ASSERT_TRUE(c.run(TypeParam::gemm, &wide)) << "512-bit";
        ASSERT_TRUE(c.run(TypeParam::gemm_ymm, &narrow)) << "256-bit";
        for (size_t i = 0; i < wide.size(); ++i) ASSERT_TRUE(kref::same(wide[i], narrow[i])) << i;
      }
}

// The stand-alone tile routines compute what the drivers compute, on the first
// and on the second column tile (column scales move with the tile).
TYPED_TEST(KernelsFp8, TileRoutinesMatchReference) {
  std::mt19937 rng(777);
  for (int variant : {1, 3}) {  // n_scale_kblocks = 3 and -3 over K = 300
    Case<TypeParam> c({8, 64, 300}, variant, rng);
    for (int64_t c0 : {0, 32}) {
      const float* s = c.S.data() + (TypeParam::kMode == Fp8Scale::kColumn ? c0 : 0);
      auto check = [&](auto rows, auto tile) {
        constexpr int m = decltype(rows)::value;
        Operand<float> C = c.fresh_c(m, c.ldc);
        tile(c.A.data(), c.W.data() + c0, C.data() + c0, s, c.s.K, c.lda, c.ldb, c.ldc, c.nsk);
        for (int64_t r = 0; r < m; ++r)
          for (int64_t n = c0; n < c0 + 32; ++n)
            ASSERT_TRUE(kref::same(C.get(r, n), c.expect[size_t(r * 64 + n)]))
                << m << " rows, C[" << r << "][" << n << "], n_scale_kblocks=" << c.nsk;
      };
      using P = TypeParam;
      using std::integral_constant;
      check(integral_constant<int, 1>{}, P::template tile<1>);
      check(integral_constant<int, 2>{}, P::template tile<2>);
      check(integral_constant<int, 3>{}, P::template tile<3>);
      check(integral_constant<int, 4>{}, P::template tile<4>);
      check(integral_constant<int, 5>{}, P::template tile<5>);
      check(integral_constant<int, 6>{}, P::template tile<6>);
      check(integral_constant<int, 7>{}, P::template tile<7>);
      check(integral_constant<int, 8>{}, P::template tile<8>);
      check(integral_constant<int, 1>{}, P::template tile_ymm<1>);
      check(integral_constant<int, 2>{}, P::template tile_ymm<2>);
    }
  }
}

// K = 300 has K blocks of 128, 128 and 44. With n_scale_kblocks == 1 only
// scale row 0 exists (the guard page follows it); with any other value
// exactly three rows exist and block kb reads row kb.
TYPED_TEST(KernelsFp8, ScaleRowSelection) {
  std::mt19937 rng(4242);
  int variant = 0;
  for (int64_t nsk : {1, 3, 0, 7, -1}) {
    Case<TypeParam> c({5, 64, 300}, variant++, rng, nsk);
    EXPECT_TRUE(c.run(TypeParam::gemm)) << "n_scale_kblocks=" << nsk;
    EXPECT_TRUE(c.run(TypeParam::gemm_ymm)) << "n_scale_kblocks=" << nsk;
  }
}

// ---------------------------------------------------------------- identities

// Any split of the rows into calls, down to one row per call, gives the bits of
// one call over all rows (the row tile a row lands in does not matter).
TYPED_TEST(KernelsFp8, EveryRowChunkingEqualsOneCall) {
  std::mt19937 rng(99);
  Case<TypeParam> c({17, 64, 300}, 1, rng);
  for (auto driver : {TypeParam::gemm, TypeParam::gemm_ymm}) {
    for (std::vector<int64_t> cuts : {std::vector<int64_t>{0, 5, 13, 17}, std::vector<int64_t>{0, 9, 17},
                                      std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}}) {
      Operand<float> C = c.fresh_c(17, c.ldc);
      for (size_t i = 0; i + 1 < cuts.size(); ++i)
        driver(c.A.ptr(cuts[i], 0), c.W.data(), C.ptr(cuts[i], 0), c.S.data(), cuts[i + 1] - cuts[i], c.s.N, c.s.K,
               c.lda, c.ldb, c.ldc, c.nsk);
      EXPECT_TRUE(region_matches(C, 17, c.s.N, c.expect)) << cuts.size() - 1 << " chunks";
    }
  }
}

// K <= 0 stores zeros over the whole region and reads no scale (null scales);
// M <= 0 or N <= 0 stores nothing.
TYPED_TEST(KernelsFp8, EmptyDimensions) {
  using TA = typename TypeParam::TA;
  Operand<TA> A(3, 8, 8, 1, special<TA>(Special::NaN));
  Operand<uint8_t> W(8, 64, 64, 1, 0x7F);
  const float one = 1.0f;
  for (auto driver : {TypeParam::gemm, TypeParam::gemm_ymm}) {
    for (int64_t K : {0, -5}) {
      Operand<float> C(3, 64, 70, 1, sentinel());
      driver(A.data(), W.data(), C.data(), nullptr, 3, 64, K, 8, 64, 70, 2);
      EXPECT_TRUE(region_matches(C, 3, 64, std::vector<float>(3 * 64, 0.0f))) << "K=" << K;
    }
    for (Shape s : {Shape{0, 64, 8}, Shape{-1, 64, 8}, Shape{3, 0, 8}, Shape{3, -32, 8}}) {
      Operand<float> C(3, 64, 70, 1, sentinel());
      driver(A.data(), W.data(), C.data(), &one, s.M, s.N, s.K, 8, 64, 70, 1);
      EXPECT_TRUE(region_matches(C, 0, 0, {})) << "M=" << s.M << " N=" << s.N;
    }
  }
}

// Activations that BF16, FP16 and float32 all hold exactly (infinities
// included) give the same bits through the three members of a scale mode.
template <Fp8Scale kMode>
void check_activation_types_agree(Driver<BFloat16> bf16, Driver<Float16> fp16, Driver<float> f32) {
  std::mt19937 rng(31);
  const int64_t M = 9, N = 64, K = 300, nkb = 3;
  std::vector<BFloat16> a_bf(size_t(M * K));
  std::vector<Float16> a_h(a_bf.size());
  std::vector<float> a_f(a_bf.size());
  for (size_t i = 0; i < a_f.size(); ++i) {
    // +-i * 2^-j, |i| < 256, j < 7: 8 significant bits, within FP16's normal range.
    float v = std::ldexp(float(int(rng() % 511) - 255), -int(rng() % 7));
    if (i == 77) v = INFINITY;
    if (i == 1201) v = -INFINITY;
    a_f[i] = v;
    uint32_t u = kref::bits(v);
    a_bf[i] = BFloat16{uint16_t(u >> 16)};
    a_h[i] = Float16{_cvtss_sh(v, 0)};
    ASSERT_TRUE(kref::same(kref::widen(a_bf[i]), v) && kref::same(kref::widen(a_h[i]), v)) << v;
  }
  std::vector<uint8_t> w(size_t(K * N));
  for (auto& x : w) x = random_code(rng);
  std::vector<float> s(size_t(kMode == Fp8Scale::kBlock ? nkb : nkb * N));
  for (auto& x : s) x = random_scale(rng, 0);
  std::vector<float> c_bf(size_t(M * N)), c_h(c_bf.size()), c_f(c_bf.size());
  bf16(a_bf.data(), w.data(), c_bf.data(), s.data(), M, N, K, K, N, N, nkb);
  fp16(a_h.data(), w.data(), c_h.data(), s.data(), M, N, K, K, N, N, nkb);
  f32(a_f.data(), w.data(), c_f.data(), s.data(), M, N, K, K, N, N, nkb);
  EXPECT_EQ(0, std::memcmp(c_bf.data(), c_f.data(), c_f.size() * 4));
  EXPECT_EQ(0, std::memcmp(c_h.data(), c_f.data(), c_f.size() * 4));
}

TEST(KernelsFp8Identities, ActivationTypesAgreeForSameValues) {
  check_activation_types_agree<Fp8Scale::kBlock>(gemm_fp8_bf16_blockscale, gemm_fp8_fp16_blockscale,
                                                 gemm_fp8_f32_blockscale);
  check_activation_types_agree<Fp8Scale::kColumn>(gemm_fp8_bf16_colscale, gemm_fp8_fp16_colscale,
                                                  gemm_fp8_f32_colscale);
  check_activation_types_agree<Fp8Scale::kBlock>(gemm_fp8_bf16_blockscale_ymm, gemm_fp8_fp16_blockscale_ymm,
                                                 gemm_fp8_f32_blockscale_ymm);
  check_activation_types_agree<Fp8Scale::kColumn>(gemm_fp8_bf16_colscale_ymm, gemm_fp8_fp16_colscale_ymm,
                                                  gemm_fp8_f32_colscale_ymm);
}

// Every (code, scale) pair: one K index, activation 1.0, so each output is the
// scaled weight itself (+0.0 for a zero product: the chain starts at +0.0).
// The scales cover the 512-bit path's one-step/two-step boundary at 2^120,
// the float32 extremes (subnormal scales included) and the non-finite values.
TEST(KernelsFp8Examples, EveryCodeTimesEveryScaleClass) {
  const std::vector<float> scales = {1.0f,     -1.0f,       0.5f,          3.0f,     0x1.fffffep119f, -0x1p120f,
                                     0x1p120f, 0x1.8p124f,  FLT_MAX,       -FLT_MAX, 1e-40f,          -1e-45f,
                                     FLT_MIN,  3.3e-7f,     0.0f,          -0.0f,    INFINITY,        -INFINITY,
                                     NAN,      0x1p-134f,   0x1.fffffep-135f, 256.0f};
  const int64_t N = 256 * 2;  // codes 0..255 twice, so that each code meets every scale
  std::vector<uint8_t> w(N);
  for (int64_t n = 0; n < N; ++n) w[size_t(n)] = uint8_t(n);
  const float one = 1.0f;
  for (size_t shift = 0; shift < scales.size(); ++shift) {
    std::vector<float> col(N);
    for (int64_t n = 0; n < N; ++n) col[size_t(n)] = scales[(size_t(n) + shift) % scales.size()];
    std::vector<float> c(N), cy(N);
    gemm_fp8_f32_colscale(&one, w.data(), c.data(), col.data(), 1, N, 1, 1, N, N, 1);
    gemm_fp8_f32_colscale_ymm(&one, w.data(), cy.data(), col.data(), 1, N, 1, 1, N, N, 1);
    for (int64_t n = 0; n < N; ++n) {
      const float expect = std::fma(1.0f, kref::e4m3(uint8_t(n)) * col[size_t(n)], 0.0f);
      ASSERT_TRUE(kref::same(c[size_t(n)], expect)) << "code " << (n & 255) << " scale " << col[size_t(n)];
      ASSERT_TRUE(kref::same(cy[size_t(n)], expect)) << "code " << (n & 255) << " scale " << col[size_t(n)];
    }
    // Block mode: one scale for the whole row.
    gemm_fp8_f32_blockscale(&one, w.data(), c.data(), &scales[shift], 1, N, 1, 1, N, N, 1);
    gemm_fp8_f32_blockscale_ymm(&one, w.data(), cy.data(), &scales[shift], 1, N, 1, 1, N, N, 1);
    for (int64_t n = 0; n < N; ++n) {
      const float expect = std::fma(1.0f, kref::e4m3(uint8_t(n)) * scales[shift], 0.0f);
      ASSERT_TRUE(kref::same(c[size_t(n)], expect)) << "code " << (n & 255) << " scale " << scales[shift];
      ASSERT_TRUE(kref::same(cy[size_t(n)], expect)) << "code " << (n & 255) << " scale " << scales[shift];
    }
  }
}

// ---------------------------------------------------------------- worked examples

// K = 256, scales {2.0, 0.5}, activations 1.0 at k = 0 and k = 128, weight
// 1.0 (0x38) in rows 0 and 128 and 0 elsewhere: every output is 2.5.
TEST(KernelsFp8Examples, BlockScalesPerKBlock) {
  const int64_t N = 64, K = 256;
  std::vector<float> a(K, 0.0f);
  a[0] = a[128] = 1.0f;
  std::vector<BFloat16> a_bf(K, BFloat16{0});
  a_bf[0] = a_bf[128] = BFloat16{0x3F80};
  std::vector<uint8_t> w(size_t(K * N), 0x00);
  for (int64_t n = 0; n < N; ++n) w[size_t(n)] = w[size_t(128 * N + n)] = 0x38;
  const float s[2] = {2.0f, 0.5f};
  std::vector<float> c(N);
  for (auto driver : {gemm_fp8_f32_blockscale, gemm_fp8_f32_blockscale_ymm}) {
    driver(a.data(), w.data(), c.data(), s, 1, N, K, K, N, N, 2);
    for (float v : c) EXPECT_EQ(v, 2.5f);
  }
  for (auto driver : {gemm_fp8_bf16_blockscale, gemm_fp8_bf16_blockscale_ymm}) {
    driver(a_bf.data(), w.data(), c.data(), s, 1, N, K, K, N, N, 2);
    for (float v : c) EXPECT_EQ(v, 2.5f);
  }
}

// Block scales do not depend on the column: equal weight columns give equal
// outputs; a zero block scale makes its K block add nothing.
TEST(KernelsFp8Examples, BlockScaleSharedByColumnsAndZeroBlockAddsNothing) {
  std::mt19937 rng(8);
  const int64_t M = 3, N = 64, K = 300;
  std::vector<float> a(size_t(M * K));
  for (auto& x : a) x = random_value<float>(rng);
  std::vector<uint8_t> w(size_t(K * N));
  for (int64_t k = 0; k < K; ++k) {
    const uint8_t code = random_code(rng);
    for (int64_t n = 0; n < N; ++n) w[size_t(k * N + n)] = code;
  }
  const float s[3] = {0.75f, 0.0f, -3.0f};
  std::vector<uint8_t> w_zero_block = w;
  for (int64_t k = 128; k < 256; ++k)
    for (int64_t n = 0; n < N; ++n) w_zero_block[size_t(k * N + n)] = 0x00;
  for (auto driver : {gemm_fp8_f32_blockscale, gemm_fp8_f32_blockscale_ymm}) {
    std::vector<float> c(size_t(M * N)), c0(c.size());
    driver(a.data(), w.data(), c.data(), s, M, N, K, K, N, N, 3);
    driver(a.data(), w_zero_block.data(), c0.data(), s, M, N, K, K, N, N, 3);
    EXPECT_EQ(0, std::memcmp(c.data(), c0.data(), c.size() * 4));
    for (int64_t r = 0; r < M; ++r)
      for (int64_t n = 1; n < N; ++n) EXPECT_EQ(kref::bits(c[size_t(r * N + n)]), kref::bits(c[size_t(r * N)]));
  }
}

// Column scales: column n reads float n of its scale row; changing the scale
// of column 40 changes column 40 only, and a column whose scales are twice
// another's (same weights) gives exactly twice its outputs.
TEST(KernelsFp8Examples, ColumnScalesArePerColumn) {
  std::mt19937 rng(9);
  const int64_t M = 9, N = 64, K = 300, ldb = 72, nkb = 3;
  std::vector<float> a(size_t(M * K));
  for (auto& x : a) x = random_value<float>(rng);
  std::vector<uint8_t> w(size_t(K * ldb));
  for (auto& x : w) x = random_code(rng);
  std::vector<float> s(size_t(nkb * ldb));
  for (auto& x : s) x = random_scale(rng, 0);
  for (int64_t k = 0; k < K; ++k) w[size_t(k * ldb + 11)] = w[size_t(k * ldb + 50)];
  for (int64_t b = 0; b < nkb; ++b) {
    s[size_t(b * ldb + 50)] = 1.0f;
    s[size_t(b * ldb + 11)] = 2.0f;
  }
  for (auto driver : {gemm_fp8_f32_colscale, gemm_fp8_f32_colscale_ymm}) {
    std::vector<float> c(size_t(M * N)), c2(c.size());
    driver(a.data(), w.data(), c.data(), s.data(), M, N, K, K, ldb, N, nkb);
    for (int64_t r = 0; r < M; ++r) EXPECT_EQ(c[size_t(r * N + 11)], 2.0f * c[size_t(r * N + 50)]) << r;
    std::vector<float> s2 = s;
    s2[size_t(1 * ldb + 40)] *= 3.0f;  // K block 1, column 40
    driver(a.data(), w.data(), c2.data(), s2.data(), M, N, K, K, ldb, N, nkb);
    for (int64_t r = 0; r < M; ++r)
      for (int64_t n = 0; n < N; ++n) {
        if (n == 40)
          EXPECT_NE(kref::bits(c[size_t(r * N + n)]), kref::bits(c2[size_t(r * N + n)])) << r;
        else
          EXPECT_EQ(kref::bits(c[size_t(r * N + n)]), kref::bits(c2[size_t(r * N + n)])) << r << "," << n;
      }
  }
}

// One NaN weight code poisons exactly its column, one NaN activation exactly
// its row; prior NaN content of C has no effect.
TEST(KernelsFp8Examples, SpecialsStayInTheirRowOrColumn) {
  const int64_t M = 9, N = 64, K = 130;
  std::vector<Float16> a(size_t(M * K), Float16{0x3C00});  // 1.0
  std::vector<uint8_t> w(size_t(K * N), 0x38);              // 1.0
  w[size_t(5 * N + 40)] = 0xFF;                             // NaN at column 40
  a[size_t(8 * K + 100)] = Float16{0x7E00};                 // NaN in row 8
  const std::vector<float> column_halves(size_t(2 * N), 0.5f), block_ones(2, 1.0f);
  struct Driver {
    const char* name;
    decltype(&gemm_fp8_fp16_colscale) gemm;
    const std::vector<float>& scales;  // two K blocks
    float finite;                      // 130 products of 1.0, scaled
  };
  const Driver drivers[] = {
      {"colscale", gemm_fp8_fp16_colscale, column_halves, 65.0f},
      {"colscale_ymm", gemm_fp8_fp16_colscale_ymm, column_halves, 65.0f},
      {"blockscale", gemm_fp8_fp16_blockscale, block_ones, 130.0f},
      {"blockscale_ymm", gemm_fp8_fp16_blockscale_ymm, block_ones, 130.0f},
  };
  for (const Driver& d : drivers) {
    SCOPED_TRACE(d.name);
    std::vector<float> c(size_t(M * N), NAN);
    d.gemm(a.data(), w.data(), c.data(), d.scales.data(), M, N, K, K, N, N, 2);
    for (int64_t r = 0; r < M; ++r)
      for (int64_t n = 0; n < N; ++n) {
        const float v = c[size_t(r * N + n)];
        if (r == 8 || n == 40)
          EXPECT_TRUE(std::isnan(v)) << r << "," << n;
        else
          EXPECT_EQ(v, d.finite) << r << "," << n;
      }
  }
}

}  // namespace
