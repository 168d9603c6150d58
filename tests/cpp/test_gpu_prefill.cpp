// The whole GPU prefill of every layer class on the host road: the layer is
// built with use_gpu_prefill on a fabricated machine, its input, routing
// arrays and output live in stand-in device memory, and the result is
// compared with the CPU prefill (forward_prefill) of the same layer.
//
// Tolerance. The GPU road differs from the CPU road only by roundings to the
// 16-bit type T (unit roundoff u = 2^-8 for bfloat16, 2^-11 for half) and by
// the order of its float sums (at most 2n 2^-24 of the sum of magnitudes of n
// terms between the two roads). Roundings of different terms are independent
// with mean 0, so within one sum they add as a root sum of squares (rss).
// Following one output element back:
//  - gate and up: each weight rounded to T on the GPU (the CPU multiplies by
//    the exact weight and, for NVFP4, by the global scale afterwards), then
//    the sum rounded to T: dg = u rss(x w) + u |g| + order terms (same for up);
//  - the activation: the largest change of the CPU's own activation over the
//    four corners (g +- dg, up +- dup), plus 2u of its magnitude (the GPU
//    rounds it to T; so may the CPU);
//  - down: rss(da w) + u rss(a w) + u |d| + order terms;
//  - the combine: sum over slots of |weight| * (that bound + u |d|), the last
//    term for the output's rounding to T.
// The test allows 6 times that estimate: at least ten standard deviations of
// the rss terms (a rounding error uniform in [-u, u] has deviation u / sqrt 3)
// and room for the second-order products. A wrong row, slot, scale or padding
// row moves results by their own magnitude, far beyond it (a swapped NVFP4
// global scale is caught); a token whose slots select nothing has bound 0 and
// must be an exact zero row.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "cuda/moe_v2_gpu_dequant.h"
#include "cuda/moe_v2_gpu_forward_kernels.h"
#include "cuda/moe_v2_gpu_memory.h"
#include "cuda/moe_v2_gpu_metadata.h"
#include "cuda/moe_v2_gpu_prefill.h"
#include "cuda_standin.h"
#include "gpu_test_util.h"
#include "test_moe_data4.h"
#include "test_moe_util.h"

