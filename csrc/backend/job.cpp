// The blocking work-stealing job: indices split over the nodes of the process
// by numa_share, then over each node's workers by the same rule.
#include <sched.h>

#include <climits>
#include <stdexcept>

#include "backend/backend_numa.h"
#include "backend/numa_share.h"

void Backend_NUMA::do_k_work_stealing_job(int k, int task_num, const Callback& init, const Callback& compute,
                                          const Callback& finalize) {
  check_not_forked();
  // The poster's own worker would stay RUNNING, so a nested wait would never end.
  if (thread_id_ != -1) {
    throw std::runtime_error("Backend_NUMA::do_k_work_stealing_job: cannot post a job from a worker thread");
  }
  if (k < 0 || task_num < 0 || static_cast<long long>(k) * task_num > INT_MAX) {
    throw std::invalid_argument("Backend_NUMA::do_k_work_stealing_job: k * task_num must lie in [0, INT_MAX]");
  }
  std::lock_guard<std::mutex> lock(job_mutex_);

  init_func_ = init;
  compute_func_ = compute;
  finalize_func_ = finalize;

  const int start = curr_process_numa_.start_node;
  const int end = curr_process_numa_.end_node;
  const int n_nodes = end - start;
  // Every node is checked before any worker starts, so a failed post leaves none running.
  for (int node = start; node < end; ++node) {
    if (node_threads_[static_cast<size_t>(node)].empty()) {
      throw std::runtime_error("Backend_NUMA::do_k_work_stealing_job: n_threads == 0");
    }
  }

  int next_index = 0;
  for (int node = start; node < end; ++node) {
    const int m = k * orvo::numa_share(task_num, n_nodes, node - start).count;
    if (m == 0) continue;
    const std::vector<int>& workers = node_threads_[static_cast<size_t>(node)];
    const int s = static_cast<int>(workers.size());
    for (int j = 0; j < s; ++j) {
      WorkerState& w = *thread_states_[static_cast<size_t>(workers[static_cast<size_t>(j)])];
      const int count = orvo::numa_share(m, s, j).count;
      if (count > 0) {
        // Range before status: a worker that reads RUNNING sees its range and the callbacks.
        w.next.store(next_index, std::memory_order_relaxed);
        w.end = next_index + count;
        w.status.store(RUNNING, std::memory_order_release);
      } else {
        w.status.store(IDLE, std::memory_order_release);
        w.end = -1;
        w.next.store(0, std::memory_order_relaxed);
      }
      next_index += count;
    }
  }

  for (int w = 0; w < max_threads_; ++w) {
    const WorkerState& state = *thread_states_[static_cast<size_t>(w)];
    while (state.status.load(std::memory_order_acquire) == RUNNING) {
      if (power_saving_) sched_yield();
    }
  }

  for (std::exception_ptr& e : task_errors_) {
    if (e) {
      std::exception_ptr first = e;
      for (std::exception_ptr& rest : task_errors_) rest = nullptr;
      std::rethrow_exception(first);
    }
  }
}
