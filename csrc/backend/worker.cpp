// Worker threads: pin once, then poll the own status word; run the own range,
// help the running workers of the same node, go idle with a time-based back-off.
#include <sched.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>

#include "backend/backend_numa.h"
#include "backend/platform.h"

namespace orvo {

void backoff(Backoff step) {
  timespec ts{0, 0};
  switch (step) {
    case Backoff::Spin: return;
    case Backoff::Yield: sched_yield(); return;
    case Backoff::Sleep1ms: ts = {0, 1'000'000}; break;
    case Backoff::Sleep1s: ts = {1, 0}; break;
    case Backoff::Sleep2s: ts = {2, 0}; break;
    case Backoff::Sleep4s: ts = {4, 0}; break;
  }
  // The same record is request and remainder: a signal only shortens the rest.
  while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
  }
}

}  // namespace orvo

namespace {

using Clock = std::chrono::steady_clock;

void pin_worker(int binding, int cpu, int node) {
  orvo::Platform& plat = orvo::platform();
  if (binding == NUMA_NODE) {
    plat.bind_thread_to_node(node);
    return;
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  if (cpu >= 0 && cpu < CPU_SETSIZE) CPU_SET(cpu, &set);
  if (plat.set_thread_affinity(sizeof(set), &set) != 0) {
    std::perror("sched_setaffinity failed");
    std::exit(1);
  }
  if (plat.bind_memory_to_node(node) != 0) {
    const int err = errno;
    std::cerr << "set_mempolicy failed for node " << node << ": " << err << " (" << std::strerror(err)
              << ")\n";
    std::cerr.flush();
    std::abort();
  }
}

}  // namespace

void Backend_NUMA::worker_loop(int i) {
  Clock::time_point idle_since = Clock::now();
  const WorkerInfo& me = thread_info_[static_cast<size_t>(i)];
  const int node = me.node_id;
  const int cpu = me.cpu_id;
  thread_id_ = i;
  numa_node_ = node;
  pin_worker(thread_binding_, cpu, node);

  WorkerState& state = *thread_states_[static_cast<size_t>(i)];
  while (true) {
    const int status = state.status.load(std::memory_order_acquire);
    if (status == RUNNING) {
      run_job(i, node);
      idle_since = Clock::now();
    } else if (status == IDLE) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - idle_since);
      orvo::backoff(orvo::backoff_step(elapsed.count(), power_saving_));
    } else if (status == EXIT) {
      return;
    }
  }
}

void Backend_NUMA::run_job(int i, int node) {
  WorkerState& own = *thread_states_[static_cast<size_t>(i)];
  std::exception_ptr& error = task_errors_[static_cast<size_t>(i)];
  // A throwing callback must not end the process or leave the poster waiting:
  // the job runs on and the poster rethrows this worker's first error.
  auto call = [&error](const Callback& f, int arg) {
    try {
      f(arg);
    } catch (...) {
      if (!error) error = std::current_exception();
    }
  };

  if (init_func_) call(init_func_, i);
  while (own.status.load(std::memory_order_acquire) == RUNNING) {
    const int t = orvo::claim_index(own);
    if (t < 0) break;
    call(compute_func_, t);
  }
  // Help the workers of this node only: their indices address this node's data.
  for (const int j : node_threads_[static_cast<size_t>(node)]) {
    if (j == i) continue;
    WorkerState& victim = *thread_states_[static_cast<size_t>(j)];
    if (victim.status.load(std::memory_order_acquire) != RUNNING) continue;
    for (int t = orvo::claim_index(victim); t >= 0; t = orvo::claim_index(victim)) call(compute_func_, t);
  }
  if (finalize_func_) call(finalize_func_, i);
  own.status.store(IDLE, std::memory_order_release);
}
