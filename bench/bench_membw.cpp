// Machine limits that the MoE benchmark divides by: the read bandwidth of all
// cores streaming a buffer far larger than the last-level cache, and the
// AVX-512 fused multiply-add peak of all cores.
//
// The bandwidth is the best of one and several streams per thread: one
// sequential stream per core does not always keep enough misses in flight to
// reach the limit, and a share of an understated limit would be overstated.
//
// Prints the lines that bench/bench_moe.py parses (those asked for):
//   read_bw_GBps <value>
//   fma_peak_GFLOPS <value>

#include <immintrin.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_alloc.h"
#include "bench_args.h"
#include "bench_threads.h"

namespace {

constexpr const char* kUsage =
    "usage: bench_membw [threads] [buffer MiB] [bw|fma|all]\n"
    "  threads     measuring threads, pinned to the CPUs this process may run on in turn\n"
    "              (1 to 1024; default: one per such CPU)\n"
    "  buffer MiB  buffer the read bandwidth streams, far larger than the last-level cache\n"
    "              (default: 2048)\n"
    "  bw|fma|all  the limit(s) to measure: read bandwidth, FMA peak or both (default: all)\n";

using bench::allowed_cpus;
using bench::run_on_all;

// The first n CPUs of the process affinity mask, so that the threads stay
// inside a taskset or cgroup limit; more threads than CPUs take them in turn.
std::vector<int> worker_cpus(int n) {
  const std::vector<int> allowed = allowed_cpus();
  std::vector<int> cpus(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) cpus[static_cast<size_t>(i)] = allowed[static_cast<size_t>(i) % allowed.size()];
  return cpus;
}

void no_op(int) {}

float lane_sum(__m512 v) {
  alignas(64) float lanes[16];
  _mm512_store_ps(lanes, v);
  float s = 0;
  for (float x : lanes) s += x;
  return s;
}

// Sums a slice as S streams read side by side (stream j is the j-th of S equal
// parts), with eight independent vector accumulators, so that the loads, not
// the adds, limit the rate. n is a multiple of 128 * S.
template <int S>
float read_slice(const float* p, size_t n) {
  const size_t len = n / S;
  __m512 acc[8];
  for (__m512& a : acc) a = _mm512_setzero_ps();
  for (size_t i = 0; i < len; i += 128 / S) {
    for (int j = 0; j < S; ++j) {
      const float* q = p + j * len + i;
      for (int v = 0; v < 8 / S; ++v) {
        __m512& a = acc[(j * (8 / S) + v) % 8];
        a = _mm512_add_ps(a, _mm512_load_ps(q + 16 * v));
      }
    }
  }
  __m512 s = _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(acc[0], acc[1]), _mm512_add_ps(acc[2], acc[3])),
                           _mm512_add_ps(_mm512_add_ps(acc[4], acc[5]), _mm512_add_ps(acc[6], acc[7])));
  return lane_sum(s);
}

// The best rate of one, two, four and eight streams per thread.
double read_bandwidth(const std::vector<int>& cpus, size_t bytes) {
  const int threads = static_cast<int>(cpus.size());
  size_t n = bytes / sizeof(float);
  n -= n % (128 * 8 * static_cast<size_t>(threads));
  float* buf = static_cast<float*>(bench::alloc_or_exit("bench_membw", 64, n * sizeof(float)));
  const size_t per = n / threads;
  // Each thread first touches its own slice, as the layer's workers do.
  run_on_all(cpus, [&](int t) { std::memset(buf + t * per, 0, per * sizeof(float)); }, no_op);
  std::vector<float> sink(threads);
  double best = 0;
  auto measure = [&](auto read) {
    for (int rep = 0; rep < 3; ++rep) {
      double s = run_on_all(cpus, no_op, [&](int t) { sink[t] += read(buf + t * per, per); });
      best = std::max(best, n * sizeof(float) / s / 1e9);
    }
  };
  measure(read_slice<1>);
  measure(read_slice<2>);
  measure(read_slice<4>);
  measure(read_slice<8>);
  volatile float keep = sink[0];
  (void)keep;
  std::free(buf);
  return best;
}