namespace {

using namespace orvo;
using namespace moe_test;

template <class W>
constexpr bool kFourBit = W::kWeightNibbles == 1;  // WNA16, NVFP4, MXFP4

template <class W, class T>
using Data = std::conditional_t<kFourBit<W>, Data4<W, T>, LayerData<W, T>>;

template <class W, class T>
Data<W, T> make_data(const MOEConfigV2& cfg, uint32_t seed) {
  if constexpr (kFourBit<W>)
    return Data4<W, T>(cfg, Given::kBoth, seed);
  else
    return LayerData<W, T>(cfg, seed);
}

template <class W, class T>
std::unique_ptr<MOE_V2<W, T>> make_layer(const Data<W, T>& d) {
  if constexpr (kFourBit<W>)
    return build4(d);
  else
    return build(d);
}

// The layer shape of these tests in the group sizes each format serves.
template <class W>
MOEConfigV2 gpu_config(bool gated, int activation_type, float limit) {
  MOEConfigV2 c = small_config(8, 128, 64, 3);
  c.max_batch_size = 320;
  c.has_gate_proj = gated;
  c.activation_type = activation_type;
  c.swiglu_limit = limit;
  c.use_gpu_prefill = true;
  if constexpr (std::is_same_v<W, FP8WeightTraits>) c.groupN = 1, c.groupK = 128;
  if constexpr (std::is_same_v<W, WNA16WeightTraits>) c.groupN = 1, c.groupK = 32;
  if constexpr (std::is_same_v<W, NVFP4WeightTraits>) c.groupN = 1, c.groupK = 16;
  if constexpr (std::is_same_v<W, MXFP4WeightTraits>) c.groupN = gated ? 1 : 32, c.groupK = 32;
  return c;
}

// A stand-in device copy of a host array.
template <class V>
struct DeviceArray {
  void* p = nullptr;
  explicit DeviceArray(const std::vector<V>& host) : DeviceArray(host.size()) {
    if (cudaMemcpy(p, host.data(), host.size() * sizeof(V), cudaMemcpyHostToDevice) != cudaSuccess)
      throw std::runtime_error("test upload failed");
  }
  explicit DeviceArray(size_t n) {
    if (cudaMalloc(&p, std::max<size_t>(n, 1) * sizeof(V)) != cudaSuccess) throw std::runtime_error("test malloc");
  }
  ~DeviceArray() { cudaFree(p); }
  DeviceArray(const DeviceArray&) = delete;
  DeviceArray& operator=(const DeviceArray&) = delete;
  uint64_t addr() const { return reinterpret_cast<uint64_t>(p); }
  std::vector<V> read(size_t n) const {
    std::vector<V> v(n);
    if (cudaMemcpy(v.data(), p, n * sizeof(V), cudaMemcpyDeviceToHost) != cudaSuccess)
      throw std::runtime_error("test readback failed");
    return v;
  }
};

struct Batch {
  const char* name;
  int qlen, k;
  std::vector<int32_t> ids;  // as the engine passes them, out-of-range ids included
  std::vector<float> weights;
  // The CPU road's view: an id outside [0, E) selects nothing there as -1.
  std::vector<int32_t> cpu_ids(int experts) const {
    std::vector<int32_t> v = ids;
    for (int32_t& id : v)
      if (id < 0 || id >= experts) id = -1;
    return v;
  }
};

std::vector<Batch> batches(int experts) {
  std::vector<Batch> out;
  out.push_back({"one token", 1, 3, {5, -1, 2}, {0.75f, 0.5f, -1.25f}});
  {  // every count a multiple of 8: no padding rows
    Batch b{"unpadded", 16, 2, {}, {}};
    for (int t = 0; t < 16; ++t) {
      b.ids.insert(b.ids.end(), {t % 2, 2 + t % 2});
      b.weights.insert(b.weights.end(), {0.5f + 0.01f * t, -0.25f});
    }
    out.push_back(b);
  }
  {  // a few hundred tokens, padded, with -1, out-of-range ids and doubled slots
    const Routing r = random_routing(300, 3, experts, 41);
    Batch b{"padded, 300 tokens", 300, 3, r.ids, r.weights};
    for (size_t p = 0; p < b.ids.size(); ++p) {
      if (p % 7 == 3) b.ids[p] = experts + int32_t(p % 3);
      if (p % 11 == 5) b.ids[p] = -2 - int32_t(p % 5);
      if (p % 13 == 0) b.ids[p] = INT32_MIN;
    }
    b.ids[3] = b.ids[4] = 6;  // token 1: two slots naming one expert
    b.ids[6] = b.ids[7] = b.ids[8] = -1;  // token 2 selects nothing
    out.push_back(b);
  }
  out.push_back({"no active expert", 4, 3, {-1, experts, -1, INT32_MAX, -1, -7, -1, -1, experts + 1, -1, -1, -1},
                 std::vector<float>(12, 1.0f)});
  return out;
}

// Dense float weights (times their global scale) of every matrix and expert.
struct Dense {
  int H, I;
  std::vector<std::vector<float>> w[3];  // [m][e]: N x K
  template <class D>
  explicit Dense(const D& d) : H(d.cfg.hidden_size), I(d.cfg.intermediate_size) {
    for (int m = d.cfg.has_gate_proj ? 0 : 1; m < 3; ++m)
      for (int e = 0; e < d.cfg.expert_num; ++e) {
        const int N = m == 2 ? H : I, K = m == 2 ? I : H;
        std::vector<float> v(size_t(N) * K);
        for (int n = 0; n < N; ++n)
          for (int k = 0; k < K; ++k) v[size_t(n) * K + k] = d.weight(m, e, n, k) * d.global(m, e);
        w[m].push_back(std::move(v));
      }
  }
};

float activate(const MOEConfigV2& c, float g, float up) {
  apply_activation(c.has_gate_proj, c.activation_type, c.swiglu_alpha, c.swiglu_limit, &g, &up, 1);
  return up;
}

// The allowed |GPU - CPU| of every output element (header comment).
template <class T>
std::vector<double> error_bound(const MOEConfigV2& c, const Dense& w, const Batch& b, const std::vector<T>& input) {
  const double u = std::is_same_v<T, BFloat16> ? 0x1p-8 : 0x1p-11;
  const int H = c.hidden_size, I = c.intermediate_size, E = c.expert_num;
  const double order_h = 2 * H * 0x1p-24, order_i = 2 * I * 0x1p-24;
  std::vector<double> bound(size_t(b.qlen) * H, 0.0);
  std::map<std::pair<int, int>, std::pair<std::vector<double>, std::vector<double>>> cache;  // (t, e): bound, |down|
  for (int t = 0; t < b.qlen; ++t)
    for (int j = 0; j < b.k; ++j) {
      const int e = b.ids[size_t(t) * b.k + j];
      if (e < 0 || e >= E) continue;
      auto& entry = cache[{t, e}];
      if (entry.first.empty()) {
        std::vector<double> a(static_cast<size_t>(I)), da(static_cast<size_t>(I));
        // Sum, sum of magnitudes and root sum of squares of one row's products.
        auto dot = [&](const std::vector<float>& m, int row, double& sum, double& mag, double& rss) {
          sum = mag = rss = 0;
          for (int k = 0; k < H; ++k) {
            const double p = double(widen(input[size_t(t) * H + k])) * m[size_t(row) * H + k];
            sum += p, mag += std::fabs(p), rss += p * p;
          }
          rss = std::sqrt(rss);
        };
        for (int i = 0; i < I; ++i) {
          double g = 0, gm = 0, gr = 0, up = 0, um = 0, ur = 0;
          if (c.has_gate_proj) dot(w.w[0][size_t(e)], i, g, gm, gr);
          dot(w.w[1][size_t(e)], i, up, um, ur);
          const double dg = u * gr + u * std::fabs(g) + order_h * gm;
          const double du = u * ur + u * std::fabs(up) + order_h * um;
          const double a0 = activate(c, float(g), float(up));
          double dev = 0;
          for (const double sg : {-1.0, 1.0})
            for (const double su : {-1.0, 1.0})
              dev = std::max(dev, std::fabs(activate(c, float(g + sg * dg), float(up + su * du)) - a0));
          a[size_t(i)] = a0;
          da[size_t(i)] = dev + 2 * u * (std::fabs(a0) + dev);
        }
        entry.first.assign(size_t(H), 0.0);
        entry.second.assign(size_t(H), 0.0);
        for (int n = 0; n < H; ++n) {
          double sum = 0, mag = 0, rss = 0, spread = 0;
          for (int i = 0; i < I; ++i) {
            const double v = w.w[2][size_t(e)][size_t(n) * I + i];
            sum += a[size_t(i)] * v, mag += std::fabs(a[size_t(i)] * v);
            rss += (a[size_t(i)] * v) * (a[size_t(i)] * v), spread += (da[size_t(i)] * v) * (da[size_t(i)] * v);
          }
          entry.first[size_t(n)] = std::sqrt(spread) + u * std::sqrt(rss) + u * std::fabs(sum) + order_i * mag;
          entry.second[size_t(n)] = std::fabs(sum);
        }
      }
      const double r = std::fabs(b.weights[size_t(t) * b.k + j]);
      for (int n = 0; n < H; ++n)
        bound[size_t(t) * H + n] += r * (entry.first[size_t(n)] + u * entry.second[size_t(n)]);
    }
  for (double& v : bound) v *= 6;
  return bound;
}

// gpu_prefill of one batch against the layer's CPU prefill.
template <class W, class T>
void check_batch(Checks& c, const std::string& what, MOE_V2<W, T>& layer, const Dense& w, const Batch& b,
                 uint32_t seed) {
  const MOEConfigV2& cfg = layer.config_;
  const int H = cfg.hidden_size;
  const size_t elems = size_t(b.qlen) * H;
  std::vector<T> x = random_input<T>(b.qlen, H, seed);
  // The squared ReLU of the 4-bit formats' larger products would pass half's
  // range (65504): scale those inputs down by a power of two.
  if (!cfg.has_gate_proj)
    for (T& v : x) v = narrow<T>(widen(v) * 0.0625f);
  std::vector<float> want(elems, std::numeric_limits<float>::quiet_NaN());
  const std::vector<int32_t> cpu_ids = b.cpu_ids(cfg.expert_num);
  layer.forward_prefill(b.qlen, b.k, cpu_ids.data(), b.weights.data(), x.data(), want.data());

  DeviceArray<T> in(x);
  DeviceArray<int32_t> ids(b.ids);
  DeviceArray<float> weights(b.weights);
  DeviceArray<uint16_t> out(std::vector<uint16_t>(elems, 0x7FFF));  // NaN in both types: unwritten shows
  StandinStream stream;
  layer.gpu_prefill(in.addr(), out.addr(), ids.addr(), weights.addr(), b.qlen, b.k, reinterpret_cast<int64_t>(&stream));
  const std::vector<uint16_t> got = out.read(elems);
  const std::vector<double> bound = error_bound<T>(cfg, w, b, x);
  int bad = 0;
  for (size_t i = 0; i < elems && bad < 3; ++i) {
    const double g = widen(T{got[i]});
    if (!(std::fabs(g - double(want[i])) <= bound[i])) {
      ++bad;
      c.fail(what, " ", b.name, ": element ", i, " (token ", i / size_t(H), "): gpu ", g, " cpu ", want[i],
             " allowed ", bound[i]);
    }
  }
}

template <class W, class T>
void check_class(Checks& c) {
  standin::stage_pageable_sources = true;
  struct Act {
    const char* name;
    bool gated;
    int type;
    float limit;
  };
  const Act acts[] = {{"silu", true, 0, 7.0f}, {"swiglu-oai", true, 1, 7.0f}, {"relu2 (no gate)", false, 0, 0.0f}};
  uint32_t seed = 100;
  for (const Act& a : acts) {
    const MOEConfigV2 cfg = gpu_config<W>(a.gated, a.type, a.limit);
    const Data<W, T> d = make_data<W, T>(cfg, seed++);
    const Dense w(d);
    auto layer = make_layer<W, T>(d);
    const std::string what = std::string(W::kName) + (std::is_same_v<T, Float16> ? "/fp16 " : "/bf16 ") + a.name;
    for (const Batch& b : batches(cfg.expert_num)) check_batch(c, what, *layer, w, b, seed++);
  }
}

#define GPU_PREFILL_CLASS(name, W, T)                                                               \
  TEST(GpuPrefillMatchesCpu, name) {                                                                \
    EXPECT_EQ(run_scenario([](Checks& c, TrackingPlatform&) { check_class<W, T>(c); }), "ok"); \
  }
GPU_PREFILL_CLASS(MOE_BF16, BF16WeightTraits, BFloat16)
GPU_PREFILL_CLASS(MOE_FP8, FP8WeightTraits, BFloat16)
GPU_PREFILL_CLASS(MOE_WNA16, WNA16WeightTraits, BFloat16)
GPU_PREFILL_CLASS(MOE_NVFP4, NVFP4WeightTraits, BFloat16)
GPU_PREFILL_CLASS(MOE_MXFP4, MXFP4WeightTraits, BFloat16)
GPU_PREFILL_CLASS(MOE_FP16, FP16WeightTraits, Float16)
GPU_PREFILL_CLASS(MOE_FP8_FP16, FP8WeightTraits, Float16)
GPU_PREFILL_CLASS(MOE_WNA16_FP16, WNA16WeightTraits, Float16)
GPU_PREFILL_CLASS(MOE_NVFP4_FP16, NVFP4WeightTraits, Float16)
GPU_PREFILL_CLASS(MOE_MXFP4_FP16, MXFP4WeightTraits, Float16)
#undef GPU_PREFILL_CLASS

// A batch of the context's whole pair capacity in which every expert's count
// is one above a multiple of 8: the padded layout fills the row buffers to
// their last row.
Batch full_capacity_batch(const MOEConfigV2& cfg, uint32_t seed) {
  const int E = cfg.expert_num, pairs = cfg.max_batch_size * cfg.top_k;
  const int each = (pairs / E - 1) / 8 * 8 + 1, last = pairs - (E - 1) * each;
  Batch b{"full capacity, every count 8n + 1", cfg.max_batch_size, cfg.top_k, {}, {}};
  for (int e = 0; e < E; ++e) b.ids.insert(b.ids.end(), size_t(e + 1 < E ? each : last), e);
  std::mt19937 rng(seed);
  std::shuffle(b.ids.begin(), b.ids.end(), rng);
  std::uniform_real_distribution<float> w(-1.0f, 1.0f);
  for (int p = 0; p < pairs; ++p) b.weights.push_back(w(rng));
  return b;
}

// One layer of `cfg` (use_gpu_prefill set) against its CPU prefill on `list`.
template <class W, class T>
void check_layer(Checks& c, const std::string& what, const MOEConfigV2& cfg, const std::vector<Batch>& list,
                 uint32_t seed) {
  const Data<W, T> d = make_data<W, T>(cfg, seed);
  auto layer = make_layer<W, T>(d);
  const Dense w(d);
  for (const Batch& b : list) check_batch(c, what, *layer, w, b, seed + 1);
}

// Layouts and uses the batches above do not reach, one test each.
TEST(GpuPrefillMatchesCpu, FullCapacityWithMaximalPadding) {
  EXPECT_EQ(run_scenario([](Checks& c, TrackingPlatform&) {
              standin::stage_pageable_sources = true;
              const MOEConfigV2 cfg = gpu_config<BF16WeightTraits>(true, 0, 7.0f);
              const Batch full = full_capacity_batch(cfg, 3);
              // The property the batch is for, read off the batch itself:
              // every expert's count is 8n + 1, and the counts raised to
              // multiples of 8 take every row the context holds.
              std::vector<int64_t> count(size_t(cfg.expert_num), 0);
              for (const int32_t id : full.ids) count.at(size_t(id))++;
              int64_t padded_rows = 0;
              for (int e = 0; e < cfg.expert_num; ++e) {
                MOE_CHECK(c, count[size_t(e)] % 8 == 1, "expert ", e, " has ", count[size_t(e)], " pairs");
                padded_rows += (count[size_t(e)] + 7) / 8 * 8;
              }
              const uint64_t capacity =
                  gpu_prefill_sizes<BF16WeightTraits>(cfg.expert_num, cfg.hidden_size, cfg.intermediate_size,
                                                      cfg.max_batch_size, cfg.top_k, cfg.groupK, cfg.groupN)
                      .rows;
              MOE_CHECK(c, uint64_t(padded_rows) == capacity, "the batch takes ", padded_rows, " of the ", capacity,
                        " rows");
              check_layer<BF16WeightTraits, BFloat16>(c, "BF16", cfg, {full}, 21);
              check_layer<MXFP4WeightTraits, Float16>(c, "MXFP4/fp16", gpu_config<MXFP4WeightTraits>(true, 1, 7.0f),
                                                      {full}, 22);
            }),
            "ok");
}

TEST(GpuPrefillMatchesCpu, TwoLiveLayersShareTheContext) {
  EXPECT_EQ(run_scenario([](Checks& c, TrackingPlatform&) {
              standin::stage_pageable_sources = true;
              const MOEConfigV2 cfg = gpu_config<FP8WeightTraits>(true, 0, 7.0f);
              const Data<FP8WeightTraits, BFloat16> d1 = make_data<FP8WeightTraits, BFloat16>(cfg, 31),
                                                    d2 = make_data<FP8WeightTraits, BFloat16>(cfg, 32);
              auto l1 = make_layer<FP8WeightTraits, BFloat16>(d1);
              auto l2 = make_layer<FP8WeightTraits, BFloat16>(d2);
              const Dense w1(d1), w2(d2);
              uint32_t seed = 33;
              for (const Batch& b : batches(cfg.expert_num)) {  // called in turn
                check_batch(c, "FP8, first of two layers", *l1, w1, b, seed++);
                check_batch(c, "FP8, second of two layers", *l2, w2, b, seed++);
              }
            }),
            "ok");
}

TEST(GpuPrefillMatchesCpu, SixteenBitWeightsInBlocksOf64Rows) {
  EXPECT_EQ(run_scenario([](Checks& c, TrackingPlatform&) {
              standin::stage_pageable_sources = true;
              const std::vector<Batch> list = batches(8);
              for (const bool gated : {true, false}) {
                MOEConfigV2 cfg = gpu_config<BF16WeightTraits>(gated, 0, gated ? 7.0f : 0.0f);
                cfg.stride = 64;
                check_layer<BF16WeightTraits, BFloat16>(c, "BF16, stride 64", cfg, list, 41);
                check_layer<FP16WeightTraits, Float16>(c, "FP16, stride 64", cfg, list, 42);
              }
            }),
            "ok");
}

TEST(GpuPrefillMatchesCpu, Fp8ScaleRowsOfOneOrTwoBlocks) {
  EXPECT_EQ(run_scenario([](Checks& c, TrackingPlatform&) {
              standin::stage_pageable_sources = true;
              const std::vector<Batch> list = batches(8);
              for (const int group_n : {32, 64}) {  // one FP8 scale row per block or per two blocks
                MOEConfigV2 cfg = gpu_config<FP8WeightTraits>(true, 1, 7.0f);
                cfg.groupN = group_n;
                check_layer<FP8WeightTraits, Float16>(c, "FP8, groupN " + std::to_string(group_n), cfg, list, 51);
              }
            }),
            "ok");
}

TEST(GpuPrefillMatchesCpu, LayersOnTwoNodes) {
  EXPECT_EQ(run_scenario(
                [](Checks& c, TrackingPlatform&) {
                  standin::stage_pageable_sources = true;
                  const std::vector<Batch> list = batches(8);
                  check_layer<BF16WeightTraits, BFloat16>(c, "BF16 on two nodes",
                                                          gpu_config<BF16WeightTraits>(true, 0, 7.0f), list, 61);
                  check_layer<WNA16WeightTraits, Float16>(c, "WNA16/fp16 on two nodes",
                                                          gpu_config<WNA16WeightTraits>(true, 0, 7.0f), list, 62);
                  check_layer<NVFP4WeightTraits, BFloat16>(c, "NVFP4 on two nodes",
                                                           gpu_config<NVFP4WeightTraits>(false, 0, 0.0f), list, 63);
                  const NumaRange r = Backend_NUMA::curr_process_numa_;
                  MOE_CHECK(c, r.start_node == 0 && r.end_node == 2, "nodes [", r.start_node, ", ", r.end_node, ")");
                },
                2),
            "ok");
}

}  // namespace

