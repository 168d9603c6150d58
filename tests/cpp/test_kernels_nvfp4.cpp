// NVFP4 kernels (dispatchers, tile routines, one-row forms) against the
// scalar fma-chain reference, bit for bit, over the table of shapes; the
// identities between the paths; the format's worked examples.
#include <gtest/gtest.h>

#include "kernels/gemm_nvfp4.h"
#include "kernel_test_support.h"

using namespace orvo;
using namespace ktest;

namespace {

// Wraps one activation type's NVFP4 dispatcher, its tile<R> routine and its one-row form behind
// common names. gs is the global scale. The one-row form, tile<1>, takes no lda or ldc, and that
// is why row has its own signature.
#define ORVO_NVFP4_MEMBER(Name, A, act)                                                                            \
  struct Name {                                                                                                    \
    using TA = A;                                                                                                  \
    static void gemm(const TA* a, const uint8_t* w, float* c, const uint8_t* s, int M, int N, int K, int lda,     \
                     int ldw, int ldc, float gs) {                                                                 \
      gemm_nvfp4_##act(a, w, c, s, M, N, K, lda, ldw, ldc, gs);                                                    \
    }                                                                                                              \
    template <int R>                                                                                               \
    static void tile(const TA* a, const uint8_t* w, float* c, const uint8_t* s, int64_t K, int64_t lda, float gs, \
                     int64_t ldw, int64_t ldc, int64_t col_off) {                                                  \
      gemm_nvfp4_##act##_tile<R>(a, w, c, s, K, lda, gs, e2m1_lut_vector(), ldw, ldc, col_off);                    \
    }                                                                                                              \
    static void row(const TA* a, const uint8_t* w, float* c, const uint8_t* s, int64_t K, int64_t ldw, float gs,  \
                    int64_t col_off) {                                                                             \
      gemm_nvfp4_##act##_tile<1>(a, w, c, s, K, ldw, gs, e2m1_lut_vector(), col_off);                              \
    }                                                                                                              \
  };
// One member per activation type. Each one binds TA to the element type that its gemm_nvfp4_*
// routines take.
ORVO_NVFP4_MEMBER(Bf16, BFloat16, bf16)
ORVO_NVFP4_MEMBER(Fp16, Float16, fp16)
ORVO_NVFP4_MEMBER(F32, float, f32)
#undef ORVO_NVFP4_MEMBER

// Finite E4M3 scales of every kind: subnormals, zeros of both signs, normals
// up to 448 (never the NaN codes 0x7F, 0xFF).
uint8_t random_scale(std::mt19937& rng) {
  // Clearing or setting bit 0 turns the two NaN bytes 0x7F and 0xFF into 0x7E and 0xFE, which are
  // +448 and -448. The other 254 bytes pass through unchanged.
  const uint8_t b = uint8_t(rng());
  return (b & 0x7F) == 0x7F ? uint8_t(b ^ 0x01) : b;
}

// Operands of one NVFP4 call; the padding around them poisoned (NaN
// activations, NaN scale code 0x7F, weight code 7 = 6.0).
template <typename TA>
struct Nvfp4Case {
  // Unlike MXFP4, there is only one scale layout. Scales are K/16 rows that share ldw with the
  // weights.
  int M, N, K, lda, ldw, ldc;
  size_t tail;
  // This is applied by reference() once to each finished sum. The tests pass the same value to the
  // kernels.
  float gscale;
  Operand<TA> A;
  Operand<uint8_t> W;
  Operand<uint8_t> S;

  // The scale padding byte 0x7F is an E4M3 NaN, so a read outside the K/16 by N region would show
  // as NaN in the output.
  Nvfp4Case(int M_, int N_, int K_, Variant v, float gs = 1.0f)
      : M(M_),
        N(N_),
        K(K_),
        lda(K_ + v.lda_pad),
        ldw(N_ + v.ldw_pad),
        ldc(N_ + v.ldc_pad),
        tail(v.tail),
        gscale(gs),
        A(M_, K_, lda, 3, v.tail, special<TA>(Special::NaN)),
        W(K_ / 2, N_, ldw, 1, 0, 0x77),
        S(K_ / 16, N_, ldw, 2, v.tail, 0x7F) {}

