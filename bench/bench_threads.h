// Thread and timing helpers shared by the benchmarks: pin to the CPUs this
// process may run on (so that taskset and cgroup limits are obeyed), and time
// a body run on all of them at once, without thread start-up in the figure.
#pragma once

#include <immintrin.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

inline void pin_to_cpu(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

// The CPUs of the process affinity mask, in ascending order.
inline std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof(set), &set);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  return cpus;
}

// Runs body(i) on one thread per entry of cpus, all released together once
// every thread is ready; returns the time from the release to the last
// finish. setup(i) runs before, on the same pinned thread (first touch of its
// memory), and is not timed.
template <typename Setup, typename Body>
double run_on_all(const std::vector<int>& cpus, Setup setup, Body body) {
  const int n = int(cpus.size());
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&, i] {
      pin_to_cpu(cpus[size_t(i)]);
      setup(i);
      ready.fetch_add(1);
      while (!go.load()) _mm_pause();
      body(i);
    });
  while (ready.load() < n) _mm_pause();
  const auto t0 = Clock::now();
  go.store(true);
  for (auto& t : threads) t.join();
  return seconds_since(t0);
}

}  // namespace bench
