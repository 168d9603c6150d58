// The GPU prefill driver of the ten MOE_V2 instantiations and the layer's
// gpu_prefill member. Host code: it orders the road's steps on the caller's
// stream; the kernels, the upload and the grouped GEMMs live in their own files.
#include "cuda/moe_v2_gpu_prefill.h"

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "cuda/check_cuda.h"
#include "cuda/gpu_element.h"
#include "cuda/moe_v2_gpu_dequant.h"
#include "cuda/moe_v2_gpu_forward_kernels.h"
#include "cuda/moe_v2_gpu_gemm_stages.h"
#include "cuda/moe_v2_gpu_memory.h"
#include "cuda/moe_v2_gpu_metadata.h"
#include "cuda/moe_v2_gpu_padding.h"
#include "moe/layer_classes.h"

namespace orvo {
namespace {

[[noreturn]] void refuse(const std::string& what) { throw std::invalid_argument("gpu_prefill: " + what); }

// Where the routing metadata must end in the workspace: the NVFP4 side area
// starts at 128 MiB.
template <class W>
constexpr uint64_t metadata_limit() {
  return std::is_same_v<W, NVFP4WeightTraits> ? kNvfp4SideAreaOffset : kGpuWorkspaceBytes;
}

// The layout every grid of the road assumes: at most `most_active` active
// experts and `rows` expert-grouped rows (every segment padded by up to 7).
struct CallShape {
  int64_t pairs;
  int32_t most_active;
  int64_t rows;
};

CallShape call_shape(const MOEConfigV2& cfg, int32_t qlen, int32_t k) {
  const int64_t pairs = int64_t(qlen) * k;
  const int32_t most_active = int32_t(std::min<int64_t>(cfg.expert_num, pairs));
  return CallShape{pairs, most_active, pairs + 7 * int64_t(most_active)};
}

// Every launch a call of this shape makes stays within the device's grid
// limits; else the call would fail after its uploads and GEMMs have run.
template <class W>
void check_grids(const MOEConfigV2& cfg, int32_t qlen, const CallShape& c) {
  const int H = cfg.hidden_size, I = cfg.intermediate_size;
  constexpr bool k16bit = std::is_same_v<W, BF16WeightTraits> || std::is_same_v<W, FP16WeightTraits>;
  const auto prepare = k16bit ? reorder_weight_grid : dequant_reorder_grid;
  const std::pair<const char*, GridExtent> grids[] = {
      {"routing metadata kernels", routing_pairs_grid(c.pairs)},
      {"token gather", reorder_tokens_grid(c.pairs)},
      {"gate and up weight preparation", prepare(c.most_active, H, I)},
      {"down weight preparation", prepare(c.most_active, I, H)},
      {"activation", activation_grid(int64_t(I) * c.rows)},
      {"weighted combine", weighted_sum_grid(qlen, H)},
  };
  for (const auto& [what, grid] : grids) {
    try {
      (void)checked_grid(what, grid);
    } catch (const std::invalid_argument& e) {
      refuse(std::string("qlen = ") + std::to_string(qlen) + " on this layer: " + e.what());
    }
  }
}

// The checks of the caller's arguments, before the lease is taken or the
// runtime called.
template <class W, class T>
void check_arguments(const MOE_V2<W, T>& moe, uint64_t input, uint64_t output, uint64_t topk_ids,
                     uint64_t topk_weights, int32_t qlen, int32_t k) {
  const MOEConfigV2& cfg = moe.config_;
  // The staging and the preparation kernels of scaled formats use 32-row blocks.
  if constexpr (W::kScaleBytes > 0)
    if (moe.block_n_ != 32 || moe.block_k_ != 32)
      refuse("quantised weights need blocks of 32 rows on the GPU, the layer has " + std::to_string(moe.block_n_));
  if (qlen < 0) refuse("qlen must not be negative, got " + std::to_string(qlen));
  if (k < 1 || k > cfg.top_k)
    refuse("k must be in [1, top_k = " + std::to_string(cfg.top_k) + "], got " + std::to_string(k));
  const CallShape shape = call_shape(cfg, qlen, k);
  // The metadata grows with the active experts: bound it by the most there can be.
  const uint64_t limit = metadata_limit<W>();
  const uint64_t meta = routing_metadata_bytes(cfg.expert_num, shape.pairs, shape.most_active);
  if (meta > limit)
    refuse("the routing metadata of " + std::to_string(shape.pairs) + " pairs takes " + std::to_string(meta) +
           " bytes, beyond the workspace bound of " + std::to_string(limit));
  if (qlen == 0) return;  // nothing is read, written or launched
  // A misaligned device access is a sticky error that ends the caller's whole
  // CUDA context: addresses must be aligned as the kernels read and write them.
  const struct {
    const char* name;
    uint64_t address;
    uint64_t align;
  } addresses[] = {{"input", input, sizeof(T)},
                   {"output", output, sizeof(T)},
                   {"topk_ids", topk_ids, sizeof(int32_t)},
                   {"topk_weights", topk_weights, sizeof(float)}};
  for (const auto& a : addresses) {
    if (a.address == 0) refuse(std::string(a.name) + " must be a non-zero device address");
    if (a.address % a.align != 0)
      refuse(std::string(a.name) + " must be a device address aligned to " + std::to_string(a.align) +
             " bytes, got " + std::to_string(a.address));
  }
  check_grids<W>(cfg, qlen, shape);
}

void require_same(const char* name, int layer, int context) {
  if (layer != context)
    refuse(std::string("the layer's ") + name + " = " + std::to_string(layer) +
           " differs from the GPU context's " + std::to_string(context) +
           " (the first layer of this type with use_gpu_prefill sized it)");
}

// The layer and the call fit the context the lease holds.
template <class W, class T>
void check_fits_context(const MOE_V2<W, T>& moe, const GpuPrefillShape& s, int32_t qlen, int32_t k) {
  const MOEConfigV2& cfg = moe.config_;
  require_same("expert_num", cfg.expert_num, s.expert_num);
  require_same("hidden_size", cfg.hidden_size, s.hidden_size);
  require_same("intermediate_size", cfg.intermediate_size, s.intermediate_size);
  if constexpr (W::kScaleBytes > 0) {  // group sizes shape the scale staging of scaled formats only
    require_same("groupK", cfg.groupK, s.group_k);
    require_same("groupN", cfg.groupN, s.group_n);
  }
  const int64_t pairs = int64_t(qlen) * k;
  const int64_t capacity = int64_t(s.max_batch_size) * s.top_k;
  if (pairs > capacity)
    refuse("qlen x k = " + std::to_string(pairs) + " pairs pass the GPU context's " + std::to_string(capacity) +
           " (max_batch_size x top_k)");
}

// Makes the context's device current for the call and gives the caller's back.
class DeviceScope {
 public:
  explicit DeviceScope(int device) {
    check_cuda(cudaGetDevice(&caller_));
    if (device >= 0 && device != caller_) {
      check_cuda(cudaSetDevice(device));
      switched_ = true;
    }
  }
  ~DeviceScope() {
    if (switched_ && cudaSetDevice(caller_) != cudaSuccess)
      std::fprintf(stderr, "Warning: gpu_prefill could not make device %d current again\n", caller_);
  }
  DeviceScope(const DeviceScope&) = delete;
  DeviceScope& operator=(const DeviceScope&) = delete;

