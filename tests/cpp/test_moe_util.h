#pragma once
// Shared pieces of the MoE layer tests: a described machine that tracks every
// NUMA allocation and can fail one on request, a recorder of host pinning,
// layer data in the engine's source layouts, and a scalar reference of the
// layer that follows the kernels' fixed operation order (so results compare
// bit for bit). Layer scenarios run in forked children (the worker pool is one
// per process) and report "ok" or what went wrong.
#include <immintrin.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "backend/backend_numa.h"
#include "backend_test_util.h"
#include "common/host_pinning.h"
#include "fake/fake_platform.h"
#include "kernel_reference.h"
#include "kernels/decode.h"
#include "moe/activation.h"
#include "moe/moe_v2.h"
#include "moe/moe_validate.h"

namespace moe_test {

using namespace orvo;

// ------------------------------------------------------------ failure collection

class Checks {
 public:
  template <class... A>
  void fail(const A&... parts) {
    if (failures_++ < 12) {
      (msgs_ << ... << parts);
      msgs_ << "\n";
    }
  }
  std::string result() const { return failures_ == 0 ? "ok" : msgs_.str(); }
  bool ok() const { return failures_ == 0; }

 private:
  int failures_ = 0;
  std::ostringstream msgs_;
};

#define MOE_CHECK(checks, cond, ...)                                                 \
  do {                                                                               \
    if (!(cond)) (checks).fail(__FILE__, ":", __LINE__, ": ", #cond, " ", __VA_ARGS__); \
  } while (0)

// A MOE_CHECK that also ends the scenario's body (a function or lambda
// returning void) when it fails: for what the rest of the body relies on.
#define MOE_REQUIRE(checks, cond, ...)                                                 \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      (checks).fail(__FILE__, ":", __LINE__, ": ", #cond, " ", __VA_ARGS__);           \
      return;                                                                          \
    }                                                                                  \
  } while (0)

// ------------------------------------------------------------ the machine

// A FakePlatform whose allocations are tracked by address and node; the n-th
// allocation from now can be made to fail.
class TrackingPlatform final : public Platform {
 public:
  TrackingPlatform(FakeTopology topo, std::string root) : fake_(std::move(topo), std::move(root)) {}

  int numa_available() override { return fake_.numa_available(); }
  int num_configured_nodes() override { return fake_.num_configured_nodes(); }
  int num_configured_cpus() override { return fake_.num_configured_cpus(); }
  int node_of_cpu(int cpu) override { return fake_.node_of_cpu(cpu); }
  int node_distance(int a, int b) override { return fake_.node_distance(a, b); }
  void bind_thread_to_node(int node) override { fake_.bind_thread_to_node(node); }
  int set_thread_affinity(size_t n, const cpu_set_t* set) override { return fake_.set_thread_affinity(n, set); }
  int bind_memory_to_node(int node) override { return fake_.bind_memory_to_node(node); }
  const std::string& sysfs_root() const override { return fake_.sysfs_root(); }
  std::thread start_thread(std::function<void()> body) override { return fake_.start_thread(std::move(body)); }

  void* alloc_onnode(size_t bytes, int node) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fail_in_ >= 0 && fail_in_-- == 0) return nullptr;
    void* p = fake_.alloc_onnode(bytes, node);
    if (p != nullptr) live_[p] = {bytes, node};
    return p;
  }
  void free_onnode(void* p, size_t bytes) override {
    std::lock_guard<std::mutex> lock(mutex_);
    live_.erase(p);
    fake_.free_onnode(p, bytes);
  }

  // The allocation after `n` more successful ones fails; -1 disarms.
  void fail_allocation_in(int n) {
    std::lock_guard<std::mutex> lock(mutex_);
    fail_in_ = n;
  }
  size_t live_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return live_.size();
  }
  // The libnuma blocks currently held, by their raw start.
  std::set<void*> live_blocks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::set<void*> s;
    for (const auto& kv : live_) s.insert(kv.first);
    return s;
  }
  // Node of a block returned by numa_alloc_aligned.
  int node_of(const void* aligned) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = live_.find(raw_of(aligned));
    return it == live_.end() ? -1 : it->second.node;
  }
  // numa_alloc_aligned keeps the raw start and the allocated length in the 16
  // bytes before the aligned start; the length is the request plus 79.
  static void* raw_of(const void* aligned) {
    void* raw;
    std::memcpy(&raw, static_cast<const char*>(aligned) - 16, sizeof raw);
    return raw;
  }
  static uint64_t requested_bytes(const void* aligned) {
    uint64_t total;
    std::memcpy(&total, static_cast<const char*>(aligned) - 8, sizeof total);
    return total - 79;
  }

 private:
  struct Block {
    size_t bytes;
    int node;
  };
  FakePlatform fake_;
  mutable std::mutex mutex_;
  std::map<void*, Block> live_;
  int fail_in_ = -1;
};

