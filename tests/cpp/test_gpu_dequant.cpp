// Weight preparation of the GPU prefill on the host road: every format's
// dense 16-bit matrices, bit for bit, for both element types. The staging is
// built from engine-layout weights by the weight store's own tile routines
// (what the upload copies unchanged); the expected matrices are decoded from
// the engine layout by the independent scalar references and rounded to the
// 16-bit type by an independent nearest-even rounding in double arithmetic.
// A last test runs the road from layers the weight store built through the
// upload into the preparation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "cuda/gpu_element.h"
#include "cuda/moe_v2_gpu_dequant.h"
#include "cuda/moe_v2_gpu_dequant_elements.h"
#include "cuda/moe_v2_gpu_memory.h"
#include "cuda_standin.h"
#include "kernel_reference.h"
#include "moe/tile_layout.h"
#include "moe/weight_traits.h"
#include "test_moe_util.h"

namespace {

// ---- the 16-bit output types: widening and nearest-even rounding, independent of the kernels

template <class T>
struct Out;
template <>
struct Out<__nv_bfloat16> {
  static constexpr int kMantissa = 7, kMinExp = -126;
  static double max_finite() { return std::ldexp(255.0, 120); }
  static float widen(uint16_t c) { return kref::bf16(c); }
};
template <>
struct Out<__half> {
  static constexpr int kMantissa = 10, kMinExp = -14;
  static double max_finite() { return 65504.0; }
  static float widen(uint16_t c) { return kref::fp16(c); }
};

template <class T>
float round_to(float x) {
  if (std::isnan(x) || std::isinf(x) || x == 0.0f) return x;
  int e;
  std::frexp(x, &e);  // |x| in [2^(e-1), 2^e)
  const double quantum = std::ldexp(1.0, std::max(e - 1, Out<T>::kMinExp) - Out<T>::kMantissa);
  double y = std::nearbyint(double(x) / quantum) * quantum;  // ties to even in the default mode
  if (std::fabs(y) > Out<T>::max_finite()) y = std::copysign(INFINITY, x);
  return float(std::copysign(y, double(x)));
}

template <class T>
uint16_t code_of(T v) {
  uint16_t c;
  std::memcpy(&c, &v, sizeof c);
  return c;
}

// ---- engine-layout source of one matrix per slot, and its staging

enum class Format { k16bit, kFP8, kWNA16, kNVFP4, kMXFP4 };

struct Shape {
  int slots, N, K, block, group_n, group_k;
};

struct Source {
  Shape s;
  int weight_bits;  // 16, 8 or 4
  int scale_bytes;  // 0, 4 (float), 2 (bf16), 1
  std::vector<uint8_t> weights;  // per slot: N rows of K weights, row-major, 4-bit pairs low nibble first
  std::vector<uint8_t> scales;   // per slot: [N / group_n][max(K / group_k, 1)]

  int64_t row_bytes() const { return int64_t(s.K) * weight_bits / 8; }
  int64_t scale_cols() const { return std::max(s.K / s.group_k, 1); }
  int64_t scale_rows() const { return s.N / s.group_n; }
  int64_t scales_per_slot() const { return scale_rows() * scale_cols(); }

