// Where the time of a CPU prefill goes, stage by stage (run by hand, in a
// build configured with -DORVO_STAGE_TIMERS=ON -DORVO_BUILD_MODULE=OFF
// -DORVO_BUILD_BENCH=ON): the layer of bench/bench_moe.py (hidden 2048,
// intermediate 768, 128 experts, top-8) with random weights and routing.
// A smaller `experts` (the layer stays in the last-level cache) and `even`
// routing (no partial row tiles when every expert's row count is a multiple
// of 8) tell the kernels' own conditions in the layer apart from what the
// pass adds.
// Prints the fastest run's wall time per pass stage, and the worker time of
// the task parts summed over workers against the workers' time in their jobs.
#include <immintrin.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "backend/backend_numa.h"
#include "bench_args.h"
#include "bench_threads.h"
#include "kernels/host_device.h"
#include "moe/moe_v2.h"
#include "moe/stage_timers.h"

namespace {

constexpr int kTopK = 8;

constexpr const char* kUsage =
    "usage: bench_stages [bf16|fp16|fp8|wna16|nvfp4|mxfp4] [tokens] [runs] [experts] [random|even]\n"
    "  format       weight format of the layer (default: bf16)\n"
    "  tokens       tokens of the prefill, >= 1 (default: 2048)\n"
    "  runs         timed runs after a warm-up one, >= 1 (default: 5)\n"
    "  experts      experts of the layer, >= 8; fewer than 128 shrink it (default: 128)\n"
    "  random|even  routing: random, or every expert the same number of rows (default: random)\n"
    "Needs a build configured with -DORVO_STAGE_TIMERS=ON -DORVO_BUILD_MODULE=OFF -DORVO_BUILD_BENCH=ON.\n";
constexpr const char* kFormats[] = {"bf16", "fp16", "fp8", "wna16", "nvfp4", "mxfp4"};

}  // namespace

#ifdef ORVO_STAGE_TIMERS
namespace {

using namespace orvo;
using bench::Clock;
using bench::seconds_since;

constexpr int kHidden = 2048, kInter = 768;

// Scale groups the module serves (rows, columns), as bench_moe.py uses them.
template <class W>
constexpr int kGroupN = std::is_same_v<W, FP8WeightTraits> ? 128 : 1;
template <class W>
constexpr int kGroupK = std::is_same_v<W, FP8WeightTraits> ? 128 : std::is_same_v<W, NVFP4WeightTraits> ? 16 : 32;

template <class E>
uint16_t code16(float f) {
  if constexpr (std::is_same_v<E, Float16>) return _cvtss_sh(f, 0);
  else return uint16_t(bits_from_float(f) >> 16);
}

// Weight codes of `n` weights of a matrix with K = k, finite and of moderate size.
template <class W, class T>
std::vector<uint8_t> weight_codes(size_t n, int k, std::mt19937& rng) {
  std::vector<uint8_t> out(n * W::kWeightNibbles / 2);
  if constexpr (W::kWeightNibbles == 4) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const float s = 1.0f / std::sqrt(float(k));
    for (size_t j = 0; j < n; ++j) {
      const uint16_t c = code16<T>(u(rng) * s);
      std::memcpy(&out[2 * j], &c, 2);
    }
  } else {
    // FP8: the top exponent bit clear keeps E4M3 codes finite; 4-bit: any code.
    const uint8_t mask = W::kWeightNibbles == 2 ? 0xBF : 0xFF;
    for (uint8_t& b : out) b = uint8_t(rng()) & mask;
  }
  return out;
}

// One scale entry, the same in every group: about 1 / (3 sqrt(K)) or a power of two near it.
template <class W>
std::vector<uint8_t> scale_codes(size_t entries, int k) {
  std::vector<uint8_t> out(entries * W::kScaleBytes);
  const float s = 1.0f / (3.0f * std::sqrt(float(k)));
  for (size_t j = 0; j < entries; ++j) {
    if constexpr (std::is_same_v<W, FP8WeightTraits>) {
      std::memcpy(&out[4 * j], &s, 4);
    } else if constexpr (std::is_same_v<W, WNA16WeightTraits>) {
      const uint16_t c = code16<BFloat16>(s);
      std::memcpy(&out[2 * j], &c, 2);
    } else if constexpr (std::is_same_v<W, NVFP4WeightTraits>) {
      out[j] = 0x08;  // E4M3 2^-6
    } else if constexpr (std::is_same_v<W, MXFP4WeightTraits>) {
      out[j] = uint8_t(127 + std::lround(std::log2(s)));  // E8M0
    }
  }
  return out;
}

