// Placement of this process on a NUMA node interval and of its workers on
// physical cores. The cooperating processes do not talk to each other: each
// computes the same assignment for all from the same inputs and takes its own.
#include <iostream>
#include <stdexcept>

#include "backend/backend_numa.h"
#include "backend/gpu_numa.h"
#include "backend/log.h"
#include "backend/numa_share.h"
#include "backend/platform.h"

using orvo::log_line;

void Backend_NUMA::assign_threads_on_node(int node, int n_threads, int n_procs, int slot, int* counter) {
  std::vector<int>& workers = node_threads_[static_cast<size_t>(node)];
  workers.clear();
  workers.reserve(static_cast<size_t>(n_threads));
  const std::vector<int>& cores = node_cores_[static_cast<size_t>(node)];
  const int n_cores = static_cast<int>(cores.size());
  if (n_cores == 0) {
    throw std::runtime_error(orvo::concat("Backend_NUMA: no physical cores in NUMA node ", node));
  }
  const int total = n_threads * n_procs;
  if (n_cores < total) {
    throw std::runtime_error(orvo::concat("Backend_NUMA: node ", node, " needs ", total, " cores (",
                                          n_threads, " threads * ", n_procs,
                                          " processes) but only has ", n_cores, " physical cores"));
  }
  // The node has `total` slots, one per worker of all processes, spread evenly
  // over its cores; this process owns slots slot, slot + n_procs, ...
  for (int s = slot; s < total; s += n_procs) {
    const int cpu = cores[static_cast<size_t>(static_cast<long long>(s) * n_cores / total)];
    const CpuInfo& info = cpu_info_of(cpu);
    const int i = *counter;
    thread_info_[static_cast<size_t>(i)] =
        WorkerInfo{i, cpu, info.core_id, info.node_id, info.package_id, info.smt_index};
    workers.push_back(i);
    if (orvo::platform().node_of_cpu(cpu) != node) {
      std::cout << "numa_node_of_cpu(cid) != nid   cid:" << cpu << " nid:" << node;
    }
    log_line(std::cout, "Backend_NUMA[", process_id_, "] init, thread_id: ", i, " cpu_id:", cpu,
             " core_id:", info.core_id, "[", info.smt_index, "]", " node_id:", info.node_id);
    ++*counter;
  }
}

// Every use is the whole placement of a construction, so its indices start at 0.
void Backend_NUMA::assign_interleaved() {
  const int n_nodes = num_numa_nodes_;
  int counter = 0;
  for (int node = 0; node < n_nodes; ++node) {
    const int c = orvo::numa_share(max_threads_, n_nodes, node).count;
    if (c > 0) assign_threads_on_node(node, c, num_processes_, process_id_, &counter);
  }
}

namespace {

// Entry p of the per-process GPU nodes, -1 (unknown) for a process beyond the
// GPUs that nvidia-smi lists.
std::vector<int> gpu_nodes_of_all_processes(int num_processes) {
  std::vector<int> nodes = gpu_numa_nodes_per_process(num_processes);
  nodes.resize(static_cast<size_t>(num_processes), -1);
  return nodes;
}

}  // namespace

void Backend_NUMA::place_process() {
  const int n_nodes = num_numa_nodes_;
  const int gpu_node = gpu_numa_node(gpu_id_, false);
  if (n_nodes % num_processes_ == 0) {
    place_exclusive(gpu_node);
  } else if (num_processes_ % n_nodes == 0) {
    place_multi_process(gpu_node);
  } else {
    curr_process_numa_ = {0, n_nodes};
    assign_interleaved();
    log_line(std::cout, "num_packages_ : ", num_packages_, ", num_processes_ : ", num_processes_,
             ", curr_process_numa_.start_node: ", curr_process_numa_.start_node,
             ", curr_process_numa_.end_node: ", curr_process_numa_.end_node);
  }
}