  // The weight code of (n, k) of slot z.
  uint32_t code(int64_t z, int64_t n, int64_t k) const {
    const uint8_t* row = weights.data() + (z * s.N + n) * row_bytes();
    if (weight_bits == 16) return uint32_t(row[2 * k]) | uint32_t(row[2 * k + 1]) << 8;
    if (weight_bits == 8) return row[k];
    return (k & 1) ? row[k / 2] >> 4 : row[k / 2] & 0x0F;
  }
  const uint8_t* scale_at(int64_t z, int64_t n, int64_t k) const {
    return scales.data() + (z * scales_per_slot() + (n / s.group_n) * scale_cols() + k / s.group_k) * scale_bytes;
  }
};

// What the upload leaves in raw_weights and raw_scales: each slot's row blocks
// in block order, each laid out by the weight store's tile routines.
struct Staged {
  std::vector<uint8_t> weights, scales;
};

Staged stage(const Source& src) {
  const Shape& s = src.s;
  const int64_t nblk = s.N / s.block;
  const int64_t block_bytes = s.block * src.row_bytes();
  Staged st;
  st.weights.resize(size_t(s.slots * nblk * block_bytes));
  const int64_t slab = src.scale_bytes ? orvo::scale_entries_per_tile(s.block, s.K, s.group_n, s.group_k) : 0;
  st.scales.resize(size_t(s.slots * nblk * slab * src.scale_bytes));
  const int elem = src.weight_bits == 16 ? 2 : 1;
  for (int64_t z = 0; z < s.slots; ++z)
    for (int64_t b = 0; b < nblk; ++b) {
      const int64_t tile = z * nblk + b;
      orvo::transpose_tile(st.weights.data() + tile * block_bytes,
                           src.weights.data() + (z * s.N + b * s.block) * src.row_bytes(), s.block,
                           src.row_bytes() / elem, elem);
      if (!src.scale_bytes) continue;
      const int64_t first_row = b * s.block / s.group_n;  // the scale row of the block's first row
      orvo::copy_scale_slab(st.scales.data() + tile * slab * src.scale_bytes,
                            src.scales.data() + (z * src.scales_per_slot() + first_row * src.scale_cols()) *
                                                    src.scale_bytes,
                            s.block / s.group_n, int32_t(src.scale_cols()), src.scale_bytes);
    }
  return st;
}

// ---- random codes and scales with the special values mixed in

struct Rng {
  std::mt19937 gen{20261213};
  uint32_t bits(int n) { return uint32_t(gen()) & ((n == 32) ? ~0u : ((1u << n) - 1u)); }
  // Mostly values whose products stay inside the 16-bit ranges, some far
  // outside both, and the specials.
  float scale() {
    static const float specials[] = {0.0f, -0.0f, NAN, INFINITY, -INFINITY, 1e-40f, 3e38f, -2.5e-30f, 1.0f, 65504.0f};
    const uint32_t pick = bits(4);
    if (pick < 2) return specials[gen() % (sizeof specials / sizeof specials[0])];
    const int lo = pick < 4 ? -140 : -24, hi = pick < 4 ? 120 : 12;
    const float m = 1.0f + float(bits(23)) * 0x1p-23f;
    return ((gen() & 1) ? -1.0f : 1.0f) * std::ldexp(m, lo + int(gen() % uint32_t(hi - lo + 1)));
  }
};

Source make_source(const Shape& s, Format f, Rng& rng) {
  Source src{s, 0, 0, {}, {}};
  switch (f) {
    case Format::k16bit: src.weight_bits = 16; break;
    case Format::kFP8: src.weight_bits = 8, src.scale_bytes = 4; break;
    case Format::kWNA16: src.weight_bits = 4, src.scale_bytes = 2; break;
    case Format::kNVFP4:
    case Format::kMXFP4: src.weight_bits = 4, src.scale_bytes = 1; break;
  }
  src.weights.resize(size_t(s.slots * s.N * src.row_bytes()));
  for (auto& b : src.weights) b = uint8_t(rng.bits(8));  // every code of every format
  if (src.scale_bytes) {
    src.scales.resize(size_t(s.slots * src.scales_per_slot() * src.scale_bytes));
    for (size_t i = 0; i < src.scales.size(); i += size_t(src.scale_bytes)) {
      if (src.scale_bytes == 4) {
        const float v = rng.scale();
        std::memcpy(&src.scales[i], &v, 4);
      } else {
        // bfloat16 and the 8-bit scale formats: every code, specials included
        for (int j = 0; j < src.scale_bytes; ++j) src.scales[i + size_t(j)] = uint8_t(rng.bits(8));
      }
    }
  }
  return src;
}

// The weight of one stored code and its stored scale before rounding, each
// product one float multiplication as the formats define it.
float decoded_weight(Format f, uint32_t q, const uint8_t* sp, float global) {
  switch (f) {
    case Format::kFP8: {
      float s;
      std::memcpy(&s, sp, 4);
      return kref::e4m3(uint8_t(q)) * s;
    }
    case Format::kWNA16:
      return float(int(q) - 8) * kref::bf16(uint16_t(sp[0] | sp[1] << 8));
    case Format::kNVFP4:
      return kref::e2m1(uint8_t(q)) * kref::e4m3(sp[0]) * global;
    case Format::kMXFP4:
      return kref::e2m1(uint8_t(q)) * kref::e8m0(sp[0]);
    case Format::k16bit:
      break;
  }
  return 0.0f;
}

// The weight (n, k) of slot z, decoded from the engine layout. NVFP4's global
// scale is passed in.
float reference_weight(Format f, const Source& src, int64_t z, int64_t n, int64_t k, float global = 1.0f) {
  return decoded_weight(f, src.code(z, n, k), src.scale_bytes ? src.scale_at(z, n, k) : nullptr, global);
}

// ---- running a launcher and checking its output

constexpr uint16_t kUntouched = 0x5A5A;

template <class T>
struct Run {
  std::vector<T> out;
};

// out holds one slot more than the launch covers, so a write past the last slot shows.
template <class T>
Run<T> run(const Shape& s, const std::function<void(T*, cudaStream_t)>& launch) {
  Run<T> r{std::vector<T>(size_t(s.slots + 1) * s.N * s.K)};
  for (auto& v : r.out) std::memcpy(&v, &kUntouched, sizeof v);
  StandinStream stream;
  launch(r.out.data(), &stream);
  stream.synchronize();
  return r;
}

// expected(z, n, k) is the float the 16-bit output must hold.
template <class T>
void expect_output(const Run<T>& r, const Shape& s, const std::function<float(int64_t, int64_t, int64_t)>& expected,
                   const std::string& what) {
  int64_t bad = 0;
  for (int64_t z = 0; z < s.slots; ++z)
    for (int64_t n = 0; n < s.N; ++n)
      for (int64_t k = 0; k < s.K; ++k) {
        const uint16_t got = code_of(r.out[size_t((z * s.N + n) * s.K + k)]);
        const float want = expected(z, n, k);
        if (!kref::same(Out<T>::widen(got), want) && bad++ < 5)
          ADD_FAILURE() << what << ": slot " << z << " row " << n << " col " << k << " got 0x" << std::hex << got
                        << " (" << Out<T>::widen(got) << ") want " << want;
      }
  EXPECT_EQ(bad, 0) << what;
  for (int64_t i = int64_t(s.slots) * s.N * s.K; i < int64_t(r.out.size()); ++i)
    ASSERT_EQ(code_of(r.out[size_t(i)]), kUntouched) << what << ": slot " << s.slots << " written at " << i;
}

// The quantised formats' launchers over one staging. NVFP4 reads its global
// scales through the slots' experts.
struct Nvfp4Globals {
  const float* scales;
  const int* slot_experts;
  int n_mats, mat_idx;
};

template <class T>
Run<T> run_prep(Format f, const Shape& s, const Staged& st, const Nvfp4Globals& g = {}) {
  return run<T>(s, [&](T* out, cudaStream_t stream) {
    const void* w = st.weights.data();
    const void* sc = st.scales.data();
    switch (f) {
      case Format::kFP8:
        return orvo::launch_fp8_dequant_reorder<T>(w, sc, out, s.slots, s.K, s.N, s.block, s.group_k, s.group_n,
                                                   stream);
      case Format::kWNA16:
        return orvo::launch_wna16_dequant_reorder<T>(w, sc, out, s.slots, s.K, s.N, s.block, s.group_k, s.group_n,
                                                     stream);
      case Format::kNVFP4:
        return orvo::launch_nvfp4_dequant_reorder<T>(w, sc, g.scales, g.slot_experts, out, s.slots, s.K, s.N,
                                                     s.group_k, s.group_n, g.n_mats, g.mat_idx, stream);
      case Format::kMXFP4:
        return orvo::launch_mxfp4_dequant_reorder<T>(w, sc, out, s.slots, s.K, s.N, s.group_k, s.group_n, stream);
      case Format::k16bit:
        return orvo::launch_reorder_weight<T>(reinterpret_cast<const T*>(w), out, s.slots, s.K, s.N, s.block,
                                              int64_t(s.K) * s.N, stream);
    }
  });
}

template <class T>
class GpuDequant : public ::testing::Test {};
using ElementTypes = ::testing::Types<__nv_bfloat16, __half>;
TYPED_TEST_SUITE(GpuDequant, ElementTypes);

std::string label(const char* format, const Shape& s) {
  return std::string(format) + " slots " + std::to_string(s.slots) + " N " + std::to_string(s.N) + " K " +
         std::to_string(s.K) + " block " + std::to_string(s.block) + " groupN " + std::to_string(s.group_n) +
         " groupK " + std::to_string(s.group_k);
}

// 16-bit weights: the relayout copies every code, NaN payloads included.
TYPED_TEST(GpuDequant, ReorderCopiesEveryCodeToItsRow) {
  using T = TypeParam;
  Rng rng;
  for (const Shape& s : {Shape{3, 128, 256, 32, 1, 1}, Shape{2, 128, 96, 64, 1, 1}, Shape{1, 32, 64, 32, 1, 1}}) {
    const Source src = make_source(s, Format::k16bit, rng);
    const Staged st = stage(src);
    const auto r = run_prep<T>(Format::k16bit, s, st);
    int64_t bad = 0;
    for (int64_t z = 0; z < s.slots; ++z)
      for (int64_t n = 0; n < s.N; ++n)
        for (int64_t k = 0; k < s.K; ++k)
          if (code_of(r.out[size_t((z * s.N + n) * s.K + k)]) != src.code(z, n, k)) ++bad;
    EXPECT_EQ(bad, 0) << label("16-bit", s);
    for (size_t i = size_t(s.slots) * s.N * s.K; i < r.out.size(); ++i) ASSERT_EQ(code_of(r.out[i]), kUntouched);
  }
}

// The example positions: (block 0, k 3, r 5) of a K = 64 slot is input 101 and
// output 5 * 64 + 3; with N = 64, (n 37, k 3) is input 32 * 64 + 3 * 32 + 5.
TYPED_TEST(GpuDequant, ReorderExamplePositions) {
  using T = TypeParam;
  std::vector<T> raw(64 * 64), out(64 * 64);
  for (size_t i = 0; i < raw.size(); ++i) {
    const uint16_t c = uint16_t(i);
    std::memcpy(&raw[i], &c, 2);
  }
  StandinStream stream;
  orvo::launch_reorder_weight<T>(raw.data(), out.data(), 1, 64, 64, 32, 64 * 64, &stream);
  stream.synchronize();
  EXPECT_EQ(code_of(out[5 * 64 + 3]), 101);
  EXPECT_EQ(code_of(out[37 * 64 + 3]), 32 * 64 + 3 * 32 + 5);
}

TYPED_TEST(GpuDequant, QuantisedFormatsMatchTheReference) {
  using T = TypeParam;
  Rng rng;
  struct Case {
    const char* name;
    Format f;
    Shape s;
  };
  const Case cases[] = {
      // FP8: per-row scales with 128-column groups, one row group per 4
      // blocks, per block with one column group, and both beyond the matrix.
      {"FP8", Format::kFP8, {3, 128, 256, 32, 1, 128}},
      {"FP8", Format::kFP8, {2, 128, 256, 32, 128, 128}},
      {"FP8", Format::kFP8, {2, 128, 256, 32, 32, 256}},
      {"FP8", Format::kFP8, {1, 64, 128, 32, 64, 512}},
      // WNA16: the served groups (per row, 32 columns), and one scale row per block.
      {"WNA16", Format::kWNA16, {3, 128, 256, 32, 1, 32}},
      {"WNA16", Format::kWNA16, {2, 64, 128, 32, 32, 64}},
      // MXFP4: per-row mode, block mode with one and with two blocks per row group.
      {"MXFP4", Format::kMXFP4, {3, 128, 256, 32, 1, 32}},
      {"MXFP4", Format::kMXFP4, {2, 128, 256, 32, 32, 32}},
      {"MXFP4", Format::kMXFP4, {2, 128, 64, 32, 64, 32}},
  };
  for (const Case& c : cases) {
    const Source src = make_source(c.s, c.f, rng);
    expect_output<T>(run_prep<T>(c.f, c.s, stage(src)), c.s, [&](int64_t z, int64_t n, int64_t k) {
      return round_to<T>(reference_weight(c.f, src, z, n, k));
    }, label(c.name, c.s));
  }
}

// The values the formats are defined by, through each kernel: row 5,
// columns 2 and 3 of a one-slot 32 x 32 matrix whose scales all hold one code.
TYPED_TEST(GpuDequant, DefiningValues) {
  using T = TypeParam;
  struct Case {
    Format f;
    int group_n, group_k;
    std::vector<uint8_t> weights;  // FP8: the two codes; 4-bit: the byte of both
    std::vector<uint8_t> scale;    // one stored scale
    float even, odd;
  };
  const auto f32 = [](float v) {
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
  };
  const Case cases[] = {
      {Format::kFP8, 1, 128, {0x38, 0x40}, f32(1.0f), 1.0f, 2.0f},
      {Format::kFP8, 1, 128, {0xB8, 0x7E}, f32(1.0f), -1.0f, 448.0f},
      {Format::kFP8, 1, 128, {0x40, 0x80}, f32(0.5f), 1.0f, -0.0f},
      {Format::kFP8, 1, 128, {0x01, 0x7F}, f32(1.0f), 0x1p-9f, NAN},  // subnormal, NaN code
      {Format::kWNA16, 1, 32, {0x9F}, {0x00, 0x3F}, 3.5f, 0.5f},       // 7s and s, s = 0.5
      {Format::kWNA16, 1, 32, {0x88}, {0x00, 0x40}, 0.0f, 0.0f},
      {Format::kNVFP4, 1, 16, {0x71}, {0x38}, 0.5f, 6.0f},
      {Format::kNVFP4, 1, 16, {0xF8}, {0x30}, -0.0f, -3.0f},  // codes 8 and 15, scale 0.5
      {Format::kNVFP4, 1, 16, {0x22}, {0x7E}, 448.0f, 448.0f},
      {Format::kNVFP4, 1, 16, {0x22}, {0xFF}, NAN, NAN},
      {Format::kMXFP4, 1, 32, {0x71}, {127}, 0.5f, 6.0f},
      {Format::kMXFP4, 1, 32, {0x71}, {128}, 1.0f, 12.0f},
      {Format::kMXFP4, 1, 32, {0x72}, {0}, 0x1p-127f, 0x1.8p-125f},  // scale 2^-127
      {Format::kMXFP4, 1, 32, {0x22}, {255}, NAN, NAN},
  };
  const float one = 1.0f;
  const int expert = 0;
  Rng rng;
  for (const Case& c : cases) {
    const Shape s{1, 32, 32, 32, c.group_n, c.group_k};
    Source src = make_source(s, c.f, rng);
    std::fill(src.weights.begin(), src.weights.end(), uint8_t(c.f == Format::kWNA16 ? 0x88 : 0));
    for (size_t i = 0; i < src.scales.size(); i += c.scale.size())
      std::copy(c.scale.begin(), c.scale.end(), src.scales.begin() + long(i));
    uint8_t* row5 = src.weights.data() + 5 * src.row_bytes();
    if (c.f == Format::kFP8) row5[2] = c.weights[0], row5[3] = c.weights[1];
    else row5[1] = c.weights[0];
    const Run<T> r = run_prep<T>(c.f, s, stage(src), {&one, &expert, 1, 0});
    for (int k : {2, 3}) {
      const float want = round_to<T>(k == 2 ? c.even : c.odd);
      const float got = Out<T>::widen(code_of(r.out[size_t(5 * 32 + k)]));
      EXPECT_TRUE(kref::same(got, want)) << "format " << int(c.f) << " byte 0x" << std::hex << int(c.weights[0])
                                         << " col " << k << ": got " << got << " want " << want;
    }
  }
}

// Each slot takes the global scale of its own expert: entry
// slot_experts[z] * n_mats + mat_idx, for the gate, up and down stages with
// and without a gate projection.
TYPED_TEST(GpuDequant, Nvfp4MatchesTheReferenceWithEachSlotsGlobalScale) {
  using T = TypeParam;
  Rng rng;
  const Shape s{3, 128, 256, 32, 1, 16};
  const Source src = make_source(s, Format::kNVFP4, rng);
  const Staged st = stage(src);
  const std::vector<int> slot_experts = {5, 0, 3};
  std::vector<float> globals(6 * 2);
  for (auto& g : globals) g = rng.scale();
  globals[2 * 0 + 1] = NAN;  // expert 0's up scale
  globals[2 * 3 + 0] = 0.0f;  // expert 3's gate scale
  struct Stage {
    int n_mats, mat_idx;
  };
  for (const Stage& stage : {Stage{2, 0}, Stage{2, 1}, Stage{1, 0}}) {
    const auto r =
        run_prep<T>(Format::kNVFP4, s, st, {globals.data(), slot_experts.data(), stage.n_mats, stage.mat_idx});
    expect_output<T>(r, s, [&](int64_t z, int64_t n, int64_t k) {
      const float g = globals[size_t(slot_experts[size_t(z)] * stage.n_mats + stage.mat_idx)];
      return round_to<T>(reference_weight(Format::kNVFP4, src, z, n, k, g));
    }, label("NVFP4", s) + " n_mats " + std::to_string(stage.n_mats) + " mat_idx " + std::to_string(stage.mat_idx));
  }
}

// The host road's float -> 16-bit rounding (the stand-in's element types),
// on which every comparison above rests: nearest even over a sweep of float
// patterns, the overflow and underflow boundaries and the specials.
TYPED_TEST(GpuDequant, HostRoadRoundingIsNearestEven) {
  using T = TypeParam;
  std::vector<float> values = {65504.0f, 65519.996f, 65520.0f, 0x1p-24f, 0x1p-25f, 0x1.000002p-25f, 0x3p-26f,
                               0x1.ffcp-15f, 0x1.ffep-15f, 3.3895314e38f, 3.4028235e38f, 0x1p-133f, 0x1p-134f,
                               0x3p-135f, 1e-45f, -0.0f, INFINITY, -INFINITY, NAN};
  for (uint64_t u = 0; u <= 0xFFFFFFFFu; u += 997) {
    float f;
    const uint32_t b = uint32_t(u);
    std::memcpy(&f, &b, 4);
    values.push_back(f);
  }
  int64_t bad = 0;
  for (float v : values) {
    const float got = Out<T>::widen(code_of(orvo::from_float<T>(v)));
    if (!kref::same(got, round_to<T>(v)) && bad++ < 5) ADD_FAILURE() << std::hexfloat << v << " -> " << got;
  }
  EXPECT_EQ(bad, 0);
}

std::vector<float> read_floats(const void* p, size_t n) {
  std::vector<float> v(n);
  std::memcpy(v.data(), p, n * sizeof(float));
  return v;
}

// The NVFP4 side area from byte 128 MiB of the workspace: the active list, the
// w13 and the w2 global scales, copied from the layer, or 1.0 for each where
// the layer holds none.
TEST(GpuNvfp4SideArea, StagesActiveListAndGlobalScalesOrOnes) {
  constexpr int kExperts = 6;
  void* workspace = nullptr;
  ASSERT_EQ(cudaMalloc(&workspace, size_t(256) << 20), cudaSuccess);
  StandinStream stream;
  const std::vector<int> active = {1, 4, 5};
  for (bool has_gate : {true, false})
    for (bool given : {true, false}) {
      const size_t w13_count = size_t(kExperts) * (has_gate + 1);
      std::vector<float> w13(w13_count), w2(kExperts);
      for (size_t i = 0; i < w13.size(); ++i) w13[i] = 0.25f * float(i + 1);
      for (size_t i = 0; i < w2.size(); ++i) w2[i] = -3.0f * float(i + 1);
      std::memset(static_cast<char*>(workspace) + orvo::kNvfp4SideAreaOffset, 0xCD, 4096);
      const orvo::Nvfp4SideArea area = orvo::nvfp4_side_area(workspace, kExperts, has_gate);
      char* base = static_cast<char*>(workspace) + orvo::kNvfp4SideAreaOffset;
      ASSERT_EQ(static_cast<void*>(area.slot_experts), base);
      ASSERT_EQ(static_cast<void*>(area.w13), base + 4 * kExperts);
      ASSERT_EQ(static_cast<void*>(area.w2), base + 4 * kExperts * (has_gate + 2));
      orvo::stage_nvfp4_side_area(area, active, given ? w13.data() : nullptr, given ? w2.data() : nullptr, kExperts,
                                  has_gate, &stream);
      // Nothing left to run: the staging has waited for its copies.
      std::vector<int> got_active(active.size());
      std::memcpy(got_active.data(), area.slot_experts, active.size() * sizeof(int));
      EXPECT_EQ(got_active, active);
      EXPECT_EQ(read_floats(area.w13, w13_count), given ? w13 : std::vector<float>(w13_count, 1.0f));
      EXPECT_EQ(read_floats(area.w2, kExperts), given ? w2 : std::vector<float>(kExperts, 1.0f));
      uint8_t after;  // the byte after the area is not written
      std::memcpy(&after, base + 4 * kExperts * (has_gate + 3), 1);
      EXPECT_EQ(after, 0xCD);
    }
  EXPECT_EQ(cudaFree(workspace), cudaSuccess);
}

// A failed copy or synchronisation raises once the copies queued before it
// have run: they read the stand-in ones, which the call releases.
TEST(GpuNvfp4SideArea, FailedStagingCopyOrSyncRaisesAfterTheQueuedCopies) {
  void* workspace = nullptr;
  ASSERT_EQ(cudaMalloc(&workspace, size_t(256) << 20), cudaSuccess);
  StandinStream stream;
  const orvo::Nvfp4SideArea area = orvo::nvfp4_side_area(workspace, 4, true);
  const std::vector<int> active = {0, 2};
  struct Case {
    const char* call;
    int skip;
    int copies_before;  // copies queued before the failure
  };
  for (const Case& c : {Case{"cudaMemcpyAsync", 0, 0}, Case{"cudaMemcpyAsync", 1, 1}, Case{"cudaMemcpyAsync", 2, 2},
                        Case{"cudaStreamSynchronize", 0, 3}}) {
    std::memset(area.slot_experts, 0, 4 * 4 * 6);
    standin::fail_next(c.call, c.skip);
    try {
      orvo::stage_nvfp4_side_area(area, active, nullptr, nullptr, 4, true, &stream);
      ADD_FAILURE() << c.call << " " << c.skip << " did not raise";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("CUDA error at csrc/cuda/moe_v2_gpu_dequant_fp4.cu:"), std::string::npos)
          << e.what();
    }
    standin::clear_failures();
    // Read before any further synchronisation.
    const std::vector<float> w13 = read_floats(area.w13, 8), w2 = read_floats(area.w2, 4);
    EXPECT_EQ(area.slot_experts[1], c.copies_before >= 1 ? 2 : 0) << c.call << " " << c.skip;
    EXPECT_EQ(w13, std::vector<float>(8, c.copies_before >= 2 ? 1.0f : 0.0f)) << c.call << " " << c.skip;
    EXPECT_EQ(w2, std::vector<float>(4, c.copies_before >= 3 ? 1.0f : 0.0f)) << c.call << " " << c.skip;
  }
  EXPECT_EQ(cudaFree(workspace), cudaSuccess);
}