// ------------------------------------------------------------ guards, failures, devices

namespace {

// A layer of the tests' shape (BF16 unless said) with a small batch in stand-in memory.
template <class W = BF16WeightTraits, class T = BFloat16>
struct SmallCall {
  MOEConfigV2 cfg;
  Data<W, T> data;
  std::unique_ptr<MOE_V2<W, T>> layer;
  int qlen = 6, k = 2;
  DeviceArray<T> in{random_input<T>(6, 128, 9)};
  DeviceArray<int32_t> ids{std::vector<int32_t>{1, 4, 4, 6, -1, 1, 9, 6, 1, 1, -1, -1}};
  DeviceArray<float> weights{
      std::vector<float>{0.5f, -1.0f, 0.25f, 0.75f, 1.0f, 2.0f, -0.5f, 1.5f, 1.0f, 0.5f, 1.0f, 1.0f}};
  DeviceArray<uint16_t> out{size_t(6 * 128)};
  StandinStream stream;

  explicit SmallCall(bool use_gpu_prefill = true)
      : cfg(with_flag(use_gpu_prefill)), data(make_data<W, T>(cfg, 5)), layer(make_layer<W, T>(data)) {}
  static MOEConfigV2 with_flag(bool use_gpu_prefill) {
    standin::stage_pageable_sources = true;
    MOEConfigV2 c = gpu_config<W>(true, 0, 7.0f);
    c.use_gpu_prefill = use_gpu_prefill;
    return c;
  }
  void run() {
    layer->gpu_prefill(in.addr(), out.addr(), ids.addr(), weights.addr(), qlen, k, reinterpret_cast<int64_t>(&stream));
  }
  std::vector<uint16_t> result() const { return out.read(size_t(qlen) * 128); }
};

// The text of the exception of type E that `f` raises ("" when none, "?" for another type).
template <class E, class F>
std::string raised(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  } catch (...) {
    return "?";
  }
  return "";
}

