// Placement of cooperating processes on NUMA node intervals and of their
// workers on physical cores, in the three modes and their fallbacks. Each
// process of a scenario runs in its own child, as on a real machine.
#include <gtest/gtest.h>

#include "backend_test_util.h"

namespace {

using namespace backend_test;

// One process of a scenario, run alone in a child, with the standard output and the interval and
// worker layout that process is expected to produce.
struct Scenario {
  const char* name;
  orvo::FakeTopology topo;
  // Node texts are written as the sysfs numa_node of each GPU; a GPU absent from the list is
  // unknown to the query.
  std::vector<std::string> gpu_nodes;  // sysfs numa_node of GPU 0, 1, ...
  // Total process count, this process's index, and the GPU it drives.
  int procs, pid, gpu;
  const char* threads;  // ORVO_THREADS, or null
  std::string placement;  // standard output between the "Process" line and the closing line
  std::string result;     // interval and the workers of each node
  // Most scenarios expect a silent standard error.
  std::string err = "";
};

// The lines the GPU query prints, one for each GPU from 0 to gpus - 1.
std::string mapping(int gpus) {
  std::string s;
  for (int g = 0; g < gpus; ++g) s += "Mapping GPU " + std::to_string(g) + " -> " + bus_of(g) + "\n";
  return s;
}

// The verbose per-GPU bus lines, in GPU order.
std::string pci(int gpus) {
  std::string s;
  for (int g = 0; g < gpus; ++g) s += "GPU " + std::to_string(g) + " PCI ID: " + bus_of(g) + "\n";
  return s;
}

// Workers 0, 1, ... on `cpus` of a machine whose core index equals the CPU id.
std::vector<Worker> on(const std::vector<int>& cpus, int cores_per_node) {
  std::vector<Worker> w;
  for (size_t i = 0; i < cpus.size(); ++i) {
    w.push_back({static_cast<int>(i), cpus[i], cpus[i], 0, cpus[i] / cores_per_node});
  }
  return w;
}

// Cuts stdout to the text after the line holding "Process " and before the closing message.
// Without that message it runs to the end. If "Process " is missing, find yields npos, the newline
// search also yields npos, and npos + 1 wraps to 0, so the text starts at the beginning.
std::string placement_text(const std::string& out) {
  const size_t begin = out.find('\n', out.find("Process ")) + 1;
  const size_t end = out.find("Backend_NUMA init suscess");
  return end == std::string::npos ? out.substr(begin) : out.substr(begin, end - begin);
}

// Renders the process's half-open node interval from the static state, then each node's worker
// ids, for example "[0, 2) | node0: 0 1 2 | node1: 3 4".
std::string describe(const Backend_NUMA& b) {
  std::string s = "[" + std::to_string(Backend_NUMA::curr_process_numa_.start_node) + ", " +
                  std::to_string(Backend_NUMA::curr_process_numa_.end_node) + ")";
  for (size_t n = 0; n < b.node_threads_.size(); ++n) {
    s += " | node" + std::to_string(n) + ":";
    for (int w : b.node_threads_[n]) s += " " + std::to_string(w);
  }
  return s;
}

// The result and stderr are always compared. The placement text is compared only when the child
// exits with code 0.
void run(const Scenario& s) {
  SCOPED_TRACE(std::string(s.name) + ", process " + std::to_string(s.pid));
  TempDir dir;
  const ChildResult r = run_in_child([&] {
    fake_machine(dir, s.topo, s.gpu_nodes);
    if (s.threads) setenv("ORVO_THREADS", s.threads, 1);
    // init must come first; get_instance then returns the object it built.
    Backend_NUMA::init(s.procs, s.pid, s.gpu);
    return describe(*Backend_NUMA::get_instance());
  });
  EXPECT_EQ(r.result, s.result);
  if (r.exit_code == 0) {
    EXPECT_EQ(placement_text(r.out), s.placement);
  }
  EXPECT_EQ(r.err, s.err);
}

// Printed when an exclusive interval cannot be chosen; the process then spans all nodes, here [0,
// 2) on two nodes.
const std::string kFallback =
    "Cannot use exclusive, falling back to INTERLEAVED\n"
    "curr_process_numa_.start_node: 0, curr_process_numa_.end_node: 2\n";

TEST(Placement, Exclusive) {
  using T = orvo::FakeTopology;
  // With five threads on one process over two nodes, node 0 takes 3 workers on cores 0, 1 and 2,
  // and node 1 takes 2 workers on cores 4 and 6. Without ORVO_THREADS, every core of the interval
  // gets a worker (four per node). When two GPUs share node 1, process 0 claims it, and process 1
  // takes the first free interval, node 0, as remote.
  const std::vector<Scenario> cases = {
      // One process on two nodes: one interval of both; node 0 takes the larger half.
      {"N=2 P=1", T::uniform(2, 4), {"1"}, 1, 0, 0, "5",
       mapping(1) + pci(1) + "EXCLUSIVE: GPU 0 on node 1 gets local interval 0 [0, 2)\n" +
           worker_lines(0, on({0, 1, 2, 4, 6}, 4)),
       "[0, 2) | node0: 0 1 2 | node1: 3 4"},
      {"N=2 P=2 GPUs on 0,1", T::uniform(2, 4), {"0", "1"}, 2, 0, 0, nullptr,
       mapping(2) + pci(2) + "EXCLUSIVE: GPU 0 on node 0 gets local interval 0 [0, 1)\n" +
           worker_lines(0, on({0, 1, 2, 3}, 4)),
       "[0, 1) | node0: 0 1 2 3 | node1:"},
      {"N=2 P=2 GPUs on 0,1", T::uniform(2, 4), {"0", "1"}, 2, 1, 1, nullptr,
       mapping(2) + pci(2) + "EXCLUSIVE: GPU 1 on node 1 gets local interval 1 [1, 2)\n" +
           worker_lines(1, on({4, 5, 6, 7}, 4)),
       "[1, 2) | node0: | node1: 0 1 2 3"},
      {"N=2 P=2 GPUs on 1,1", T::uniform(2, 4), {"1", "1"}, 2, 0, 0, nullptr,
       mapping(2) + pci(2) + "EXCLUSIVE: GPU 0 on node 1 gets local interval 1 [1, 2)\n" +
           worker_lines(0, on({4, 5, 6, 7}, 4)),
       "[1, 2) | node0: | node1: 0 1 2 3"},
      {"N=2 P=2 GPUs on 1,1", T::uniform(2, 4), {"1", "1"}, 2, 1, 1, nullptr,
       mapping(2) + pci(2) + "EXCLUSIVE: GPU 1 on node 1 gets remote interval 0 [0, 1)\n" +
           worker_lines(1, on({0, 1, 2, 3}, 4)),
       "[0, 1) | node0: 0 1 2 3 | node1:"},
      // Claims come from GPU nodes only: processes 1 and 2 both end on node 1.
      {"N=3 P=3 GPUs on 0,0,1", T::uniform(3, 2), {"0", "0", "1"}, 3, 0, 0, nullptr,
       mapping(3) + pci(3) + "EXCLUSIVE: GPU 0 on node 0 gets local interval 0 [0, 1)\n" +
           worker_lines(0, on({0, 1}, 2)),
       "[0, 1) | node0: 0 1 | node1: | node2:"},
      {"N=3 P=3 GPUs on 0,0,1", T::uniform(3, 2), {"0", "0", "1"}, 3, 1, 1, nullptr,
       mapping(3) + pci(3) + "EXCLUSIVE: GPU 1 on node 0 gets remote interval 1 [1, 2)\n" +
           worker_lines(1, on({2, 3}, 2)),
       "[1, 2) | node0: | node1: 0 1 | node2:"},
      {"N=3 P=3 GPUs on 0,0,1", T::uniform(3, 2), {"0", "0", "1"}, 3, 2, 2, nullptr,
       mapping(3) + pci(3) + "EXCLUSIVE: GPU 2 on node 1 gets local interval 1 [1, 2)\n" +
           worker_lines(2, on({2, 3}, 2)),
       "[1, 2) | node0: | node1: 0 1 | node2:"},
      // A remote interval is searched from the process's own index on.
      {"N=4 P=4 GPUs all on 0", T::uniform(4, 1), {"0", "0", "0", "0"}, 4, 2, 2, nullptr,
       mapping(4) + pci(4) + "EXCLUSIVE: GPU 2 on node 0 gets remote interval 2 [2, 3)\n" +
           worker_lines(2, on({2}, 1)),
       "[2, 3) | node0: | node1: | node2: 0 | node3:"},
      {"N=1 P=1", T::uniform(1, 4), {"0"}, 1, 0, 0, "2",
       mapping(1) + pci(1) + "EXCLUSIVE: GPU 0 on node 0 gets local interval 0 [0, 1)\n" +
           worker_lines(0, on({0, 2}, 4)),
       "[0, 1) | node0: 0 1"},
  };
  // Each scenario is one process in its own child; the processes of a machine never run together.
  for (const Scenario& s : cases) run(s);
}

TEST(Placement, ExclusiveFallsBackToInterleaved) {
  using T = orvo::FakeTopology;
  // With interleaving on 2 nodes of 4 cores, process 0 takes cores 0, 2, 4 and 6 and process 1
  // takes 1, 3, 5 and 7: alternating positions on every node.
  const std::vector<Scenario> cases = {
      // One GPU node unknown: both processes fall back and share every node.
      {"N=2 P=2 GPU 1 without node", T::uniform(2, 4), {"0", "-1"}, 2, 0, 0, nullptr,
       mapping(2) + pci(2) + kFallback + worker_lines(0, on({0, 2, 4, 6}, 4)),
       "[0, 2) | node0: 0 1 | node1: 2 3"},
      {"N=2 P=2 GPU 1 without node", T::uniform(2, 4), {"0", "-1"}, 2, 1, 1, nullptr,
       mapping(2) + kFallback + worker_lines(1, on({1, 3, 5, 7}, 4)),
       "[0, 2) | node0: 0 1 | node1: 2 3"},
      // Fewer GPUs than processes: the missing GPU's node counts as unknown.
      {"N=2 P=2 one GPU", T::uniform(2, 4), {"0"}, 2, 0, 0, nullptr,
       mapping(1) + "Warning: num_processes is greater than device_count, set num_processes to device_count: 1\n" +
           pci(1) + kFallback + worker_lines(0, on({0, 2, 4, 6}, 4)),
       "[0, 2) | node0: 0 1 | node1: 2 3"},
  };
  for (const Scenario& s : cases) run(s);
}

// Four processes on two nodes give two processes per node. A process's slot within its node sets
// its cores: slot 0 takes positions 0 and 2, slot 1 takes 1 and 3. When the GPU's node is full,
// the process moves to the nearest node with room.
TEST(Placement, MultiProcessPerNode) {
  using T = orvo::FakeTopology;
  const std::string ppn2 = "MULTI-PROCESS PER NODE: processes_per_node: 2\n";
  auto line = [](int pid, int gpu_node, int node, int slot) {
    return "MULTI-PROCESS: process " + std::to_string(pid) + " (GPU node " + std::to_string(gpu_node) + ") -> node " +
           std::to_string(node) + " slot " + std::to_string(slot) + "/2\n";
  };
  T near = T::uniform(3, 4);
  // Row i is the distance from node i. From node 2, node 1 (20) is nearer than node 0 (30). From
  // node 0, node 2 (15) is nearer than node 1 (25).
  near.distances = {{10, 25, 15}, {25, 10, 20}, {30, 20, 10}};
  // Processes 0 to 2 have GPUs on node 2 and processes 3 to 5 on node 0; six processes on three
  // nodes give two per node.
  const std::vector<std::string> three_on_2 = {"2", "2", "2", "0", "0", "0"};
  // Process 2 finds node 2 held by processes 0 and 1 and goes to node 1 at distance 20. Process 5
  // finds nodes 0 and 2 full and also lands on node 1, in slot 1. When all distances are equal,
  // process 2 goes to node 0, the lower node.
  const std::vector<Scenario> cases = {
      {"GPUs on 0,0,1,1", T::uniform(2, 4), {"0", "0", "1", "1"}, 4, 0, 0, nullptr,
       mapping(4) + ppn2 + pci(4) + line(0, 0, 0, 0) + worker_lines(0, on({0, 2}, 4)), "[0, 1) | node0: 0 1 | node1:"},
      {"GPUs on 0,0,1,1", T::uniform(2, 4), {"0", "0", "1", "1"}, 4, 1, 1, nullptr,
       mapping(4) + ppn2 + pci(4) + line(1, 0, 0, 1) + worker_lines(1, on({1, 3}, 4)), "[0, 1) | node0: 0 1 | node1:"},
      {"GPUs on 0,0,1,1", T::uniform(2, 4), {"0", "0", "1", "1"}, 4, 2, 2, nullptr,
       mapping(4) + ppn2 + pci(4) + line(2, 1, 1, 0) + worker_lines(2, on({4, 6}, 4)), "[1, 2) | node0: | node1: 0 1"},
      {"GPUs on 0,0,1,1", T::uniform(2, 4), {"0", "0", "1", "1"}, 4, 3, 3, nullptr,
       mapping(4) + ppn2 + pci(4) + line(3, 1, 1, 1) + worker_lines(3, on({5, 7}, 4)), "[1, 2) | node0: | node1: 0 1"},
      // Node 0 full: process 2 goes to the nearest node with room.
      {"GPUs on 0,0,0,1", T::uniform(2, 4), {"0", "0", "0", "1"}, 4, 2, 2, nullptr,
       mapping(4) + ppn2 + pci(4) + line(2, 0, 1, 0) + worker_lines(2, on({4, 6}, 4)), "[1, 2) | node0: | node1: 0 1"},
      {"GPUs on 0,0,0,1", T::uniform(2, 4), {"0", "0", "0", "1"}, 4, 3, 3, nullptr,
       mapping(4) + ppn2 + pci(4) + line(3, 1, 1, 1) + worker_lines(3, on({5, 7}, 4)), "[1, 2) | node0: | node1: 0 1"},
      // Nearest by distance (node 1 for GPU node 2), full nodes passed over however near.
      {"by distance", near, three_on_2, 6, 2, 2, nullptr,
       mapping(6) + ppn2 + pci(6) + line(2, 2, 1, 0) + worker_lines(2, on({4, 6}, 4)),
       "[1, 2) | node0: | node1: 0 1 | node2:"},
      {"by distance", near, three_on_2, 6, 5, 5, nullptr,
       mapping(6) + ppn2 + pci(6) + line(5, 0, 1, 1) + worker_lines(5, on({5, 7}, 4)),
       "[1, 2) | node0: | node1: 0 1 | node2:"},
      {"equal distances", T::uniform(3, 4), three_on_2, 6, 2, 2, nullptr,
       mapping(6) + ppn2 + pci(6) + line(2, 2, 0, 0) + worker_lines(2, on({0, 2}, 4)),
       "[0, 1) | node0: 0 1 | node1: | node2:"},
      // One node shared by two processes of two workers: positions 0, 4 and 2, 6.
      {"N=1 P=2", T::uniform(1, 8), {"0", "0"}, 2, 0, 0, "2",
       mapping(2) + ppn2 + pci(2) + line(0, 0, 0, 0) + worker_lines(0, on({0, 4}, 8)), "[0, 1) | node0: 0 1"},
      {"N=1 P=2", T::uniform(1, 8), {"0", "0"}, 2, 1, 1, "2",
       mapping(2) + ppn2 + pci(2) + line(1, 0, 0, 1) + worker_lines(1, on({2, 6}, 8)), "[0, 1) | node0: 0 1"},
      {"GPU unknown", T::uniform(1, 4), {}, 2, 0, 0, nullptr,
       ppn2 + "Invalid GPU NUMA node, falling back to INTERLEAVED\n" + worker_lines(0, on({0, 2}, 4)),
       "[0, 1) | node0: 0 1", "Invalid GPU ID: 0\n"},
  };
  for (const Scenario& s : cases) run(s);
}

TEST(Placement, Interleaved) {
  // Twelve cores per node, two workers of each of three processes: six slots;
  // process 1 owns slots 1 and 4, core positions 2 and 8.
  const Scenario s{"N=2 P=3", orvo::FakeTopology::uniform(2, 12), {"0", "0", "1"}, 3, 1, 1, "4",
                   mapping(3) + worker_lines(1, on({2, 8, 14, 20}, 12)) +
                       "num_packages_ : 1, num_processes_ : 3, curr_process_numa_.start_node: 0, "
                       "curr_process_numa_.end_node: 2\n",
                   "[0, 2) | node0: 0 1 | node1: 2 3"};
  // Placement lines come before the summary line here, and no PCI lines are printed in this mode.
  run(s);
}

// The expected text shows init throwing: a node with no cores fails outright, and a node with too
// few cores for its share fails with the count it needed.
TEST(Placement, NodeWithoutEnoughCores) {
  orvo::FakeTopology all_on_0;
  all_on_0.num_nodes = 2;
  // The last field puts every CPU on node 0, leaving node 1 empty.
  for (int c = 0; c < 4; ++c) all_on_0.cpus.push_back({c, c, 0, 0});
  orvo::FakeTopology two_and_ten;
  two_and_ten.num_nodes = 2;
  // CPUs 0 and 1 go on node 0, the other ten on node 1.
  for (int c = 0; c < 12; ++c) two_and_ten.cpus.push_back({c, c, 0, c < 2 ? 0 : 1});
  const std::vector<std::pair<orvo::FakeTopology, std::string>> cases = {
      {all_on_0, "exception: Backend_NUMA: no physical cores in NUMA node 1"},
      {two_and_ten,
       "exception: Backend_NUMA: node 0 needs 6 cores (6 threads * 1 processes) but only has 2 physical cores"},
  };
  for (const auto& [topo, error] : cases) {
    TempDir dir;
    // topo is copied by name because a structured binding cannot be captured by a C++17 lambda.
    const ChildResult r = run_in_child([&, topo = topo] {
      fake_machine(dir, topo);
      Backend_NUMA::init(1, 0, 0);
      return std::string("created");
    });
    EXPECT_EQ(r.result, error);
  }
}

}  // namespace
