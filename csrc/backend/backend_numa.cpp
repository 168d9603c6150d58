#include "backend/backend_numa.h"

#include <pthread.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "backend/gpu_numa.h"
#include "backend/log.h"
#include "backend/platform.h"

using orvo::log_line;

Backend_NUMA* Backend_NUMA::instance_ = nullptr;
std::mutex Backend_NUMA::init_mutex_;
int Backend_NUMA::num_numa_nodes_ = 0;
NumaRange Backend_NUMA::curr_process_numa_ = {0, 0};

void Backend_NUMA::init(int num_processes, int process_id, int gpu_id) {
  check_not_forked();
  std::lock_guard<std::mutex> lock(init_mutex_);
  if (instance_ != nullptr) return;
  watch_for_fork();
  // A constructor that raises frees the storage and leaves instance_ null, so
  // the next init builds the pool afresh.
  instance_ = new Backend_NUMA(num_processes, process_id, gpu_id);
}

void Backend_NUMA::refuse_forked_child() {
  throw std::runtime_error(
      "Backend_NUMA: the worker pool does not survive fork: this process was forked after the pool had "
      "started, and its worker threads exist only in the parent. Start child processes that use this module "
      "with the spawn start method (multiprocessing.get_context(\"spawn\")).");
}

// Caller holds init_mutex_. Registered once, before the first pool starts.
void Backend_NUMA::watch_for_fork() {
  static bool watching = false;
  if (watching) return;
  if (const int err = pthread_atfork(nullptr, nullptr, &Backend_NUMA::on_fork_child); err != 0)
    throw std::system_error(err, std::generic_category(), "Backend_NUMA: pthread_atfork");
  watching = true;
}

// Runs in the child right after fork, while it has a single thread.
void Backend_NUMA::on_fork_child() {
  if (instance_ != nullptr) forked_after_start_ = true;
}

namespace {

std::string transformed(const char* value, int (*f)(int)) {
  std::string s(value);
  for (char& c : s) c = static_cast<char>(f(static_cast<unsigned char>(c)));
  return s;
}

bool all_digits(const char* s) {
  for (; *s != '\0'; ++s) {
    if (!std::isdigit(static_cast<unsigned char>(*s))) return false;
  }
  return true;
}

// Digits only; a value beyond int saturates (it then exceeds any core share).
int parse_digits(const char* s) {
  long long v = 0;
  for (; *s != '\0'; ++s) {
    v = v * 10 + (*s - '0');
    if (v > INT_MAX) return INT_MAX;
  }
  return static_cast<int>(v);
}

}  // namespace

Backend_NUMA::Backend_NUMA(int num_processes, int process_id, int gpu_id) {
  // Every later step divides by the process count and indexes by the process id.
  if (num_processes < 1) {
    throw std::invalid_argument("Backend_NUMA: num_processes must be at least 1, got " +
                                std::to_string(num_processes));
  }
  if (process_id < 0 || process_id >= num_processes) {
    throw std::invalid_argument("Backend_NUMA: process_id " + std::to_string(process_id) +
                                " outside [0, " + std::to_string(num_processes) + ")");
  }
  num_processes_ = num_processes;
  process_id_ = process_id;
  gpu_id_ = map_cuda_visible_device(gpu_id);

  orvo::Platform& plat = orvo::platform();
  if (plat.numa_available() < 0) {
    std::cerr << "NUMA not available! abort.\n";
    std::cerr.flush();
    std::abort();
  }
  num_numa_nodes_ = plat.num_configured_nodes();

  detect_topology();
  read_environment();

  log_line(std::cout, "Process ", process_id_, "/", num_processes_, " using ", max_threads_, " threads",
           " (total across all processes: ", max_threads_ * num_processes_, "/", num_cpus_, " CPUs)");

  thread_info_.assign(static_cast<size_t>(max_threads_), WorkerInfo{});
  node_threads_.assign(static_cast<size_t>(num_numa_nodes_), {});
  place_process();

  // All control blocks exist before the first worker, which may read any of them.
  thread_states_.reserve(static_cast<size_t>(max_threads_));
  for (int i = 0; i < max_threads_; ++i) thread_states_.push_back(new WorkerState());
  task_errors_.assign(static_cast<size_t>(max_threads_), nullptr);
  start_workers();

  log_line(std::cout, "Backend_NUMA init suscess, numa nodes: ",
           curr_process_numa_.end_node - curr_process_numa_.start_node, " cors:", num_cores_,
           " cpus:", num_cpus_, " max_threads: ", max_threads_);
}

