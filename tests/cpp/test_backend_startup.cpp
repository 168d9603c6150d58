// Creation of the pool: environment settings with their messages, the
// singleton's life, argument checks, and the failures that end the process.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <iterator>
#include <thread>

#include "backend_test_util.h"

namespace {

using namespace backend_test;

// Takes the vector by value and sorts the copy, so the result does not depend on the order in
// which workers pinned themselves or called the fake: {2,0,1} gives "0,1,2", and an empty vector
// gives "".
std::string join(std::vector<int> v) {
  std::sort(v.begin(), v.end());
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
  return s;
}

// Expected line for the automatic thread count, e.g. auto_line(4, 4, 1) gives "Auto-calculated
// threads per process: 4 (physical cores: 4, processes/GPUs: 1)".
std::string auto_line(int threads, int cores, int procs) {
  return "Auto-calculated threads per process: " + std::to_string(threads) + " (physical cores: " +
         std::to_string(cores) + ", processes/GPUs: " + std::to_string(procs) + ")\n";
}

// Expected standard output of a successful init on the default fake machine (one node, four CPUs,
// four cores, one GPU), with `env_lines` spliced in where the environment messages appear.
std::string single_node_output(const std::string& env_lines, int threads) {
  // The workers' slots spread evenly over the four cores.
  std::vector<Worker> workers;
  // Worker i is expected on slot i*4/threads: three threads give 0, 1, 2 and two threads give 0,
  // 2.
  for (int i = 0; i < threads; ++i) workers.push_back({i, i * 4 / threads, i * 4 / threads, 0, 0});
  const std::string t = std::to_string(threads);
  return "Read online CPUs: 4\n" + env_lines + "Process 0/1 using " + t +
         " threads (total across all processes: " + t + "/4 CPUs)\n" +
         "Mapping GPU 0 -> 0000:00:00.0\nGPU 0 PCI ID: 0000:00:00.0\n"
         "EXCLUSIVE: GPU 0 on node 0 gets local interval 0 [0, 1)\n" +
         worker_lines(0, workers) + "Backend_NUMA init suscess, numa nodes: 1 cors:4 cpus:4 max_threads: " + t +
         "\n";
}

// One environment setup and everything it must produce; the variables are set in the listed order,
// after the fake machine and before init.
struct EnvCase {
  const char* name;
  std::vector<std::pair<const char*, const char*>> env;
  std::string env_lines;  // stdout between the topology line and the "Process" line
  // Expected standard error, e.g. the warning for a binding value that is not accepted.
  std::string err;
  // Expected max_threads_, power_saving_ and thread_binding_ after init.
  int threads;
  bool power_saving;
  int binding;
};

TEST(Startup, EnvironmentSettingsAndMessages) {
  const std::string auto4 = auto_line(4, 4, 1);
  // An empty or "0" thread count is echoed as 0 and then replaced by the automatic count; "12a"
  // and "-4" fall back silently. Counts above the four cores, including one beyond int, are
  // clamped to 4 with a message. A rejected binding value is echoed in upper case. In "all three",
  // the messages come out in the order power, threads, binding.
  const std::vector<EnvCase> cases = {
      {"unset", {}, auto4, "", 4, false, CPU_CORE},
      {"threads empty", {{"ORVO_THREADS", ""}}, "Using ORVO_THREADS from environment: 0\n" + auto4, "", 4, false, CPU_CORE},
      {"threads 0", {{"ORVO_THREADS", "0"}}, "Using ORVO_THREADS from environment: 0\n" + auto4, "", 4, false, CPU_CORE},
      {"threads 12a", {{"ORVO_THREADS", "12a"}}, auto4, "", 4, false, CPU_CORE},
      {"threads -4", {{"ORVO_THREADS", "-4"}}, auto4, "", 4, false, CPU_CORE},
      {"threads 3", {{"ORVO_THREADS", "3"}}, "Using ORVO_THREADS from environment: 3\n", "", 3, false, CPU_CORE},
      {"threads 9", {{"ORVO_THREADS", "9"}}, "ORVO_THREADS 9 exceeds physical cores per GPU (4), adjusting to 4\n", "", 4, false, CPU_CORE},
      {"threads beyond int", {{"ORVO_THREADS", "99999999999"}},
       "ORVO_THREADS 99999999999 exceeds physical cores per GPU (4), adjusting to 4\n", "", 4, false, CPU_CORE},
      {"power TRUE", {{"ORVO_POWER_SAVING", "TRUE"}}, "Using ORVO_POWER_SAVING from environment: true\n" + auto4, "", 4, true, CPU_CORE},
      {"power On", {{"ORVO_POWER_SAVING", "On"}}, "Using ORVO_POWER_SAVING from environment: on\n" + auto4, "", 4, true, CPU_CORE},
      {"power 2", {{"ORVO_POWER_SAVING", "2"}}, auto4, "", 4, false, CPU_CORE},
      {"power empty", {{"ORVO_POWER_SAVING", ""}}, auto4, "", 4, false, CPU_CORE},
      {"binding numa_node", {{"ORVO_THREAD_BINDING", "numa_node"}}, auto4 + "Using thread binding to NUMA nodes\n", "", 4, false, NUMA_NODE},
      {"binding Node", {{"ORVO_THREAD_BINDING", "Node"}}, auto4 + "Using thread binding to NUMA nodes\n", "", 4, false, NUMA_NODE},
      {"binding Core", {{"ORVO_THREAD_BINDING", "Core"}}, auto4 + "Using thread binding to CPU cores\n", "", 4, false, CPU_CORE},
      {"binding empty", {{"ORVO_THREAD_BINDING", ""}}, auto4,
       "Warning: Invalid value for ORVO_THREAD_BINDING: ''. Using default (CPU_CORE).\n", 4, false, CPU_CORE},
      {"binding bogus", {{"ORVO_THREAD_BINDING", "cpu-core"}}, auto4,
       "Warning: Invalid value for ORVO_THREAD_BINDING: 'CPU-CORE'. Using default (CPU_CORE).\n", 4, false, CPU_CORE},
      {"all three", {{"ORVO_THREADS", "2"}, {"ORVO_POWER_SAVING", "yes"}, {"ORVO_THREAD_BINDING", "CPU_CORE"}},
       "Using ORVO_POWER_SAVING from environment: yes\nUsing ORVO_THREADS from environment: 2\n"
       "Using thread binding to CPU cores\n", "", 2, true, CPU_CORE},
  };
  // Each case gets its own child and directory, so neither the singleton nor the environment of
  // one case carries over to the next.
  for (const EnvCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const ChildResult r = run_in_child([&] {
      orvo::FakePlatform& fake = fake_machine(dir);
      for (const auto& [k, v] : c.env) setenv(k, v, 1);
      Backend_NUMA::init(1, 0, 0);
      Backend_NUMA* b = Backend_NUMA::get_instance();
      // A job that gives every worker an index shows that all have pinned themselves.
      b->do_k_work_stealing_job(1, b->max_threads_, nullptr, [](int) {}, nullptr);
      return "threads=" + std::to_string(b->max_threads_) + " power=" + std::to_string(b->power_saving_) +
             " binding=" + std::to_string(b->thread_binding_) + " affinity=" + join(fake.affinity_cpus()) +
             " mempolicy=" + join(fake.mempolicy_nodes()) + " numa_bind=" + join(fake.bound_nodes());
    });
    // ASSERT, so a child that failed is not also compared line by line.
    ASSERT_EQ(r.exit_code, 0) << r.result << r.err;
    EXPECT_EQ(r.out, single_node_output(c.env_lines, c.threads));
    EXPECT_EQ(r.err, c.err);
    std::vector<int> cpus, nodes;
    // The same i*4/threads slots as in single_node_output; every worker is on node 0.
    for (int i = 0; i < c.threads; ++i) cpus.push_back(i * 4 / c.threads), nodes.push_back(0);
    // CPU_CORE binding is expected to set per-worker affinity and memory policy and no node
    // binding; NUMA_NODE binding is expected to do the reverse. A list that is not expected stays
    // "".
    const bool core = c.binding == CPU_CORE;
    EXPECT_EQ(r.result, "threads=" + std::to_string(c.threads) + " power=" + std::to_string(c.power_saving) +
                            " binding=" + std::to_string(c.binding) + " affinity=" + (core ? join(cpus) : "") +
                            " mempolicy=" + (core ? join(nodes) : "") + " numa_bind=" + (core ? "" : join(nodes)));
  }
}

// Runs in the test process rather than a child, so it sees the statics before any init: an empty
// interval, zero nodes and -1 for a thread that is not a worker.
TEST(Startup, StateBeforeInit) {
  EXPECT_EQ(Backend_NUMA::get_instance(), nullptr);
  EXPECT_EQ(Backend_NUMA::curr_process_numa_.start_node, 0);
  EXPECT_EQ(Backend_NUMA::curr_process_numa_.end_node, 0);
  EXPECT_EQ(Backend_NUMA::num_numa_nodes_, 0);
  EXPECT_EQ(Backend_NUMA::numa_node_, -1);
  EXPECT_EQ(Backend_NUMA::thread_id_, -1);
}

// A second init with other arguments must return early: the same instance, no output, the first
// arguments (1/0/0) kept, and the calling thread still not a worker.
TEST(Startup, SecondInitChangesNothingAndPrintsNothing) {
  TempDir dir;
  const ChildResult r = run_in_child([&] {
    fake_machine(dir);
    Backend_NUMA::init(1, 0, 0);
    Backend_NUMA* first = Backend_NUMA::get_instance();
    // Flushing before ftell makes buffered output count in the stdout file position that serves as
    // the byte counter.
    std::cout.flush();
    const long before = std::ftell(stdout);
    Backend_NUMA::init(4, 3, 2);
    std::cout.flush();
    return std::to_string(first == Backend_NUMA::get_instance()) + " printed=" +
           std::to_string(std::ftell(stdout) - before) + " " + std::to_string(first->num_processes_) + "/" +
           std::to_string(first->process_id_) + "/" + std::to_string(first->gpu_id_) +
           " caller thread=" + std::to_string(Backend_NUMA::thread_id_) + "," +
           std::to_string(Backend_NUMA::numa_node_);
  });
  EXPECT_EQ(r.result, "1 printed=0 1/0/0 caller thread=-1,-1");
  EXPECT_EQ(r.err, "");
}

// No core left for this process: refused before a pool exists, so a later
// init with a share of the cores starts a working pool.
TEST(Startup, MoreProcessesThanCoresIsRefusedBeforeThePoolExists) {
  TempDir dir;
  const ChildResult r = run_in_child([&] {
    // One node with two cores; four processes cannot each get a core.
    fake_machine(dir, orvo::FakeTopology::uniform(1, 2), {"0", "0", "0", "0"});
    std::string s;
    try {
      // Expected to raise runtime_error without setting the instance.
      Backend_NUMA::init(4, 0, 0);
      s += "created; ";
    } catch (const std::runtime_error& e) {
      s += std::string(e.what()) + "; ";
    }
    s += Backend_NUMA::get_instance() == nullptr ? "null; " : "set; ";
    // With one process the pool takes both cores: two workers, and all ten indices run.
    Backend_NUMA::init(1, 0, 0);
    Backend_NUMA* b = Backend_NUMA::get_instance();
    std::atomic<int> ran{0};
    b->do_k_work_stealing_job(1, 10, nullptr, [&](int) { ran++; }, nullptr);
    return s + std::to_string(b->max_threads_) + " threads ran " + std::to_string(ran.load());
  });
  EXPECT_EQ(r.result,
            "Backend_NUMA: num_processes 4 exceeds the physical cores: 2; each process needs at least one core "
            "for its workers; null; 2 threads ran 10");
  // Nothing of the refused attempt is printed after the topology line.
  EXPECT_EQ(lines_between(r.out, "Read online CPUs", "Auto-calculated"), "Read online CPUs: 2\nRead online CPUs: 2\n");
}

// A failed construction leaves no pool; the next init runs it all again.
TEST(Startup, FailedConstructionIsRepeatedByTheNextInit) {
  TempDir dir;
  const ChildResult r = run_in_child([&] {
    // Node 0 has two cores, node 1 ten: EXCLUSIVE puts six workers on node 0.
    orvo::FakeTopology topo;
    topo.num_nodes = 2;
    // CPU c is core c; CPUs 0 and 1 are on node 0 and the other ten on node 1. The twelve threads
    // split six per node, which node 0 cannot hold.
    for (int c = 0; c < 12; ++c) topo.cpus.push_back({c, c, 0, c < 2 ? 0 : 1});
    fake_machine(dir, topo);
    std::string seen;
    // Both attempts must fail the same way, showing the first one left no state behind.
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        Backend_NUMA::init(1, 0, 0);
        seen += "created;";
      } catch (const std::runtime_error& e) {
        seen += std::string(e.what()) + ";";
      }
      seen += Backend_NUMA::get_instance() == nullptr ? "null;" : "set;";
    }
    return seen;
  });
  const std::string error = "Backend_NUMA: node 0 needs 6 cores (6 threads * 1 processes) but only has 2 physical cores";
  EXPECT_EQ(r.result, error + ";null;" + error + ";null;");
  const std::string attempt =
      "Read online CPUs: 12\n" + auto_line(12, 12, 1) +
      "Process 0/1 using 12 threads (total across all processes: 12/12 CPUs)\n";
  // Placement is printed on every attempt, while the GPU mapping line appears only on the first.
  const std::string placement =
      "GPU 0 PCI ID: 0000:00:00.0\nEXCLUSIVE: GPU 0 on node 0 gets local interval 0 [0, 2)\n";
  // The GPU query runs once per process.
  EXPECT_EQ(r.out, attempt + "Mapping GPU 0 -> 0000:00:00.0\n" + placement + attempt + placement);
}

