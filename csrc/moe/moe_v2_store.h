/*
 * Builds one expert layer and places its weights on the NUMA nodes of this process. The
 * constructor refuses bad input first, then sizes per-node vectors, plans and allocates every
 * matrix's node buffers, and copies the tiles and scale slabs into them. It then copies the global
 * scales, pins the node buffers and registers the layer. Layers of one <W, T> share scratch,
 * decode staging and an optional GPU prefill context under instance_mutex_: the first live layer
 * makes them for its shape, later layers must fit that shape, and the last one to go frees them.
 * Teardown and any failed construction undo these steps.
 */
#pragma once
// MOE_V2 definitions of the expert weight store: construction and teardown,
// placement of the expert matrices on the NUMA nodes, pinning, and the shared
// buffers of an instantiation. Included only by moe_v2_store.cpp.
#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "backend/backend_numa.h"
#include "backend/cpu_features.h"
#include "backend/gpu_numa.h"
#include "backend/job_task.h"
#include "backend/numa_alloc.h"
#include "backend/numa_share.h"
#include "common/host_pinning.h"
#include "moe/gpu_prefill_hooks.h"
#include "moe/moe_v2.h"
#include "moe/moe_validate.h"
#include "moe/tile_layout.h"

namespace orvo {

// ------------------------------------------------------------ shared state

template <class W, class T>
bool MOE_V2<W, T>::use_gpu_prefill_ = false;
// One staging area serves every layer of this <W, T>. It is sized by the first live layer's
// max_num_seqs, hidden_size and top_k.
template <class W, class T>
DecodeStaging<T> MOE_V2<W, T>::decode_staging_;
template <class W, class T>
SharedBufferLock MOE_V2<W, T>::shared_buffer_lock_;
// Serialises instance_count_ transitions and the creation and release of everything shared, so two
// layers cannot both make or both free the buffers.
template <class W, class T>
std::mutex MOE_V2<W, T>::instance_mutex_;
// Number of live layers of this <W, T>; zero means the shared buffers do not exist.
template <class W, class T>
std::atomic<int32_t> MOE_V2<W, T>::instance_count_{0};
template <class W, class T>
ForwardScratch<T> MOE_V2<W, T>::prefill_scratch_;
template <class W, class T>
ForwardScratch<T> MOE_V2<W, T>::decode_scratch_;
// Dimensions the shared buffers were made for. Reset to its default when the last layer goes.
template <class W, class T>
SharedShape MOE_V2<W, T>::shared_shape_;

// One matrix of the layer as placement sees it.
template <class W, class T>
struct MOE_V2<W, T>::Matrix {
  uint64_t weight_src;  // engine address of the stacked matrices
  uint64_t scale_src;
  int n_mats;           // matrices stacked per expert in the source
  int mat_index;        // this matrix among them
  int rows;             // R
  int cols;             // K
  int block;            // B
  // These are references into the layer's own per-node vectors, indexed by absolute node number,
  // so plan_matrix can fill them through a const Matrix.
  std::vector<NumaBlock>& blocks;
  std::vector<void*>& ptrs;
  std::vector<uint64_t>& sizes;
  std::vector<void*>& scale_ptrs;
  std::vector<uint64_t>& scale_sizes;
  // Written by plan_matrix and then read by copy_matrix, which is why every plan runs before any
  // copy.
  uint64_t& block_bytes;
};

// ------------------------------------------------------------ construction

template <class W, class T>
MOE_V2<W, T>::MOE_V2(const MOEConfigV2& cfg, uint64_t w13_weight, uint64_t w2_weight, uint64_t w13_scale,
                     uint64_t w2_scale, uint64_t w13_global_scale, uint64_t w2_global_scale)
    : config_(cfg), w13_weight_(w13_weight), w2_weight_(w2_weight), w13_scale_(w13_scale), w2_scale_(w2_scale) {
  // Everything that can be refused is refused before anything is written,
  // a CPU the kernels cannot run on first.
  require_cpu_features();
  // Validation rejects blocks that do not divide hidden_size or intermediate_size, so rows / block
  // is exact in plan_matrix and copy_matrix.
  validate_config(W::kFormat, cfg);
  validate_weight_addresses(W::kFormat, w13_weight, w2_weight, w13_scale, w2_scale);
  // A null allocate hook means no GPU prefill was built in for this <W, T>.
  if (cfg.use_gpu_prefill && gpu_prefill_hooks<W, T>.allocate == nullptr)
    throw std::runtime_error(
        "use_gpu_prefill: GPU prefill is not available in this build; build the layer with use_gpu_prefill = False");
  // This is an early refusal, made before placement spends time copying weights. register_instance
  // repeats it under the lock.
  check_fits_shared_buffers();

  // Must run first, because the lines below and placement read num_numa_nodes_ and
  // curr_process_numa_.
  Backend_NUMA::init(cfg.num_processes, cfg.process_id, cfg.gpu_id);
  block_n_ = block_k_ = effective_block(cfg);
  // Gate and up are stacked per expert in w13 when has_gate_proj is set, giving a count of 2;
  // otherwise w13 holds up alone and the count is 1.
  w13_mat_count_ = 1 + (cfg.has_gate_proj ? 1 : 0);
  // Vectors cover every node so they can be indexed by absolute node number. Entries outside this
  // process's range stay null and zero.
  const size_t nodes = static_cast<size_t>(Backend_NUMA::num_numa_nodes_);
  for (auto* v : {&gate_ptrs_, &up_ptrs_, &down_ptrs_, &gate_scale_ptrs_, &up_scale_ptrs_, &down_scale_ptrs_})
    v->assign(nodes, nullptr);
  for (auto* v : {&gate_sizes_, &up_sizes_, &down_sizes_, &gate_scale_sizes_, &up_scale_sizes_, &down_scale_sizes_})
    v->assign(nodes, 0);
  for (auto* v : {&gate_blocks_, &up_blocks_, &down_blocks_}) v->assign(nodes, NumaBlock{});

  // Registration comes last, so the shared buffers are only made for a layer whose weights are
  // already in place.
  try {
    distribute_weights();
    copy_global_scales(w13_global_scale, w2_global_scale);
    register_numa_weights();
    register_instance();
  } catch (...) {
    // A failed construction leaves nothing behind: no node buffer, no pin,
    // no scale copy, no instance.
    release_node_buffers();
    release_global_scales();
    throw;
  }
}

template <class W, class T>
MOE_V2<W, T>::~MOE_V2() {
  release_node_buffers();
  deregister_instance();
  release_global_scales();
}

template <class W, class T>
void MOE_V2<W, T>::check_fits_shared_buffers() const {
  std::lock_guard<std::mutex> lock(instance_mutex_);
  // With no live layer there is nothing to fit yet; this layer will make the buffers itself.
  if (instance_count_.load() == 0) return;
  require_fits_shared_shape();
}

// Caller holds instance_mutex_ and a live layer made the shared buffers.
template <class W, class T>
void MOE_V2<W, T>::require_fits_shared_shape() const {
  const SharedShape& s = shared_shape_;
  auto fits = [&](const char* name, int32_t mine, int32_t held) {
    // A smaller value fits, because the buffers are sized by the held values. For example, with 8
    // held, a top_k of 6 passes and a top_k of 10 throws.
    if (mine > held)
      throw std::invalid_argument(std::string(name) + " = " + std::to_string(mine) +
                                  " exceeds the shared buffers of this layer type, made for " + name + " = " +
                                  std::to_string(held) + " by its first live layer");
  };
  fits("top_k", config_.top_k, s.top_k);
  fits("hidden_size", config_.hidden_size, s.hidden_size);
  fits("intermediate_size", config_.intermediate_size, s.intermediate_size);
  fits("max_num_seqs", config_.max_num_seqs, s.max_num_seqs);
  fits("group_max_len", config_.group_max_len, s.group_max_len);
}

// ------------------------------------------------------------ placement

template <class W, class T>
void MOE_V2<W, T>::distribute_weights() {
  const int h = config_.hidden_size;
  const int i = config_.intermediate_size;
  const Matrix gate{w13_weight_,      w13_scale_,       w13_mat_count_,   0,           i,
                    h,                block_n_,         gate_blocks_,     gate_ptrs_,  gate_sizes_,
                    gate_scale_ptrs_, gate_scale_sizes_, gate_block_bytes_};
  // Up is the last matrix of the w13 stack: index 1 after gate, or index 0 when there is no gate.
  // Gate and up have intermediate_size rows of hidden_size; down is the reverse and uses block_k_.
  const Matrix up{w13_weight_,    w13_scale_,       w13_mat_count_, w13_mat_count_ - 1, i,
                  h,              block_n_,         up_blocks_,     up_ptrs_,           up_sizes_,
                  up_scale_ptrs_, up_scale_sizes_,  up_block_bytes_};
  const Matrix down{w2_weight_,       w2_scale_,         1,           0,           h,
                    i,                block_k_,          down_blocks_, down_ptrs_, down_sizes_,
                    down_scale_ptrs_, down_scale_sizes_, down_block_bytes_};
  // Every buffer exists before the first tile is copied.
  if (config_.has_gate_proj) plan_matrix(gate);
  plan_matrix(up);
  plan_matrix(down);
  if (config_.has_gate_proj) copy_matrix(gate);
  copy_matrix(up);
  copy_matrix(down);
}

template <class W, class T>
void MOE_V2<W, T>::plan_matrix(const Matrix& m) {
  const NumaRange range = Backend_NUMA::curr_process_numa_;
  const int n = range.end_node - range.start_node;
  const int nblk = m.rows / m.block;
  const int64_t experts = config_.expert_num;
  m.block_bytes = tile_bytes<W>(m.block, m.cols);
  // The pool deals job units to nodes by the same rule, so a job over
  // (expert, block) pairs runs every pair on the node that holds its tile.
  for (int node = range.start_node; node < range.end_node; ++node) {
    const NumaShare share = numa_share(nblk, n, node - range.start_node);
    m.blocks[node] = NumaBlock{node, share.start, share.count};
    // Worked number: 64 experts, 16 blocks on this node and a block_bytes of 32768 give 64 × 32768
    // × 16 = 32 MiB.
    m.sizes[node] = uint64_t(experts) * m.block_bytes * uint64_t(share.count);
  }
  alloc_node_buffers(m.ptrs, m.sizes, m.blocks);
  // Scale buffers use the same per-node block share as the weights, one slab of per_tile entries
  // per tile.
  if constexpr (W::kScaleBytes > 0) {
    const int64_t per_tile = scale_entries_per_tile(m.block, m.cols, config_.groupN, config_.groupK);
    for (int node = range.start_node; node < range.end_node; ++node)
      m.scale_sizes[node] =
          uint64_t(per_tile) * W::kScaleBytes * uint64_t(experts) * uint64_t(m.blocks[node].num_blocks);
    alloc_node_buffers(m.scale_ptrs, m.scale_sizes, m.blocks);
  }
}

template <class W, class T>
void MOE_V2<W, T>::alloc_node_buffers(std::vector<void*>& ptrs, const std::vector<uint64_t>& sizes,
                                      const std::vector<NumaBlock>& blocks) {
  const NumaRange range = Backend_NUMA::curr_process_numa_;
  // One task per node, run by one of that node's own workers, so the pages
  // land on the node.
  Backend_NUMA::get_instance()->do_k_work_stealing_job(
      1, range.end_node - range.start_node, {},
      [&](int) {
        // The node is taken from the worker running the task, not from the task index, so each
        // allocation is made on the node of the worker doing it.
        const int node = Backend_NUMA::numa_node_;
        // Nodes with no blocks keep a null pointer and a zero size.
        if (blocks[node].num_blocks == 0) return;
        ptrs[node] = numa_alloc_aligned(sizes[node], node);
      },
      {});
  // A node that has blocks but got no buffer fails the whole placement; the constructor's catch
  // then frees the buffers already made.
  for (int node = range.start_node; node < range.end_node; ++node)
    if (blocks[node].num_blocks > 0 && ptrs[node] == nullptr) throw std::bad_alloc();
}

template <class W, class T>
void MOE_V2<W, T>::copy_matrix(const Matrix& m) {
  const int nblk = m.rows / m.block;
  const int experts = config_.expert_num;
  const int64_t b = m.block;
  const int64_t k = m.cols;
  const int32_t gn = config_.groupN;
  // Scale slab geometry (quantised formats).
  const int32_t row_groups = W::kScaleBytes > 0 ? m.block / gn : 0;
  // A groupK of at least cols still means one column group. For example, cols 4096 with groupK 128
  // gives 32 groups, while groupK 8192 gives 0, which is raised to 1.
  const int32_t col_groups = W::kScaleBytes > 0 ? std::max(m.cols / config_.groupK, 1) : 0;
  const int64_t slab = W::kScaleBytes > 0 ? scale_entries_per_tile(m.block, m.cols, gn, config_.groupK) : 0;
  // The job has experts × nblk units. node_task turns unit t into this node's tile position
  // (local), an expert and a block within the node's share.
  Backend_NUMA::get_instance()->do_k_work_stealing_job(
      experts, nblk, {},
      [&](int t) {
        const int node = Backend_NUMA::numa_node_;
        const NumaBlock nb = m.blocks[node];
        if (nb.num_blocks == 0) return;
        const NodeTask task = node_task(t, experts, NumaShare{nb.start_block, nb.num_blocks});
        const int64_t local = task.local;
        const int64_t e = task.outer;
        const int64_t blk = task.unit;
        // Global block index over the stacked source matrices.
        const int64_t g = e * (int64_t(m.n_mats) * nblk) + int64_t(m.mat_index) * nblk + nb.start_block + blk;
        const auto* src = reinterpret_cast<const uint8_t*>(m.weight_src) + uint64_t(g) * m.block_bytes;
        auto* dst = static_cast<uint8_t*>(m.ptrs[node]) + uint64_t(local) * m.block_bytes;
        // 4-bit rows are stored by byte columns: byte j of every row of the
        // block in one run, which is the K-major transpose of K/2 one-byte
        // columns (both nibbles stay in place).
        if constexpr (W::kWeightNibbles == 1) transpose_tile(dst, src, b, k / 2, 1);
        else transpose_tile(dst, src, b, k, W::kWeightNibbles / 2);
        if constexpr (W::kScaleBytes > 0) {
          // Blocks sharing one taller row group each hold a copy of its row.
          // NVFP4's (1 x 16) groups make this the column-mode slab: K/16
          // runs of one E4M3 byte per block row.
          const int64_t q = gn > m.block ? g / (gn / m.block) : g;
          const auto* s_src = reinterpret_cast<const uint8_t*>(m.scale_src) + uint64_t(q * slab) * W::kScaleBytes;
          // The scale slab is placed at the same local tile position as the weight tile it belongs
          // to.
          auto* s_dst = static_cast<uint8_t*>(m.scale_ptrs[node]) + uint64_t(local * slab) * W::kScaleBytes;
          copy_scale_slab(s_dst, s_src, row_groups, col_groups, W::kScaleBytes);
        }
      },
      {});
}

template <class W, class T>
void MOE_V2<W, T>::copy_global_scales(uint64_t w13_global_scale, uint64_t w2_global_scale) {
  // Each given array is copied, so the layer never reads the engine's memory
  // after construction.
  const size_t experts = size_t(config_.expert_num);
  // A zero address means no global scales were given. w13 holds one float per stacked matrix per
  // expert, so 64 experts with a gate give 128 floats.
  if (w13_global_scale != 0) {
    const size_t n = experts * size_t(w13_mat_count_);
    w13_global_scale_ = new float[n];
    std::memcpy(w13_global_scale_, reinterpret_cast<const void*>(w13_global_scale), n * sizeof(float));
  }
  if (w2_global_scale != 0) {
    w2_global_scale_ = new float[experts];
    std::memcpy(w2_global_scale_, reinterpret_cast<const void*>(w2_global_scale), experts * sizeof(float));
  }
}

template <class W, class T>
void MOE_V2<W, T>::release_node_buffers() {
  // Unpinning runs before the memory it covers is freed.
  unregister_numa_weights();
  const NumaRange range = Backend_NUMA::curr_process_numa_;
  for (auto* v : {&gate_ptrs_, &up_ptrs_, &down_ptrs_, &gate_scale_ptrs_, &up_scale_ptrs_, &down_scale_ptrs_}) {
    if (v->empty()) continue;  // refused before placement
    for (int node = range.start_node; node < range.end_node; ++node) {
      numa_free_aligned((*v)[node]);
      (*v)[node] = nullptr;
    }
  }
}

template <class W, class T>
void MOE_V2<W, T>::release_global_scales() {
  // delete[] on null does nothing, so this is sound after a construction that copied no scales.
  delete[] w13_global_scale_;
  delete[] w2_global_scale_;
  w13_global_scale_ = nullptr;
  w2_global_scale_ = nullptr;
}

// ------------------------------------------------------------ pinning

template <class W, class T>
void MOE_V2<W, T>::register_numa_weights() {
  if (up_blocks_.empty()) return;
  const NumaRange range = Backend_NUMA::curr_process_numa_;
  for (int node = range.start_node; node < range.end_node; ++node) {
    // Gate and up both have intermediate_size rows, so they get the same block share, and up's
    // share stands for both.
    if (up_blocks_[node].num_blocks == 0) continue;  // no gate or up blocks here
    auto pin = [&](const std::vector<void*>& ptrs, const std::vector<uint64_t>& sizes) {
      // Null pointers are skipped, so scale vectors of formats without scales and the absent gate
      // are never pinned.
      if (ptrs[node] != nullptr) pin_host_memory(ptrs[node], sizes[node]);
    };
    if (config_.has_gate_proj) pin(gate_ptrs_, gate_sizes_);
    pin(up_ptrs_, up_sizes_);
    pin(down_ptrs_, down_sizes_);
    if constexpr (W::kScaleBytes > 0) {
      pin(gate_scale_ptrs_, gate_scale_sizes_);
      pin(up_scale_ptrs_, up_scale_sizes_);
      pin(down_scale_ptrs_, down_scale_sizes_);
    }
  }
}

template <class W, class T>
void MOE_V2<W, T>::unregister_numa_weights() {
  if (up_ptrs_.empty()) return;
  const NumaRange range = Backend_NUMA::curr_process_numa_;
  for (int node = range.start_node; node < range.end_node; ++node)
    for (auto* v : {&gate_ptrs_, &up_ptrs_, &down_ptrs_, &gate_scale_ptrs_, &up_scale_ptrs_, &down_scale_ptrs_})
      if ((*v)[node] != nullptr) unpin_host_memory((*v)[node]);
}

template <class W, class T>
const void* MOE_V2<W, T>::locate_scales(const std::vector<void*>& scale_ptrs, int node, int expert, int num_blocks,
                                        int blk, int rows, int cols) const {
  if constexpr (W::kScaleBytes == 0) {
    return nullptr;
  } else {
    const int64_t per_tile = scale_entries_per_tile(rows, cols, config_.groupN, config_.groupK);
    // Tiles are counted num_blocks per expert on the node. For example, expert 2 with 16 blocks
    // and blk 3 is tile 35, whose slab starts at 35 × per_tile × kScaleBytes bytes.
    const int64_t tile = int64_t(expert) * num_blocks + blk;
    return static_cast<const uint8_t*>(scale_ptrs[node]) + tile * per_tile * W::kScaleBytes;
  }
}

// ------------------------------------------------------------ shared buffers

template <class W, class T>
void MOE_V2<W, T>::register_instance() {
  std::lock_guard<std::mutex> lock(instance_mutex_);
  if (instance_count_.load() == 0) {
    // The first live layer's flag decides GPU prefill for every layer of this <W, T> until the
    // count drops back to zero.
    use_gpu_prefill_ = config_.use_gpu_prefill;
    const int node = shared_buffer_node();
    try {
      alloc_scratch(node);
      alloc_decode_staging(node);
      // A failed allocation has already emptied the context again.
      if (use_gpu_prefill_) gpu_prefill_hooks<W, T>.allocate(config_);
    } catch (...) {
      free_shared_buffers();
      use_gpu_prefill_ = false;
      throw;
    }
    // shared_shape_ is set only after every allocation has succeeded, so a failed first layer
    // leaves the default shape behind.
    shared_shape_ = SharedShape{config_.top_k, config_.hidden_size, config_.intermediate_size, config_.max_num_seqs,
                                config_.group_max_len};
  } else {
    // The check before placement already passed; repeat it under the same
    // lock in case the buffers were made anew meanwhile.
    require_fits_shared_shape();
  }
  // The count rises last, so a layer whose registration threw is never counted.
  instance_count_.fetch_add(1);
}

template <class W, class T>
void MOE_V2<W, T>::deregister_instance() {
  std::lock_guard<std::mutex> lock(instance_mutex_);
  // fetch_sub returns the previous value, so a result of 1 means this was the last live layer.
  if (instance_count_.fetch_sub(1) == 1) {
    free_shared_buffers();
    // Whatever this layer's own flag: an allocated context outliving its
    // last layer would hold the device memory until the process ends.
    const GpuPrefillHooks& gpu = gpu_prefill_hooks<W, T>;
    if (gpu.is_allocated != nullptr && gpu.is_allocated()) gpu.deallocate();
    shared_shape_ = SharedShape{};
    use_gpu_prefill_ = false;
  }
}

template <class W, class T>
int MOE_V2<W, T>::shared_buffer_node() const {
  // Shared buffers are placed on the node of this layer's GPU within this process.
  return gpu_node_in_process(config_.gpu_id);
}

template <class W, class T>
void* MOE_V2<W, T>::alloc_pinned(uint64_t bytes, int node) {
  void* p = numa_alloc_aligned(bytes, node);
  if (p == nullptr) throw std::bad_alloc();  // numa_alloc_aligned has said how much, where
  // Every shared buffer is pinned as soon as it is allocated and unpinned in free_pinned before it
  // is freed.
  pin_host_memory(p, bytes);
  return p;
}

template <class W, class T>
void MOE_V2<W, T>::free_pinned(void* p) {
  // Null entries left by a partial allocation are skipped. This lets free_shared_buffers run after
  // alloc_scratch fails midway.
  if (p == nullptr) return;
  unpin_host_memory(p);
  numa_free_aligned(p);
}

template <class W, class T>
void MOE_V2<W, T>::alloc_scratch(int node) {
  const uint64_t k = uint64_t(config_.top_k);
  const uint64_t h = uint64_t(config_.hidden_size);
  const uint64_t i = uint64_t(config_.intermediate_size);
  auto alloc = [&](ForwardScratch<T>& s, uint64_t tokens) {
    // Worked number: decode with 64 sequences, top_k 8 and intermediate_size 2048 gives 64 × 8 ×
    // 2048 × 4 bytes = 4 MiB for each of gate_out and up_out.
    s.gate_out = static_cast<float*>(alloc_pinned(k * tokens * i * sizeof(float), node));
    s.up_out = static_cast<float*>(alloc_pinned(k * tokens * i * sizeof(float), node));
    s.down_out = static_cast<float*>(alloc_pinned(k * tokens * h * sizeof(float), node));
    s.input_buf = static_cast<T*>(alloc_pinned(tokens * h * sizeof(T), node));
    s.grouped_input = static_cast<T*>(alloc_pinned(k * tokens * h * sizeof(T), node));
  };
  alloc(decode_scratch_, uint64_t(config_.max_num_seqs));
  // Prefill scratch uses the same layout, sized by group_max_len tokens instead of max_num_seqs.
  alloc(prefill_scratch_, uint64_t(config_.group_max_len));
}

template <class W, class T>
void MOE_V2<W, T>::free_scratch() {
  for (ForwardScratch<T>* s : {&decode_scratch_, &prefill_scratch_}) {
    free_pinned(s->gate_out);
    free_pinned(s->up_out);
    free_pinned(s->down_out);
    free_pinned(s->input_buf);
    free_pinned(s->grouped_input);
    *s = ForwardScratch<T>{};
  }
}

template <class W, class T>
void MOE_V2<W, T>::alloc_decode_staging(int node) {
  DecodeStaging<T>& d = decode_staging_;
  // The staging area records the dimensions it was made for alongside its buffers.
  d.max_num_seqs = config_.max_num_seqs;
  d.hidden_size = config_.hidden_size;
  d.top_k = config_.top_k;
  const uint64_t rows = uint64_t(d.max_num_seqs) * uint64_t(d.hidden_size);
  const uint64_t slots = uint64_t(d.max_num_seqs) * uint64_t(d.top_k);
  d.input = static_cast<T*>(alloc_pinned(rows * sizeof(T), node));
  d.expert_ids = static_cast<int32_t*>(alloc_pinned(slots * sizeof(int32_t), node));
  d.weights = static_cast<float*>(alloc_pinned(slots * sizeof(float), node));
  d.output = static_cast<float*>(alloc_pinned(rows * sizeof(float), node));
  // All four buffers start zeroed.
  std::memset(static_cast<void*>(d.input), 0, rows * sizeof(T));
  std::memset(d.expert_ids, 0, slots * sizeof(int32_t));
  std::memset(d.weights, 0, slots * sizeof(float));
  std::memset(d.output, 0, rows * sizeof(float));
}

template <class W, class T>
void MOE_V2<W, T>::free_decode_staging() {
  DecodeStaging<T>& d = decode_staging_;
  free_pinned(d.input);
  free_pinned(d.expert_ids);
  free_pinned(d.weights);
  free_pinned(d.output);
  // Resetting to the default leaves null pointers, so a later free does nothing.
  d = DecodeStaging<T>{};
}

template <class W, class T>
void MOE_V2<W, T>::free_shared_buffers() {
  free_scratch();
  free_decode_staging();
}

}  // namespace orvo
