#pragma once
// A described machine for tests: NUMA nodes, CPUs with their cores, packages
// and nodes, node distances, GPU bus devices, and injected failures. Installing
// it writes the sysfs files the backend reads under a directory of its own and
// makes it the process's platform; it must happen before Backend_NUMA exists.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/platform.h"

namespace orvo {

struct FakeCpu {
  int cpu;
  int core;     // sysfs topology/core_id
  int package;  // sysfs topology/physical_package_id
  int node;     // what numa_node_of_cpu answers
  bool topology_files = true;  // false: the CPU's topology files are missing
};

struct FakeTopology {
  int num_nodes = 1;
  std::vector<FakeCpu> cpus;
  // Content of the online file; unset: the ids of `cpus` as a list.
  std::optional<std::string> online;
  bool online_file = true;
  std::optional<int> configured_cpus;  // numa_num_configured_cpus(); unset: the number of cpus
  // distances[a][b]; empty: 10 on the diagonal, 20 elsewhere. Out of range: 0.
  std::vector<std::vector<int>> distances;
  // PCI bus id -> content of its sysfs numa_node file.
  std::map<std::string, std::string> pci_numa_node;
  bool numa_available = true;
  std::vector<int> failing_alloc_nodes;  // alloc_onnode returns null there
  int affinity_errno = 0;                // nonzero: every affinity call fails so
  int mempolicy_errno = 0;               // nonzero: every memory-policy call fails so
  int failing_thread_start = -1;         // >= 0: that thread start (from 0, per process) fails with EAGAIN

  // `nodes` nodes of `cores_per_node` cores; core c of node n is CPU
  // n * cores_per_node + c and its SMT siblings follow after all cores, as
  // Linux numbers them. Nodes are spread evenly over `packages`, each package
  // numbering its cores from 0.
  static FakeTopology uniform(int nodes, int cores_per_node, int threads_per_core = 1, int packages = 1);
};

class FakePlatform final : public Platform {
 public:
  // Writes the sysfs files of `topo` under `root`, which must exist.
  FakePlatform(FakeTopology topo, std::string root);

  int numa_available() override;
  int num_configured_nodes() override;
  int num_configured_cpus() override;
  int node_of_cpu(int cpu) override;
  int node_distance(int a, int b) override;
  void* alloc_onnode(size_t bytes, int node) override;
  void free_onnode(void* p, size_t bytes) override;
  void bind_thread_to_node(int node) override;
  int set_thread_affinity(size_t set_size, const cpu_set_t* set) override;
  int bind_memory_to_node(int node) override;
  const std::string& sysfs_root() const override { return root_; }
  std::thread start_thread(std::function<void()> body) override;

  // What the workers asked for, in call order: CPUs of affinity calls, nodes
  // of thread bindings and of memory-policy bindings. The CPUs are recorded,
  // not applied: the described CPUs need not exist here.
  std::vector<int> affinity_cpus() const;
  std::vector<int> bound_nodes() const;
  std::vector<int> mempolicy_nodes() const;

 private:
  FakeTopology topo_;
  std::string root_;
  mutable std::mutex mutex_;
  std::vector<int> affinity_cpus_, bound_nodes_, mempolicy_nodes_;
  int thread_starts_ = 0;
};

// Builds a FakePlatform for `topo` under `root` (a new temporary directory
// when empty), installs it for the rest of the process and returns it.
FakePlatform& install_fake_platform(const FakeTopology& topo, const std::string& root = "");

}  // namespace orvo
