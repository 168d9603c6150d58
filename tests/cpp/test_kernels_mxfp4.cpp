// MXFP4 kernels (dispatchers in both scale layouts, tile routines, the
// one-row form) against the scalar fma-chain reference, bit for bit, over the
// table of shapes; the choice of layout; the identities between the paths;
// the format's worked examples.
#include <gtest/gtest.h>

#include "kernels/gemm_mxfp4.h"
#include "kernel_test_support.h"

using namespace orvo;
using namespace ktest;

namespace {

// The two ways the scale bytes can be laid out. Column gives each (group of 32 k, column) pair its
// own byte. Block gives each (group, 32-column tile) pair one byte, shared by all 32 columns of
// that tile.
enum class Layout { Column, Block };

// Wraps one activation type's dispatcher and its two tile routines behind common names, so a typed
// test can call them through TypeParam. tile<R> picks the colscale or the blockscale routine from
// the layout at run time. Both routines get the shared e2m1 lookup vector.
#define ORVO_MXFP4_MEMBER(Name, A, act)                                                                            \
  struct Name {                                                                                                    \
    using TA = A;                                                                                                  \
    static void gemm(const TA* a, const uint8_t* w, float* c, const uint8_t* s, int stride, int groupN, int M,    \
                     int N, int K, int lda, int ldw, int ldc) {                                                    \
      gemm_mxfp4_##act(a, w, c, s, stride, groupN, M, N, K, lda, ldw, ldc);                                        \
    }                                                                                                              \
    template <int R>                                                                                               \
    static void tile(Layout layout, const TA* a, const uint8_t* w, float* c, const uint8_t* s, int64_t K,         \
                     int64_t lda, int64_t ldw, int64_t ldc, int64_t col_off) {                                     \
      if (layout == Layout::Column)                                                                                \
        gemm_mxfp4_##act##_colscale_tile<R>(a, w, c, s, K, lda, e2m1_lut_vector(), ldw, ldc, col_off);             \
      else                                                                                                         \
        gemm_mxfp4_##act##_blockscale_tile<R>(a, w, c, s, K, lda, e2m1_lut_vector(), ldw, ldc, col_off);           \
    }                                                                                                              \
  };
// One member per activation type. Each one binds TA to the element type that its gemm_mxfp4_*
// routines take.
ORVO_MXFP4_MEMBER(Bf16, BFloat16, bf16)
ORVO_MXFP4_MEMBER(Fp16, Float16, fp16)
ORVO_MXFP4_MEMBER(F32, float, f32)
#undef ORVO_MXFP4_MEMBER

// (stride, groupN) that select each layout as the weight store passes them.
constexpr int kColStride = 32, kColGroupN = 1;
// The dispatcher picks the layout from the truncated quotient stride / groupN. The column pair
// gives 32 / 1 = 32, which selects the column layout. The block pair gives 32 / 32 = 1, which
// selects the block layout.
constexpr int kBlockStride = 32, kBlockGroupN = 32;

// Operands of one MXFP4 call; the padding around them poisoned (NaN
// activations, NaN scale 0xFF, weight code 7 = 6.0). The scale operand has the
// column layout (K/32 rows of ldw bytes) or the block layout (the K/32 bytes of
// each column tile in turn, one row).
template <typename TA>
struct Mxfp4Case {
  // This fixes both how S is sized and how scale() and set_scale() index it. It is set once in the
  // constructor and never changed.
  Layout layout;
  // tiles is N rounded up to whole 32-column tiles. For example, N = 96 gives 3 and N = 64 gives
  // 2.
  int M, N, K, lda, ldw, ldc, tiles;
  // This is the tail padding of the variant. It is passed on to the A and S operands and to every
  // output the case makes.
  size_t tail;
  Operand<TA> A;
  // Holds K/2 rows of N bytes, because each byte packs the 4-bit codes of two consecutive k. The
  // padding byte 0x77 carries code 7 in both nibbles.
  Operand<uint8_t> W;
  Operand<uint8_t> S;

  // The padded leading dimensions come from the variant. The scale operand shares ldw with the
  // weights only in the column layout. In the block layout, scales are one dense row of tiles *
  // K/32 bytes. For N = 64 and K = 128, that is 2 * 4 = 8 bytes.
  Mxfp4Case(Layout l, int M_, int N_, int K_, Variant v)
      : layout(l),
        M(M_),
        N(N_),
        K(K_),
        lda(K_ + v.lda_pad),
        ldw(N_ + v.ldw_pad),
        ldc(N_ + v.ldc_pad),
        tiles((N_ + 31) / 32),
        tail(v.tail),
        A(M_, K_, lda, 3, v.tail, special<TA>(Special::NaN)),
        W(K_ / 2, N_, ldw, 1, 0, 0x77),
        S(l == Layout::Column ? Operand<uint8_t>(K_ / 32, N_, ldw, 2, v.tail, 0xFF)
                              : Operand<uint8_t>(1, tiles * (K_ / 32), tiles * (K_ / 32), 2, v.tail, 0xFF)) {}

