#pragma once
// The CPU decode of an MoE layer queued on the engine's CUDA stream: inputs
// from the device into the instantiation's pinned staging, the layer computed
// on the worker pool by a host function, the float32 result back to the
// device, all in the stream's order.
#include <cstdint>

#include "moe/moe_v2.h"

namespace orvo {

// Queues the decode of `batch_size` tokens of `k` routing slots on `stream`
// (a cudaStream_t as an integer, 0 = default stream) and returns without
// waiting for it. input_gpu: [batch_size][hidden_size] T; expert_ids_gpu:
// [batch_size][k] int32; weights_gpu: [batch_size][k] float32; output_gpu:
// [batch_size][hidden_size] float32. The buffers and the layer must stay valid
// until the stream has passed the queued work.
//
// Refuses, before queuing anything, batch_size outside [0, max_num_seqs], k
// outside [1, top_k] and null addresses (std::invalid_argument); a failed
// enqueue raises the CUDA error (std::runtime_error). A batch of 0 tokens
// queues nothing. Expert ids live on the device, so they are checked by the
// host function: bad ids, like any failure of the compute, print an "Error: "
// line and deliver NaN rows.
template <class W, class T>
void enqueue_cpu_decode(MOE_V2<W, T>& moe, int64_t stream, int batch_size, int k, int64_t input_gpu,
                        int64_t expert_ids_gpu, int64_t weights_gpu, int64_t output_gpu);

}  // namespace orvo