  void fill_random(std::mt19937& rng, bool specials) {
    for (int r = 0; r < M; ++r)
      for (int k = 0; k < K; ++k) A.set(r, k, random_value<TA>(rng));
    for (int j = 0; j < K / 2; ++j)
      for (int c = 0; c < N; ++c) W.set(j, c, uint8_t(rng()));
    // One scale byte per 16 k and per column, all finite but covering zeros, subnormals and
    // normals.
    for (int g = 0; g < K / 16; ++g)
      for (int c = 0; c < N; ++c) S.set(g, c, random_scale(rng));
    if (specials && K > 0) {
      A.set(int(rng() % M), int(rng() % K), special<TA>(Special::NaN));
      A.set(int(rng() % M), int(rng() % K), special<TA>(Special::NegInf));
      // The specials are both zeros (0x00, 0x80), both NaNs (0x7F, 0xFF), the smallest subnormal
      // 0x01 and the largest finite value 0x7E (448).
      for (uint8_t code : {0x00, 0x80, 0x7F, 0xFF, 0x01, 0x7E})
        S.set(int(rng() % (K / 16)), int(rng() % N), code);
    }
  }

  // For example, k = 17 reads the high nibble of byte row 8 and the scale of group 1, because the
  // groups are 16 wide.
  float weight(int k, int c) const {
    const uint8_t b = W.get(k / 2, c);
    return kref::e2m1(uint8_t(k % 2 == 0 ? b & 0xF : b >> 4)) * kref::e4m3(S.get(k / 16, c));
  }
  // The chain, then gscale once; K <= 0 gives plain zeros.
  std::vector<float> reference() const {
    std::vector<float> out(size_t(M) * N);
    kref::ref_gemm(
        M, N, K, [&](int64_t r, int64_t k) { return kref::widen(A.get(r, k)); },
        [&](int64_t k, int64_t c) { return weight(int(k), int(c)); }, out.data(), N);
    // Skipping the multiply when K <= 0 keeps the result an exact zero. Multiplying 0 by a NaN or
    // infinite gscale would give NaN.
    if (K > 0)
      for (float& x : out) x *= gscale;
    return out;
  }
  Operand<float> output(int rows) const { return fresh_output(rows, N, ldc, tail); }
};

// An empty fixture that carries the member type for the typed tests.
template <typename Mem>
class Nvfp4Kernels : public ::testing::Test {};
using Members = ::testing::Types<Bf16, Fp16, F32>;
TYPED_TEST_SUITE(Nvfp4Kernels, Members);

// Row dispatcher, the tile routine of the first chunk for every column tile,
// and the one-row form per row and column tile as the decode calls it.
TYPED_TEST(Nvfp4Kernels, MatchReferenceOverShapes) {
  using Mem = TypeParam;
  using TA = typename Mem::TA;
  std::mt19937 rng(4321);
  // The factors cycle with the shape index. The negative factor checks that the sign of gscale
  // carries through to every output.
  const float gscales[] = {1.0f, 0.3f, -2.5f};
  int i = 0;
  // The K values are multiples of the 16-wide group. 144 and 304 are not multiples of 32, so a
  // half-filled 32-k step is also covered.
  for (const Shape& s : shape_table({0, 16, 128, 144, 160, 304}, {32, 64, 96})) {
    const Variant v = variant_of(i);
    const float gs = gscales[i % 3];
    SCOPED_TRACE(::testing::Message() << "M=" << s.M << " N=" << s.N << " K=" << s.K << " variant " << i);
    ++i;
    Nvfp4Case<TA> c(s.M, s.N, s.K, v, gs);
    c.fill_random(rng, v.specials);
    const std::vector<float> expect = c.reference();

    Operand<float> C = c.output(s.M);
    Mem::gemm(c.A.data(), c.W.data(), C.data(), c.S.data(), s.M, s.N, s.K, c.lda, c.ldw, c.ldc, gs);
    EXPECT_TRUE(region_matches(C, s.M, s.N, expect)) << "dispatcher";

    // Tiles here go up to 5 rows, so the first chunk is checked with up to 5 rows.
    const int R = std::min(s.M, 5);
    if (R >= 2) {
      Operand<float> T = c.output(R);
      for (int c0 = 0; c0 < s.N; c0 += 32) {
        auto run = [&](auto rows) {  // the one-row form has its own signature
          if constexpr (decltype(rows)::value >= 2)
            Mem::template tile<decltype(rows)::value>(c.A.data(), c.W.data() + c0, T.data() + c0, c.S.data(), s.K,
                                                      c.lda, gs, c.ldw, c.ldc, c0);
        };
        with_row_count<5>(R, run);
      }
      EXPECT_TRUE(region_matches(T, R, s.N, rows_of(expect, 0, R, s.N))) << "tile<" << R << ">";
    }
    // The one-row form is checked for every row, one column tile at a time. Weights and output are
    // moved by c0, while the scales stay unmoved and are located through c0.
    for (int r = 0; r < s.M; ++r) {
      Operand<float> one = fresh_output(1, s.N, s.N);
      for (int c0 = 0; c0 < s.N; c0 += 32)
        Mem::row(c.A.data() + int64_t(r) * c.lda, c.W.data() + c0, one.data() + c0, c.S.data(), s.K, c.ldw, gs, c0);
      ASSERT_TRUE(region_matches(one, 1, s.N, rows_of(expect, r, r + 1, s.N))) << "tile<1>, row " << r;
    }
  }
}

TYPED_TEST(Nvfp4Kernels, EveryChunkingEqualsRowsAlone) {
  using Mem = TypeParam;
  using TA = typename Mem::TA;
  // K = 144 is nine groups of 16, so the chunking check also covers a K that is not a multiple of
  // 32. gscale 0.75 is applied on both paths.
  std::mt19937 rng(78);
  for (int M = 1; M <= 13; ++M) {
    Nvfp4Case<TA> c(M, 64, 144, variant_of(M), 0.75f);
    c.fill_random(rng, false);
    Operand<float> C = c.output(M);
    Mem::gemm(c.A.data(), c.W.data(), C.data(), c.S.data(), M, c.N, c.K, c.lda, c.ldw, c.ldc, c.gscale);
    for (int r = 0; r < M; ++r) {
      Operand<float> one = fresh_output(1, c.N, c.N);
      Mem::gemm(c.A.data() + int64_t(r) * c.lda, c.W.data(), one.data(), c.S.data(), 1, c.N, c.K, c.lda, c.ldw,
                c.N, c.gscale);
      for (int n = 0; n < c.N; ++n)
        ASSERT_EQ(kref::bits(C.get(r, n)), kref::bits(one.get(0, n))) << "M=" << M << " row " << r << " col " << n;
    }
  }
}

TYPED_TEST(Nvfp4Kernels, NoRowsOrColumnsWriteNothingAndEmptyKWritesZeros) {
  using Mem = TypeParam;
  using TA = typename Mem::TA;
  // K = 32 gives two scale groups. Output is made for three rows, so the M = 0 cases can show
  // nothing was written.
  Nvfp4Case<TA> c(3, 64, 32, variant_of(1));
  std::mt19937 rng(6);
  c.fill_random(rng, false);
  for (auto [M, N] : {std::pair{0, 64}, {-2, 64}, {3, 0}, {3, -32}}) {
    Operand<float> C = c.output(3);
    Mem::gemm(c.A.data(), c.W.data(), C.data(), c.S.data(), M, N, c.K, c.lda, c.ldw, c.ldc, 1.0f);
    EXPECT_TRUE(untouched(C)) << "M=" << M << " N=" << N;
  }
  // Plain zeros whatever the global scale: it is not applied to an empty sum.
  for (float gs : {1.0f, NAN, INFINITY}) {
    Operand<float> C = c.output(3);
    Mem::gemm(c.A.data(), c.W.data(), C.data(), c.S.data(), 3, c.N, 0, c.lda, c.ldw, c.ldc, gs);
    EXPECT_TRUE(region_matches(C, 3, c.N, std::vector<float>(3 * c.N, 0.0f))) << "gscale " << gs;
  }
}

TEST(Nvfp4Kernels, ActivationTypesAgree) {
  std::mt19937 rng(98);
  const int M = 7, N = 64, K = 144;
  // All three cases share gscale 1.5, so the comparison also covers applying the factor after the
  // chain.
  Nvfp4Case<float> f(M, N, K, variant_of(0), 1.5f);
  Nvfp4Case<BFloat16> b(M, N, K, variant_of(1), 1.5f);
  Nvfp4Case<Float16> h(M, N, K, variant_of(2), 1.5f);
  f.fill_random(rng, false);
  fill_common(rng, M, K, f.A, b.A, h.A);
  copy_region(f.W, b.W, K / 2, N);
  copy_region(f.W, h.W, K / 2, N);
  // Scales are copied over the K/16 rows, not K/32 as in MXFP4.
  copy_region(f.S, b.S, K / 16, N);
  copy_region(f.S, h.S, K / 16, N);
  Operand<float> Cf = f.output(M), Cb = b.output(M), Ch = h.output(M);
  gemm_nvfp4_f32(f.A.data(), f.W.data(), Cf.data(), f.S.data(), M, N, K, f.lda, f.ldw, f.ldc, 1.5f);
  gemm_nvfp4_bf16(b.A.data(), b.W.data(), Cb.data(), b.S.data(), M, N, K, b.lda, b.ldw, b.ldc, 1.5f);
  gemm_nvfp4_fp16(h.A.data(), h.W.data(), Ch.data(), h.S.data(), M, N, K, h.lda, h.ldw, h.ldc, 1.5f);
  EXPECT_TRUE(same_bits(Cf, Cb, M, N)) << "BF16";
  EXPECT_TRUE(same_bits(Cf, Ch, M, N)) << "FP16";
}

// Worked examples with a one-hot activation row: the output is the weight
// times gscale. Column 40 lies in the second column tile.
TEST(Nvfp4Kernels, WorkedExamples) {
  // byte is the packed weight byte, scale the E4M3 code, k the one-hot position, and expect the
  // weight before gscale.
  struct Example {
    uint8_t byte, scale;
    int k;
    float expect;
  };
  // 0x38 is E4M3 1.0. 0x89 has low nibble 9, which decodes to -0.5. 0x07 has low nibble 7, which
  // decodes to 6, and scale 0x01 is 2^-9, so the output is 2 * 6 * 2^-9.
  const Example examples[] = {
      {0x70, 0x38, 0, 0.0f},   // even k: code 0
      {0x70, 0x40, 1, 12.0f},  // odd k: code 7 = 6, times E4M3 0x40 = 2
      {0x89, 0x38, 0, -0.5f},  // code 9
      {0x7E, 0x00, 1, 0.0f},   // scale byte 0: weight 0
      {0x07, 0x01, 0, 6.0f * 0x1p-9f},  // subnormal scale 2^-9
  };
  for (const Example& e : examples) {
    // K = 16 is a single group. The gscale of 2 doubles each expected weight below.
    Nvfp4Case<BFloat16> c(1, 64, 16, variant_of(0), 2.0f);
    // 0x3F80 is BF16 1.0, so column 40 receives exactly weight times gscale.
    for (int k = 0; k < 16; ++k) c.A.set(0, k, BFloat16{uint16_t(k == e.k ? 0x3F80 : 0)});
    for (int j = 0; j < 8; ++j)
      for (int n = 0; n < 64; ++n) c.W.set(j, n, j == e.k / 2 && n == 40 ? e.byte : 0x00);
    for (int n = 0; n < 64; ++n) c.S.set(0, n, e.scale);
    Operand<float> C = c.output(1);
    gemm_nvfp4_bf16(c.A.data(), c.W.data(), C.data(), c.S.data(), 1, 64, 16, c.lda, c.ldw, c.ldc, 2.0f);
    std::vector<float> expect(64, 0.0f);
    expect[40] = 2.0f * e.expect;
    EXPECT_TRUE(region_matches(C, 1, 64, expect)) << "byte 0x" << std::hex << int(e.byte);
  }
}

// A NaN scale poisons only its column; gscale multiplies the finished sum once.
TEST(Nvfp4Kernels, ScaleOfOneColumnAffectsOnlyThatColumn) {
  std::mt19937 rng(8);
  // K = 48 gives three groups. Scale (2, 70) covers k = 32 to 47 of column 70 only. The finite
  // gscale of 3 cannot turn any other output into NaN.
  const int M = 6, N = 96, K = 48;
  Nvfp4Case<float> c(M, N, K, variant_of(2), 3.0f);
  c.fill_random(rng, false);
  c.S.set(2, 70, 0xFF);
  Operand<float> C = c.output(M);
  gemm_nvfp4_f32(c.A.data(), c.W.data(), C.data(), c.S.data(), M, N, K, c.lda, c.ldw, c.ldc, 3.0f);
  for (int r = 0; r < M; ++r)
    for (int n = 0; n < N; ++n) EXPECT_EQ(std::isnan(C.get(r, n)), n == 70) << r << "," << n;
}

}  // namespace