  // In the block layout, a tile's K/32 group bytes sit next to each other, and the tiles follow in
  // order. With K = 128, column 45 and group 2 read tile 1 at index 1 * 4 + 2 = 6. Columns 32 to
  // 63 all read that same byte.
  uint8_t scale(int g, int c) const {
    return layout == Layout::Column ? S.get(g, c) : S.get(0, (c / 32) * (K / 32) + g);
  }
  // This writes the byte that scale() reads for (g, c). In the block layout, writing for any
  // column of a tile changes the scale of all 32 columns of that tile.
  void set_scale(int g, int c, uint8_t v) {
    if (layout == Layout::Column)
      S.set(g, c, v);
    else
      S.set(0, (c / 32) * (K / 32) + g, v);
  }

  // Weights are any byte, so every e2m1 code appears, including -0. Scale codes 120 to 133 keep
  // the E8M0 factors between 2^-7 and 2^6, so the products stay finite.
  void fill_random(std::mt19937& rng, bool specials) {
    for (int r = 0; r < M; ++r)
      for (int k = 0; k < K; ++k) A.set(r, k, random_value<TA>(rng));
    for (int j = 0; j < K / 2; ++j)
      for (int c = 0; c < N; ++c) W.set(j, c, uint8_t(rng()));
    for (int g = 0; g < K / 32; ++g)
      for (int c = 0; c < N; ++c) set_scale(g, c, uint8_t(120 + rng() % 14));
    // The specials put one NaN and one +Inf activation at random positions. They also set scale
    // codes 0 (2^-127), 255 (NaN), 1 and 254 at random places. The K > 0 guard keeps the modulo by
    // K and by K/32 from dividing by zero.
    if (specials && K > 0) {
      A.set(int(rng() % M), int(rng() % K), special<TA>(Special::NaN));
      A.set(int(rng() % M), int(rng() % K), special<TA>(Special::PosInf));
      for (uint8_t code : {0, 255, 1, 254}) set_scale(int(rng() % (K / 32)), int(rng() % N), code);
    }
  }