// The kernel reading a staged side area of a layer without global scales
// gives the weights of global scales 1.0.
TYPED_TEST(GpuDequant, Nvfp4WithoutGlobalScalesUsesOne) {
  using T = TypeParam;
  Rng rng;
  const Shape s{2, 64, 128, 32, 1, 16};
  const Source src = make_source(s, Format::kNVFP4, rng);
  const Staged st = stage(src);
  void* workspace = nullptr;
  ASSERT_EQ(cudaMalloc(&workspace, size_t(256) << 20), cudaSuccess);
  const orvo::Nvfp4SideArea area = orvo::nvfp4_side_area(workspace, 8, false);
  const auto r = run<T>(s, [&](T* out, cudaStream_t stream) {
    orvo::stage_nvfp4_side_area(area, {6, 2}, nullptr, nullptr, 8, false, stream);
    orvo::launch_nvfp4_dequant_reorder<T>(st.weights.data(), st.scales.data(), area.w13, area.slot_experts, out,
                                          s.slots, s.K, s.N, s.group_k, s.group_n, 1, 0, stream);
  });
  expect_output<T>(r, s, [&](int64_t z, int64_t n, int64_t k) {
    return round_to<T>(reference_weight(Format::kNVFP4, src, z, n, k, 1.0f));
  }, "NVFP4 without global scales");
  EXPECT_EQ(cudaFree(workspace), cudaSuccess);
}