TEST(GpuPrefillGuards, RefusedBeforeTheRuntimeIsCalled) {
  EXPECT_EQ(run_scenario([](Checks& c, TrackingPlatform&) {
              {  // the instantiation holds no context
                SmallCall<> s(false);
                const int calls = standin::calls;
                const std::string e = raised<std::runtime_error>([&] { s.run(); });
                MOE_CHECK(c, e.find("not allocated") != std::string::npos, "no context: ", e);
                MOE_CHECK(c, standin::calls == calls, "no context: the runtime was called");
              }
              SmallCall<> s;
              const uint64_t in = s.in.addr(), out = s.out.addr(), ids = s.ids.addr(), w = s.weights.addr();
              const int64_t st = reinterpret_cast<int64_t>(&s.stream);
              // Layers that fit the CPU buffers, not the context: one shape field each.
              std::vector<LayerData<BF16WeightTraits, BFloat16>> other_data;
              for (int field = 0; field < 3; ++field) {
                MOEConfigV2 o = s.cfg;
                o.use_gpu_prefill = false;
                (field == 0 ? o.expert_num : field == 1 ? o.hidden_size : o.intermediate_size) /= 2;
                other_data.emplace_back(o, 6 + field);
              }
              std::vector<std::unique_ptr<MOE_BF16>> other;
              for (const auto& d : other_data) other.push_back(build(d));
              struct Case {
                const char* name;
                std::function<void()> call;
                const char* says;
              };
              const Case cases[] = {
                  {"k 0", [&] { s.layer->gpu_prefill(in, out, ids, w, 6, 0, st); }, "k must be in [1, top_k = 3]"},
                  {"k above top_k", [&] { s.layer->gpu_prefill(in, out, ids, w, 2, 4, st); }, "got 4"},
                  {"negative qlen", [&] { s.layer->gpu_prefill(in, out, ids, w, -1, 2, st); },
                   "qlen must not be negative"},
                  {"pairs above capacity", [&] { s.layer->gpu_prefill(in, out, ids, w, 321, 3, st); },
                   "963 pairs pass the GPU context's 960"},
                  {"zero input", [&] { s.layer->gpu_prefill(0, out, ids, w, 6, 2, st); }, "input must be"},
                  {"zero output", [&] { s.layer->gpu_prefill(in, 0, ids, w, 6, 2, st); }, "output must be"},
                  {"zero ids", [&] { s.layer->gpu_prefill(in, out, 0, w, 6, 2, st); }, "topk_ids must be"},
                  {"zero weights", [&] { s.layer->gpu_prefill(in, out, ids, 0, 6, 2, st); }, "topk_weights must be"},
                  {"misaligned input", [&] { s.layer->gpu_prefill(in + 1, out, ids, w, 6, 2, st); },
                   "input must be a device address aligned to 2 bytes"},
                  {"misaligned output", [&] { s.layer->gpu_prefill(in, out + 1, ids, w, 6, 2, st); },
                   "output must be a device address aligned to 2 bytes"},
                  {"misaligned ids", [&] { s.layer->gpu_prefill(in, out, ids + 2, w, 6, 2, st); },
                   "topk_ids must be a device address aligned to 4 bytes"},
                  {"misaligned weights", [&] { s.layer->gpu_prefill(in, out, ids, w + 2, 6, 2, st); },
                   "topk_weights must be a device address aligned to 4 bytes"},
                  {"another expert count", [&] { other[0]->gpu_prefill(in, out, ids, w, 6, 2, st); },
                   "expert_num = 4 differs from the GPU context's 8"},
                  {"another hidden size", [&] { other[1]->gpu_prefill(in, out, ids, w, 6, 2, st); },
                   "hidden_size = 64 differs from the GPU context's 128"},
                  {"another intermediate size", [&] { other[2]->gpu_prefill(in, out, ids, w, 6, 2, st); },
                   "intermediate_size = 32 differs from the GPU context's 64"},
              };
              for (const Case& k : cases) {
                const int calls = standin::calls;
                const std::string e = raised<std::invalid_argument>(k.call);
                MOE_CHECK(c, e.find(k.says) != std::string::npos, k.name, ": ", e);
                MOE_CHECK(c, standin::calls == calls, k.name, ": the runtime was called");
              }
              // No tokens: nothing to read or write, zero addresses included.
              const int calls = standin::calls;
              s.layer->gpu_prefill(0, 0, 0, 0, 0, 2, st);
              MOE_CHECK(c, standin::calls == calls, "qlen 0 called the runtime");
              // The lease is free: a call goes through.
              MOE_CHECK(c, raised<std::exception>([&] { s.run(); }).empty(), "the call after the refusals");
            }),
            "ok");
}

