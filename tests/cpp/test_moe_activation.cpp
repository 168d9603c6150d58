// The expert activation: every form against an independent scalar rendering
// of the same operation order (bit for bit), against the exact math (within
// the approximation's error), and at the edge values the forms are defined by.
#include <gtest/gtest.h>
#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <vector>

#include "kernel_reference.h"
#include "moe/activation.h"

namespace orvo {
namespace {

using kref::bits;

float from_bits(uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

// Scalar sigmoid with the fixed constants, one rounding per named operation.
float ref_sigmoid_log2(float x) {
  const float log_hi = 127.0f, log_lo = -126.0f;
  x = std::fmin(x, log_hi);
  x = std::fmax(x, log_lo);
  const float j = std::nearbyint(x);
  const float f = x - j;
  const float p = from_bits(uint32_t(int32_t(j) + 127) << 23);
  const float t = f * from_bits(0x3F317218);
  const float t2 = t * t, t3 = t * t2, t4 = t * t3, t5 = t * t4;
  float q = (t * from_bits(0x3AB60B61)) * t5;
  q = std::fma(t5, from_bits(0x3C088889), q);
  q = std::fma(t4, from_bits(0x3D2AAAAB), q);
  q = std::fma(t3, from_bits(0x3E2AAAAB), q);
  q = std::fma(t2, 0.5f, q);
  q = std::fma(t, 1.0f, q);
  const float e = (q + 1.0f) * p;
  const float d = e + 1.0f;
  float r = _mm_cvtss_f32(_mm_rcp14_ss(_mm_setzero_ps(), _mm_set_ss(d)));
  r = (r + r) - r * (r * d);
  return e * r;
}

struct Settings {
  bool gate;
  int32_t type;
  float alpha;
  float limit;
};

// Clamps of a gate or up value: a NaN value is kept, a tie or a NaN bound
// gives the bound.
float clamp_min(float x, float b) { return std::isnan(x) ? x : (x < b ? x : b); }
float clamp_max(float x, float b) { return std::isnan(x) ? x : (x > b ? x : b); }

float ref_activation(const Settings& s, float g, float u) {
  const float log2e = from_bits(0x3FB8AA3B);
  const float lim = s.limit;
  if (!s.gate) {
    float v;
    if (lim > 0) {
      v = clamp_min(u, lim);
      v = clamp_max(v, -lim);
      v = clamp_max(v, 0.0f);
    } else {
      v = clamp_max(u, 0.0f);
    }
    return v * v;
  }
  if (s.type == 1) {
    const float a = s.alpha * log2e;
    const float gc = clamp_min(g, lim);
    const float uc = clamp_min(clamp_max(u, -lim), lim);
    const float p = (uc + 1.0f) * gc;
    return p * ref_sigmoid_log2(gc * a);
  }
  if (lim > 0) {
    const float gc = clamp_max(clamp_min(g, lim), -lim);
    const float uc = clamp_min(clamp_max(u, -lim), lim);
    return ref_sigmoid_log2(gc * log2e) * (gc * uc);
  }
  return (g * u) * ref_sigmoid_log2(g * log2e);
}

// Exact math of each form.
double exact_activation(const Settings& s, double g, double u) {
  const double lim = s.limit;
  auto sigmoid = [](double x) { return 1.0 / (1.0 + std::exp(-x)); };
  if (!s.gate) {
    double v = lim > 0 ? std::min(std::max(u, 0.0), lim) : std::max(u, 0.0);
    return v * v;
  }
  if (s.type == 1) {
    const double gc = std::min(g, lim), uc = std::min(std::max(u, -lim), lim);
    return gc * sigmoid(double(s.alpha) * gc) * (uc + 1.0);
  }
  if (lim > 0) {
    const double gc = std::min(std::max(g, -lim), lim), uc = std::min(std::max(u, -lim), lim);
    return gc * sigmoid(gc) * uc;
  }
  return g * sigmoid(g) * u;
}

std::vector<float> run(const Settings& s, const std::vector<float>& g, std::vector<float> u) {
  apply_activation(s.gate, s.type, s.alpha, s.limit, g.data(), u.data(), int(u.size()));
  return u;
}

const Settings kForms[] = {
    {false, 0, 1.702f, 0.0f},   // squared ReLU
    {false, 1, 1.702f, 1.5f},   // squared ReLU clamped (type ignored without gate)
    {true, 1, 1.702f, 7.0f},    // swiglu-oai
    {true, 1, 1.702f, 0.0f},    // swiglu-oai with its bound at 0
    {true, 1, 1.0f, -2.0f},     // swiglu-oai with a negative bound
    {true, 0, 1.702f, 5.0f},    // clamped SiLU
    {true, 2, 1.702f, 0.0f},    // SiLU (any type other than 1)
    {true, -1, 1.702f, -1.0f},  // SiLU
};

TEST(Activation, MatchesScalarOperationOrderBitForBit) {
  // 16-lane bodies and a masked tail (n = 83), values across the clamps and
  // both saturations of the exponential.
  std::vector<float> g, u;
  for (int i = 0; i < 83; ++i) {
    g.push_back(-120.0f + 2.9f * i + 0.013f * (i % 7));
    u.push_back(9.0f - 0.23f * i);
  }
  for (const Settings& s : kForms) {
    const std::vector<float> out = run(s, g, u);
    for (size_t i = 0; i < u.size(); ++i)
      ASSERT_EQ(bits(out[i]), bits(ref_activation(s, g[i], u[i])))
          << "gate " << s.gate << " type " << s.type << " limit " << s.limit << " g " << g[i] << " u " << u[i];
  }
}

TEST(Activation, SpecialValuesAndNaN) {
  // Every pair of signed zeros, infinities, NaNs, bounds and saturating
  // values, in the 16-lane bodies and the masked tail, for every form and
  // for bounds of -0.0, infinity and NaN: bit for bit where the scalar form
  // is a number, NaN where it is NaN. A NaN gate (with a gate) or up value
  // always gives NaN.
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const float special[] = {0.0f,   -0.0f, 1.0f, -1.0f, 1.5f, -1.5f, 7.0f, -7.0f, inf, -inf, nan, -nan,
                           200.0f, -200.0f, 100.0f, 3.0f, -2.0f, 0.5f,
                           from_bits(1), from_bits(0x80000001), from_bits(0x7FA00000)};  // subnormals, signalling NaN
  std::vector<float> g, u;
  for (float a : special)
    for (float b : special) {
      g.push_back(a);
      u.push_back(b);
    }
  ASSERT_NE(g.size() % 16, 0u);
  std::vector<Settings> forms(std::begin(kForms), std::end(kForms));
  for (float limit : {-0.0f, inf, nan}) {
    forms.push_back({true, 1, 1.702f, limit});
    forms.push_back({true, 0, 1.702f, limit});
    forms.push_back({false, 0, 1.702f, limit});
  }
  for (const Settings& s : forms) {
    const std::vector<float> out = run(s, g, u);
    for (size_t i = 0; i < u.size(); ++i) {
      const float want = ref_activation(s, g[i], u[i]);
      SCOPED_TRACE(::testing::Message() << "gate " << s.gate << " type " << s.type << " limit " << s.limit << " g "
                                        << g[i] << " u " << u[i]);
      if (std::isnan(u[i]) || (s.gate && std::isnan(g[i]))) {
        ASSERT_TRUE(std::isnan(want));
      }
      if (std::isnan(want))
        ASSERT_TRUE(std::isnan(out[i])) << out[i];
      else
        ASSERT_EQ(bits(out[i]), bits(want)) << out[i] << " != " << want;
    }
  }
}

TEST(Activation, CloseToExactMath) {
  std::vector<float> g, u;
  for (int i = 0; i < 64; ++i) {
    g.push_back(-8.0f + 0.25f * i);
    u.push_back(3.0f - 0.1f * i);
  }
  for (const Settings& s : kForms) {
    const std::vector<float> out = run(s, g, u);
    for (size_t i = 0; i < u.size(); ++i) {
      const double want = exact_activation(s, g[i], u[i]);
      EXPECT_NEAR(out[i], want, 1e-5 * std::fabs(want) + 1e-30) << "g " << g[i] << " u " << u[i];
    }
  }
}

TEST(Activation, EdgeValues) {
  struct Case {
    Settings s;
    float g, u, want;
  };
  const float sig_11914 = ref_sigmoid_log2(11.914f * from_bits(0x3FB8AA3B));
  const Case cases[] = {
      // Squared ReLU: negative clears, limit clamps.
      {{false, 0, 1.702f, 0.0f}, 0.0f, -3.0f, 0.0f},
      {{false, 0, 1.702f, 0.0f}, 0.0f, 2.0f, 4.0f},
      {{false, 0, 1.702f, 1.5f}, 0.0f, 2.0f, 2.25f},
      {{false, 0, 1.702f, 1.5f}, 0.0f, -2.0f, 0.0f},
      // A zero gate gives zero in both SiLU forms.
      {{true, 0, 1.702f, 0.0f}, 0.0f, 5.0f, 0.0f},
      {{true, 0, 1.702f, 3.0f}, 0.0f, 5.0f, 0.0f},
      // Large gates saturate the sigmoid at 1: SiLU(g) * u -> g * u.
      {{true, 0, 1.702f, 0.0f}, 200.0f, 0.5f, 100.0f},
  };
  for (const Case& c : cases) {
    const std::vector<float> out = run(c.s, std::vector<float>(16, c.g), std::vector<float>(16, c.u));
    for (float v : out) EXPECT_EQ(v, c.want) << "g " << c.g << " u " << c.u;
  }
  // A large negative gate is tiny but not flushed to zero (2^-126 floor).
  const std::vector<float> neg = run({true, 0, 1.702f, 0.0f}, std::vector<float>(16, -100.0f),
                                     std::vector<float>(16, 1.0f));
  EXPECT_LT(neg[0], 0.0f);
  EXPECT_GT(neg[0], -1e-30f);
  // swiglu-oai, L = 7: g = u = 10 clamp to 7, giving (7 + 1) * 7 * sigmoid(1.702 * 7).
  const std::vector<float> sw = run({true, 1, 1.702f, 7.0f}, std::vector<float>(16, 10.0f),
                                    std::vector<float>(16, 10.0f));
  EXPECT_NEAR(sw[0], 56.0f * sig_11914, 1e-4f);
  // The gate has no lower bound in swiglu-oai; the up value is clamped to [-7, 7].
  const std::vector<float> low = run({true, 1, 1.702f, 7.0f}, std::vector<float>(16, -100.0f),
                                     std::vector<float>(16, -30.0f));
  EXPECT_EQ(bits(low[0]), bits(ref_activation({true, 1, 1.702f, 7.0f}, -100.0f, -7.0f)));
  // With L = 0 the bound still applies: uc = 0, gc = min(g, 0).
  const std::vector<float> zero_l = run({true, 1, 1.702f, 0.0f}, {3.0f, -2.0f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                                        std::vector<float>(16, 4.0f));
  EXPECT_EQ(zero_l[0], 0.0f);
  EXPECT_NEAR(zero_l[1], -2.0 / (1.0 + std::exp(1.702 * 2.0)), 1e-6);
}

TEST(Activation, WritesOnlyItsColumns) {
  std::vector<float> g(48, 1.0f), u(48, 2.0f);
  apply_activation(true, 0, 1.702f, 0.0f, g.data(), u.data() + 8, 32);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(u[i], 2.0f);
  for (int i = 40; i < 48; ++i) EXPECT_EQ(u[i], 2.0f);
  EXPECT_NE(u[8], 2.0f);
}

}  // namespace
}  // namespace orvo
