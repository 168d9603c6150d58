// CPU topology: the online CPUs, their physical cores and packages from sysfs,
// their NUMA nodes from libnuma, and per node the first CPU of each core.
#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "backend/backend_numa.h"
#include "backend/log.h"
#include "backend/platform.h"

int read_sysfs_int(const char* dir, size_t dir_len, const char* file) {
  std::ifstream f(std::string(dir, dir_len) + "/" + file);
  int value;
  if (!f.is_open() || !(f >> value)) return -1;
  return value;
}

namespace {

// The ids of a sysfs CPU list such as "0,2,4-7" (bounds through std::stoi,
// so a bound that is not a number raises std::invalid_argument).
std::vector<int> parse_cpu_list(const std::string& line) {
  std::vector<int> ids;
  size_t pos = 0;
  while (pos < line.size()) {
    const size_t comma = line.find(',', pos);
    const size_t stop = comma == std::string::npos ? line.size() : comma;
    const size_t dash = line.find('-', pos);
    if (dash != std::string::npos && dash < stop) {
      const int a = std::stoi(line.substr(pos, dash - pos));
      const int b = std::stoi(line.substr(dash + 1, stop - dash - 1));
      for (long long c = a; c <= b; ++c) ids.push_back(static_cast<int>(c));  // b may be INT_MAX
    } else {
      ids.push_back(std::stoi(line.substr(pos, stop - pos)));
    }
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return ids;
}

}  // namespace

void Backend_NUMA::detect_topology() {
  orvo::Platform& plat = orvo::platform();
  const std::string cpu_root = plat.sysfs_root() + "/sys/devices/system/cpu";
  const int n_nodes = num_numa_nodes_;

  // Only the CPUs the kernel lists as online are examined.
  std::vector<int> ids;
  std::ifstream online(cpu_root + "/online");
  if (online.is_open()) {
    std::string line;
    std::getline(online, line);
    ids = parse_cpu_list(line);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    num_cpus_ = static_cast<int>(ids.size());
    orvo::log_line(std::cout, "Read online CPUs: ", num_cpus_);
  } else {
    num_cpus_ = plat.num_configured_cpus();
    for (int c = 0; c < num_cpus_; ++c) ids.push_back(c);
    orvo::log_line(std::cout, "Fallback to numa_num_configured_cpus(): ", num_cpus_);
  }

  cpu_info_.clear();
  cpu_info_.reserve(static_cast<size_t>(num_cpus_));  // a negative count raises length_error
  std::set<int> packages;
  std::map<std::pair<int, int>, std::pair<int, int>> cores;  // (package, core) -> (index, CPUs seen)
  for (const int c : ids) {
    // A CPU on no node this process can place work on is left out altogether.
    const int node = plat.node_of_cpu(c);
    if (node < 0 || node >= n_nodes) continue;
    const std::string dir = cpu_root + "/cpu" + std::to_string(c);
    const int core = read_sysfs_int(dir.data(), dir.size(), "topology/core_id");
    const int package = read_sysfs_int(dir.data(), dir.size(), "topology/physical_package_id");
    packages.insert(package);
    const auto it = cores.try_emplace({package, core}, static_cast<int>(cores.size()), 0).first;
    const int smt_index = it->second.second++;
    cpu_info_.push_back(CpuInfo{c, it->second.first, node, package, smt_index});
  }
  num_packages_ = static_cast<int>(packages.size());
  num_cores_ = static_cast<int>(cores.size());

  node_cores_.assign(static_cast<size_t>(n_nodes), {});
  for (const CpuInfo& info : cpu_info_) {
    if (info.smt_index == 0) node_cores_[static_cast<size_t>(info.node_id)].push_back(info.cpu_id);
  }
}

const CpuInfo& Backend_NUMA::cpu_info_of(int cpu) const {
  const auto it = std::lower_bound(cpu_info_.begin(), cpu_info_.end(), cpu,
                                   [](const CpuInfo& info, int id) { return info.cpu_id < id; });
  return *it;  // placement only asks for CPUs of node_cores_, all of which have a record
}