// Installs a tracking machine of `nodes` x `cores` for the rest of the child,
// its sysfs files under `root`. The fake nvidia-smi lists GPUs on `gpu_nodes`.
inline TrackingPlatform& install_machine(int nodes, int cores, const std::vector<std::string>& gpu_nodes,
                                         const std::filesystem::path& root) {
  FakeTopology topo = FakeTopology::uniform(nodes, cores);
  // Without this listing the GPU lookup would run whatever nvidia-smi the host has.
  backend_test::describe_gpus(topo, root, gpu_nodes);
  backend_test::put_first_on_path(root);
  auto* p = new TrackingPlatform(topo, root.string());  // lives until the child exits
  set_platform(p);
  return *p;
}

// ------------------------------------------------------------ pinning recorder

struct PinRecord {
  std::mutex mutex;
  std::map<void*, size_t> pinned;  // currently pinned buffers and their sizes
};
inline PinRecord& pins() {
  static PinRecord r;
  return r;
}
inline void record_pin(void* p, size_t bytes) {
  std::lock_guard<std::mutex> lock(pins().mutex);
  pins().pinned[p] = bytes;
}
inline void record_unpin(void* p) {
  std::lock_guard<std::mutex> lock(pins().mutex);
  pins().pinned.erase(p);
}
inline void install_pin_recorder() { set_host_pinning(HostPinning{record_pin, record_unpin}); }

// ------------------------------------------------------------ layer data

// Where row n of matrix m (0 gate, 1 up, 2 down) of expert e sits in the
// engine's source arrays: w13 holds [expert][gate, up][intermediate rows] (up
// alone without a gate), w2 [expert][hidden rows].
struct SourceRow {
  bool down;     // in w2, else in w13
  int64_t row;   // the row in that array
  int64_t cols;  // the matrix's row length (its K)
};
inline SourceRow source_row(const MOEConfigV2& cfg, int m, int e, int64_t n) {
  const int64_t h = cfg.hidden_size, i = cfg.intermediate_size;
  const int n_mats = cfg.has_gate_proj ? 2 : 1, mat = cfg.has_gate_proj ? m : 0;
  if (m == 2) return {true, int64_t(e) * h + n, i};
  return {false, (int64_t(e) * n_mats + mat) * i + n, h};
}

// What an independent dealer gives the u-th of n nodes of nblk blocks.
inline NumaBlock expected_share(int node, int start_node, int n, int nblk) {
  const int u = node - start_node, q = nblk / n, r = nblk % n;
  return NumaBlock{node, u * q + std::min(u, r), q + (u < r ? 1 : 0)};
}

inline float bf16_value(uint16_t b) { return bf16_to_f32(BFloat16{b}); }
inline float fp16_value(uint16_t b) { return fp16_to_f32(Float16{b}); }

template <class T>
float widen(T v) {
  if constexpr (std::is_same_v<T, BFloat16>) return bf16_value(v.bits);
  else return fp16_value(v.bits);
}

template <class T>
T narrow(float f) {
  if constexpr (std::is_same_v<T, BFloat16>) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return T{uint16_t(u >> 16)};  // truncation: any bfloat16 will do
  } else {
    return T{_cvtss_sh(f, 0)};
  }
}

// The engine's arrays of one layer, in its source layouts.
template <class W, class T>
struct LayerData {
  MOEConfigV2 cfg;
  std::vector<uint8_t> w13, w2;  // weights (16-bit codes or FP8 bytes)
  std::vector<float> s13, s2;    // FP8 scales: [row groups][column groups]
  std::vector<float> g13, g2;    // global scales (copied by every format)

  static constexpr int kBytes = W::kWeightNibbles / 2;
  int n_mats() const { return cfg.has_gate_proj ? 2 : 1; }
  int col_groups(int k) const { return std::max(k / cfg.groupK, 1); }