 private:
  int caller_ = 0;
  bool switched_ = false;
};

// One of gate, up and down as the road needs it.
struct Projection {
  const char* name;
  const std::vector<void*>& ptrs;
  const std::vector<void*>& scale_ptrs;
  const std::vector<NumaBlock>& blocks;
  uint64_t block_bytes;
  int K, N, block;
  bool down;            // NVFP4: reads the w2 global scales, else the w13 ones
  int n_mats, mat_idx;  // NVFP4: global scales per expert, and this matrix's
};

template <class W, class T>
void prepare_weights(const MOE_V2<W, T>& moe, const GpuPrefillBuffers& b, const Projection& p,
                     const Nvfp4SideArea& side, int num_active, cudaStream_t stream) {
  using D = typename DeviceElement<T>::type;
  const MOEConfigV2& cfg = moe.config_;
  D* out = static_cast<D*>(b.dequant_weights);
  if constexpr (std::is_same_v<W, BF16WeightTraits> || std::is_same_v<W, FP16WeightTraits>) {
    launch_reorder_weight<D>(static_cast<const D*>(b.raw_weights), out, num_active, p.K, p.N, p.block,
                             int64_t(cfg.hidden_size) * cfg.intermediate_size, stream);
  } else if constexpr (std::is_same_v<W, FP8WeightTraits>) {
    launch_fp8_dequant_reorder<D>(b.raw_weights, b.raw_scales, out, num_active, p.K, p.N, p.block, cfg.groupK,
                                  cfg.groupN, stream);
  } else if constexpr (std::is_same_v<W, WNA16WeightTraits>) {
    launch_wna16_dequant_reorder<D>(b.raw_weights, b.raw_scales, out, num_active, p.K, p.N, p.block, cfg.groupK,
                                    cfg.groupN, stream);
  } else if constexpr (std::is_same_v<W, NVFP4WeightTraits>) {
    launch_nvfp4_dequant_reorder<D>(b.raw_weights, b.raw_scales, p.down ? side.w2 : side.w13,
                                    side.slot_experts, out, num_active, p.K, p.N, cfg.groupK, cfg.groupN, p.n_mats,
                                    p.mat_idx, stream);
  } else {
    static_assert(std::is_same_v<W, MXFP4WeightTraits>);
    launch_mxfp4_dequant_reorder<D>(b.raw_weights, b.raw_scales, out, num_active, p.K, p.N, cfg.groupK, cfg.groupN,
                                    stream);
  }
}

// The call's host arrays. Queued copies write into some of them, so they
// outlive the road until a failed call's stream has drained.
struct CallHost {
  std::vector<int32_t> ids;                     // the routing ids
  std::vector<int32_t> slot_map;                // expert -> slot, -1 when inactive
  std::vector<int> active, slots;               // ascending active experts; 0, 1, ...
  std::vector<int32_t> counts, offsets, listed;  // read back from the metadata
};

// The road after the checks, with the lease held.
template <class W, class T>
void run_road(MOE_V2<W, T>& moe, GpuPrefillContext<W, T>& ctx, const GpuPrefillBuffers& b, CallHost& h,
              const void* input, void* output, const int32_t* topk_ids, const float* topk_weights, int32_t qlen,
              int32_t k, cudaStream_t stream) {
  using D = typename DeviceElement<T>::type;
  const MOEConfigV2& cfg = moe.config_;
  const int E = cfg.expert_num, H = cfg.hidden_size, I = cfg.intermediate_size;
  const bool has_gate = cfg.has_gate_proj;
  const int64_t pairs = int64_t(qlen) * k;

  // Routing ids to the host, and the ascending list of experts they select.
  std::vector<int32_t>& ids = h.ids;
  ids.resize(size_t(pairs));
  check_cuda(cudaMemcpyAsync(ids.data(), topk_ids, sizeof(int32_t) * size_t(pairs), cudaMemcpyDeviceToHost, stream));
  check_cuda(cudaStreamSynchronize(stream));
  std::vector<char> present(size_t(E), 0);
  for (const int32_t id : ids)
    if (id >= 0 && id < E) present[size_t(id)] = 1;
  std::vector<int32_t>& slot_map = h.slot_map;
  std::vector<int>& active = h.active;
  slot_map.assign(size_t(E), -1);
  for (int e = 0; e < E; ++e)
    if (present[size_t(e)]) {
      slot_map[size_t(e)] = int32_t(active.size());
      active.push_back(e);
    }
  const int num_active = int(active.size());
  if (num_active == 0) {  // every token gets a zero row
    check_cuda(cudaMemsetAsync(output, 0, sizeof(D) * size_t(qlen) * size_t(H), stream));
    check_cuda(cudaStreamSynchronize(stream));
    return;
  }
  std::vector<int>& slots = h.slots;
  slots.resize(size_t(num_active));
  for (int j = 0; j < num_active; ++j) slots[size_t(j)] = j;

  Nvfp4SideArea side{};
  if constexpr (std::is_same_v<W, NVFP4WeightTraits>) {
    side = nvfp4_side_area(b.workspace, E, has_gate);
    stage_nvfp4_side_area(side, active, moe.w13_global_scale_, moe.w2_global_scale_, E, has_gate, stream);
  }

  // Routing metadata, the expert-grouped row layout and the token gather.
  const std::vector<int32_t> active32(active.begin(), active.end());
  RoutingMetadata meta = lay_out_routing_metadata(b.workspace, metadata_limit<W>(), E, pairs, num_active);
  build_routing_metadata(topk_ids, active32.data(), qlen, k, &meta, stream);
  std::vector<int32_t>& counts = h.counts;
  std::vector<int32_t>& offsets = h.offsets;
  std::vector<int32_t>& listed = h.listed;
  meta.copy_to_host(stream, counts, offsets, listed);
  const ExpertSegmentPlan plan = plan_expert_segments(meta, counts, offsets, listed);
  apply_expert_segments(&meta, plan, topk_ids, qlen, k, stream);
  D* input_rows = static_cast<D*>(b.input_rows);
  launch_moe_reorder_tokens<D>(static_cast<const D*>(input), meta.token_positions, topk_ids, input_rows, qlen, H, k,
                               stream);
  fill_padding_rows<D>(input_rows, H, counts, listed, plan, stream);

  const int block_n = moe.block_n_, block_k = moe.block_k_;
  const Projection gate{"Gate", moe.gate_ptrs_, moe.gate_scale_ptrs_, moe.gate_blocks_, moe.gate_block_bytes_,
                        H, I, block_n, false, 2, 0};
  const Projection up{"Up", moe.up_ptrs_, moe.up_scale_ptrs_, moe.up_blocks_, moe.up_block_bytes_,
                      H, I, block_n, false, has_gate ? 2 : 1, has_gate ? 1 : 0};
  const Projection down{"Down", moe.down_ptrs_, moe.down_scale_ptrs_, moe.down_blocks_, moe.down_block_bytes_,
                        I, H, block_k, true, 1, 0};
  D* gate_rows = static_cast<D*>(b.gate_rows);
  D* up_rows = static_cast<D*>(b.up_rows);
  D* down_rows = static_cast<D*>(b.down_rows);
  const D* weights = static_cast<const D*>(b.dequant_weights);

  // Upload on the copy streams, then make `stream` wait for all eight and
  // drain it, so the previous GEMM has finished reading dequant_weights.
  auto upload_and_prepare = [&](const Projection& p) {
    upload_expert_weights<W, T>(active, slots, b.raw_weights, b.raw_scales, stream, p.ptrs, p.scale_ptrs, p.blocks,
                                p.block_bytes, p.K, p.N, cfg.groupK, cfg.groupN);
    for (int i = 0; i < kGpuCopyStreams; ++i) {
      check_cuda(cudaEventRecord(ctx.get_event(i), ctx.get_stream(i)));
      check_cuda(cudaStreamWaitEvent(stream, ctx.get_event(i), 0));
    }
    check_cuda(cudaStreamSynchronize(stream));
    prepare_weights(moe, b, p, side, num_active, stream);
  };
  if (has_gate) {
    upload_and_prepare(gate);
    gate_grouped_gemm<D>(input_rows, weights, gate_rows, &meta, H, I, slot_map.data(), stream);
  }
  upload_and_prepare(up);
  up_grouped_gemm<D>(input_rows, weights, up_rows, &meta, H, I, slot_map.data(), stream);
  // Padding rows included: they are owned rows of the layout.
  launch_moe_activation<D>(has_gate, cfg.activation_type, cfg.swiglu_alpha, cfg.swiglu_limit, gate_rows, up_rows,
                           int64_t(I) * plan.total, stream);
  upload_and_prepare(down);
  down_grouped_gemm<D>(up_rows, weights, down_rows, &meta, I, H, slot_map.data(), stream);
  launch_moe_weighted_sum<D>(down_rows, topk_weights, meta.token_positions, topk_ids, static_cast<D*>(output), qlen,
                             H, k, meta.active_experts, meta.num_active, E, stream);

  const cudaError_t status = cudaStreamSynchronize(stream);
  if (status != cudaSuccess) {
    std::fprintf(stderr, "After gpu_prefill, stream sync failed: %s\n", cudaGetErrorString(status));
    throw std::runtime_error(std::string("gpu_prefill: the final stream synchronisation failed: ") +
                             cudaGetErrorString(status));
  }
}

// Whatever a failed call queued still writes the leased buffers and the
// call's host memory: let it finish before the lease goes to the next call.
template <class W, class T>
void drain(const GpuPrefillContext<W, T>& ctx, cudaStream_t stream) {
  (void)cudaStreamSynchronize(stream);
  for (int i = 0; i < kGpuCopyStreams; ++i) (void)cudaStreamSynchronize(ctx.get_stream(i));
}

}  // namespace

template <class W, class T>
void gpu_prefill_impl(MOE_V2<W, T>& moe, uint64_t input, uint64_t output, uint64_t topk_ids, uint64_t topk_weights,
                      int32_t qlen, int32_t k, cudaStream_t stream) {
  GpuPrefillContext<W, T>& ctx = GpuPrefillContext<W, T>::instance();
  if (!ctx.is_allocated()) throw std::runtime_error("gpu_prefill: " + ctx.not_allocated_text());
  check_arguments(moe, input, output, topk_ids, topk_weights, qlen, k);
  // Raises too when the context was released meanwhile; its shape holds while leased.
  GpuPrefillLease<W, T> lease = ctx.acquire();
  check_fits_context(moe, ctx.shape(), qlen, k);
  if (qlen == 0) return;
  const DeviceScope on_device(ctx.shape().device);
  CallHost host;
  try {
    run_road(moe, ctx, *lease, host, reinterpret_cast<const void*>(uintptr_t(input)),
             reinterpret_cast<void*>(uintptr_t(output)), reinterpret_cast<const int32_t*>(uintptr_t(topk_ids)),
             reinterpret_cast<const float*>(uintptr_t(topk_weights)), qlen, k, stream);
  } catch (const std::logic_error& e) {
    // The arguments were checked above: what the road itself finds
    // inconsistent (metadata, padding plan, grids) is not the caller's error.
    drain(ctx, stream);
    throw std::runtime_error(std::string("gpu_prefill: ") + e.what());
  } catch (...) {
    drain(ctx, stream);
    throw;
  }
}

template <class W, class T>
void MOE_V2<W, T>::gpu_prefill(uint64_t input, uint64_t output, uint64_t topk_ids, uint64_t topk_weights, int32_t qlen,
                               int32_t k, int64_t stream) {
  gpu_prefill_impl<W, T>(*this, input, output, topk_ids, topk_weights, qlen, k,
                         reinterpret_cast<cudaStream_t>(static_cast<intptr_t>(stream)));
}

#define ORVO_GPU_PREFILL_INSTANTIATE(name, W, T, unit)                                                          \
  template void gpu_prefill_impl<W, T>(MOE_V2<W, T>&, uint64_t, uint64_t, uint64_t, uint64_t, int32_t, int32_t, \
                                       cudaStream_t);                                                           \
  template void MOE_V2<W, T>::gpu_prefill(uint64_t, uint64_t, uint64_t, uint64_t, int32_t, int32_t, int64_t);
ORVO_LAYER_CLASSES(ORVO_GPU_PREFILL_INSTANTIATE)
#undef ORVO_GPU_PREFILL_INSTANTIATE

}  // namespace orvo
