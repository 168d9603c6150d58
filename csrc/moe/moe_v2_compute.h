#pragma once
// MOE_V2 definitions of the CPU expert compute: single-token decode, the
// batched forward grouped by expert, and their projection, activation and
// combine tasks. Included only by the AVX-512 instantiation sources
// (moe_v2_inst_*.cpp), which name every member defined here through
// ORVO_INSTANTIATE_MOE_V2_COMPUTE; the rest of the class is instantiated
// without AVX-512 in moe_v2_store.cpp.
#include <immintrin.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/backend_numa.h"
#include "backend/job_task.h"
#include "common/unaligned.h"
#include "moe/activation.h"
#include "moe/layer_classes.h"
#include "moe/moe_v2.h"
#include "moe/moe_validate.h"
#include "moe/projection.h"
#include "moe/stage_timers.h"

namespace orvo {

namespace moe_detail {

// Where a projection task's index lands: `outer` (a slot or an expert) and
// the node-local block `blk`, from the running worker's node share.
struct TaskBlock {
  int node;
  int outer;
  int blk;
  NumaBlock share;
};

// The pool runs index t on the node whose share holds t's block, so the
// node's own NumaBlock decodes it. False when the node holds nothing.
inline bool map_task(const std::vector<NumaBlock>& blocks, int m, int t, TaskBlock& out) {
  const int node = Backend_NUMA::numa_node_;
  if (node < 0 || size_t(node) >= blocks.size()) return false;
  const NumaBlock& nb = blocks[node];
  if (nb.num_blocks == 0) return false;
  const NodeTask task = node_task(t, m, NumaShare{nb.start_block, nb.num_blocks});
  out = TaskBlock{node, task.outer, task.unit, nb};
  return true;
}

// out[c] = w0 * rows[0][c] (or +0.0 for an empty slot 0), then
// out[c] = fma(w_j, rows[j][c], out[c]) for the other non-empty slots in slot
// order. `row_of(j)` is null for an empty slot. n is a multiple of 16.
template <class RowOf>
inline void weighted_sum(float* out, int n, int k, const float* weights, RowOf row_of) {
  const float* first = row_of(0);
  const __m512 w0 = _mm512_set1_ps(load_unaligned(weights, 0));
  for (int c = 0; c < n; c += 16)
    _mm512_storeu_ps(out + c, first ? _mm512_mul_ps(w0, _mm512_loadu_ps(first + c)) : _mm512_setzero_ps());
  for (int j = 1; j < k; ++j) {
    const float* row = row_of(j);
    if (row == nullptr) continue;
    const __m512 w = _mm512_set1_ps(load_unaligned(weights, j));
    for (int c = 0; c < n; c += 16)
      _mm512_storeu_ps(out + c, _mm512_fmadd_ps(w, _mm512_loadu_ps(row + c), _mm512_loadu_ps(out + c)));
  }
}

// The factor that multiplies a finished sum of expert e's matrix: its global
// scale where the format reads them and the layer was given them, else 1.
template <class W, class T>
inline float global_scale(const MOE_V2<W, T>& layer, ExpertMatrix m, int e) {
  if constexpr (!W::kReadsGlobalScale) {
    return 1.0f;
  } else {
    if (m == kDown) return layer.w2_global_scale_ ? layer.w2_global_scale_[e] : 1.0f;
    if (layer.w13_global_scale_ == nullptr) return 1.0f;
    // Per expert the gate value, then the up value (only the up without a gate).
    const int64_t first = int64_t(layer.w13_mat_count_) * e;
    return layer.w13_global_scale_[m == kGate ? first : first + layer.w13_mat_count_ - 1];
  }
}

}  // namespace moe_detail

// Per-pass grouping of (token, slot) pairs by expert.
template <class W, class T>
struct MOE_V2<W, T>::Routing {
  std::vector<int32_t> counts;   // rows of each expert
  std::vector<int64_t> offsets;  // first row of each expert; [expert_num] = all rows
  std::vector<int32_t> position; // per (token, slot): row within its expert's segment
};

// ------------------------------------------------------------ scale geometry

// Scale rows per K block run for a tile of `k` columns; 1 without scales
// (the 16-bit formats never read groupN or groupK, which may hold anything).
template <class W, class T>
int64_t MOE_V2<W, T>::n_scale_kblocks(int64_t k) const {
  if constexpr (W::kScaleBytes == 0) return 1;
  else return std::max<int64_t>(k / config_.groupK, 1);
}

// Column scales when a block spans two or more row groups.
template <class W, class T>
bool MOE_V2<W, T>::column_scales(int32_t block) const {
  if constexpr (W::kScaleBytes == 0) return false;
  else return block / config_.groupN > 1;
}

template <class W, class T>
template <class A>
ProjectionArgs<A> MOE_V2<W, T>::projection(moe_detail::ExpertMatrix m, const moe_detail::TaskBlock& tb, int e,
                                           const A* a, float* c, int64_t rows) const {
  using moe_detail::kDown;
  using moe_detail::kGate;
  const bool down = m == kDown;
  const int64_t k = down ? config_.intermediate_size : config_.hidden_size;
  const int64_t ldc = down ? config_.hidden_size : config_.intermediate_size;
  const int32_t block = down ? block_k_ : block_n_;
  const std::vector<void*>& ptrs = m == kGate ? gate_ptrs_ : down ? down_ptrs_ : up_ptrs_;
  const std::vector<void*>& scale_ptrs = m == kGate ? gate_scale_ptrs_ : down ? down_scale_ptrs_ : up_scale_ptrs_;
  const uint64_t block_bytes = m == kGate ? gate_block_bytes_ : down ? down_block_bytes_ : up_block_bytes_;
  const int64_t tile = int64_t(e) * tb.share.num_blocks + tb.blk;
  return ProjectionArgs<A>{a,
                           static_cast<const uint8_t*>(ptrs[tb.node]) + tile * block_bytes,
                           c,
                           locate_scales(scale_ptrs, tb.node, e, tb.share.num_blocks, tb.blk, block, int(k)),
                           rows,
                           block,
                           k,
                           k,
                           block,
                           ldc,
                           n_scale_kblocks(k),
                           column_scales(block),
                           moe_detail::global_scale(*this, m, e)};
}

// ------------------------------------------------------------ checks

template <class W, class T>
void MOE_V2<W, T>::validate_forward(int64_t qlen, int k, const int32_t* expert_ids, const float* weights,
                                    const T* input, const float* output) const {
  validate_routing(config_, qlen, k, expert_ids, weights, input, output);
}

// ------------------------------------------------------------ single-token decode

template <class W, class T>
void MOE_V2<W, T>::decode_one(int k, const int32_t* expert_ids, const float* weights, const T* input,
                              float* output) {
  validate_forward(1, k, expert_ids, weights, input, output);
  const int n_i = config_.intermediate_size / block_n_;
  const int n_h = config_.hidden_size / block_k_;
  const int64_t h = config_.hidden_size;
  const int bk = block_k_;
  const float* down_out = decode_scratch_.down_out;
  Backend_NUMA* pool = Backend_NUMA::get_instance();
  pool->do_k_work_stealing_job(k, n_i, {}, [&](int t) { decode_gate_up_task(t, k, expert_ids, input); }, {});
  pool->do_k_work_stealing_job(k, n_h, {}, [&](int t) { decode_down_task(t, k, expert_ids); }, {});
  pool->do_k_work_stealing_job(
      1, n_h, {},
      [&](int t) {
        const int64_t c0 = int64_t(t) * bk;
        moe_detail::weighted_sum(output + c0, bk, k, weights, [&](int j) -> const float* {
          return load_unaligned(expert_ids, j) < 0 ? nullptr : down_out + j * h + c0;
        });
      },
      {});
}

template <class W, class T>
void MOE_V2<W, T>::decode_gate_up_task(int t, int k, const int32_t* expert_ids, const T* input) {
  moe_detail::TaskBlock tb;
  if (!moe_detail::map_task(config_.has_gate_proj ? gate_blocks_ : up_blocks_, k, t, tb)) return;
  const int slot = tb.outer;
  const int e = load_unaligned(expert_ids, slot);
  if (e < 0) return;
  const int64_t i = config_.intermediate_size;
  const int64_t col = int64_t(tb.share.start_block + tb.blk) * block_n_;
  float* up = decode_scratch_.up_out + slot * i + col;
  float* gate = decode_scratch_.gate_out + slot * i + col;
  // Up before gate; neither is read before both exist.
  Projector<W, T>::gate_up_row(projection(moe_detail::kUp, tb, e, input, up, 1));
  if (config_.has_gate_proj) Projector<W, T>::gate_up_row(projection(moe_detail::kGate, tb, e, input, gate, 1));
  apply_activation(config_.has_gate_proj, config_.activation_type, config_.swiglu_alpha, config_.swiglu_limit, gate,
                   up, block_n_);
}

template <class W, class T>
void MOE_V2<W, T>::decode_down_task(int t, int k, const int32_t* expert_ids) {
  moe_detail::TaskBlock tb;
  if (!moe_detail::map_task(down_blocks_, k, t, tb)) return;
  const int slot = tb.outer;
  const int e = load_unaligned(expert_ids, slot);
  if (e < 0) return;
  const int64_t h = config_.hidden_size;
  const int64_t i = config_.intermediate_size;
  const int64_t col = int64_t(tb.share.start_block + tb.blk) * block_k_;
  const float* a = decode_scratch_.up_out + slot * i;
  Projector<W, T>::down_row(projection(moe_detail::kDown, tb, e, a, decode_scratch_.down_out + slot * h + col, 1));
}

// ------------------------------------------------------------ batched forward

template <class W, class T>
void MOE_V2<W, T>::forward_many_impl(int qlen, int k, const int32_t* expert_ids, const float* weights,
                                     const T* input, float* output, T* input_buf, T* grouped_input,
                                     float* gate_out, float* up_out, float* down_out) {
  validate_forward(qlen, k, expert_ids, weights, input, output);
  if (qlen == 0) return;
  if (!input_buf || !grouped_input || !gate_out || !up_out || !down_out)
    throw std::invalid_argument("forward_many_impl: every scratch buffer must be given");
  run_pass(qlen, k, expert_ids, weights, input, output,
           ForwardScratch<T>{input_buf, grouped_input, gate_out, up_out, down_out});
}

template <class W, class T>
void MOE_V2<W, T>::require_scratch_holds(int qlen, int capacity) {
  if (qlen > capacity)
    throw std::invalid_argument("qlen = " + std::to_string(qlen) + " exceeds the tokens the scratch buffers hold");
}

template <class W, class T>
void MOE_V2<W, T>::run_pass(int qlen, int k, const int32_t* expert_ids, const float* weights, const T* input,
                            float* output, const ForwardScratch<T>& s) {
  if (qlen == 0) return;
  T* const input_buf = s.input_buf;
  T* const grouped_input = s.grouped_input;
  float* const gate_out = s.gate_out;
  float* const up_out = s.up_out;
  float* const down_out = s.down_out;
  const int experts = config_.expert_num;
  const int64_t h = config_.hidden_size;
  const int n_i = config_.intermediate_size / block_n_;
  const int n_h = config_.hidden_size / block_k_;
  const int64_t slots = int64_t(qlen) * k;
  // Task indices of the scatter and combine jobs are 32-bit.
  if (slots > INT32_MAX || int64_t(qlen) * n_h > INT32_MAX)
    throw std::invalid_argument("qlen = " + std::to_string(qlen) + " is too large for one pass");

  ORVO_STAGE_START();
  // Rows grouped by expert id ascending; within an expert by token, then slot.
  Routing r;
  r.counts.assign(size_t(experts), 0);
  r.offsets.assign(size_t(experts) + 1, 0);
  r.position.assign(size_t(slots), 0);
  int32_t empty = 0;
  for (int64_t s = 0; s < slots; ++s) {
    const int32_t id = load_unaligned(expert_ids, s);
    r.position[s] = id < 0 ? empty++ : r.counts[id]++;
  }
  for (int e = 0; e < experts; ++e) r.offsets[e + 1] = r.offsets[e] + r.counts[e];
  ORVO_STAGE_LAP(kRouting);

  std::memcpy(static_cast<void*>(input_buf), input, size_t(qlen) * size_t(h) * sizeof(T));
  ORVO_STAGE_LAP(kInputCopy);
  Backend_NUMA* pool = Backend_NUMA::get_instance();
  pool->do_k_work_stealing_job(
      1, int(slots), {},
      [&](int s) {
        const int32_t id = load_unaligned(expert_ids, s);
        if (id < 0) return;
        const int64_t row = r.offsets[id] + r.position[s];
        std::memcpy(static_cast<void*>(grouped_input + row * h), input_buf + (s / k) * h, size_t(h) * sizeof(T));
      },
      {});
  ORVO_STAGE_LAP(kScatter);
  pool->do_k_work_stealing_job(
      experts, n_i, {}, [&](int t) { forward_gate_up_task(t, r, grouped_input, gate_out, up_out); }, {});
  ORVO_STAGE_LAP(kGateUp);
  pool->do_k_work_stealing_job(experts, n_h, {}, [&](int t) { forward_down_task(t, r, up_out, down_out); }, {});
  ORVO_STAGE_LAP(kDown);
  pool->do_k_work_stealing_job(
      qlen, n_h, {},
      [&](int t) { forward_combine_task(t, qlen, k, r, expert_ids, weights, down_out, output); }, {});
  ORVO_STAGE_LAP(kCombine);
}

template <class W, class T>
void MOE_V2<W, T>::forward_gate_up_task(int t, const Routing& r, const T* grouped_input, float* gate_out,
                                        float* up_out) {
  moe_detail::TaskBlock tb;
  if (!moe_detail::map_task(config_.has_gate_proj ? gate_blocks_ : up_blocks_, config_.expert_num, t, tb)) return;
  const int e = tb.outer;
  const int32_t rows = r.counts[e];
  if (rows == 0) return;
  const int64_t o = r.offsets[e];
  const int64_t h = config_.hidden_size;
  const int64_t i = config_.intermediate_size;
  const int64_t col = int64_t(tb.share.start_block + tb.blk) * block_n_;
  const T* a = grouped_input + o * h;
  // Gate before up; neither is read before both exist.
  if (config_.has_gate_proj) {
    ORVO_TASK_TIMER(kGateGemm);
    Projector<W, T>::gate_up(projection(moe_detail::kGate, tb, e, a, gate_out + o * i + col, rows));
  }
  {
    ORVO_TASK_TIMER(kUpGemm);
    Projector<W, T>::gate_up(projection(moe_detail::kUp, tb, e, a, up_out + o * i + col, rows));
  }
  ORVO_TASK_TIMER(kActivation);
  for (int64_t row = o; row < o + rows; ++row)
    apply_activation(config_.has_gate_proj, config_.activation_type, config_.swiglu_alpha, config_.swiglu_limit,
                     gate_out + row * i + col, up_out + row * i + col, block_n_);
}

template <class W, class T>
void MOE_V2<W, T>::forward_down_task(int t, const Routing& r, const float* up_out, float* down_out) {
  moe_detail::TaskBlock tb;
  if (!moe_detail::map_task(down_blocks_, config_.expert_num, t, tb)) return;
  const int e = tb.outer;
  const int32_t rows = r.counts[e];
  if (rows == 0) return;
  const int64_t o = r.offsets[e];
  const int64_t h = config_.hidden_size;
  const int64_t i = config_.intermediate_size;
  const int64_t col = int64_t(tb.share.start_block + tb.blk) * block_k_;
  ORVO_TASK_TIMER(kDownGemm);
  Projector<W, T>::down(projection(moe_detail::kDown, tb, e, up_out + o * i, down_out + o * h + col, rows));
}

template <class W, class T>
void MOE_V2<W, T>::forward_combine_task(int t, int qlen, int k, const Routing& r, const int32_t* expert_ids,
                                        const float* weights, const float* down_out, float* output) {
  // Split by the down blocks like the down job, so a node combines the
  // columns its own workers produced.
  moe_detail::TaskBlock tb;
  if (!moe_detail::map_task(down_blocks_, qlen, t, tb)) return;
  const int64_t token = tb.outer;
  const int64_t h = config_.hidden_size;
  const int64_t c0 = int64_t(tb.share.start_block + tb.blk) * block_k_;
  const int32_t* ids = expert_ids + token * k;
  const int32_t* pos = r.position.data() + token * k;
  moe_detail::weighted_sum(output + token * h + c0, block_k_, k, weights + token * k, [&](int j) -> const float* {
    const int32_t id = load_unaligned(ids, j);
    return id < 0 ? nullptr : down_out + (r.offsets[id] + pos[j]) * h + c0;
  });
}

// ------------------------------------------------------------ wrappers

template <class W, class T>
void MOE_V2<W, T>::forward_many(int qlen, int k, const int32_t* expert_ids, const float* weights, const T* input,
                                float* output) {
  validate_forward(qlen, k, expert_ids, weights, input, output);
  require_scratch_holds(qlen, shared_shape_.max_num_seqs);
  run_pass(qlen, k, expert_ids, weights, input, output, decode_scratch_);
}

template <class W, class T>
void MOE_V2<W, T>::forward_prefill_chunk(int qlen, int k, const int32_t* expert_ids, const float* weights,
                                         const T* input, float* output) {
  validate_forward(qlen, k, expert_ids, weights, input, output);
  require_scratch_holds(qlen, shared_shape_.group_max_len);
  SharedBufferGuard guard(shared_buffer_lock_);
  run_pass(qlen, k, expert_ids, weights, input, output, prefill_scratch_);
}

// Validated once as a whole; the layer's chunks fit the shared buffers, which
// were checked at construction.
template <class W, class T>
void MOE_V2<W, T>::forward_prefill(int qlen, int k, const int32_t* expert_ids, const float* weights,
                                   const T* input, float* output) {
  validate_forward(qlen, k, expert_ids, weights, input, output);
  const int64_t h = config_.hidden_size;
  for (int done = 0; done < qlen;) {
    const int n = std::min(config_.group_max_len, qlen - done);
    SharedBufferGuard guard(shared_buffer_lock_);
    run_pass(n, k, expert_ids + int64_t(done) * k, weights + int64_t(done) * k, input + done * h, output + done * h,
             prefill_scratch_);
    done += n;
  }
}

}  // namespace orvo