// Each process gets N / P consecutive nodes of its own, preferably the block
// holding its GPU. Claims come from the lower processes' GPU nodes only.
void Backend_NUMA::place_exclusive(int gpu_node) {
  const int n_nodes = num_numa_nodes_;
  const int pid = process_id_;
  auto fall_back = [&] {
    log_line(std::cout, "Cannot use exclusive, falling back to INTERLEAVED");
    curr_process_numa_ = {0, n_nodes};
    log_line(std::cout, "curr_process_numa_.start_node: ", 0, ", curr_process_numa_.end_node: ", n_nodes);
    assign_interleaved();
  };
  if (gpu_node < 0 || gpu_node >= n_nodes) return fall_back();

  const int q = n_nodes / num_processes_;
  const std::vector<int> gpu_nodes = gpu_nodes_of_all_processes(num_processes_);
  for (const int g : gpu_nodes) {
    if (g < 0) return fall_back();
  }
  const int g = gpu_nodes[static_cast<size_t>(pid)];
  if (g >= n_nodes) return fall_back();

  const int n_intervals = n_nodes / q;
  auto claimed = [&](int h) {
    for (int p = 0; p < pid; ++p) {
      if ((gpu_nodes[static_cast<size_t>(p)] / q) % n_intervals == h) return true;
    }
    return false;
  };
  int h = g / q;
  bool local = !claimed(h);
  if (!local) {
    h = -1;
    for (int t = 0; t < n_intervals && h < 0; ++t) {
      if (!claimed((pid + t) % n_intervals)) h = (pid + t) % n_intervals;
    }
    if (h < 0) return fall_back();
  }
  curr_process_numa_ = {h * q, h * q + q};
  log_line(std::cout, "EXCLUSIVE: GPU ", gpu_id_, " on node ", g,
           local ? " gets local interval " : " gets remote interval ", h, " [",
           curr_process_numa_.start_node, ", ", curr_process_numa_.end_node, ")");

  int counter = 0;
  for (int j = 0; j < q; ++j) {
    const int c = orvo::numa_share(max_threads_, q, j).count;
    if (c > 0) assign_threads_on_node(curr_process_numa_.start_node + j, c, 1, 0, &counter);
  }
}

// Each process gets one node, shared with P / N - 1 others; processes whose
// GPU node is full or unknown go to the nearest node with room.
void Backend_NUMA::place_multi_process(int gpu_node) {
  const int n_nodes = num_numa_nodes_;
  const int per_node = num_processes_ / n_nodes;
  log_line(std::cout, "MULTI-PROCESS PER NODE: processes_per_node: ", per_node);
  if (gpu_node < 0 || gpu_node >= n_nodes) {
    log_line(std::cout, "Invalid GPU NUMA node, falling back to INTERLEAVED");
    curr_process_numa_ = {0, n_nodes};
    assign_interleaved();
    return;
  }

  const std::vector<int> gpu_nodes = gpu_nodes_of_all_processes(num_processes_);
  std::vector<int> held(static_cast<size_t>(n_nodes), 0);
  int my_node = -1, my_slot = -1;
  for (int p = 0; p < num_processes_; ++p) {
    const int g = gpu_nodes[static_cast<size_t>(p)];
    int chosen = -1;
    if (g < 0) {
      for (int n = 0; n < n_nodes && chosen < 0; ++n) {
        if (held[static_cast<size_t>(n)] < per_node) chosen = n;
      }
    } else if (g < n_nodes && held[static_cast<size_t>(g)] < per_node) {
      chosen = g;
    } else {
      int best = 0;
      for (int n = 0; n < n_nodes; ++n) {
        if (held[static_cast<size_t>(n)] >= per_node) continue;
        const int d = orvo::platform().node_distance(g, n);
        if (chosen < 0 || d < best) chosen = n, best = d;
      }
    }
    if (chosen < 0) {
      throw std::runtime_error(orvo::concat("Backend_NUMA: failed to assign node for process ", p));
    }
    if (p == process_id_) my_node = chosen, my_slot = held[static_cast<size_t>(chosen)];
    ++held[static_cast<size_t>(chosen)];
  }
  log_line(std::cout, "MULTI-PROCESS: process ", process_id_, " (GPU node ",
           gpu_nodes[static_cast<size_t>(process_id_)], ") -> node ", my_node, " slot ", my_slot, "/",
           per_node);
  curr_process_numa_ = {my_node, my_node + 1};
  int counter = 0;
  assign_threads_on_node(my_node, max_threads_, per_node, my_slot, &counter);
}