// No slot queues nothing; a refused launch raises naming its kernel.
TYPED_TEST(GpuDequant, LaunchersQueueNothingForNoSlotAndRaiseOnARefusedLaunch) {
  using T = TypeParam;
  std::vector<uint8_t> raw(64 * 64 * 2), scales(64 * 64 * 4);
  std::vector<float> globals(4, 1.0f);
  std::vector<int> experts = {0, 1, 2, 3};
  std::vector<T> out(64 * 64 * 2);
  StandinStream stream;
  struct Case {
    const char* kernel;
    std::function<void(int)> launch;
  };
  const Case cases[] = {
      {"reorder_weight_kernel",
       [&](int slots) {
         orvo::launch_reorder_weight<T>(reinterpret_cast<const T*>(raw.data()), out.data(), slots, 64, 64, 32, 64 * 64,
                                        &stream);
       }},
      {"fp8_dequant_reorder_kernel",
       [&](int slots) {
         orvo::launch_fp8_dequant_reorder<T>(raw.data(), scales.data(), out.data(), slots, 64, 64, 32, 64, 1, &stream);
       }},
      {"wna16_dequant_reorder_kernel",
       [&](int slots) {
         orvo::launch_wna16_dequant_reorder<T>(raw.data(), scales.data(), out.data(), slots, 64, 64, 32, 32, 1,
                                               &stream);
       }},
      {"nvfp4_dequant_reorder_kernel",
       [&](int slots) {
         orvo::launch_nvfp4_dequant_reorder<T>(raw.data(), scales.data(), globals.data(), experts.data(), out.data(),
                                               slots, 64, 64, 16, 1, 1, 0, &stream);
       }},
      {"mxfp4_dequant_reorder_kernel",
       [&](int slots) {
         orvo::launch_mxfp4_dequant_reorder<T>(raw.data(), scales.data(), out.data(), slots, 64, 64, 32, 1, &stream);
       }},
  };
  for (const Case& c : cases) {
    const int before = standin::calls;
    c.launch(0);
    EXPECT_EQ(standin::calls, before) << c.kernel << " called the runtime for no slot";
    standin::fail_next("launch");
    try {
      c.launch(1);
      ADD_FAILURE() << c.kernel << " did not raise";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(std::string(c.kernel) + " launch failed: ", 0), 0u) << e.what();
    }
    standin::clear_failures();
  }
  stream.synchronize();
}