uint64_t addr(const void* p) { return reinterpret_cast<uint64_t>(p); }

template <class W, class T>
int run(int tokens, int runs, int n_experts, bool even) {
  MOEConfigV2 cfg;
  cfg.expert_num = n_experts;
  cfg.top_k = kTopK;
  cfg.hidden_size = kHidden;
  cfg.intermediate_size = kInter;
  cfg.group_max_len = 1024;
  cfg.groupN = kGroupN<W>;
  cfg.groupK = kGroupK<W>;
  cfg.use_gpu_prefill = false;

  std::mt19937 rng(1);
  const size_t e = n_experts, h = kHidden, i = kInter;
  const std::vector<uint8_t> w13 = weight_codes<W, T>(e * 2 * i * h, kHidden, rng);
  const std::vector<uint8_t> w2 = weight_codes<W, T>(e * h * i, kInter, rng);
  const size_t s13_entries = e * 2 * i / kGroupN<W> * (h / kGroupK<W>);
  const size_t s2_entries = e * h / kGroupN<W> * (i / kGroupK<W>);
  const std::vector<uint8_t> s13 = scale_codes<W>(s13_entries, kHidden), s2 = scale_codes<W>(s2_entries, kInter);
  const std::vector<float> g13(e * 2, 1.0f), g2(e, 1.0f);
  const bool scales = W::kScaleBytes > 0;
  MOE_V2<W, T> layer(cfg, addr(w13.data()), addr(w2.data()), scales ? addr(s13.data()) : 0,
                     scales ? addr(s2.data()) : 0, W::kReadsGlobalScale ? addr(g13.data()) : 0,
                     W::kReadsGlobalScale ? addr(g2.data()) : 0);

  std::vector<T> input(size_t(tokens) * h);
  std::normal_distribution<float> normal;
  for (T& x : input) x.bits = code16<T>(normal(rng));
  std::vector<int32_t> ids(size_t(tokens) * kTopK);
  std::vector<float> weights(ids.size());
  std::vector<int32_t> perm(n_experts);
  for (int t = 0; t < tokens; ++t) {
    for (int x = 0; x < n_experts; ++x) perm[size_t(x)] = x;
    for (int j = 0; j < kTopK; ++j) {
      std::swap(perm[size_t(j)], perm[size_t(j) + rng() % size_t(n_experts - j)]);
      ids[size_t(t) * kTopK + j] = even ? (t * kTopK + j) % n_experts : perm[size_t(j)];
      weights[size_t(t) * kTopK + j] = std::uniform_real_distribution<float>(0.2f, 1.0f)(rng) / kTopK;
    }
  }
  std::vector<float> output(size_t(tokens) * h);

  namespace st = stage_timers;
  int64_t best[st::kStages] = {};
  double best_s = 1e30;
  for (int r = 0; r <= runs; ++r) {  // run 0 warms up
    st::reset();
    const auto t0 = Clock::now();
    layer.forward_prefill(tokens, kTopK, ids.data(), weights.data(), input.data(), output.data());
    const double s = seconds_since(t0);
    if (r > 0 && s < best_s) {
      best_s = s;
      for (int x = 0; x < st::kStages; ++x) best[x] = st::nanoseconds[x].load();
    }
  }

  const int threads = Backend_NUMA::get_instance()->max_threads_;
  const double flops = 2.0 * tokens * kTopK * 3.0 * kHidden * kInter;
  std::printf("%s, %d experts, %s routing, %d tokens in passes of %d, %d workers: fastest of %d runs %.2f ms, "
              "%.0f GFLOP/s\n",
              W::kName, n_experts, even ? "even" : "random", tokens, cfg.group_max_len, threads, runs, best_s * 1e3,
              flops / best_s / 1e9);
  auto ms = [&](int x) { return best[x] / 1e6; };
  const char* pass_names[] = {"routing", "input copy", "scatter", "gate+up job", "down job", "combine"};
  double staged = 0;
  std::printf("  pass stages (wall)        ms   share\n");
  for (int x = 0; x < st::kPassStages; ++x) {
    staged += ms(x);
    std::printf("  %-20s %9.2f %6.1f%%\n", pass_names[x], ms(x), 100.0 * ms(x) / (best_s * 1e3));
  }
  const double rest = best_s * 1e3 - staged;
  std::printf("  %-20s %9.2f %6.1f%%\n", "chunk loop, rest", rest, 100.0 * rest / (best_s * 1e3));
  // Worker time in a job: workers x its wall time; what the task parts do
  // not fill is waiting for the last task, task set-up and the pool.
  const double gu = threads * ms(st::kGateUp), dn = threads * ms(st::kDown);
  std::printf("  task parts (all workers)  ms   of the job's worker time\n");
  std::printf("  %-20s %9.2f %6.1f%%\n", "gate GEMM", ms(st::kGateGemm), 100.0 * ms(st::kGateGemm) / gu);
  std::printf("  %-20s %9.2f %6.1f%%\n", "up GEMM", ms(st::kUpGemm), 100.0 * ms(st::kUpGemm) / gu);
  std::printf("  %-20s %9.2f %6.1f%%\n", "activation", ms(st::kActivation), 100.0 * ms(st::kActivation) / gu);
  const double gu_idle = gu - ms(st::kGateGemm) - ms(st::kUpGemm) - ms(st::kActivation);
  std::printf("  %-20s %9.2f %6.1f%%\n", "gate+up other/idle", gu_idle, 100.0 * gu_idle / gu);
  std::printf("  %-20s %9.2f %6.1f%%\n", "down GEMM", ms(st::kDownGemm), 100.0 * ms(st::kDownGemm) / dn);
  std::printf("  %-20s %9.2f %6.1f%%\n", "down other/idle", dn - ms(st::kDownGemm), 100.0 * (dn - ms(st::kDownGemm)) / dn);
  // The kernels' own rate inside the layer, comparable with one core's tile
  // figure of bench_kernels.
  const double matrix_flops = 2.0 * tokens * kTopK * kHidden * kInter;
  std::printf("  kernel rate per worker: gate+up %.1f GFLOP/s, down %.1f GFLOP/s\n",
              2 * matrix_flops / (ms(st::kGateGemm) + ms(st::kUpGemm)) / 1e6, matrix_flops / ms(st::kDownGemm) / 1e6);
  return 0;
}

}  // namespace
#endif

