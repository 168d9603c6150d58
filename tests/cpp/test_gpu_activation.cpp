// The GPU activation kernels on the host road: each form against the CPU
// activation on the same inputs (edges and limits included) within one step
// of the 16-bit result, NaN kept in every form, in place equal to separate
// buffers, nothing written from element n on, and the element function
// against the CPU routine in float.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "cuda/moe_v2_gpu_forward_kernels.h"
#include "gpu_test_util.h"
#include "moe/activation.h"
#include "moe/activation_element.h"

namespace {

using gputest::Half16;

struct Form {
  const char* name;
  bool gate;
  int32_t type;
  float alpha, limit;
};

const Form kForms[] = {
    {"swigluoai L=7", true, 1, 1.702f, 7.0f},
    {"swigluoai L=0", true, 1, 1.702f, 0.0f},
    {"swigluoai L=-2 alpha=1", true, 1, 1.0f, -2.0f},
    {"silu", true, 0, 1.702f, 0.0f},
    {"silu type 2, L=-1", true, 2, 1.702f, -1.0f},
    {"clamped silu L=1", true, 0, 1.702f, 1.0f},
    {"clamped silu L=5", true, 3, 1.702f, 5.0f},
    {"relu2", false, 1, 1.702f, 0.0f},
    {"relu2 L=2", false, 0, 1.702f, 2.0f},
};

// Values across the clamps, both saturations of the exponential, the 16-bit
// extremes and infinities.
std::vector<float> edge_values() {
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> v = {0.0f,    -0.0f,  1e-3f, -1e-3f, 0.5f,  -0.5f,  1.0f,  -1.0f,  2.0f,  -2.0f,  3.0f,   -3.0f,
                          6.99f,   7.0f,   7.01f, -7.0f,  9.0f,  -9.0f,  10.0f, -10.0f, 60.0f, -60.0f, 100.0f, -100.0f,
                          -200.0f, 200.0f, 6e4f,  -6e4f,  1e30f, -1e30f, inf,   -inf,   6e-8f, -6e-8f};
  for (int i = 0; i < 24; ++i) v.push_back(-12.0f + 1.037f * float(i));
  return v;
}

// Every (gate, up) combination of the values, as codes of T.
template <class T>
void all_pairs(std::vector<uint16_t>& gate, std::vector<uint16_t>& up) {
  const std::vector<float> v = edge_values();
  for (float g : v)
    for (float u : v) {
      gate.push_back(Half16<T>::round(g));
      up.push_back(Half16<T>::round(u));
    }
}

// The CPU activation on the widened inputs, rounded to T.
template <class T>
std::vector<uint16_t> cpu_result(const Form& f, const std::vector<uint16_t>& gate, const std::vector<uint16_t>& up) {
  std::vector<float> g(gate.size()), u(up.size());
  for (size_t i = 0; i < g.size(); ++i) {
    g[i] = Half16<T>::widen(gate[i]);
    u[i] = Half16<T>::widen(up[i]);
  }
  orvo::apply_activation(f.gate, f.type, f.alpha, f.limit, g.data(), u.data(), int(u.size()));
  std::vector<uint16_t> out(u.size());
  for (size_t i = 0; i < u.size(); ++i) out[i] = Half16<T>::round(u[i]);
  return out;
}

template <class T>
class GpuActivation : public gputest::StreamTest {
 protected:
  // The layer's activation in place on `up`, as the driver launches it.
  std::vector<uint16_t> run(const Form& f, const std::vector<uint16_t>& gate, std::vector<uint16_t> up) {
    orvo::launch_moe_activation<T>(f.gate, f.type, f.alpha, f.limit, gputest::as<T>(gate), gputest::as<T>(up),
                                   int64_t(up.size()), stream_);
    sync();
    return up;
  }
};
using Types = ::testing::Types<__nv_bfloat16, __half>;
TYPED_TEST_SUITE(GpuActivation, Types);

TYPED_TEST(GpuActivation, MatchesCpuWithinOneStep) {
  using T = TypeParam;
  std::vector<uint16_t> gate, up;
  all_pairs<T>(gate, up);
  for (const Form& f : kForms) {
    const std::vector<uint16_t> want = cpu_result<T>(f, gate, up);
    const std::vector<uint16_t> got = this->run(f, gate, up);
    int mismatched = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      const float w = Half16<T>::widen(want[i]);
      const bool ok = std::isnan(w) ? std::isnan(Half16<T>::widen(got[i])) : gputest::steps(got[i], want[i]) <= 1;
      if (!ok && ++mismatched <= 5)
        ADD_FAILURE() << Half16<T>::name << " " << f.name << ": gate " << Half16<T>::widen(gate[i]) << " up "
                      << Half16<T>::widen(up[i]) << " gives " << Half16<T>::widen(got[i]) << ", CPU " << w;
    }
  }
}