  LayerData(const MOEConfigV2& c, uint32_t seed) : cfg(c) {
    std::mt19937 rng(seed);
    const size_t e = size_t(c.expert_num), h = size_t(c.hidden_size), i = size_t(c.intermediate_size);
    w13.resize(e * n_mats() * i * h * kBytes);
    w2.resize(e * h * i * kBytes);
    fill_weights(w13, rng);
    fill_weights(w2, rng);
    if constexpr (W::kScaleBytes > 0) {
      s13.resize(e * n_mats() * i / c.groupN * col_groups(c.hidden_size));
      s2.resize(e * h / c.groupN * col_groups(c.intermediate_size));
      std::uniform_real_distribution<float> scale(0.25f, 2.0f);
      for (float& v : s13) v = scale(rng);
      for (float& v : s2) v = scale(rng);
    }
    std::uniform_real_distribution<float> gs(0.5f, 1.5f);
    g13.resize(e * n_mats());
    g2.resize(e);
    for (float& v : g13) v = gs(rng);
    for (float& v : g2) v = gs(rng);
  }

  void fill_weights(std::vector<uint8_t>& w, std::mt19937& rng) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    if constexpr (kBytes == 2) {
      for (size_t j = 0; j < w.size(); j += 2) {
        const uint16_t code =
            std::is_same_v<W, BF16WeightTraits> ? narrow<BFloat16>(u(rng)).bits : narrow<Float16>(u(rng)).bits;
        std::memcpy(&w[j], &code, 2);
      }
    } else {
      // E4M3 codes of magnitude at most 3.75, subnormals included, no NaN.
      for (uint8_t& b : w) b = uint8_t((rng() & 0x80u) | ((rng() % 9u) << 3) | (rng() & 7u));
    }
  }

  uint64_t addr(const std::vector<uint8_t>& v) const { return reinterpret_cast<uint64_t>(v.data()); }
  uint64_t addr(const std::vector<float>& v) const { return v.empty() ? 0 : reinterpret_cast<uint64_t>(v.data()); }

  // Decoded (and for FP8 scaled) weight of row n, column k of matrix `m`
  // (0 gate, 1 up, 2 down) of expert e, as the kernels use it.
  float weight(int m, int e, int64_t n, int64_t k) const {
    const auto [down, row, cols] = source_row(cfg, m, e, n);
    const uint8_t* src = (down ? w2 : w13).data() + (row * cols + k) * kBytes;
    if constexpr (kBytes == 2) {
      uint16_t code;
      std::memcpy(&code, src, 2);
      return std::is_same_v<W, BF16WeightTraits> ? bf16_value(code) : fp16_value(code);
    } else {
      const std::vector<float>& s = down ? s2 : s13;
      const int c = col_groups(int(cols));
      const int64_t group = std::min<int64_t>(k / cfg.groupK, c - 1);
      return fp8_e4m3_to_f32(*src) * s[(row / cfg.groupN) * c + group];
    }
  }

  // The factor on a matrix's finished sums (formats with global scales have one).
  static float global(int /*m*/, int /*e*/) { return 1.0f; }
};

template <class W, class T>
std::unique_ptr<MOE_V2<W, T>> build(const LayerData<W, T>& d, bool global_scales = false) {
  return std::make_unique<MOE_V2<W, T>>(d.cfg, d.addr(d.w13), d.addr(d.w2), d.addr(d.s13), d.addr(d.s2),
                                        global_scales ? d.addr(d.g13) : 0, global_scales ? d.addr(d.g2) : 0);
}

// ------------------------------------------------------------ scalar reference

// One expert on one row: the fma chains of the kernels (ascending k from
// +0.0), each finished sum times its matrix's global factor, the layer's
// activation, then the down chain. D: a layer's test data, with
// weight(m, e, n, k) and global(m, e) for m = 0 gate, 1 up, 2 down.
template <class D, class T>
std::vector<float> reference_expert(const D& d, int e, const T* x) {
  const MOEConfigV2& c = d.cfg;
  const int h = c.hidden_size, i = c.intermediate_size;
  std::vector<float> gate(size_t(i), 0.0f), up(size_t(i), 0.0f), out(size_t(h), 0.0f);
  for (int n = 0; n < i; ++n) {
    float g = 0.0f, u = 0.0f;
    for (int k = 0; k < h; ++k) {
      const float a = widen(x[k]);
      if (c.has_gate_proj) g = std::fma(a, d.weight(0, e, n, k), g);
      u = std::fma(a, d.weight(1, e, n, k), u);
    }
    gate[size_t(n)] = g * d.global(0, e);
    up[size_t(n)] = u * d.global(1, e);
  }
  apply_activation(c.has_gate_proj, c.activation_type, c.swiglu_alpha, c.swiglu_limit, gate.data(), up.data(), i);
  for (int n = 0; n < h; ++n) {
    float acc = 0.0f;
    for (int k = 0; k < i; ++k) acc = std::fma(up[size_t(k)], d.weight(2, e, n, k), acc);
    out[size_t(n)] = acc * d.global(2, e);
  }
  return out;
}

