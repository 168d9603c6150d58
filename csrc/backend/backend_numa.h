#pragma once
// The process-wide worker pool: CPU and NUMA topology, placement of this
// process on a node interval and on physical cores, one pinned worker per
// assigned core, and blocking work-stealing jobs over task indices whose
// split over nodes matches the placement of node-local data (numa_share).
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "backend/worker_state.h"

// Half-open interval [start_node, end_node) of NUMA node ids.
struct NumaRange {
  int start_node;
  int end_node;
};

// One online CPU. core_id numbers the (package, core) pairs process-wide in
// order of first appearance; smt_index counts lower CPUs of the same core.
struct CpuInfo {
  int cpu_id;
  int core_id;
  int node_id;
  int package_id;
  int smt_index;
};
static_assert(sizeof(CpuInfo) == 5 * sizeof(int), "CpuInfo is five ints");

// One worker: its index, its CPU, and that CPU's topology.
struct WorkerInfo {
  int thread_id;
  int cpu_id;
  int core_id;
  int node_id;
  int package_id;
  int smt_index;
};
static_assert(sizeof(WorkerInfo) == 6 * sizeof(int), "WorkerInfo is six ints");

enum ThreadBinding : int { CPU_CORE = 0, NUMA_NODE = 1 };

class Backend_NUMA {
 public:
  using Callback = std::function<void(int)>;

  // Creates the pool unless it exists; the first caller's arguments decide.
  // Raises std::invalid_argument unless num_processes >= 1 and
  // 0 <= process_id < num_processes, and std::runtime_error when the share
  // of physical cores leaves this process no worker or a worker thread cannot
  // be started; a pool that failed to start is not kept.
  static void init(int num_processes, int process_id, int gpu_id);
  // The pool, or null before the first successful init.
  static Backend_NUMA* get_instance() { return instance_; }

  // Raises std::runtime_error in a child forked after the pool had started:
  // fork copies the pool but none of its workers, so a job would wait for
  // them for ever. Every entry that posts a job or creates the pool checks it.
  static void check_not_forked() {
    if (forked_after_start_) refuse_forked_child();
  }

  // Runs compute(t) once for every t in [0, k * task_num) on the workers and
  // returns when all are done. The u-th node of curr_process_numa_ gets the
  // indices of units numa_share(task_num, nodes, u), run only by its workers
  // (node_task, job_task.h, decodes an index on its node).
  // init/finalize (may be empty) run on each participating worker before its
  // first and after its last task. Posters are serialised; posting from a
  // worker raises; the first exception a callback throws (lowest worker
  // index) is rethrown here once the job is over.
  void do_k_work_stealing_job(int k, int task_num, const Callback& init, const Callback& compute,
                              const Callback& finalize);

  Backend_NUMA(const Backend_NUMA&) = delete;
  Backend_NUMA& operator=(const Backend_NUMA&) = delete;

  static Backend_NUMA* instance_;
  static std::mutex init_mutex_;
  static int num_numa_nodes_;               // configured nodes; 0 before creation
  static NumaRange curr_process_numa_;      // {0, 0} before creation
  // Defined here with their constant start value, so that every user reads
  // them directly rather than through a thread-local init wrapper.
  static inline thread_local int numa_node_ = -1;  // -1 off the workers
  static inline thread_local int thread_id_ = -1;  // -1 off the workers

  // Settings and topology, fixed once constructed (read-only to other code).
  bool power_saving_ = false;
  int thread_binding_ = CPU_CORE;
  int max_threads_ = 0;
  int num_cpus_ = 0;
  int num_cores_ = 0;
  int num_packages_ = 0;
  int process_id_ = 0;
  int num_processes_ = 0;
  int gpu_id_ = 0;
  std::vector<std::vector<int>> node_threads_;  // per node id: its worker indices
  std::vector<std::vector<int>> node_cores_;    // per node id: first CPU of each core
  std::vector<CpuInfo> cpu_info_;               // examined CPUs, ascending cpu_id
  std::vector<WorkerInfo> thread_info_;         // per worker index
  std::vector<WorkerState*> thread_states_;     // per worker index, never freed
  Callback init_func_, compute_func_, finalize_func_;
  std::vector<std::thread> threads_;

 private:
  Backend_NUMA(int num_processes, int process_id, int gpu_id);

  void read_environment();
  void detect_topology();
  void place_process();
  void place_exclusive(int gpu_node);
  void place_multi_process(int gpu_node);
  void assign_threads_on_node(int node, int n_threads, int n_procs, int slot, int* counter);
  void assign_interleaved();
  void start_workers();
  void stop_workers();
  void worker_loop(int i);
  void run_job(int i, int node);
  const CpuInfo& cpu_info_of(int cpu) const;

  [[noreturn]] static void refuse_forked_child();
  static void watch_for_fork();
  static void on_fork_child();
  // Set only in a child forked while the pool existed; read on every post.
  static inline bool forked_after_start_ = false;

  // Per worker: the first exception its callbacks threw in the current job.
  // Written only by that worker while RUNNING, read and cleared by the poster
  // once the worker is IDLE.
  std::vector<std::exception_ptr> task_errors_;
  std::mutex job_mutex_;  // one job at a time
};

// The integer at the start of file `file` of directory [dir, dir + dir_len);
// -1 when the file cannot be opened or does not begin with an integer.
int read_sysfs_int(const char* dir, size_t dir_len, const char* file);
