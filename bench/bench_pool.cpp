// Worker pool figures on this machine (run by hand):
//  - round trip of an empty job, one index per worker and one index in all;
//  - speed-up of equal compute-bound tasks of about 100 us over running them
//    one after another on the calling thread, against the number of workers.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "backend/backend_numa.h"
#include "bench_args.h"
#include "bench_threads.h"

namespace {

constexpr const char* kUsage =
    "usage: bench_pool\n"
    "  Worker pool figures: empty-job round trips, and the speed-up of equal tasks of\n"
    "  about 100 us over running them one after another. Takes no arguments; the pool\n"
    "  reads ORVO_THREADS, ORVO_POWER_SAVING and ORVO_THREAD_BINDING as the module does.\n";

using bench::Clock;
using bench::seconds_since;

// A dependent chain of multiply-adds: pure core work, no memory traffic.
__attribute__((noinline)) float spin_work(int iterations, float seed) {
  float x = seed;
  for (int i = 0; i < iterations; ++i) {
    x = x * 0.999999f + 0.5f;
    asm volatile("" : "+x"(x));
  }
  return x;
}

std::vector<float> g_sink;

// Median per-job time in microseconds over batches of back-to-back jobs;
// bounded in time so that a busy machine does not stall the run.
double round_trip_us(Backend_NUMA& pool, int task_num) {
  constexpr int kJobsPerBatch = 200;
  std::vector<double> batch;
  const auto start = Clock::now();
  while (batch.size() < 41 && (batch.size() < 3 || seconds_since(start) < 2.0)) {
    const auto t0 = Clock::now();
    for (int r = 0; r < kJobsPerBatch; ++r) pool.do_k_work_stealing_job(1, task_num, nullptr, [](int) {}, nullptr);
    batch.push_back(seconds_since(t0) * 1e6 / kJobsPerBatch);
  }
  std::sort(batch.begin(), batch.end());
  return batch[batch.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  bench::Args(argc, argv, kUsage, 0);
  Backend_NUMA::init(1, 0, 0);
  Backend_NUMA& pool = *Backend_NUMA::get_instance();
  const int workers = pool.max_threads_;
  g_sink.assign(static_cast<size_t>(workers) * 1000, 0.0f);

  // Warm up so that every worker is in its busy-poll phase.
  for (int i = 0; i < 100; ++i) pool.do_k_work_stealing_job(1, workers, nullptr, [](int) {}, nullptr);
  const double all = round_trip_us(pool, workers);
  const double one = round_trip_us(pool, 1);

  // About 100 us of work per task, from the fastest of many timed runs (the
  // least disturbed by other load on the machine).
  auto fastest = [](int iters, int runs) {
    double best = 1e30;
    for (int r = 0; r < runs; ++r) {
      const auto t0 = Clock::now();
      g_sink[0] = spin_work(iters, 1.0f);
      best = std::min(best, seconds_since(t0));
    }
    return best;
  };
  const int probe = 1 << 16;
  const int iters = static_cast<int>(probe * (100e-6 / fastest(probe, 50)));
  const double task_s = fastest(iters, 100);

  // The tasks one after another take tasks * task_s on one core; the job is
  // timed as the fastest of several runs.
  const int tasks = workers * 40;
  g_sink.resize(static_cast<size_t>(tasks));
  auto task = [iters](int t) { g_sink[static_cast<size_t>(t)] = spin_work(iters, static_cast<float>(t)); };
  double best_par = 1e30;
  for (int rep = 0; rep < 10; ++rep) {
    const auto t0 = Clock::now();
    pool.do_k_work_stealing_job(1, tasks, nullptr, task, nullptr);
    best_par = std::min(best_par, seconds_since(t0));
  }
  const double best_seq = tasks * task_s;
  const double speedup = best_seq / best_par;

  std::printf("workers: %d\n", workers);
  std::printf("empty job round trip, one index per worker: %.2f us (goal < 10 us)\n", all);
  std::printf("empty job round trip, one index in all:     %.2f us\n", one);
  std::printf("task length: %.1f us, tasks: %d\n", best_seq / tasks * 1e6, tasks);
  std::printf("speed-up: %.2f on %d workers = %.2f x workers (goal >= 0.90)\n", speedup, workers,
              speedup / workers);
  return 0;
}