// Output rows of qlen tokens: slot 0's product (or +0.0), then fma of the
// other non-empty slots in slot order.
template <class D, class T>
std::vector<float> reference_layer(const D& d, int qlen, int k, const std::vector<int32_t>& ids,
                                   const std::vector<float>& weights, const std::vector<T>& input) {
  const int h = d.cfg.hidden_size;
  std::vector<float> out(size_t(qlen) * h, 0.0f);
  std::map<std::pair<int, int>, std::vector<float>> cache;  // (token, expert) -> expert row
  for (int t = 0; t < qlen; ++t) {
    for (int j = 0; j < k; ++j) {
      const int e = ids[size_t(t) * k + j];
      if (e < 0) continue;
      auto key = std::make_pair(t, e);
      if (!cache.count(key)) cache[key] = reference_expert(d, e, input.data() + size_t(t) * h);
      const std::vector<float>& row = cache[key];
      const float w = weights[size_t(t) * k + j];
      for (int n = 0; n < h; ++n) {
        float& o = out[size_t(t) * h + n];
        o = j == 0 ? w * row[n] : std::fma(w, row[n], o);
      }
    }
  }
  return out;
}

template <class T>
std::vector<T> random_input(int rows, int h, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<T> v(size_t(rows) * h);
  for (T& x : v) x = narrow<T>(u(rng));
  return v;
}

// The name the layer-store tests use for kref::bits.
inline uint32_t bits_of(float f) { return kref::bits(f); }

// A host array's address as the engine's entry points take it.
inline int64_t address(const void* p) { return int64_t(reinterpret_cast<uintptr_t>(p)); }

// First difference of two float arrays, bit for bit; empty when equal.
inline std::string first_difference(const std::vector<float>& got, const std::vector<float>& want) {
  if (got.size() != want.size()) return "sizes differ";
  for (size_t i = 0; i < got.size(); ++i)
    if (kref::bits(got[i]) != kref::bits(want[i])) {
      std::ostringstream s;
      s << "index " << i << ": got " << got[i] << " want " << want[i];
      return s.str();
    }
  return "";
}

// Random routing of qlen tokens with k slots: ids in [-1, experts), duplicates
// allowed, weights in [-1, 1).
struct Routing {
  std::vector<int32_t> ids;
  std::vector<float> weights;
};
inline Routing random_routing(int qlen, int k, int experts, uint32_t seed) {
  std::mt19937 rng(seed);
  Routing r;
  std::uniform_real_distribution<float> w(-1.0f, 1.0f);
  for (int i = 0; i < qlen * k; ++i) {
    r.ids.push_back(int32_t(rng() % uint32_t(experts + 1)) - 1);
    r.weights.push_back(w(rng));
  }
  return r;
}

// forward_prefill of qlen routed tokens, then decode_one of each of `tokens`
// alone, bit for bit against the reference rows `want`. The outputs start as
// NaN, so an element left unwritten shows.
template <class Layer, class T>
void check_forward_and_decode(Checks& c, const std::string& what, Layer& layer, int qlen, int k,
                              const std::vector<int32_t>& ids, const std::vector<float>& weights,
                              const std::vector<T>& x, const std::vector<float>& want,
                              const std::vector<int>& tokens) {
  const size_t h = want.size() / size_t(qlen);
  std::vector<float> out(want.size(), std::numeric_limits<float>::quiet_NaN());
  layer.forward_prefill(qlen, k, ids.data(), weights.data(), x.data(), out.data());
  std::string diff = first_difference(out, want);
  MOE_CHECK(c, diff.empty(), what, "forward_prefill: ", diff);
  for (const int t : tokens) {
    std::vector<float> one(h, std::numeric_limits<float>::quiet_NaN());
    layer.decode_one(k, ids.data() + size_t(t) * k, weights.data() + size_t(t) * k, x.data() + size_t(t) * h,
                     one.data());
    diff = first_difference(one, std::vector<float>(want.begin() + size_t(t) * h, want.begin() + size_t(t + 1) * h));
    MOE_CHECK(c, diff.empty(), what, "decode_one token ", t, ": ", diff);
  }
}