TEST(Startup, FewerCoresThanNodes) {
  TempDir dir;
  const ChildResult r = run_in_child([&] {
    orvo::FakeTopology topo;
    topo.num_nodes = 2;
    // Two CPUs on one core across two nodes: one physical core for two nodes.
    topo.cpus = {{0, 0, 0, 0}, {1, 0, 0, 0}};  // two SMT siblings: one core
    fake_machine(dir, topo);
    Backend_NUMA::init(1, 0, 0);
    return std::string("created");
  });
  // The expected result shows the exception escaping the body and being reported by run_in_child
  // with an "exception: " prefix.
  EXPECT_EQ(r.result, "exception: Total available physical cores: 1 less than NUMA nodes: 2");
}

TEST(Startup, ProcessArgumentsOutsideTheirRangeAreRejected) {
  // No processes, a negative count, an id equal to the count, a negative id, and id 1 of a single
  // process. Each must raise invalid_argument before anything is printed, the topology line
  // included.
  const std::vector<std::pair<int, int>> cases = {{0, 0}, {-1, 0}, {2, 2}, {2, -1}, {1, 1}};
  for (const auto& [procs, pid] : cases) {
    SCOPED_TRACE(std::to_string(procs) + " processes, id " + std::to_string(pid));
    TempDir dir;
    const ChildResult r = run_in_child([&] {
      fake_machine(dir);
      try {
        Backend_NUMA::init(procs, pid, 0);
      } catch (const std::invalid_argument& e) {
        return std::string("invalid_argument ") + (Backend_NUMA::get_instance() ? "set" : "null");
      }
      return std::string("created");
    });
    EXPECT_EQ(r.result, "invalid_argument null");
    EXPECT_EQ(r.out, "");
  }
}

