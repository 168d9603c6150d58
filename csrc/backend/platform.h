#pragma once
// The operating-system services the backend needs (libnuma, sysfs, affinity,
// memory policy), behind one interface so that tests can describe machines
// this host is not: several NUMA nodes, SMT siblings, GPUs on given nodes.
// Production code never replaces the real platform.
#include <sched.h>

#include <cstddef>
#include <functional>
#include <string>
#include <thread>

namespace orvo {

class Platform {
 public:
  virtual ~Platform() = default;

  // libnuma: numa_available, numa_num_configured_nodes/cpus, numa_node_of_cpu, numa_distance.
  virtual int numa_available() = 0;
  virtual int num_configured_nodes() = 0;
  virtual int num_configured_cpus() = 0;
  virtual int node_of_cpu(int cpu) = 0;
  virtual int node_distance(int a, int b) = 0;

  // numa_alloc_onnode / numa_free.
  virtual void* alloc_onnode(size_t bytes, int node) = 0;
  virtual void free_onnode(void* p, size_t bytes) = 0;

  // numa_bind of the calling thread to `node`; failures are not reported.
  virtual void bind_thread_to_node(int node) = 0;
  // sched_setaffinity of the calling thread: 0, or -1 with errno set.
  virtual int set_thread_affinity(size_t set_size, const cpu_set_t* set) = 0;
  // set_mempolicy(MPOL_BIND) to `node` for the calling thread: 0, or -1 with errno set.
  virtual int bind_memory_to_node(int node) = 0;

  // A new thread running `body`, as std::thread starts it; raises
  // std::system_error when the thread cannot be created.
  virtual std::thread start_thread(std::function<void()> body) = 0;

  // Prefix of every sysfs path ("" on a real machine), so "/sys/..." is read
  // as sysfs_root() + "/sys/...".
  virtual const std::string& sysfs_root() const = 0;
};

// The platform in force: the real one unless a test replaced it.
Platform& platform();

// Test seam: makes `p` the platform for the rest of the process (not owned;
// nullptr restores the real one). Call before Backend_NUMA is created and
// before any other thread uses the platform.
void set_platform(Platform* p);

}  // namespace orvo