// Explicit instantiation of the members above for MOE_V2<W, T>. Each is named
// on its own: the class itself is instantiated in moe_v2_store.cpp, and the
// extern declaration in moe_v2.h keeps this file from instantiating anything
// implicitly.
#define ORVO_INSTANTIATE_MOE_V2_COMPUTE(W, T)                                                                     \
  template int64_t MOE_V2<W, T>::n_scale_kblocks(int64_t) const;                                                  \
  template bool MOE_V2<W, T>::column_scales(int32_t) const;                                                       \
  template ProjectionArgs<T> MOE_V2<W, T>::projection<T>(moe_detail::ExpertMatrix, const moe_detail::TaskBlock&, \
                                                         int, const T*, float*, int64_t) const;                   \
  template ProjectionArgs<float> MOE_V2<W, T>::projection<float>(                                                 \
      moe_detail::ExpertMatrix, const moe_detail::TaskBlock&, int, const float*, float*, int64_t) const;         \
  template void MOE_V2<W, T>::validate_forward(int64_t, int, const int32_t*, const float*, const T*,             \
                                               const float*) const;                                               \
  template void MOE_V2<W, T>::decode_one(int, const int32_t*, const float*, const T*, float*);                    \
  template void MOE_V2<W, T>::decode_gate_up_task(int, int, const int32_t*, const T*);                            \
  template void MOE_V2<W, T>::decode_down_task(int, int, const int32_t*);                                         \
  template void MOE_V2<W, T>::forward_many_impl(int, int, const int32_t*, const float*, const T*, float*, T*, T*, \
                                                float*, float*, float*);                                          \
  template void MOE_V2<W, T>::require_scratch_holds(int, int);                                                    \
  template void MOE_V2<W, T>::run_pass(int, int, const int32_t*, const float*, const T*, float*,                  \
                                       const ForwardScratch<T>&);                                                 \
  template void MOE_V2<W, T>::forward_gate_up_task(int, const Routing&, const T*, float*, float*);                \
  template void MOE_V2<W, T>::forward_down_task(int, const Routing&, const float*, float*);                       \
  template void MOE_V2<W, T>::forward_combine_task(int, int, int, const Routing&, const int32_t*, const float*,  \
                                                   const float*, float*);                                         \
  template void MOE_V2<W, T>::forward_many(int, int, const int32_t*, const float*, const T*, float*);             \
  template void MOE_V2<W, T>::forward_prefill_chunk(int, int, const int32_t*, const float*, const T*, float*);    \
  template void MOE_V2<W, T>::forward_prefill(int, int, const int32_t*, const float*, const T*, float*);

// The compute of one unit's classes (layer_classes.h). The unit's source
// defines ORVO_COMPUTE_<unit> as ORVO_INSTANTIATE_MOE_V2_COMPUTE before it
// includes this header, then expands ORVO_LAYER_CLASSES(ORVO_COMPUTE_IN_UNIT);
// the classes of the other units, whose Projectors it does not see, expand to
// nothing.
#ifndef ORVO_COMPUTE_16bit
#define ORVO_COMPUTE_16bit(W, T)
#endif
#ifndef ORVO_COMPUTE_fp8
#define ORVO_COMPUTE_fp8(W, T)
#endif
#ifndef ORVO_COMPUTE_4bit
#define ORVO_COMPUTE_4bit(W, T)
#endif
#define ORVO_COMPUTE_IN_UNIT(name, W, T, unit) ORVO_COMPUTE_##unit(W, T)