int main(int argc, char** argv) {
  const bench::Args args(argc, argv, kUsage, 5);
  const std::string fmt = args.text(0, "bf16");
  if (std::find(std::begin(kFormats), std::end(kFormats), fmt) == std::end(kFormats))
    args.refuse("unknown format '" + fmt + "'");
  const int tokens = int(args.integer(1, "tokens", 2048, 1, INT_MAX));
  const int runs = int(args.integer(2, "runs", 5, 1, INT_MAX));
  const int experts = int(args.integer(3, "experts", 128, kTopK, INT_MAX));
  const std::string routing = args.text(4, "random");
  if (routing != "random" && routing != "even") args.refuse("unknown routing '" + routing + "'");
#ifndef ORVO_STAGE_TIMERS
  (void)tokens, (void)runs, (void)experts;
  std::fprintf(stderr, "bench_stages needs a build configured with -DORVO_STAGE_TIMERS=ON\n");
  return 2;
#else
  const bool even = routing == "even";
  Backend_NUMA::init(1, 0, 0);
  if (fmt == "bf16") return run<BF16WeightTraits, BFloat16>(tokens, runs, experts, even);
  if (fmt == "fp16") return run<FP16WeightTraits, Float16>(tokens, runs, experts, even);
  if (fmt == "fp8") return run<FP8WeightTraits, BFloat16>(tokens, runs, experts, even);
  if (fmt == "wna16") return run<WNA16WeightTraits, BFloat16>(tokens, runs, experts, even);
  if (fmt == "nvfp4") return run<NVFP4WeightTraits, BFloat16>(tokens, runs, experts, even);
  return run<MXFP4WeightTraits, BFloat16>(tokens, runs, experts, even);
#endif
}
