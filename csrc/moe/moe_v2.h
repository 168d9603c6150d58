#pragma once
// MOE_V2: one MoE layer on the CPU. Construction copies every expert's gate,
// up and down matrices from the engine's memory into node-local tiles spread
// over the process's NUMA nodes; decode_one and forward_many_impl compute the
// layer on the worker pool, each task reading only its own node's tiles.
//
// W is a weight-traits type (weight_traits.h), T the activation element type
// (BFloat16 or Float16). The ten instantiations (layer_classes.h) are
// compiled once: construction and the shared state in moe_v2_store.cpp (plain
// x86-64), the compute in moe_v2_inst_*.cpp (AVX-512); each has its own
// shared buffers, locks and instance count.
// After construction no member changes; the compute paths and the GPU prefill
// read them without locks.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "kernels/element_types.h"
#include "moe/layer_classes.h"
#include "moe/moe_config.h"
#include "moe/moe_shared.h"
#include "moe/projection.h"
#include "moe/numa_block.h"
#include "moe/weight_traits.h"

namespace orvo {

namespace moe_detail {
struct TaskBlock;
enum ExpertMatrix : int { kGate, kUp, kDown };
}  // namespace moe_detail

template <class W, class T>
class MOE_V2 {
 public:
  using WeightTraits = W;
  using Activation = T;

  // Builds the layer from `cfg` and the engine's addresses (0 = not given).
  // Refuses, before touching anything, a CPU without the kernels' instruction
  // sets (std::runtime_error, cpu_features.h), configurations the kernels
  // cannot serve and missing weight or scale addresses (std::invalid_argument), layers
  // larger than the shared buffers this instantiation already holds
  // (std::invalid_argument), and use_gpu_prefill in a build without the CUDA
  // sources (std::runtime_error). The first live layer with use_gpu_prefill
  // allocates the instantiation's GPU context; the last layer releases it.
  // A failure after the checks (allocation: std::bad_alloc; the pool's
  // errors; the context's CUDA errors) undoes everything the constructor did.
  MOE_V2(const MOEConfigV2& cfg, uint64_t w13_weight, uint64_t w2_weight, uint64_t w13_scale, uint64_t w2_scale,
         uint64_t w13_global_scale, uint64_t w2_global_scale);
  ~MOE_V2();
  MOE_V2(const MOE_V2&) = delete;
  MOE_V2& operator=(const MOE_V2&) = delete;

  // Pin / unpin the node-local buffers for GPU transfers (statuses ignored;
  // both are harmless to repeat).
  void register_numa_weights();
  void unregister_numa_weights();

  MOEConfigV2 get_config() const { return config_; }

  // First scale of tile (expert, blk) of `node`; null for formats without scales.
  const void* locate_scales(const std::vector<void*>& scale_ptrs, int node, int expert, int num_blocks, int blk,
                            int rows, int cols) const;

  // The checks every pass makes before writing anything (std::invalid_argument).
  void validate_forward(int64_t qlen, int k, const int32_t* expert_ids, const float* weights, const T* input,
                        const float* output) const;

  // One token: output[H] = sum over non-empty slots j of weights[j] x
  // expert(expert_ids[j])(input). Works in the instantiation's decode scratch.
  void decode_one(int k, const int32_t* expert_ids, const float* weights, const T* input, float* output);

  // qlen tokens of k slots each (ids and weights [qlen][k], input [qlen][H],
  // output [qlen][H] float32) through the five scratch buffers given.
  void forward_many_impl(int qlen, int k, const int32_t* expert_ids, const float* weights, const T* input,
                         float* output, T* input_buf, T* grouped_input, float* gate_out, float* up_out,
                         float* down_out);
  // forward_many_impl on the decode scratch (no lock; at most max_num_seqs tokens).
  void forward_many(int qlen, int k, const int32_t* expert_ids, const float* weights, const T* input, float* output);
  // forward_many_impl on the prefill scratch under shared_buffer_lock_
  // (at most group_max_len tokens).
  void forward_prefill_chunk(int qlen, int k, const int32_t* expert_ids, const float* weights, const T* input,
                             float* output);
  // A whole batch in chunks of group_max_len tokens, each a pass on the prefill
  // scratch under shared_buffer_lock_.
  // The whole batch is validated first, so a bad id writes nothing.
  void forward_prefill(int qlen, int k, const int32_t* expert_ids, const float* weights, const T* input,
                       float* output);

  // A whole batch on the GPU: input, output ([qlen][hidden_size] T), ids and
  // weights ([qlen][k]) are device addresses; `stream` is a cudaStream_t as an
  // integer. Finished on return. Built with the GPU road
  // (csrc/cuda/moe_v2_gpu_prefill, which tells what it refuses).
  void gpu_prefill(uint64_t input, uint64_t output, uint64_t topk_ids, uint64_t topk_weights, int32_t qlen, int32_t k,
                   int64_t stream);