// Power saving, the thread count (checked against the cores first) and the
// binding, each announced as it is taken from the environment.
void Backend_NUMA::read_environment() {
  const int n_nodes = num_numa_nodes_;

  power_saving_ = false;
  if (const char* v = std::getenv("ORVO_POWER_SAVING")) {
    const std::string lower = transformed(v, ::tolower);
    if (lower == "1" || lower == "true" || lower == "yes" || lower == "on") {
      power_saving_ = true;
      log_line(std::cout, "Using ORVO_POWER_SAVING from environment: ", lower);
    }
  }

  if (num_cores_ < n_nodes) {
    throw std::runtime_error(orvo::concat("Total available physical cores: ", num_cores_,
                                          " less than NUMA nodes: ", n_nodes));
  }

  const int share = num_cores_ / num_processes_;
  // A pool without workers could run no job: refuse it before it exists.
  if (share < 1) {
    throw std::runtime_error(orvo::concat("Backend_NUMA: num_processes ", num_processes_,
                                          " exceeds the physical cores: ", num_cores_,
                                          "; each process needs at least one core for its workers"));
  }
  if (const char* v = std::getenv("ORVO_THREADS"); v != nullptr && all_digits(v)) {
    const int requested = parse_digits(v);
    max_threads_ = requested;
    if (requested > share) {
      // A value too big for an int saturated: report what was given.
      log_line(std::cout, "ORVO_THREADS ", requested == INT_MAX ? std::string(v) : std::to_string(requested),
               " exceeds physical cores per GPU (", share, "), adjusting to ", share);
      max_threads_ = share;
    } else {
      log_line(std::cout, "Using ORVO_THREADS from environment: ", requested);
    }
  }
  if (max_threads_ == 0) {
    max_threads_ = share;
    log_line(std::cout, "Auto-calculated threads per process: ", max_threads_, " (physical cores: ",
             num_cores_, ", processes/GPUs: ", num_processes_, ")");
  }

  thread_binding_ = CPU_CORE;
  if (const char* v = std::getenv("ORVO_THREAD_BINDING")) {
    const std::string upper = transformed(v, ::toupper);
    if (upper == "CPU_CORE" || upper == "CORE") {
      thread_binding_ = CPU_CORE;
      log_line(std::cout, "Using thread binding to CPU cores");
    } else if (upper == "NUMA_NODE" || upper == "NODE") {
      thread_binding_ = NUMA_NODE;
      log_line(std::cout, "Using thread binding to NUMA nodes");
    } else {
      log_line(std::cerr, "Warning: Invalid value for ORVO_THREAD_BINDING: '", upper,
               "'. Using default (CPU_CORE).");
    }
  }
}

void Backend_NUMA::start_workers() {
  orvo::Platform& plat = orvo::platform();
  threads_.reserve(static_cast<size_t>(max_threads_));  // push_back below cannot fail
  for (int i = 0; i < max_threads_; ++i) {
    std::string why;
    try {
      threads_.push_back(plat.start_thread([this, i] { worker_loop(i); }));
      continue;
    } catch (const std::exception& e) {
      why = e.what();
    } catch (...) {
      why = "unknown error";
    }
    // A pool short of workers is kept nowhere: the next init starts clean.
    stop_workers();
    throw std::runtime_error(orvo::concat("Backend_NUMA: cannot start worker thread ", i, " of ", max_threads_,
                                          ": ", why));
  }
}

// The started workers poll this object and their control blocks: both may go
// only once every one of them has read EXIT and returned.
void Backend_NUMA::stop_workers() {
  for (size_t i = 0; i < threads_.size(); ++i) thread_states_[i]->status.store(EXIT, std::memory_order_release);
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  for (WorkerState* s : thread_states_) delete s;
  thread_states_.clear();
}