TEST(GpuPrefillGuards, ScaledLayersGridsAndTheNvfp4MetadataBound) {
  EXPECT_EQ(run_scenario([](Checks& c, TrackingPlatform&) {
              standin::stage_pageable_sources = true;
              int dummy = 0;
              const uint64_t a = reinterpret_cast<uint64_t>(&dummy);  // never read: refused first
              {  // group sizes the context was not sized for, each refused before the runtime is called
                SmallCall<FP8WeightTraits, BFloat16> s;
                for (const bool group_k : {true, false}) {
                  MOEConfigV2 cfg = s.cfg;
                  cfg.use_gpu_prefill = false;
                  (group_k ? cfg.groupK : cfg.groupN) = group_k ? 256 : 32;
                  const LayerData<FP8WeightTraits, BFloat16> d(cfg, 8);
                  auto layer = build(d);
                  const int calls = standin::calls;
                  const std::string e = raised<std::invalid_argument>([&] {
                    layer->gpu_prefill(s.in.addr(), s.out.addr(), s.ids.addr(), s.weights.addr(), 6, 2, 0);
                  });
                  const std::string want = group_k ? "groupK = 256 differs from the GPU context's 128"
                                                   : "groupN = 32 differs from the GPU context's 1";
                  MOE_CHECK(c, e.find(want) != std::string::npos, "another group size: ", e);
                  MOE_CHECK(c, standin::calls == calls, "another group size: the runtime was called");
                }
                // A node holding blocks without scales is the road's own
                // inconsistency: RuntimeError, and the lease is free again.
                void* const kept = std::exchange(s.layer->up_scale_ptrs_[0], nullptr);
                const std::string e = raised<std::runtime_error>([&] { s.run(); });
                s.layer->up_scale_ptrs_[0] = kept;
                MOE_CHECK(c, e.find("node 0 holds weight blocks but no scales") != std::string::npos,
                          "missing scales: ", e);
                MOE_CHECK(c, raised<std::exception>([&] { s.run(); }).empty(), "the call after missing scales");
              }
              {  // K = 524,288: the FP8 preparation's grid would need 65,536 blocks along y
                MOEConfigV2 cfg = gpu_config<FP8WeightTraits>(true, 0, 7.0f);
                cfg.expert_num = 1, cfg.top_k = 1, cfg.max_batch_size = 1;
                cfg.hidden_size = 524288, cfg.intermediate_size = 32;
                const LayerData<FP8WeightTraits, Float16> d(cfg, 9);
                auto layer = build(d);
                const int calls = standin::calls;
                const std::string e = raised<std::invalid_argument>([&] { layer->gpu_prefill(a, a, a, a, 1, 1, 0); });
                MOE_CHECK(c,
                          e.find("gate and up weight preparation: a grid of 1 x 65536 x 1 blocks passes the launch "
                                 "limits") != std::string::npos,
                          "FP8 with K = 524,288: ", e);
                MOE_CHECK(c, standin::calls == calls, "grid: the runtime was called");
              }
              {
                MOEConfigV2 cfg = gpu_config<FP8WeightTraits>(true, 0, 7.0f);
                cfg.stride = 64;
                const LayerData<FP8WeightTraits, BFloat16> d(cfg, 3);
                auto layer = build(d);
                const std::string e = raised<std::invalid_argument>([&] { layer->gpu_prefill(a, a, a, a, 1, 1, 0); });
                MOE_CHECK(c, e.find("blocks of 32 rows") != std::string::npos, "FP8 with 64-row blocks: ", e);
              }
              {  // 2^25 pairs: 128 MiB of token positions reach the NVFP4 side area
                MOEConfigV2 cfg = gpu_config<NVFP4WeightTraits>(true, 0, 7.0f);
                cfg.max_batch_size = 1 << 22;
                cfg.top_k = 8;
                const Data4<NVFP4WeightTraits, BFloat16> d(cfg, Given::kNone, 4);
                auto layer = build4(d);
                const int calls = standin::calls;
                const std::string e =
                    raised<std::invalid_argument>([&] { layer->gpu_prefill(a, a, a, a, 1 << 22, 8, 0); });
                MOE_CHECK(c, e.find("beyond the workspace bound of 134217728") != std::string::npos, "NVFP4: ", e);
                MOE_CHECK(c, standin::calls == calls, "NVFP4 bound: the runtime was called");
              }
            }),
            "ok");
}