// A small layer shape the scenarios share.
inline MOEConfigV2 small_config(int experts = 4, int hidden = 256, int inter = 128, int top_k = 3) {
  MOEConfigV2 c;
  c.expert_num = experts;
  c.top_k = top_k;
  c.hidden_size = hidden;
  c.intermediate_size = inter;
  c.max_num_seqs = 4;
  c.group_max_len = 8;
  c.use_gpu_prefill = false;
  return c;
}

// What a layer scenario may take in the plain build on a busy 2-core
// machine, four times over (the slowest took 22 s there, 33 s before the
// GPU road's largest tests were split); scaled for the build by run_in_child.
inline constexpr int kScenarioSeconds = 150;

// Runs `body` in a forked child on a described machine of `nodes` x `cores`
// (GPUs on `gpu_nodes`) with host pinning recorded; "ok" or the failures,
// with the child's standard error when it did not exit normally. `threads`
// sets ORVO_THREADS when positive.
inline std::string run_scenario(const std::function<void(Checks&, TrackingPlatform&)>& body, int nodes = 1,
                                int cores = 2, const std::vector<std::string>& gpu_nodes = {}, int threads = 0) {
  const backend_test::TempDir root;  // removed by the parent once the child is done
  const backend_test::ChildResult r = backend_test::run_in_child(
      [&] {
        TrackingPlatform& plat = install_machine(nodes, cores, gpu_nodes, root.path());
        if (threads > 0) setenv("ORVO_THREADS", std::to_string(threads).c_str(), 1);
        install_pin_recorder();
        Checks c;
        body(c, plat);
        return c.result();
      },
      kScenarioSeconds);
  if (r.exit_code == 0) return r.result;
  return r.result + " [exit " + std::to_string(r.exit_code) + ", signal " + std::to_string(r.signal) +
         "]\nstderr:\n" + r.err.substr(0, 2000);
}

// The same scenario as process 1 of 2 on a 4-node machine whose GPUs sit on
// nodes 0 and 2: the process's interval is [2, 4).
inline std::string run_on_nodes_2_to_4(const std::function<void(Checks&, TrackingPlatform&)>& body) {
  return run_scenario(
      [&](Checks& c, TrackingPlatform& p) {
        Backend_NUMA::init(2, 1, 1);
        const NumaRange r = Backend_NUMA::curr_process_numa_;
        MOE_CHECK(c, r.start_node == 2 && r.end_node == 4, "interval [", r.start_node, ", ", r.end_node, ")");
        body(c, p);
      },
      4, 2, {"0", "2"});
}

// Each of the six node buffer kinds (gate, up and down weights and their
// scale slabs) exists exactly on the nodes of the process's interval that
// hold blocks of its matrix, and was allocated on that node.
template <class W, class T>
void check_placement(Checks& c, const TrackingPlatform& plat, const MOE_V2<W, T>& L) {
  const NumaRange range = Backend_NUMA::curr_process_numa_;
  constexpr bool kScales = W::kScaleBytes > 0;
  struct Kind {
    const char* name;
    const std::vector<void*>& ptrs;
    const std::vector<NumaBlock>& blocks;
    bool exists;
  };
  const bool gate = L.config_.has_gate_proj;
  const Kind kinds[] = {
      {"gate weights", L.gate_ptrs_, L.gate_blocks_, gate},
      {"up weights", L.up_ptrs_, L.up_blocks_, true},
      {"down weights", L.down_ptrs_, L.down_blocks_, true},
      {"gate scales", L.gate_scale_ptrs_, L.gate_blocks_, gate && kScales},
      {"up scales", L.up_scale_ptrs_, L.up_blocks_, kScales},
      {"down scales", L.down_scale_ptrs_, L.down_blocks_, kScales},
  };
  for (const Kind& k : kinds) {
    for (size_t node = 0; node < k.ptrs.size(); ++node) {
      const bool inside = int(node) >= range.start_node && int(node) < range.end_node;
      const bool want = k.exists && inside && k.blocks[node].num_blocks > 0;
      MOE_CHECK(c, (k.ptrs[node] != nullptr) == want, k.name, " buffer of node ", node);
      if (k.ptrs[node] != nullptr)
        MOE_CHECK(c, plat.node_of(k.ptrs[node]) == int(node), k.name, " of node ", node, " allocated on node ",
                  plat.node_of(k.ptrs[node]));
    }
  }
}

}  // namespace moe_test
