// The embedding gather queued on a CUDA stream: ids come from the device into
// pinned host staging, a host function gathers the rows on the worker pool,
// and the rows go back to the device, all in the stream's order.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include <cuda_runtime.h>

#include "backend/backend_numa.h"
#include "backend/gpu_numa.h"
#include "backend/numa_alloc.h"
#include "common/host_pinning.h"
#include "cuda/check_cuda.h"
#include "embedding/orvo_embedding.h"

namespace {

// What the host function needs; owned by the queued host function from the
// moment it is queued, released once it has run.
struct EmbeddingDecodeContext {
  const OrvoEmbedding* self;
  int qlen;
};

constexpr uint16_t kBf16QuietNaN = 0x7FC0;

// Runs on the runtime's callback thread: nothing may escape it, and the
// output it leaves is what the queued copy delivers.
void embedding_decode_callback(void* data) {
  std::unique_ptr<EmbeddingDecodeContext> ctx(static_cast<EmbeddingDecodeContext*>(data));
  const size_t values = size_t(ctx->qlen) * size_t(ctx->self->cfg.embedding_dim);
  uint16_t* out = reinterpret_cast<uint16_t*>(OrvoEmbedding::staging_output_);
  // The gather skips ids outside the table; their rows must not carry what
  // an earlier decode left there.
  std::memset(out, 0, values * sizeof(uint16_t));
  try {
    ctx->self->gather_cpu(ctx->qlen, OrvoEmbedding::staging_ids_, OrvoEmbedding::staging_output_);
    return;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: OrvoEmbedding decode gather failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "Error: OrvoEmbedding decode gather failed: unknown exception\n");
  }
  std::fill_n(out, values, kBf16QuietNaN);  // no result rather than a wrong one
}

}  // namespace

int OrvoEmbedding::local_numa_node() const { return gpu_node_in_process(cfg.gpu_id); }

void OrvoEmbedding::alloc_staging_buffers() const {
  if (cfg.max_batch_size < 1)
    throw std::invalid_argument("OrvoEmbedding.decode: max_batch_size must be positive, got " +
                                std::to_string(cfg.max_batch_size));
  const size_t id_bytes = size_t(cfg.max_batch_size) * sizeof(int32_t);
  const size_t out_bytes = size_t(cfg.max_batch_size) * size_t(cfg.embedding_dim) * sizeof(orvo::BFloat16);
  const int node = local_numa_node();
  void* ids = numa_alloc_aligned(id_bytes, node);
  void* out = ids != nullptr ? numa_alloc_aligned(out_bytes, node) : nullptr;
  if (out == nullptr) {  // numa_alloc_aligned has said how much and where
    numa_free_aligned(ids);
    throw std::bad_alloc();
  }
  std::memset(ids, 0, id_bytes);
  std::memset(out, 0, out_bytes);
  orvo::pin_host_memory(ids, id_bytes);  // pageable staging still works, only slower
  orvo::pin_host_memory(out, out_bytes);
  staging_ids_ = static_cast<int32_t*>(ids);
  staging_output_ = static_cast<orvo::BFloat16*>(out);
  staging_rows_ = cfg.max_batch_size;
  staging_dim_ = cfg.embedding_dim;
}

void OrvoEmbedding::decode(int64_t stream, int qlen, int64_t ids_gpu, int64_t output_gpu) {
  if (qlen < 0)
    throw std::invalid_argument("OrvoEmbedding.decode: qlen must not be negative, got " + std::to_string(qlen));
  if (qlen > 0 && ids_gpu == 0) throw std::invalid_argument("OrvoEmbedding.decode: ids_gpu address is null");
  if (qlen > 0 && output_gpu == 0) throw std::invalid_argument("OrvoEmbedding.decode: output_gpu address is null");
  // The queued gather runs on the MoE layers' pool; without one it could only fail later, unseen.
  if (Backend_NUMA::instance_ == nullptr)
    throw std::runtime_error("OrvoEmbedding: no worker pool yet; build an MoE layer before the first gather");
  Backend_NUMA::check_not_forked();
  if (staging_ids_ == nullptr) alloc_staging_buffers();
  if (qlen > staging_rows_)
    throw std::invalid_argument("OrvoEmbedding.decode: qlen " + std::to_string(qlen) +
                                " exceeds the decode staging capacity of " + std::to_string(staging_rows_) +
                                " tokens");
  if (cfg.embedding_dim > staging_dim_)
    throw std::invalid_argument("OrvoEmbedding.decode: embedding_dim " + std::to_string(cfg.embedding_dim) +
                                " exceeds the decode staging rows of " + std::to_string(staging_dim_) + " values");

  const cudaStream_t s = reinterpret_cast<cudaStream_t>(static_cast<uintptr_t>(stream));
  const size_t id_bytes = size_t(qlen) * sizeof(int32_t);
  const size_t out_bytes = size_t(qlen) * size_t(cfg.embedding_dim) * sizeof(orvo::BFloat16);
  auto ctx = std::make_unique<EmbeddingDecodeContext>(EmbeddingDecodeContext{this, qlen});
  check_cuda(cudaMemcpyAsync(staging_ids_, reinterpret_cast<const void*>(static_cast<uintptr_t>(ids_gpu)), id_bytes,
                             cudaMemcpyDeviceToHost, s));
  check_cuda(cudaLaunchHostFunc(s, embedding_decode_callback, ctx.get()));
  ctx.release();  // the queued host function frees it
  check_cuda(cudaMemcpyAsync(reinterpret_cast<void*>(static_cast<uintptr_t>(output_gpu)), staging_output_, out_bytes,
                             cudaMemcpyHostToDevice, s));
}