  // This decodes one weight the same way the kernels are expected to. For example, k = 33 reads
  // the high nibble of byte row 16 and the scale of group 1.
  float weight(int k, int c) const {
    const uint8_t b = W.get(k / 2, c);
    return kref::e2m1(uint8_t(k % 2 == 0 ? b & 0xF : b >> 4)) * kref::e8m0(scale(k / 32, c));
  }
  // The scalar fma chain over k, with activations widened to float. The result is dense with
  // leading dimension N, so it can be compared against outputs with padded ldc.
  std::vector<float> reference() const {
    std::vector<float> out(size_t(M) * N);
    kref::ref_gemm(
        M, N, K, [&](int64_t r, int64_t k) { return kref::widen(A.get(r, k)); },
        [&](int64_t k, int64_t c) { return weight(int(k), int(c)); }, out.data(), N);
    return out;
  }
  // These return the (stride, groupN) pair that makes the dispatcher choose this case's layout.
  int stride() const { return layout == Layout::Column ? kColStride : kBlockStride; }
  int groupN() const { return layout == Layout::Column ? kColGroupN : kBlockGroupN; }
  // Gives a fresh output with padded ldc and the variant's tail, so that untouched() and
  // region_matches() can also check the padding.
  Operand<float> output(int rows) const { return fresh_output(rows, N, ldc, tail); }
};

// An empty fixture. It only carries the member type, so each typed test runs once per activation
// type.
template <typename Mem>
class Mxfp4Kernels : public ::testing::Test {};
using Members = ::testing::Types<Bf16, Fp16, F32>;
TYPED_TEST_SUITE(Mxfp4Kernels, Members);

// Dispatcher (which covers the one-row form for M = 1 and every last chunk of
// one row) and the tile routine of the first chunk, both layouts.
TYPED_TEST(Mxfp4Kernels, MatchReferenceOverShapes) {
  using Mem = TypeParam;
  using TA = typename Mem::TA;
  // A fixed seed makes the runs repeat exactly. The shape loop draws from the same generator for
  // both layouts in turn.
  std::mt19937 rng(2468);
  for (Layout layout : {Layout::Column, Layout::Block}) {
    // The variant index restarts for each layout, so both layouts see the same padding, tail and
    // specials pattern for each shape.
    int i = 0;
    // The first list holds K values, all multiples of the 32-wide scale group, and it includes 0.
    // The second list holds N values, each a whole number of 32-column tiles.
    for (const Shape& s : shape_table({0, 32, 128, 160, 320}, {32, 64, 96})) {
      const Variant v = variant_of(i);
      SCOPED_TRACE(::testing::Message() << (layout == Layout::Column ? "column" : "block") << " M=" << s.M
                                        << " N=" << s.N << " K=" << s.K << " variant " << i);
      ++i;
      Mxfp4Case<TA> c(layout, s.M, s.N, s.K, v);
      c.fill_random(rng, v.specials);
      const std::vector<float> expect = c.reference();

      Operand<float> C = c.output(s.M);
      Mem::gemm(c.A.data(), c.W.data(), C.data(), c.S.data(), c.stride(), c.groupN(), s.M, s.N, s.K, c.lda, c.ldw,
                c.ldc);
      EXPECT_TRUE(region_matches(C, s.M, s.N, expect)) << "dispatcher";

      // Only the first chunk is compared for the tile routine, with at most 4 rows. A chunk of 0
      // or 1 row is left to the dispatcher check above.
      const int R = std::min(s.M, 4);
      if (R >= 2) {
        Operand<float> T = c.output(R);
        // The weight and output pointers are moved forward by c0. The scale pointer is passed
        // unmoved, together with c0 as col_off, so the routine has to find the tile's scales
        // itself.
        for (int c0 = 0; c0 < s.N; c0 += 32) {
          auto run = [&](auto rows) {  // the one-row form has its own signature
            if constexpr (decltype(rows)::value >= 2)
              Mem::template tile<decltype(rows)::value>(layout, c.A.data(), c.W.data() + c0, T.data() + c0,
                                                        c.S.data(), s.K, c.lda, c.ldw, c.ldc, c0);
          };
          // with_row_count turns the run-time R into a compile-time row count for tile<R>.
          with_row_count<4>(R, run);
        }
        EXPECT_TRUE(region_matches(T, R, s.N, rows_of(expect, 0, R, s.N))) << "tile<" << R << ">";
      }
    }
  }
}

// Every chunking of M = 1 .. 13 rows (4-row tiles, then 3, 2 or the one-row
// form) gives each row what the row alone gives.
TYPED_TEST(Mxfp4Kernels, EveryChunkingEqualsRowsAlone) {
  using Mem = TypeParam;
  using TA = typename Mem::TA;
  // Each M uses its own variant, so row counts and paddings change together. Specials are off, so
  // the rows can be compared bit for bit.
  std::mt19937 rng(79);
  for (Layout layout : {Layout::Column, Layout::Block})
    for (int M = 1; M <= 13; ++M) {
      Mxfp4Case<TA> c(layout, M, 64, 160, variant_of(M));
      c.fill_random(rng, false);
      Operand<float> C = c.output(M);
      Mem::gemm(c.A.data(), c.W.data(), C.data(), c.S.data(), c.stride(), c.groupN(), M, c.N, c.K, c.lda, c.ldw,
                c.ldc);
      for (int r = 0; r < M; ++r) {
        Operand<float> one = fresh_output(1, c.N, c.N);
        // Row r alone goes through the dispatcher with M = 1 and a dense output (ldc = N). Any row
        // count therefore passes through every chunk size that the dispatcher uses.
        Mem::gemm(c.A.data() + int64_t(r) * c.lda, c.W.data(), one.data(), c.S.data(), c.stride(), c.groupN(), 1,
                  c.N, c.K, c.lda, c.ldw, c.N);
        for (int n = 0; n < c.N; ++n)
          ASSERT_EQ(kref::bits(C.get(r, n)), kref::bits(one.get(0, n))) << "M=" << M << " row " << r << " col " << n;
      }
    }
}

// Non-positive M or N must leave the whole output, padding included, as fresh_output made it.
// Non-positive K must write exact zeros into the M x N region.
TYPED_TEST(Mxfp4Kernels, NoRowsOrColumnsWriteNothingAndEmptyKWritesZeros) {
  using Mem = TypeParam;
  using TA = typename Mem::TA;
  std::mt19937 rng(7);
  // K = 32 gives a single scale group. The output is always made for three rows, so the M = 0
  // cases can show that nothing was written.
  Mxfp4Case<TA> c(Layout::Column, 3, 64, 32, variant_of(1));
  c.fill_random(rng, false);
  for (auto [M, N] : {std::pair{0, 64}, {-3, 64}, {3, 0}, {3, -64}}) {
    Operand<float> C = c.output(3);
    Mem::gemm(c.A.data(), c.W.data(), C.data(), c.S.data(), kColStride, kColGroupN, M, N, c.K, c.lda, c.ldw, c.ldc);
    EXPECT_TRUE(untouched(C)) << "M=" << M << " N=" << N;
  }
  // This loop passes the block-layout pair, so the empty-K result is checked through that
  // selection as well as the column one.
  for (int K : {0, -32}) {
    Operand<float> C = c.output(3);
    Mem::gemm(c.A.data(), c.W.data(), C.data(), c.S.data(), kBlockStride, kBlockGroupN, 3, c.N, K, c.lda, c.ldw,
              c.ldc);
    EXPECT_TRUE(region_matches(C, 3, c.N, std::vector<float>(3 * c.N, 0.0f))) << "K=" << K;
  }
}

// stride / groupN (truncating) above 1 selects the column layout, otherwise
// the block layout. The scale operand is large enough for either reading, and
// the two readings give different results.
TEST(Mxfp4Kernels, StrideOverGroupNSelectsTheLayout) {
  // One (stride, groupN) pair together with the layout that the truncated quotient should select.
  // For example, 32 / 17 = 1 selects block and 32 / 16 = 2 selects column.
  struct Choice {
    int stride, groupN;
    Layout expect;
  };
  const Choice choices[] = {{32, 1, Layout::Column},  {32, 16, Layout::Column}, {32, 17, Layout::Block},
                            {32, 20, Layout::Block},  {32, 32, Layout::Block},  {32, 64, Layout::Block},
                            {64, 32, Layout::Column}, {64, 33, Layout::Block}, {96, 1, Layout::Column}};
  const int M = 3, N = 64, K = 128;
  std::mt19937 rng(12);
  for (const Choice& ch : choices) {
    // The case is built in the expected layout, so its reference() decodes the scales the way the
    // dispatcher should read them.
    Mxfp4Case<float> c(ch.expect, M, N, K, variant_of(0));
    c.fill_random(rng, false);
    // Both layouts read within K/32 rows of ldw = N bytes.
    Operand<uint8_t> both(K / 32, N, N, 0, 0, 0);
    for (int g = 0; g < K / 32; ++g)
      for (int n = 0; n < N; ++n) both.set(g, n, uint8_t(118 + rng() % 18));
    // This copies into the case the bytes that the expected layout would read from both. The
    // reference then matches only when the dispatcher read both the same way.
    for (int g = 0; g < K / 32; ++g)
      for (int n = 0; n < N; ++n)
        c.set_scale(g, n, ch.expect == Layout::Column ? both.get(g, n) : both.get(0, (n / 32) * (K / 32) + g));
    Operand<float> C = c.output(M);
    // The scale pointer is both, not c.S, so the stride and groupN passed here are the only thing
    // that decides how it is read.
    gemm_mxfp4_f32(c.A.data(), c.W.data(), C.data(), both.data(), ch.stride, ch.groupN, M, N, K, c.lda, c.ldw, c.ldc);
    EXPECT_TRUE(region_matches(C, M, N, c.reference())) << "stride " << ch.stride << " groupN " << ch.groupN;
  }
}

TEST(Mxfp4Kernels, ActivationTypesAgree) {
  std::mt19937 rng(97);
  const int M = 7, N = 96, K = 160;
  for (Layout layout : {Layout::Column, Layout::Block}) {
    // Each type gets a different variant, so differing paddings and tails are also shown to leave
    // the result unchanged.
    Mxfp4Case<float> f(layout, M, N, K, variant_of(0));
    Mxfp4Case<BFloat16> b(layout, M, N, K, variant_of(1));
    Mxfp4Case<Float16> h(layout, M, N, K, variant_of(2));
    f.fill_random(rng, false);
    // fill_common gives the three activation operands the same values. The weights and scales are
    // then copied from the float case.
    fill_common(rng, M, K, f.A, b.A, h.A);
    copy_region(f.W, b.W, K / 2, N);
    copy_region(f.W, h.W, K / 2, N);
    for (int g = 0; g < K / 32; ++g)
      for (int c = 0; c < N; ++c) b.set_scale(g, c, f.scale(g, c)), h.set_scale(g, c, f.scale(g, c));
    Operand<float> Cf = f.output(M), Cb = b.output(M), Ch = h.output(M);
    gemm_mxfp4_f32(f.A.data(), f.W.data(), Cf.data(), f.S.data(), f.stride(), f.groupN(), M, N, K, f.lda, f.ldw,
                   f.ldc);
    gemm_mxfp4_bf16(b.A.data(), b.W.data(), Cb.data(), b.S.data(), b.stride(), b.groupN(), M, N, K, b.lda, b.ldw,
                    b.ldc);
    gemm_mxfp4_fp16(h.A.data(), h.W.data(), Ch.data(), h.S.data(), h.stride(), h.groupN(), M, N, K, h.lda, h.ldw,
                    h.ldc);
    const char* name = layout == Layout::Column ? "column scales" : "block scales";
    EXPECT_TRUE(same_bits(Cf, Cb, M, N)) << "BF16, " << name;
    EXPECT_TRUE(same_bits(Cf, Ch, M, N)) << "FP16, " << name;
  }
}

// Worked examples with a one-hot activation row: the output is the weight.
// Column 45 lies in the second column tile.
TEST(Mxfp4Kernels, WorkedExamples) {
  // byte is the packed weight byte, scale the E8M0 code, k the one-hot position, and expect the
  // decoded weight at column 45.
  struct Example {
    uint8_t byte, scale;
    int k;
    float expect;
  };
  const Example examples[] = {
      {0x8F, 128, 0, -12.0f},         // even k: code 15 = -6, times 2
      {0x8F, 128, 1, 0.0f},           // odd k: code 8 = -0
      {0x02, 0, 0, 0x1p-127f},        // E8M0 0 is 2^-127 (a subnormal result, kept)
      {0x70, 254, 1, INFINITY},       // 6 x 2^127 overflows
      {0x20, 127, 1, 1.0f},
  };
  for (Layout layout : {Layout::Column, Layout::Block})
    for (const Example& e : examples) {
      // With M = 1, N = 64 and K = 32 there is one scale group and two column tiles. In the block
      // layout, column 45 reads tile index (45 / 32) * 1 + 0 = 1.
      Mxfp4Case<Float16> c(layout, 1, 64, 32, variant_of(0));
      // 0x3C00 is half-precision 1.0, so output column 45 is exactly the weight at k = e.k.
      for (int k = 0; k < 32; ++k) c.A.set(0, k, Float16{uint16_t(k == e.k ? 0x3C00 : 0)});
      for (int j = 0; j < 16; ++j)
        for (int n = 0; n < 64; ++n) c.W.set(j, n, j == e.k / 2 && n == 45 ? e.byte : 0x00);
      // Every column gets the same code, so both layouts read e.scale for column 45.
      for (int n = 0; n < 64; ++n) c.set_scale(0, n, e.scale);
      Operand<float> C = c.output(1);
      gemm_mxfp4_fp16(c.A.data(), c.W.data(), C.data(), c.S.data(), c.stride(), c.groupN(), 1, 64, 32, c.lda, c.ldw,
                      c.ldc);
      std::vector<float> expect(64, 0.0f);
      expect[45] = e.expect;
      EXPECT_TRUE(region_matches(C, 1, 64, expect)) << "byte 0x" << std::hex << int(e.byte);
    }
}

// A NaN scale (code 255): column layout poisons its column, block layout every
// column of its tile, in every row.
TEST(Mxfp4Kernels, NaNScaleReachesItsColumnOrItsTile) {
  // The seed is fixed. Specials stay off, so only the scale planted below can produce a NaN.
  std::mt19937 rng(13);
  // K = 96 gives three scale groups, and N = 96 gives three tiles. Column 40 belongs to tile 1,
  // which covers columns 32 to 63.
  const int M = 6, N = 96, K = 96;
  for (Layout layout : {Layout::Column, Layout::Block}) {
    Mxfp4Case<float> c(layout, M, N, K, variant_of(1));
    c.fill_random(rng, false);
    c.set_scale(2, 40, 255);
    Operand<float> C = c.output(M);
    gemm_mxfp4_f32(c.A.data(), c.W.data(), C.data(), c.S.data(), c.stride(), c.groupN(), M, N, K, c.lda, c.ldw,
                   c.ldc);
    for (int r = 0; r < M; ++r)
      for (int n = 0; n < N; ++n) {
        // In the block layout, set_scale(2, 40) writes the byte shared by every column of tile 1.
        // Every other output must stay free of NaN.
        const bool poisoned = layout == Layout::Column ? n == 40 : n / 32 == 1;
        EXPECT_EQ(std::isnan(C.get(r, n)), poisoned) << r << "," << n;
      }
  }
}

}  // namespace
