/*
 * Binds the Platform interface to libnuma and the kernel: RealPlatform forwards each call to the
 * matching library function. platform() returns the instance a test installed through
 * set_platform, or else the single real one. The override is read on every call, so swapping it
 * affects later calls but not references already held.
 */
#include "backend/platform.h"

#include <numa.h>
#include <numaif.h>

#include <cerrno>
#include <utility>

namespace orvo {
namespace {

class RealPlatform final : public Platform {
 public:
  int numa_available() override { return ::numa_available(); }
  int num_configured_nodes() override { return ::numa_num_configured_nodes(); }
  int num_configured_cpus() override { return ::numa_num_configured_cpus(); }
  int node_of_cpu(int cpu) override { return ::numa_node_of_cpu(cpu); }
  int node_distance(int a, int b) override { return ::numa_distance(a, b); }

  void* alloc_onnode(size_t bytes, int node) override { return ::numa_alloc_onnode(bytes, node); }
  void free_onnode(void* p, size_t bytes) override { ::numa_free(p, bytes); }

  // numa_bind returns nothing, so a failed bind goes unnoticed here.
  void bind_thread_to_node(int node) override {
    struct bitmask* mask = ::numa_allocate_nodemask();
    ::numa_bitmask_setbit(mask, static_cast<unsigned>(node));
    ::numa_bind(mask);
    ::numa_bitmask_free(mask);
  }

  int set_thread_affinity(size_t set_size, const cpu_set_t* set) override {
    return ::sched_setaffinity(0, set_size, set);
  }

  int bind_memory_to_node(int node) override {
    struct bitmask* mask = ::numa_allocate_nodemask();
    ::numa_bitmask_setbit(mask, static_cast<unsigned>(node));
    // The mask's size is its bit count, which set_mempolicy takes as its maxnode argument.
    const long rc = ::set_mempolicy(MPOL_BIND, mask->maskp, mask->size);
    // numa_bitmask_free runs before the return, so errno is saved and restored to keep
    // set_mempolicy's error for the caller's message.
    const int err = errno;
    ::numa_bitmask_free(mask);
    errno = err;
    return rc == 0 ? 0 : -1;
  }

  std::thread start_thread(std::function<void()> body) override { return std::thread(std::move(body)); }

  const std::string& sysfs_root() const override { return root_; }

 private:
  const std::string root_;
};

// Non-null while a test has installed its own platform; nullptr selects the real one.
Platform* g_override = nullptr;

}  // namespace

Platform& platform() {
  // Built on first call even when an override is in force.
  static RealPlatform real;
  return g_override != nullptr ? *g_override : real;
}

void set_platform(Platform* p) { g_override = p; }

}  // namespace orvo