// ---- after the upload, from layers the weight store built on two nodes

template <class W>
constexpr Format format_of() {
  switch (W::kFormat) {
    case orvo::WeightFormat::FP8: return Format::kFP8;
    case orvo::WeightFormat::WNA16: return Format::kWNA16;
    case orvo::WeightFormat::NVFP4: return Format::kNVFP4;
    case orvo::WeightFormat::MXFP4: return Format::kMXFP4;
    default: return Format::k16bit;
  }
}

// The preparation of matrix m (0 gate, 1 up, 2 down) as the driver queues it.
template <class W, class T>
void prepare(const orvo::MOE_V2<W, T>& layer, const orvo::GpuPrefillBuffers& b, int m, int num_active,
             const orvo::Nvfp4SideArea& area, cudaStream_t stream) {
  using D = typename orvo::DeviceElement<T>::type;
  const MOEConfigV2& cfg = layer.config_;
  const int K = m == 2 ? cfg.intermediate_size : cfg.hidden_size, N = m == 2 ? cfg.hidden_size : cfg.intermediate_size;
  const int block = m == 2 ? layer.block_k_ : layer.block_n_;
  D* out = static_cast<D*>(b.dequant_weights);
  constexpr Format f = format_of<W>();
  if constexpr (f == Format::k16bit) {
    orvo::launch_reorder_weight<D>(static_cast<const D*>(b.raw_weights), out, num_active, K, N, block,
                                   int64_t(cfg.hidden_size) * cfg.intermediate_size, stream);
  } else if constexpr (f == Format::kFP8) {
    orvo::launch_fp8_dequant_reorder<D>(b.raw_weights, b.raw_scales, out, num_active, K, N, block, cfg.groupK,
                                        cfg.groupN, stream);
  } else if constexpr (f == Format::kWNA16) {
    orvo::launch_wna16_dequant_reorder<D>(b.raw_weights, b.raw_scales, out, num_active, K, N, block, cfg.groupK,
                                          cfg.groupN, stream);
  } else if constexpr (f == Format::kNVFP4) {
    const int gate = cfg.has_gate_proj ? 1 : 0;
    orvo::launch_nvfp4_dequant_reorder<D>(b.raw_weights, b.raw_scales, m == 2 ? area.w2 : area.w13,
                                          area.slot_experts, out, num_active, K, N, cfg.groupK, cfg.groupN,
                                          m == 2 ? 1 : gate + 1, m == 1 ? gate : 0, stream);
  } else {
    orvo::launch_mxfp4_dequant_reorder<D>(b.raw_weights, b.raw_scales, out, num_active, K, N, cfg.groupK, cfg.groupN,
                                          stream);
  }
}