TYPED_TEST(GpuActivation, NanPropagatesThroughEveryForm) {
  using T = TypeParam;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> others = {0.0f, 1.0f, -1.0f, 10.0f, -10.0f, -100.0f, 100.0f};
  for (const Form& f : kForms) {
    std::vector<uint16_t> gate, up;
    for (float o : others) {
      if (f.gate) {  // a NaN gate, then a NaN up value
        gate.push_back(Half16<T>::round(nan));
        up.push_back(Half16<T>::round(o));
        gate.push_back(Half16<T>::round(o));
        up.push_back(Half16<T>::round(nan));
      } else {
        up.push_back(Half16<T>::round(nan));
      }
    }
    gate.resize(up.size(), Half16<T>::round(1.0f));
    const std::vector<uint16_t> got = this->run(f, gate, up);
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_TRUE(std::isnan(Half16<T>::widen(got[i])))
          << Half16<T>::name << " " << f.name << ": gate " << Half16<T>::widen(gate[i]) << " up "
          << Half16<T>::widen(up[i]);
  }
}

// The values the forms are defined by, against exact math.
TYPED_TEST(GpuActivation, DefiningValues) {
  using T = TypeParam;
  const double sig1702 = 1.0 / (1.0 + std::exp(-1.702));
  const double sig1 = 1.0 / (1.0 + std::exp(-1.0));
  struct Case {
    Form f;
    float g, u;
    double want;
  };
  const Case cases[] = {
      {{"silu default", true, 0, 1.702f, 0.0f}, 2.0f, 3.0f, 2.0 * 3.0 / (1.0 + std::exp(-2.0))},
      {{"swigluoai", true, 1, 1.702f, 7.0f}, 1.0f, 0.0f, sig1702},
      {{"swigluoai", true, 1, 1.702f, 7.0f}, 10.0f, 9.0f, 7.0 * 8.0 / (1.0 + std::exp(-1.702 * 7.0))},
      {{"swigluoai", true, 1, 1.702f, 7.0f}, -10.0f, -9.0f, -10.0 * -6.0 / (1.0 + std::exp(17.02))},
      {{"swigluoai L=0", true, 1, 1.702f, 0.0f}, 3.0f, 5.0f, 0.0},
      {{"swigluoai L=0", true, 1, 1.702f, 0.0f}, -2.0f, 5.0f, -2.0 / (1.0 + std::exp(1.702 * 2.0))},
      {{"clamped silu", true, 0, 1.702f, 1.0f}, 3.0f, -5.0f, -sig1},
      {{"relu2", false, 0, 1.702f, 0.0f}, 0.0f, -2.0f, 0.0},
      {{"relu2", false, 0, 1.702f, 0.0f}, 0.0f, 3.0f, 9.0},
      {{"relu2 L=2", false, 0, 1.702f, 2.0f}, 0.0f, 3.0f, 4.0},
  };
  for (const Case& c : cases) {
    const std::vector<uint16_t> got = this->run(c.f, {Half16<T>::round(c.g)}, {Half16<T>::round(c.u)});
    EXPECT_LE(gputest::steps(got[0], Half16<T>::round(float(c.want))), 1)
        << Half16<T>::name << " " << c.f.name << " g " << c.g << " u " << c.u << ": " << Half16<T>::widen(got[0])
        << " vs " << c.want;
  }
}