// The grids of the road's launchers at their limits (x 2^31 - 1, y and z
// 65,535 blocks) and one past: the launchers and the driver's checks use them.
TEST(GpuPrefillGuards, GridsAtTheLaunchLimits) {
  struct Case {
    const char* what;
    GridExtent at_limit, past;
  };
  const int64_t x_max = 0x7FFFFFFF;
  const Case cases[] = {
      {"combine: 64 columns per block along y", weighted_sum_grid(5, 65535 * 64),
       weighted_sum_grid(5, 65535 * 64 + 1)},
      {"combine: a block per token along x", weighted_sum_grid(INT32_MAX, 64), GridExtent{x_max + 1}},
      {"activation: 256 elements per block", activation_grid(x_max * 256), activation_grid(x_max * 256 + 1)},
      {"gather: 32 pairs per block", reorder_tokens_grid(x_max * 32), reorder_tokens_grid(x_max * 32 + 1)},
      {"routing: 256 pairs per block", routing_pairs_grid(x_max * 256), routing_pairs_grid(x_max * 256 + 1)},
      {"16-bit relayout: N along y, 8 rows per block", reorder_weight_grid(3, 64, 65535 * 8),
       reorder_weight_grid(3, 64, 65535 * 8 + 1)},
      {"dequantising: K along y, 8 per block", dequant_reorder_grid(3, 65535 * 8, 64),
       dequant_reorder_grid(3, 65535 * 8 + 1, 64)},
      {"preparations: slots along z", dequant_reorder_grid(65535, 64, 64), reorder_weight_grid(65536, 64, 64)},
  };
  for (const Case& c : cases) {
    EXPECT_NO_THROW(checked_grid("k", c.at_limit)) << c.what;
    EXPECT_THROW(checked_grid("k", c.past), std::invalid_argument) << c.what;
  }
  // Below one block on any axis, as an overflowed product gives.
  for (const GridExtent& g : {GridExtent{0, 1, 1}, GridExtent{1, 0, 1}, GridExtent{1, 1, 0},
                              GridExtent{INT64_MIN, 1, 1}, GridExtent{1, -1, 1}, GridExtent{1, 1, -65536}}) {
    try {
      (void)checked_grid("k", g);
      ADD_FAILURE() << g.x << " x " << g.y << " x " << g.z << ": accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("an axis below 1 block"), std::string::npos) << e.what();
    }
  }
  EXPECT_NO_THROW(checked_grid("k", GridExtent{1, 1, 1}));
}

