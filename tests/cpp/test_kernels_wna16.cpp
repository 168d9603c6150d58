// WNA16 kernels (dispatchers, tile routines, one-row forms, gemv_wna16_f32)
// against the scalar fma-chain reference, bit for bit, over the table of
// shapes; the identities between the paths; the format's worked examples.
#include <gtest/gtest.h>

#include "kernels/gemm_wna16.h"
#include "kernel_test_support.h"

using namespace orvo;
using namespace ktest;

namespace {

// The named routines of one activation type.
#define ORVO_WNA16_MEMBER(Name, A, act)                                                                            \
  struct Name {                                                                                                    \
    using TA = A;                                                                                                  \
    static void gemm(const TA* a, const uint8_t* w, float* c, const BFloat16* s, int M, int N, int K, int lda,    \
                     int ldw, int ldc) {                                                                           \
      gemm_wna16_##act(a, w, c, s, M, N, K, lda, ldw, ldc);                                                        \
    }                                                                                                              \
    template <int R>                                                                                               \
    static void tile(const TA* a, const uint8_t* w, float* c, const BFloat16* s, int64_t K, int64_t lda,          \
                     int64_t ldw, int64_t ldc) {                                                                   \
      gemm_wna16_##act##_tile<R>(a, w, c, s, K, lda, ldw, ldc, 0);                                                 \
    }                                                                                                              \
    static void row(const TA* a, const uint8_t* w, float* c, const BFloat16* s, int64_t K, int64_t ldw) {         \
      gemm_wna16_##act##_tile<1>(a, w, c, s, K, ldw, 0);                                                           \
    }                                                                                                              \
  };
// One member per activation type. Scales are BF16 for every activation type.
ORVO_WNA16_MEMBER(Bf16, BFloat16, bf16)
ORVO_WNA16_MEMBER(Fp16, Float16, fp16)
ORVO_WNA16_MEMBER(F32, float, f32)
#undef ORVO_WNA16_MEMBER

constexpr int kCols = 32;  // one call is one column tile
// 0x7FC0 is a quiet BF16 NaN. It is used both as scale padding and as a planted special.
constexpr BFloat16 kScaleNaN{0x7FC0};

BFloat16 random_scale(std::mt19937& rng) {
  const uint32_t r = rng();
  // The sign comes from bit 15, the exponent field is 118 to 127, and the mantissa is the low 7
  // bits, so magnitudes fall in [2^-9, 2). For example, (r >> 16) % 10 = 9 gives exponent field
  // 127, which gives a value in [1, 2).
  return BFloat16{uint16_t((r & 0x8000u) | ((118u + (r >> 16) % 10u) << 7) | (r & 0x7Fu))};
}

// Operands of one WNA16 call, the padding around them poisoned (NaN
// activations and scales, code 0 = -8 in the weights) so that a read outside
// the described region shows in the result.
template <typename TA>
struct Wna16Case {
  // There is no N member, because the width is always kCols.
  int M, K, lda, ldw, ldc;
  size_t tail;
  Operand<TA> A;
  Operand<uint8_t> W;
  Operand<BFloat16> S;

  // Scales use kCols as their leading dimension, so only the variant's tail pads them. Weights are
  // padded with 0x00, which makes both nibbles decode to -8.
  Wna16Case(int M_, int K_, Variant v)
      : M(M_),
        K(K_),
        lda(K_ + v.lda_pad),
        ldw(kCols + v.ldw_pad),
        ldc(kCols + v.ldc_pad),
        tail(v.tail),
        A(M_, K_, lda, 3, v.tail, special<TA>(Special::NaN)),
        W(K_ / 2, kCols, ldw, 1, 0, 0x00),
        S(K_ / 32, kCols, kCols, 2, v.tail, kScaleNaN) {}

  void fill_random(std::mt19937& rng, bool specials) {
    for (int r = 0; r < M; ++r)
      for (int k = 0; k < K; ++k) A.set(r, k, random_value<TA>(rng));
    for (int j = 0; j < K / 2; ++j)
      for (int c = 0; c < kCols; ++c) W.set(j, c, uint8_t(rng()));
    for (int g = 0; g < K / 32; ++g)
      for (int c = 0; c < kCols; ++c) S.set(g, c, random_scale(rng));
    // The specials are a NaN and a +Inf activation, and the scales +0, -0, NaN and -Inf (0xFF80)
    // at random (group, column) places. These come after the random fill, so they overwrite it.
    if (specials && K > 0) {
      A.set(int(rng() % M), int(rng() % K), special<TA>(Special::NaN));
      A.set(int(rng() % M), int(rng() % K), special<TA>(Special::PosInf));
      S.set(int(rng() % (K / 32)), int(rng() % kCols), BFloat16{0x0000});
      S.set(int(rng() % (K / 32)), int(rng() % kCols), BFloat16{0x8000});
      S.set(int(rng() % (K / 32)), int(rng() % kCols), kScaleNaN);
      S.set(int(rng() % (K / 32)), int(rng() % kCols), BFloat16{0xFF80});
    }
  }