// On Linux, /proc/self/task holds one entry per thread of the process.
size_t threads_in_process() {
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

// A worker thread that cannot be created, first or later: the workers already
// started are stopped, no pool is kept, and the next init starts a whole one.
TEST(Startup, WorkerThatCannotStartLeavesNoPool) {
  // The first worker, a middle one, and the last of four fail to start.
  for (const int failing : {0, 1, 3}) {
    SCOPED_TRACE("failing start " + std::to_string(failing));
    TempDir dir;
    const ChildResult r = run_in_child([&] {
      orvo::FakeTopology topo = orvo::FakeTopology::uniform(1, 4);
      topo.failing_thread_start = failing;
      fake_machine(dir, topo);
      // Counted before init, so a worker that was started and not stopped shows up as an extra
      // thread.
      const size_t threads_before = threads_in_process();
      std::string s;
      try {
        Backend_NUMA::init(1, 0, 0);
        s += "created; ";
      } catch (const std::runtime_error& e) {
        s += std::string(e.what()) + "; ";
      }
      s += Backend_NUMA::get_instance() == nullptr ? "null; " : "set; ";
      s += threads_in_process() == threads_before ? "no thread left; " : "threads left; ";
      // The expected result shows this init starting all four workers, so the refused start does
      // not happen again.
      Backend_NUMA::init(1, 0, 0);
      Backend_NUMA* b = Backend_NUMA::get_instance();
      std::atomic<int> ran{0};
      b->do_k_work_stealing_job(1, 40, nullptr, [&](int) { ran++; }, nullptr);
      return s + std::to_string(b->threads_.size()) + " workers ran " + std::to_string(ran.load());
    });
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.result, "Backend_NUMA: cannot start worker thread " + std::to_string(failing) +
                            " of 4: thread start refused: Resource temporarily unavailable; null; no thread left; "
                            "4 workers ran 40");
  }
}