// Each kernel with a separate output equals the in-place run, and elements
// from n on are left alone in every buffer.
TYPED_TEST(GpuActivation, SeparateOutputAndBounds) {
  using T = TypeParam;
  std::vector<uint16_t> gate, up;
  all_pairs<T>(gate, up);
  const size_t n = gate.size() - 37;  // a partial last block
  const uint16_t marker = Half16<T>::round(-1234.0f);
  for (const Form& f : kForms) {
    std::vector<uint16_t> in_place = up;
    in_place.resize(n);
    in_place = this->run(f, gate, in_place);
    std::vector<uint16_t> out(up.size(), marker);
    const auto g = gputest::as<T>(gate);
    const auto u = gputest::as<T>(up);
    const auto o = gputest::as<T>(out);
    if (!f.gate)
      orvo::launch_moe_relu2_fuse<T>(u, o, int64_t(n), f.limit, this->stream_);
    else if (f.type == 1)
      orvo::launch_moe_swigluoai_fuse<T>(g, u, o, int64_t(n), f.alpha, f.limit, this->stream_);
    else
      orvo::launch_moe_silu_fuse<T>(g, u, o, int64_t(n), f.limit, this->stream_);
    this->sync();
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], in_place[i]) << f.name << " element " << i;
    for (size_t i = n; i < out.size(); ++i) ASSERT_EQ(out[i], marker) << f.name << " wrote element " << i;
  }
}

// The driver's choice of kernel, seen through the name a failed launch
// raises: no gate means squared ReLU whatever the type, type 1 swiglu-oai,
// anything else SiLU. The failure is raised and nothing is written.
TYPED_TEST(GpuActivation, SelectionAndFailedLaunch) {
  using T = TypeParam;
  struct Case {
    bool gate;
    int32_t type;
    const char* kernel;
  };
  const Case cases[] = {{false, 0, "moe_relu2_fuse_kernel"},    {false, 1, "moe_relu2_fuse_kernel"},
                        {true, 1, "moe_swigluoai_fuse_kernel"}, {true, 0, "moe_silu_fuse_kernel"},
                        {true, 2, "moe_silu_fuse_kernel"},      {true, -1, "moe_silu_fuse_kernel"}};
  std::vector<uint16_t> gate(300, Half16<T>::round(1.0f)), up(300, Half16<T>::round(2.0f));
  for (const Case& c : cases) {
    standin::fail_next("launch");
    const std::string e = gputest::error_of([&] {
      orvo::launch_moe_activation<T>(c.gate, c.type, 1.702f, 0.0f, gputest::as<T>(gate), gputest::as<T>(up), 300,
                                     this->stream_);
    });
    standin::clear_failures();
    this->sync();
    EXPECT_EQ(e, std::string(c.kernel) + " launch failed: " + cudaGetErrorString(cudaErrorInvalidValue));
    EXPECT_EQ(up, std::vector<uint16_t>(300, Half16<T>::round(2.0f)));
  }
}

// The element function in float against the CPU routine: within a few float
// ulps (its reciprocal is exact where the CPU's is estimated), NaN excepted.
TEST(ActivationElement, AgreesWithCpuRoutineInFloat) {
  const std::vector<float> v = edge_values();
  for (const Form& f : kForms) {
    std::vector<float> g, u;
    for (float a : v)
      for (float b : v) {
        g.push_back(a);
        u.push_back(b);
      }
    std::vector<float> cpu = u;
    orvo::apply_activation(f.gate, f.type, f.alpha, f.limit, g.data(), cpu.data(), int(cpu.size()));
    const float alpha_log2e = orvo::act::mul(f.alpha, orvo::act::kLog2e);
    for (size_t i = 0; i < g.size(); ++i) {
      const float e = !f.gate       ? orvo::act::relu2(u[i], f.limit)
                      : f.type == 1 ? orvo::act::swigluoai(g[i], u[i], alpha_log2e, f.limit)
                                    : orvo::act::silu(g[i], u[i], f.limit);
      if (std::isnan(cpu[i]) || std::isinf(cpu[i])) {
        EXPECT_TRUE(kref::same(e, cpu[i])) << f.name << " g " << g[i] << " u " << u[i];
        continue;
      }
      EXPECT_NEAR(e, cpu[i], 4 * std::fabs(cpu[i]) * std::numeric_limits<float>::epsilon() + 1e-38f)
          << f.name << " g " << g[i] << " u " << u[i];
    }
  }
}

}  // namespace