// Each runtime call of a whole call made to fail in turn: raised, and the next
// call takes the lease and computes the same.
template <class W, class T>
void check_failures(Checks& c) {
  const std::string fmt = std::string(W::kName) + (std::is_same_v<T, Float16> ? "/fp16" : "/bf16");
  SmallCall<W, T> s;
  s.run();
  const std::vector<uint16_t> want = s.result();
  auto again = [&] {
    cudaMemset(s.out.p, 0xFF, 6 * 128 * 2);
    s.run();
    MOE_CHECK(c, s.result() == want, fmt, ": the call after a failure differs");
  };
  const std::vector<std::string> errors = gputest::fail_each_call([&] { s.run(); }, again);
  MOE_CHECK(c, errors.size() > 20, fmt, ": only ", errors.size(), " runtime calls");
  MOE_CHECK(c, !errors.empty() && errors[0].rfind("CUDA error at csrc/cuda/moe_v2_gpu_prefill.cu:", 0) == 0, fmt,
            ": first call's error: ", errors.empty() ? "" : errors[0]);
  // The last call is the final synchronisation: printed, then raised.
  const int before = standin::calls;
  s.run();
  standin::fail_call(standin::calls - before - 1 + standin::calls);
  testing::internal::CaptureStderr();
  const std::string e = raised<std::runtime_error>([&] { s.run(); });
  const std::string printed = testing::internal::GetCapturedStderr();
  standin::clear_failures();
  MOE_CHECK(c, e.find("final stream synchronisation failed") != std::string::npos, fmt, ": final sync: ", e);
  MOE_CHECK(c, printed.find("After gpu_prefill, stream sync failed: ") != std::string::npos, fmt,
            ": final sync printed: ", printed);
  MOE_CHECK(c, raised<std::exception>([&] { s.run(); }).empty(), fmt, ": the call after the final sync");
}