// Twelve independent FMA chains per thread, held in registers, hide the FMA
// latency on every current AVX-512 core (latency 4, two ports).
double fma_chains(long iters) {
  __m512 a0 = _mm512_set1_ps(1.0f), a1 = _mm512_set1_ps(1.1f), a2 = _mm512_set1_ps(1.2f),
         a3 = _mm512_set1_ps(1.3f), a4 = _mm512_set1_ps(1.4f), a5 = _mm512_set1_ps(1.5f),
         a6 = _mm512_set1_ps(1.6f), a7 = _mm512_set1_ps(1.7f), a8 = _mm512_set1_ps(1.8f),
         a9 = _mm512_set1_ps(1.9f), a10 = _mm512_set1_ps(2.0f), a11 = _mm512_set1_ps(2.1f);
  const __m512 m = _mm512_set1_ps(0.999999f), c = _mm512_set1_ps(1e-7f);
  for (long it = 0; it < iters; ++it) {
    a0 = _mm512_fmadd_ps(a0, m, c);
    a1 = _mm512_fmadd_ps(a1, m, c);
    a2 = _mm512_fmadd_ps(a2, m, c);
    a3 = _mm512_fmadd_ps(a3, m, c);
    a4 = _mm512_fmadd_ps(a4, m, c);
    a5 = _mm512_fmadd_ps(a5, m, c);
    a6 = _mm512_fmadd_ps(a6, m, c);
    a7 = _mm512_fmadd_ps(a7, m, c);
    a8 = _mm512_fmadd_ps(a8, m, c);
    a9 = _mm512_fmadd_ps(a9, m, c);
    a10 = _mm512_fmadd_ps(a10, m, c);
    a11 = _mm512_fmadd_ps(a11, m, c);
  }
  __m512 s = _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(a0, a1), _mm512_add_ps(a2, a3)),
                           _mm512_add_ps(_mm512_add_ps(a4, a5), _mm512_add_ps(a6, a7)));
  s = _mm512_add_ps(s, _mm512_add_ps(_mm512_add_ps(a8, a9), _mm512_add_ps(a10, a11)));
  return lane_sum(s);
}

double fma_peak(const std::vector<int>& cpus) {
  const int threads = static_cast<int>(cpus.size());
  const long iters = 20'000'000;
  std::vector<double> sink(threads);
  double best = 0;
  for (int rep = 0; rep < 3; ++rep) {
    double s = run_on_all(cpus, no_op, [&](int t) { sink[t] += fma_chains(iters); });
    best = std::max(best, 2.0 * 16 * 12 * iters * threads / s / 1e9);
  }
  volatile double keep = sink[0];
  (void)keep;
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Args args(argc, argv, kUsage, 3);
  // CPU_SETSIZE bounds the CPUs the affinity mask can name.
  const int threads = int(args.integer(0, "threads", long(allowed_cpus().size()), 1, CPU_SETSIZE));
  const size_t mib = size_t(args.integer(1, "buffer MiB", 2048, 1, 1L << 30));
  const std::string what = args.text(2, "all");
  if (what != "bw" && what != "fma" && what != "all") args.refuse("unknown argument '" + what + "'");
  // read_bandwidth splits the buffer into 128 x 8 floats per thread at least.
  if (what != "fma" && (mib << 20) < size_t(threads) * 128 * 8 * sizeof(float))
    args.refuse("a buffer of " + std::to_string(mib) + " MiB is too small for " + std::to_string(threads) +
                " threads");
  const std::vector<int> cpus = worker_cpus(threads);
  if (what != "fma") std::printf("read_bw_GBps %.2f\n", read_bandwidth(cpus, mib << 20));
  if (what != "bw") std::printf("fma_peak_GFLOPS %.1f\n", fma_peak(cpus));
  return 0;
}