// Random source arrays of a layer (every byte a code of every format), and
// global scales when `globals` is set.
struct LayerArrays {
  std::vector<uint8_t> w13, w2, s13, s2;
  std::vector<float> g13, g2;
  static uint64_t addr(const void* p, bool present) { return present ? reinterpret_cast<uint64_t>(p) : 0; }
};

// Uploads and prepares every matrix of experts {1, 4, 6} and compares each
// slot's dense matrix with the engine's source rows decoded independently.
template <class W, class T>
void check_layer(moe_test::Checks& c, MOEConfigV2 cfg, bool globals) {
  using D = typename orvo::DeviceElement<T>::type;
  constexpr Format f = format_of<W>();
  const std::string fmt = std::string(W::kName) + (std::is_same_v<T, orvo::Float16> ? "/fp16" : "/bf16");
  cfg.use_gpu_prefill = true;
  const int E = cfg.expert_num, H = cfg.hidden_size, I = cfg.intermediate_size, mats = cfg.has_gate_proj ? 2 : 1;
  const int bits = f == Format::k16bit ? 16 : f == Format::kFP8 ? 8 : 4;
  const int zbytes = int(W::kScaleBytes);
  const auto gk = [&](int k) { return std::max(k / cfg.groupK, 1); };
  LayerArrays a;
  Rng rng;
  a.w13.resize(size_t(E) * mats * I * H * bits / 8);
  a.w2.resize(size_t(E) * H * I * bits / 8);
  if (zbytes) {
    a.s13.resize(size_t(E) * mats * I / cfg.groupN * gk(H) * zbytes);
    a.s2.resize(size_t(E) * H / cfg.groupN * gk(I) * zbytes);
  }
  for (auto* v : {&a.w13, &a.w2, &a.s13, &a.s2})
    for (uint8_t& b : *v) b = uint8_t(rng.bits(8));
  if (f == Format::kFP8)  // float scales from the generator, specials included
    for (auto* v : {&a.s13, &a.s2})
      for (size_t i = 0; i < v->size(); i += 4) {
        const float x = rng.scale();
        std::memcpy(v->data() + i, &x, 4);
      }
  if (globals) {
    a.g13.resize(size_t(E) * mats);
    a.g2.resize(size_t(E));
    for (auto* v : {&a.g13, &a.g2})
      for (float& x : *v) x = rng.scale();
  }
  orvo::MOE_V2<W, T> layer(cfg, LayerArrays::addr(a.w13.data(), true), LayerArrays::addr(a.w2.data(), true),
                           LayerArrays::addr(a.s13.data(), zbytes), LayerArrays::addr(a.s2.data(), zbytes),
                           LayerArrays::addr(a.g13.data(), globals), LayerArrays::addr(a.g2.data(), globals));
  auto& ctx = orvo::GpuPrefillContext<W, T>::instance();
  auto lease = ctx.acquire();
  const std::vector<int> active{1, 4, 6}, slots{0, 1, 2};
  StandinStream stream;
  const orvo::Nvfp4SideArea area = orvo::nvfp4_side_area(lease->workspace, E, cfg.has_gate_proj);
  if (f == Format::kNVFP4)
    orvo::stage_nvfp4_side_area(area, active, layer.w13_global_scale_, layer.w2_global_scale_, E, cfg.has_gate_proj,
                                &stream);
  for (int m = cfg.has_gate_proj ? 0 : 1; m < 3; ++m) {
    const int K = m == 2 ? I : H, N = m == 2 ? H : I;
    const auto& ptrs = m == 0 ? layer.gate_ptrs_ : m == 1 ? layer.up_ptrs_ : layer.down_ptrs_;
    const auto& sptrs = m == 0 ? layer.gate_scale_ptrs_ : m == 1 ? layer.up_scale_ptrs_ : layer.down_scale_ptrs_;
    const auto& blocks = m == 0 ? layer.gate_blocks_ : m == 1 ? layer.up_blocks_ : layer.down_blocks_;
    const uint64_t bb = m == 0 ? layer.gate_block_bytes_ : m == 1 ? layer.up_block_bytes_ : layer.down_block_bytes_;
    orvo::upload_expert_weights<W, T>(active, slots, lease->raw_weights, lease->raw_scales, &stream, ptrs, sptrs,
                                      blocks, bb, K, N, cfg.groupK, cfg.groupN);
    for (int i = 0; i < orvo::kGpuCopyStreams; ++i) cudaStreamSynchronize(ctx.get_stream(i));
    prepare(layer, *lease.operator->(), m, int(active.size()), area, &stream);
    stream.synchronize();
    const D* out = static_cast<const D*>(lease->dequant_weights);
    int64_t bad = 0;
    for (size_t z = 0; z < active.size(); ++z)
      for (int64_t n = 0; n < N; ++n) {
        const auto [down, row, cols] = moe_test::source_row(cfg, m, active[z], n);
        const uint8_t* w = (down ? a.w2 : a.w13).data() + row * cols * bits / 8;
        const std::vector<uint8_t>& sv = down ? a.s2 : a.s13;
        float g = 1.0f;
        if (globals) g = m == 2 ? a.g2[size_t(active[z])] : a.g13[size_t(active[z] * mats + (m == 1 ? mats - 1 : 0))];
        for (int64_t k = 0; k < K; ++k) {
          const uint16_t got = code_of(out[(int64_t(z) * N + n) * K + k]);
          bool ok;
          if constexpr (f == Format::k16bit) {
            ok = got == uint16_t(w[2 * k] | w[2 * k + 1] << 8);
          } else {
            const uint32_t q = bits == 8 ? w[k] : ((k & 1) ? w[k / 2] >> 4 : w[k / 2] & 0x0F);
            const uint8_t* sp = sv.data() + ((row / cfg.groupN) * gk(int(cols)) + k / cfg.groupK) * zbytes;
            ok = kref::same(Out<D>::widen(got), round_to<D>(decoded_weight(f, q, sp, g)));
          }
          if (!ok && bad++ < 3) c.fail(fmt, " matrix ", m, " slot ", z, " row ", n, " col ", k, ": code ", got);
        }
      }
  }
}