  // ---- per-instantiation shared state ----
  static bool use_gpu_prefill_;
  static DecodeStaging<T> decode_staging_;
  static SharedBufferLock shared_buffer_lock_;
  static std::mutex instance_mutex_;
  static std::atomic<int32_t> instance_count_;
  static ForwardScratch<T> prefill_scratch_;  // group_max_len tokens
  static ForwardScratch<T> decode_scratch_;   // max_num_seqs tokens
  static SharedShape shared_shape_;           // sizes the buffers above were made for

  // ---- the layer (read-only after construction) ----
  MOEConfigV2 config_;
  uint64_t w13_weight_;
  uint64_t w2_weight_;
  uint64_t w13_scale_;
  uint64_t w2_scale_;
  int32_t block_n_ = 0;  // rows per block of gate and up
  int32_t block_k_ = 0;  // rows per block of down (always block_n_)
  int32_t w13_mat_count_ = 0;
  // Owned copies of the given global scales ([expert][w13_mat_count_] and
  // [expert]); null when not given.
  float* w13_global_scale_ = nullptr;
  float* w2_global_scale_ = nullptr;
  // Per NUMA node id (num_numa_nodes_ entries), null/zero outside the process's nodes.
  std::vector<void*> gate_ptrs_, up_ptrs_, down_ptrs_;
  std::vector<uint64_t> gate_sizes_, up_sizes_, down_sizes_;
  std::vector<void*> gate_scale_ptrs_, up_scale_ptrs_, down_scale_ptrs_;
  std::vector<uint64_t> gate_scale_sizes_, up_scale_sizes_, down_scale_sizes_;
  std::vector<NumaBlock> gate_blocks_, up_blocks_, down_blocks_;
  uint64_t gate_block_bytes_ = 0;
  uint64_t up_block_bytes_ = 0;
  uint64_t down_block_bytes_ = 0;

 private:
  struct Matrix;  // one of gate / up / down, for placement
  struct Routing;

  void check_fits_shared_buffers() const;
  void require_fits_shared_shape() const;
  void distribute_weights();
  void plan_matrix(const Matrix& m);
  void alloc_node_buffers(std::vector<void*>& ptrs, const std::vector<uint64_t>& sizes,
                          const std::vector<NumaBlock>& blocks);
  void copy_matrix(const Matrix& m);
  void copy_global_scales(uint64_t w13_global_scale, uint64_t w2_global_scale);
  void release_node_buffers();
  void release_global_scales();

  void register_instance();
  void deregister_instance();
  int shared_buffer_node() const;
  static void* alloc_pinned(uint64_t bytes, int node);
  static void free_pinned(void* p);
  void alloc_scratch(int node);
  static void free_scratch();
  void alloc_decode_staging(int node);
  static void free_decode_staging();
  static void free_shared_buffers();

  int64_t n_scale_kblocks(int64_t k) const;
  bool column_scales(int32_t block) const;
  // The kernel call of `rows` rows a (lda = the matrix's K) times matrix m of
  // expert e at the task's node-local block, into c (ldc = the output width).
  template <class A>
  ProjectionArgs<A> projection(moe_detail::ExpertMatrix m, const moe_detail::TaskBlock& tb, int e, const A* a,
                               float* c, int64_t rows) const;
  void decode_gate_up_task(int t, int k, const int32_t* expert_ids, const T* input);
  void decode_down_task(int t, int k, const int32_t* expert_ids);
  // The pass of forward_many_impl after its checks, on scratch sets that hold
  // qlen tokens.
  void run_pass(int qlen, int k, const int32_t* expert_ids, const float* weights, const T* input, float* output,
                const ForwardScratch<T>& s);
  // Refuses a pass larger than the instantiation's scratch set holds.
  static void require_scratch_holds(int qlen, int capacity);
  void forward_gate_up_task(int t, const Routing& r, const T* grouped_input, float* gate_out, float* up_out);
  void forward_down_task(int t, const Routing& r, const float* up_out, float* down_out);
  void forward_combine_task(int t, int qlen, int k, const Routing& r, const int32_t* expert_ids,
                            const float* weights, const float* down_out, float* output);
};

// MOE_BF16 ... MOE_MXFP4_FP16. The extern declarations keep every other
// source from instantiating them.
#define ORVO_LAYER_ALIAS(name, W, T, unit) \
  using name = MOE_V2<W, T>;               \
  extern template class MOE_V2<W, T>;
ORVO_LAYER_CLASSES(ORVO_LAYER_ALIAS)
#undef ORVO_LAYER_ALIAS

}  // namespace orvo