  // (q - 8) * scale rounded to float, then the fma chain.
  float weight(int k, int c) const {
    // The weight is the nibble minus 8, in the range -8 to 7, times the group's BF16 scale. For
    // example, byte 0x21 at odd k gives 2 - 8 = -6.
    const uint8_t b = W.get(k / 2, c);
    const int q = (k % 2 == 0) ? (b & 0xF) : (b >> 4);
    return float(q - 8) * kref::bf16(S.get(k / 32, c).bits);
  }
  std::vector<float> reference() const {
    std::vector<float> out(size_t(M) * kCols);
    kref::ref_gemm(
        M, kCols, K, [&](int64_t r, int64_t k) { return kref::widen(A.get(r, k)); },
        [&](int64_t k, int64_t c) { return weight(int(k), int(c)); }, out.data(), kCols);
    return out;
  }
  Operand<float> output(int rows) const { return fresh_output(rows, kCols, ldc, tail); }
};

// An empty fixture that carries the member type for the typed tests.
template <typename Mem>
class Wna16Kernels : public ::testing::Test {};
using Members = ::testing::Types<Bf16, Fp16, F32>;
TYPED_TEST_SUITE(Wna16Kernels, Members);

// Row dispatcher, the tile routine of the first chunk and the one-row form of
// every row, over the table of shapes.
TYPED_TEST(Wna16Kernels, MatchReferenceOverShapes) {
  using Mem = TypeParam;
  using TA = typename Mem::TA;
  std::mt19937 rng(1234);
  int i = 0;
  // The N list holds only kCols, so each shape is one tile wide. The K values are multiples of the
  // 32-wide scale group, including 0.
  for (const Shape& s : shape_table({0, 32, 128, 160, 320}, {kCols})) {
    const Variant v = variant_of(i++);
    SCOPED_TRACE(::testing::Message() << "M=" << s.M << " K=" << s.K << " variant " << i - 1);
    Wna16Case<TA> c(s.M, s.K, v);
    c.fill_random(rng, v.specials);
    const std::vector<float> expect = c.reference();

    Operand<float> C = c.output(s.M);
    Mem::gemm(c.A.data(), c.W.data(), C.data(), c.S.data(), s.M, s.N, s.K, c.lda, c.ldw, c.ldc);
    EXPECT_TRUE(region_matches(C, s.M, kCols, expect)) << "dispatcher";

    const int R = std::min(s.M, 5);
    if (R >= 2) {
      Operand<float> T = c.output(R);
      // There is only one tile, so the pointers are passed unmoved and the macro supplies col_off
      // 0.
      auto run = [&](auto rows) {  // the one-row form has its own signature
        if constexpr (decltype(rows)::value >= 2)
          Mem::template tile<decltype(rows)::value>(c.A.data(), c.W.data(), T.data(), c.S.data(), s.K, c.lda, c.ldw,
                                                    c.ldc);
      };
      with_row_count<5>(R, run);
      EXPECT_TRUE(region_matches(T, R, kCols, rows_of(expect, 0, R, kCols))) << "tile<" << R << ">";
    }
    // The one-row form is checked for every row, each with a dense output of kCols floats.
    for (int r = 0; r < s.M; ++r) {
      Operand<float> one = fresh_output(1, kCols, kCols);
      Mem::row(c.A.data() + int64_t(r) * c.lda, c.W.data(), one.data(), c.S.data(), s.K, c.ldw);
      ASSERT_TRUE(region_matches(one, 1, kCols, rows_of(expect, r, r + 1, kCols))) << "tile<1>, row " << r;
    }
  }
}

// Every chunking of M = 1 .. 13 rows (5-row tiles, then 4, 3, 2 or the one-row
// form) gives each row what the row alone gives.
TYPED_TEST(Wna16Kernels, EveryChunkingEqualsRowsAlone) {
  using Mem = TypeParam;
  using TA = typename Mem::TA;
  std::mt19937 rng(77);
  for (int M = 1; M <= 13; ++M) {
    // K = 160 gives five scale groups. Specials are off, so each row can be compared with its
    // row-alone result bit for bit.
    Wna16Case<TA> c(M, 160, variant_of(M));
    c.fill_random(rng, false);
    Operand<float> C = c.output(M);
    Mem::gemm(c.A.data(), c.W.data(), C.data(), c.S.data(), M, kCols, c.K, c.lda, c.ldw, c.ldc);
    for (int r = 0; r < M; ++r) {
      Operand<float> one = fresh_output(1, kCols, kCols);
      Mem::gemm(c.A.data() + int64_t(r) * c.lda, c.W.data(), one.data(), c.S.data(), 1, kCols, c.K, c.lda, c.ldw,
                kCols);
      for (int n = 0; n < kCols; ++n)
        ASSERT_EQ(kref::bits(C.get(r, n)), kref::bits(one.get(0, n))) << "M=" << M << " row " << r << " col " << n;
    }
  }
}

TYPED_TEST(Wna16Kernels, NoRowsOrColumnsWriteNothingAndEmptyKWritesZeros) {
  using Mem = TypeParam;
  using TA = typename Mem::TA;
  // K = 32 gives a single group. Output is made for three rows, so the M = 0 cases can show
  // nothing was written.
  Wna16Case<TA> c(3, 32, variant_of(1));
  std::mt19937 rng(5);
  c.fill_random(rng, false);
  for (auto [M, N] : {std::pair{0, 32}, {-1, 32}, {3, 0}, {3, -32}}) {
    Operand<float> C = c.output(3);
    Mem::gemm(c.A.data(), c.W.data(), C.data(), c.S.data(), M, N, c.K, c.lda, c.ldw, c.ldc);
    EXPECT_TRUE(untouched(C)) << "M=" << M << " N=" << N;
  }
  for (int K : {0, -32}) {
    Operand<float> C = c.output(3);
    Mem::gemm(c.A.data(), c.W.data(), C.data(), c.S.data(), 3, kCols, K, c.lda, c.ldw, c.ldc);
    EXPECT_TRUE(region_matches(C, 3, kCols, std::vector<float>(3 * kCols, 0.0f))) << "K=" << K;
  }
}

// The three activation types give the same bits for the same values.
TEST(Wna16Kernels, ActivationTypesAgree) {
  std::mt19937 rng(99);
  const int M = 7, K = 160;
  Wna16Case<float> f(M, K, variant_of(0));
  Wna16Case<BFloat16> b(M, K, variant_of(1));
  Wna16Case<Float16> h(M, K, variant_of(2));
  f.fill_random(rng, false);
  fill_common(rng, M, K, f.A, b.A, h.A);
  copy_region(f.W, b.W, K / 2, kCols);
  copy_region(f.W, h.W, K / 2, kCols);
  // Scales are copied directly, since they are BF16 whatever the activation type.
  copy_region(f.S, b.S, K / 32, kCols);
  copy_region(f.S, h.S, K / 32, kCols);
  Operand<float> Cf = f.output(M), Cb = b.output(M), Ch = h.output(M);
  gemm_wna16_f32(f.A.data(), f.W.data(), Cf.data(), f.S.data(), M, kCols, K, f.lda, f.ldw, f.ldc);
  gemm_wna16_bf16(b.A.data(), b.W.data(), Cb.data(), b.S.data(), M, kCols, K, b.lda, b.ldw, b.ldc);
  gemm_wna16_fp16(h.A.data(), h.W.data(), Ch.data(), h.S.data(), M, kCols, K, h.lda, h.ldw, h.ldc);
  EXPECT_TRUE(same_bits(Cf, Cb, M, kCols)) << "BF16";
  EXPECT_TRUE(same_bits(Cf, Ch, M, kCols)) << "FP16";
}

// Worked examples: with a one-hot activation row the output is the weight.
TEST(Wna16Kernels, WorkedExamples) {
  // byte is the packed weight byte, scale the BF16 bits of the scale, k the one-hot position, and
  // expect the weight at column 7.
  struct Example {
    uint8_t byte;
    uint16_t scale;  // BF16
    int k;           // the one-hot position
    float expect;
  };
  const Example examples[] = {
      {0x80, 0x3F80, 0, -8.0f},  // even k: low nibble 0 -> -8 x 1.0
      {0x80, 0x4000, 1, 0.0f},   // odd k: high nibble 8 -> 0
      {0x08, 0x4000, 0, 0.0f},
      {0x08, 0x4000, 1, -16.0f},  // -8 x 2.0
      {0x21, 0x3F80, 0, -7.0f},
      {0x21, 0x3F80, 1, -6.0f},
  };
  // Each example builds its own single-row case, so no state carries over between examples.
  for (const Example& e : examples) {
    Wna16Case<Float16> c(1, 32, variant_of(0));
    for (int k = 0; k < 32; ++k) c.A.set(0, k, Float16{uint16_t(k == e.k ? 0x3C00 : 0)});
    for (int j = 0; j < 16; ++j)
      for (int n = 0; n < kCols; ++n) c.W.set(j, n, j == e.k / 2 && n == 7 ? e.byte : 0x88);
    // The scale is read as BF16 in a half-activation layer too: 0x3F80 is 1.0
    // (as a half it would be 1.875).
    for (int n = 0; n < kCols; ++n) c.S.set(0, n, BFloat16{e.scale});
    Operand<float> C = c.output(1);
    gemm_wna16_fp16(c.A.data(), c.W.data(), C.data(), c.S.data(), 1, kCols, 32, c.lda, c.ldw, c.ldc);
    std::vector<float> expect(kCols, 0.0f);
    expect[7] = e.expect;
    EXPECT_TRUE(region_matches(C, 1, kCols, expect)) << "byte 0x" << std::hex << int(e.byte);
  }
}

// A zero scale removes its group's contribution to its column; a NaN scale
// poisons only its column.
TEST(Wna16Kernels, ScaleOfOneColumnAffectsOnlyThatColumn) {
  std::mt19937 rng(3);
  const int M = 6, K = 96;
  Wna16Case<float> c(M, K, variant_of(2));
  c.fill_random(rng, false);
  // Group 1 is set to 1.0 in every column. Then column 4's group-1 scale is set to +0, and column
  // 9's group-0 scale is set to NaN.
  for (int n = 0; n < kCols; ++n) c.S.set(1, n, BFloat16{0x3F80});
  c.S.set(1, 4, BFloat16{0x0000});
  c.S.set(0, 9, kScaleNaN);
  Operand<float> C = c.output(M);
  gemm_wna16_f32(c.A.data(), c.W.data(), C.data(), c.S.data(), M, kCols, K, c.lda, c.ldw, c.ldc);
  for (int r = 0; r < M; ++r) {
    // The expected value for column 4 chains fma over k in order but skips k = 32 to 63. A
    // zero-scaled group must leave that column's sum bit for bit as if those k were absent.
    float without_group1 = 0.0f;
    for (int k = 0; k < K; ++k)
      if (k / 32 != 1) without_group1 = std::fma(c.A.get(r, k), c.weight(k, 4), without_group1);
    EXPECT_EQ(kref::bits(C.get(r, 4)), kref::bits(without_group1)) << "row " << r;
    for (int n = 0; n < kCols; ++n) EXPECT_EQ(std::isnan(C.get(r, n)), n == 9) << r << "," << n;
  }
}

// gemv_wna16_f32 takes N then K. Its result must match the dispatcher's single row bit for bit,
// with specials on, and also the scalar reference.
TEST(Wna16Kernels, GemvMatchesOneRowOfTheDispatcher) {
  std::mt19937 rng(11);
  Wna16Case<float> c(1, 160, variant_of(1));
  c.fill_random(rng, true);
  Operand<float> C = c.output(1);
  gemm_wna16_f32(c.A.data(), c.W.data(), C.data(), c.S.data(), 1, kCols, 160, c.lda, c.ldw, c.ldc);
  Operand<float> G = fresh_output(1, kCols, kCols);
  gemv_wna16_f32(c.A.data(), c.W.data(), G.data(), c.S.data(), kCols, 160, -5 /* not read */, c.ldw);
  for (int n = 0; n < kCols; ++n) ASSERT_EQ(kref::bits(G.get(0, n)), kref::bits(C.get(0, n))) << n;
  EXPECT_TRUE(region_matches(G, 1, kCols, c.reference()));

  Operand<float> none = fresh_output(1, kCols, kCols);
  // N = 0 must write nothing. K = 0 with N = kCols must write exact zeros.
  gemv_wna16_f32(c.A.data(), c.W.data(), none.data(), c.S.data(), 0, 160, 160, c.ldw);
  EXPECT_TRUE(untouched(none));
  Operand<float> zeros = fresh_output(1, kCols, kCols);
  gemv_wna16_f32(c.A.data(), c.W.data(), zeros.data(), c.S.data(), kCols, 0, 160, c.ldw);
  EXPECT_TRUE(region_matches(zeros, 1, kCols, std::vector<float>(kCols, 0.0f)));
}

}  // namespace