// The failures that end the process instead of raising.
TEST(StartupDeath, NoNumaSupportAborts) {
  TempDir dir;
  const ChildResult r = run_in_child([&] {
    orvo::FakeTopology topo = orvo::FakeTopology::uniform(1, 4);
    // Without NUMA support, init must abort before printing anything.
    topo.numa_available = false;
    fake_machine(dir, topo);
    Backend_NUMA::init(1, 0, 0);
    return std::string("survived");
  });
  EXPECT_EQ(r.signal, SIGABRT);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "NUMA not available! abort.\n");
}

// Waits for a worker to end the process; returns only if none does by the
// deadline of a thread's start (well inside the child's own).
std::string wait_for_worker_exit() {
  // Returns only if no worker has ended the process within the deadline; the death tests expect
  // never to get here.
  std::this_thread::sleep_for(testwait::deadline(std::chrono::seconds(5)));
  return "survived";
}

TEST(StartupDeath, WorkerOnCpuBeyondTheAffinitySetExitsWithStatus1) {
  TempDir dir;
  const ChildResult r = run_in_child([&] {
    // CPUs 0..1023 have no topology files and share one core; CPU 1024 is a
    // second core, so the second worker is placed on CPU 1024.
    orvo::FakeTopology topo;
    // The fifth field is true only for CPU 1024. That CPU is one past the 1024 a default cpu_set_t
    // holds, so pinning to it fails with EINVAL.
    for (int c = 0; c <= 1024; ++c) topo.cpus.push_back({c, 0, 0, 0, c == 1024});
    fake_machine(dir, topo);
    // Two threads, so the second worker lands on CPU 1024.
    setenv("ORVO_THREADS", "2", 1);
    Backend_NUMA::init(1, 0, 0);
    return wait_for_worker_exit();
  });
  // The worker ends the process with exit status 1 rather than by a signal.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "sched_setaffinity failed: Invalid argument\n");
  // The worker's placement line is printed before the failed pin.
  EXPECT_NE(r.out.find("thread_id: 1 cpu_id:1024 core_id:1[0] node_id:0\n"), std::string::npos) << r.out;
}

TEST(StartupDeath, WorkerWithoutMemoryPolicyAborts) {
  TempDir dir;
  const ChildResult r = run_in_child([&] {
    orvo::FakeTopology topo = orvo::FakeTopology::uniform(1, 4);
    // set_mempolicy fails with EPERM (errno 1), which must abort the process.
    topo.mempolicy_errno = EPERM;
    fake_machine(dir, topo);
    // A single worker is enough to reach the memory-policy call.
    setenv("ORVO_THREADS", "1", 1);
    Backend_NUMA::init(1, 0, 0);
    return wait_for_worker_exit();
  });
  EXPECT_EQ(r.signal, SIGABRT);
  EXPECT_EQ(r.err, "set_mempolicy failed for node 0: 1 (Operation not permitted)\n");
}

}  // namespace
