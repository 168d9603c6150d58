/*
 * Builds a described machine in a temporary sysfs tree and answers the platform's queries from
 * that description rather than from the host. FakeTopology::uniform lays out CPU ids, cores and
 * packages. The FakePlatform constructor writes the online, topology and PCI numa_node files once,
 * and the query methods later read only topo_. Calls that workers make on threads are recorded
 * under mutex_ for tests to read back. install_fake_platform creates the directory, leaks the
 * platform and installs it.
 */
#include "fake/fake_platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace orvo {
namespace fs = std::filesystem;

namespace {

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream f(path);
  f << content;
  if (!f) throw std::runtime_error("cannot write " + path.string());
}

// Takes its argument by value so that sorting leaves the caller's vector as it was; {3,0,1} gives
// "0,1,3" as a plain comma list, without ranges.
std::string id_list(std::vector<int> ids) {
  std::sort(ids.begin(), ids.end());
  std::string s;
  for (size_t i = 0; i < ids.size(); ++i) s += (i ? "," : "") + std::to_string(ids[i]);
  return s;
}

}  // namespace

FakeTopology FakeTopology::uniform(int nodes, int cores_per_node, int threads_per_core, int packages) {
  FakeTopology t;
  t.num_nodes = nodes;
  const int total_cores = nodes * cores_per_node;
  for (int thread = 0; thread < threads_per_core; ++thread) {
    for (int node = 0; node < nodes; ++node) {
      // Spreads nodes evenly over packages. With 4 nodes and 2 packages, nodes 0 and 1 go to
      // package 0 and nodes 2 and 3 to package 1.
      const int package = node * packages / nodes;
      // Rounds up to find the smallest node whose package is this one. For package 1 of 4 nodes in
      // 2 packages this is (4+1)/2 = 2, so core c of node 3 with 3 cores per node gets core id 3 +
      // c.
      const int first_node_of_package = (package * nodes + packages - 1) / packages;
      for (int c = 0; c < cores_per_node; ++c) {
        const int core_in_package = (node - first_node_of_package) * cores_per_node + c;
        // Ids run thread-major. With 2 nodes of 4 cores and 2 threads, core 2 of node 0 on thread
        // 1 is CPU 1*8 + 0 + 2 = 10.
        t.cpus.push_back(FakeCpu{thread * total_cores + node * cores_per_node + c, core_in_package, package, node});
      }
    }
  }
  return t;
}

FakePlatform::FakePlatform(FakeTopology topo, std::string root) : topo_(std::move(topo)), root_(std::move(root)) {
  const fs::path cpu_dir = fs::path(root_) / "sys/devices/system/cpu";
  fs::create_directories(cpu_dir);
  if (topo_.online_file) {
    std::vector<int> ids;
    for (const FakeCpu& c : topo_.cpus) ids.push_back(c.cpu);
    // An online override is written as it stands; the derived list gets a trailing newline.
    write_file(cpu_dir / "online", topo_.online ? *topo_.online : id_list(ids) + "\n");
  }
  for (const FakeCpu& c : topo_.cpus) {
    if (!c.topology_files) continue;
    const fs::path dir = cpu_dir / ("cpu" + std::to_string(c.cpu)) / "topology";
    write_file(dir / "core_id", std::to_string(c.core) + "\n");
    write_file(dir / "physical_package_id", std::to_string(c.package) + "\n");
  }
  for (const auto& [bus, content] : topo_.pci_numa_node) {
    // The PCI content is written verbatim, with no newline added.
    write_file(fs::path(root_) / "sys/bus/pci/devices" / bus / "numa_node", content);
  }
}

int FakePlatform::numa_available() { return topo_.numa_available ? 0 : -1; }
int FakePlatform::num_configured_nodes() { return topo_.num_nodes; }

int FakePlatform::num_configured_cpus() {
  return topo_.configured_cpus.value_or(static_cast<int>(topo_.cpus.size()));
}

int FakePlatform::node_of_cpu(int cpu) {
  for (const FakeCpu& c : topo_.cpus) {
    if (c.cpu == cpu) return c.node;
  }
  // Sets errno like a failed library call, so callers that report errno see EINVAL for a CPU that
  // is not described.
  errno = EINVAL;
  return -1;
}

int FakePlatform::node_distance(int a, int b) {
  if (a < 0 || b < 0 || a >= topo_.num_nodes || b >= topo_.num_nodes) return 0;
  if (topo_.distances.empty()) return a == b ? 10 : 20;
  return topo_.distances[static_cast<size_t>(a)][static_cast<size_t>(b)];
}

void* FakePlatform::alloc_onnode(size_t bytes, int node) {
  const auto& failing = topo_.failing_alloc_nodes;
  // The node only decides failure; successful allocations come from plain malloc whatever the
  // node.
  if (std::find(failing.begin(), failing.end(), node) != failing.end()) return nullptr;
  return std::malloc(bytes);
}

void FakePlatform::free_onnode(void* p, size_t) { std::free(p); }

void FakePlatform::bind_thread_to_node(int node) {
  std::lock_guard<std::mutex> lock(mutex_);
  bound_nodes_.push_back(node);
}

int FakePlatform::set_thread_affinity(size_t set_size, const cpu_set_t* set) {
  // affinity_errno takes precedence over the empty-set check, and neither failing case records
  // anything.
  if (topo_.affinity_errno != 0 || CPU_COUNT_S(set_size, set) == 0) {
    errno = topo_.affinity_errno != 0 ? topo_.affinity_errno : EINVAL;  // as the kernel answers an empty set
    return -1;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // set_size is in bytes, so every bit of the set is scanned.
  for (int cpu = 0; cpu < static_cast<int>(set_size * 8); ++cpu) {
    if (CPU_ISSET_S(cpu, set_size, set)) affinity_cpus_.push_back(cpu);
  }
  return 0;
}

int FakePlatform::bind_memory_to_node(int node) {
  if (topo_.mempolicy_errno != 0) {
    errno = topo_.mempolicy_errno;
    return -1;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  mempolicy_nodes_.push_back(node);
  return 0;
}

std::thread FakePlatform::start_thread(std::function<void()> body) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The old count is compared and the count still grows on failure, so only the start numbered
    // failing_thread_start throws; the default of -1 never matches.
    if (thread_starts_++ == topo_.failing_thread_start)
      throw std::system_error(EAGAIN, std::generic_category(), "thread start refused");
  }
  return std::thread(std::move(body));
}

std::vector<int> FakePlatform::affinity_cpus() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return affinity_cpus_;
}

std::vector<int> FakePlatform::bound_nodes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bound_nodes_;
}

std::vector<int> FakePlatform::mempolicy_nodes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mempolicy_nodes_;
}

FakePlatform& install_fake_platform(const FakeTopology& topo, const std::string& root) {
  std::string dir = root;
  if (dir.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "orvo_fake_sysfs_XXXXXX").string();
    // mkdtemp replaces the XXXXXX in tmpl's own buffer, so tmpl then names the created directory.
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
  }
  // Lives for the rest of the process, like the platform it stands in for.
  auto* fake = new FakePlatform(topo, dir);
  set_platform(fake);
  return *fake;
}

}  // namespace orvo