void layer_scenario(moe_test::Checks& c) {
  const MOEConfigV2 base = [] {
    MOEConfigV2 b = moe_test::small_config(8, 256, 128, 2);
    b.max_batch_size = 2;
    return b;
  }();
  auto with = [&](int gn, int gk, bool gate = true) {
    MOEConfigV2 x = base;
    x.groupN = gn;
    x.groupK = gk;
    x.has_gate_proj = gate;
    return x;
  };
  using namespace orvo;
  check_layer<BF16WeightTraits, BFloat16>(c, base, false);
  check_layer<FP16WeightTraits, Float16>(c, base, false);
  check_layer<FP8WeightTraits, BFloat16>(c, with(1, 128), false);
  check_layer<FP8WeightTraits, Float16>(c, with(128, 128), false);
  check_layer<WNA16WeightTraits, BFloat16>(c, with(1, 32), false);
  check_layer<WNA16WeightTraits, Float16>(c, with(1, 32, false), false);
  check_layer<NVFP4WeightTraits, BFloat16>(c, with(1, 16), true);
  check_layer<NVFP4WeightTraits, Float16>(c, with(1, 16, false), false);  // no global scales: 1.0
  check_layer<MXFP4WeightTraits, Float16>(c, with(1, 32), false);
  check_layer<MXFP4WeightTraits, BFloat16>(c, with(32, 32, false), false);
}

TEST(GpuDequantLayer, UploadedMatricesOfEveryFormatMatchTheSourceOnTwoNodes) {
  EXPECT_EQ(moe_test::run_scenario([](moe_test::Checks& c, moe_test::TrackingPlatform&) { layer_scenario(c); }, 2),
            "ok");
}

}  // namespace