// Every runtime call of a call fails in turn, raises and leaves the lease
// free: one test per class, each in a child of its own.
#define GPU_PREFILL_FAILURES(name, W, T)                                                          \
  TEST(GpuPrefillEveryRuntimeCallFails, name) {                                                   \
    EXPECT_EQ(run_scenario([](Checks& c, TrackingPlatform&) { check_failures<W, T>(c); }), "ok"); \
  }
GPU_PREFILL_FAILURES(MOE_BF16, BF16WeightTraits, BFloat16)
GPU_PREFILL_FAILURES(MOE_FP8_FP16, FP8WeightTraits, Float16)
GPU_PREFILL_FAILURES(MOE_NVFP4, NVFP4WeightTraits, BFloat16)  // the side area's copies
GPU_PREFILL_FAILURES(MOE_MXFP4_FP16, MXFP4WeightTraits, Float16)
#undef GPU_PREFILL_FAILURES

// A failed call gives the lease back only after the uploads it queued on the
// copy streams have landed: a call waiting for the lease gets it after the
// held copy stream was released.
TEST(GpuPrefillFailures, TheLeaseComesBackAfterTheQueuedUploadsLanded) {
  EXPECT_EQ(run_scenario([](Checks& c, TrackingPlatform&) {
              SmallCall<> s;
              auto& ctx = GpuPrefillContext<BF16WeightTraits, BFloat16>::instance();
              StandinStream* copies = standin::resolve(ctx.get_stream(1));  // expert 1's uploads
              std::atomic<bool> released{false};
              bool leased_after_release = false;
              std::thread waiter;
              standin::fail_next("cudaEventRecord");  // the join after the gate upload
              const bool in_order = gputest::raises_only_after_release(
                  copies, [&] { s.run(); },
                  [&] {
                    waiter = std::thread([&] {
                      (void)ctx.acquire();
                      leased_after_release = released;
                    });
                  },
                  &released);
              if (waiter.joinable()) waiter.join();
              MOE_CHECK(c, in_order, "the call raised before its uploads landed");
              MOE_CHECK(c, leased_after_release, "the lease came back before the uploads landed");
            }),
            "ok");
}

TEST(GpuPrefillDevices, RunsOnTheContextsDeviceAndGivesTheCallersBack) {
  EXPECT_EQ(run_scenario([](Checks& c, TrackingPlatform&) {
              // Device 0 cannot multiply bfloat16; device 1 can.
              standin::set_devices({standin::Device{7, 5}, standin::Device{9, 0}});
              cudaSetDevice(1);
              SmallCall<> s;  // the context belongs to device 1
              cudaSetDevice(0);
              MOE_CHECK(c, raised<std::exception>([&] { s.run(); }).empty(), "from device 0");
              int device = -1;
              cudaGetDevice(&device);
              MOE_CHECK(c, device == 0, "current device after the call: ", device);
              standin::fail_next("cudaStreamWaitEvent");
              MOE_CHECK(c, !raised<std::runtime_error>([&] { s.run(); }).empty(), "failed join not raised");
              cudaGetDevice(&device);
              MOE_CHECK(c, device == 0, "current device after a failure: ", device);
            }),
            "ok");
}

TEST(GpuPrefillDevices, Bfloat16OnCompute75IsRefusedAndTheLeaseFreed) {
  EXPECT_EQ(run_scenario([](Checks& c, TrackingPlatform&) {
              standin::set_devices({standin::Device{7, 5}});
              SmallCall<> s;
              testing::internal::CaptureStdout();
              const std::string e = raised<std::runtime_error>([&] { s.run(); });
              const std::string printed = testing::internal::GetCapturedStdout();
              MOE_CHECK(c, e.find("Gate GEMM failed") != std::string::npos, "bfloat16 on 7.5: ", e);
              MOE_CHECK(c, printed.find("Gate GEMM failed: ") != std::string::npos, "not printed: ", printed);
              standin::set_devices({standin::Device{8, 0}});
              MOE_CHECK(c, raised<std::exception>([&] { s.run(); }).empty(), "the next call on 8.0");
            }),
            "ok");
}

}  // namespace
