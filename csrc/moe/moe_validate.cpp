#include "moe/moe_validate.h"

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <string>

#include "common/unaligned.h"

namespace orvo {
namespace {

[[noreturn]] void refuse(const std::string& what) { throw std::invalid_argument(what); }

void require_positive(const char* name, int64_t v) {
  if (v < 1) refuse(std::string(name) + " must be at least 1, got " + std::to_string(v));
}

// Job sizes and row numbers are 32-bit ints in the pool and the routing state.
void require_int32(const char* what, int64_t a, int64_t b) {
  if (a * b > INT32_MAX)
    refuse(std::string("configuration too large: ") + what + " = " + std::to_string(a) + " x " + std::to_string(b) +
           " exceeds 2^31 - 1");
}

// Byte sizes are 64-bit; refuse shapes whose sizes would wrap.
uint64_t mul_bytes(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) refuse("configuration too large: a buffer size exceeds 64 bits");
  return r;
}

// Scale row groups: one per row, or whole blocks. Row groups are counted over
// the stacked rows of a source (every expert's matrices one after another),
// so a group may span the edge between gate and up rows or between experts;
// the stacked rows must still make whole groups, or the last blocks would read
// a scale row past the end of the engine's array.
void require_row_groups(const MOEConfigV2& cfg, int32_t block, bool allow_per_row) {
  const int32_t gn = cfg.groupN;
  if (allow_per_row && gn == 1) return;
  if (gn < block || gn % block != 0)
    refuse("groupN = " + std::to_string(gn) + " is not served: use " + (allow_per_row ? "1 or " : "") +
           "a multiple of the block size " + std::to_string(block));
  const struct {
    const char* source;
    int64_t rows;
  } stacked[] = {{"w13_weight", int64_t(cfg.expert_num) * (cfg.has_gate_proj ? 2 : 1) * cfg.intermediate_size},
                 {"w2_weight", int64_t(cfg.expert_num) * cfg.hidden_size}};
  for (const auto& s : stacked)
    if (s.rows % gn != 0)
      refuse("groupN = " + std::to_string(gn) + " does not divide the " + std::to_string(s.rows) +
             " stacked rows of " + s.source + ": its scales would end in a partial row group");
}

void require_exact(const char* name, int32_t v, int32_t want, const char* format) {
  if (v != want)
    refuse(std::string(name) + " must be " + std::to_string(want) + " for " + format + " weights, got " +
           std::to_string(v));
}

void validate_groups(WeightFormat format, const MOEConfigV2& cfg, int32_t block) {
  switch (format) {
    case WeightFormat::BF16:
    case WeightFormat::FP16:
      return;  // no scales
    case WeightFormat::FP8: {
      require_positive("groupN", cfg.groupN);
      require_positive("groupK", cfg.groupK);
      require_row_groups(cfg, block, true);
      // The kernels index scales per 128 input values, or use one for all of
      // K; gate and up rows are hidden_size long, down rows intermediate_size.
      const struct {
        const char* name;
        int32_t k;
      } rows[] = {{"hidden_size", cfg.hidden_size}, {"intermediate_size", cfg.intermediate_size}};
      for (const auto& r : rows) {
        if (cfg.groupK >= r.k) continue;
        if (cfg.groupK != 128 || r.k % 128 != 0)
          refuse("groupK = " + std::to_string(cfg.groupK) + " is not served for FP8 weights with " + r.name + " = " +
                 std::to_string(r.k) + ": groupK must be at least " + r.name + ", or 128 with " + r.name +
                 " a multiple of 128");
      }
      return;
    }
    case WeightFormat::WNA16:
      require_exact("stride", block, 32, "WNA16");
      require_exact("groupN", cfg.groupN, 1, "WNA16");
      require_exact("groupK", cfg.groupK, 32, "WNA16");
      return;
    case WeightFormat::NVFP4:
      require_exact("groupN", cfg.groupN, 1, "NVFP4");
      require_exact("groupK", cfg.groupK, 16, "NVFP4");
      return;
    case WeightFormat::MXFP4:
      require_exact("groupK", cfg.groupK, 32, "MXFP4");
      require_positive("groupN", cfg.groupN);
      require_row_groups(cfg, block, true);
      // Block scales hold one row of K/32 bytes per tile, which the kernels
      // read as the scales of a single 32-column tile.
      if (cfg.groupN != 1 && block != 32)
        refuse("groupN = " + std::to_string(cfg.groupN) + " (one MXFP4 scale for the whole block) needs a block of 32 "
               "rows, got stride " + std::to_string(cfg.stride) + "; use groupN 1 for larger blocks");
      return;
  }
}

}  // namespace

int32_t effective_block(const MOEConfigV2& cfg) { return cfg.stride < 1 ? 32 : cfg.stride; }

void validate_config(WeightFormat format, const MOEConfigV2& cfg) {
  require_positive("num_processes", cfg.num_processes);
  if (cfg.process_id < 0 || cfg.process_id >= cfg.num_processes)
    refuse("process_id must be in [0, num_processes = " + std::to_string(cfg.num_processes) + "), got " +
           std::to_string(cfg.process_id));
  require_positive("expert_num", cfg.expert_num);
  require_positive("top_k", cfg.top_k);
  require_positive("hidden_size", cfg.hidden_size);
  require_positive("intermediate_size", cfg.intermediate_size);
  require_positive("max_batch_size", cfg.max_batch_size);
  require_positive("max_num_seqs", cfg.max_num_seqs);
  require_positive("group_max_len", cfg.group_max_len);

  const int32_t block = effective_block(cfg);
  if (block % 32 != 0)
    refuse("stride must be a positive multiple of 32 (or below 1 for 32), got " + std::to_string(cfg.stride));
  const std::string block_size = "the block size " + std::to_string(block) + " (stride = " +
                                 std::to_string(cfg.stride) + (cfg.stride < 1 ? ", which means 32)" : ")");
  if (cfg.hidden_size % block != 0)
    refuse("hidden_size = " + std::to_string(cfg.hidden_size) + " must be a multiple of " + block_size);
  if (cfg.intermediate_size % block != 0)
    refuse("intermediate_size = " + std::to_string(cfg.intermediate_size) + " must be a multiple of " + block_size);
  validate_groups(format, cfg, block);

  const int64_t n_i = cfg.intermediate_size / block;
  const int64_t n_h = cfg.hidden_size / block;
  const int64_t n_max = std::max(n_i, n_h);
  const int64_t tokens = std::max(cfg.group_max_len, cfg.max_num_seqs);
  require_int32("expert_num x blocks per matrix", cfg.expert_num, n_max);
  require_int32("expert_num x 2", cfg.expert_num, 2);
  require_int32("tokens per pass x top_k", tokens, cfg.top_k);
  require_int32("tokens per pass x hidden blocks", tokens, n_h);
  require_int32("top_k x blocks per matrix", cfg.top_k, n_max);

  // Largest buffers: one matrix of every expert on one node, and the float scratch rows.
  const uint64_t width = uint64_t(std::max(cfg.hidden_size, cfg.intermediate_size));
  mul_bytes(mul_bytes(mul_bytes(uint64_t(cfg.expert_num), uint64_t(cfg.hidden_size)), uint64_t(cfg.intermediate_size)),
            2);
  mul_bytes(mul_bytes(uint64_t(tokens) * uint64_t(cfg.top_k), width), 4);
}

void validate_weight_addresses(WeightFormat format, uint64_t w13_weight, uint64_t w2_weight, uint64_t w13_scale,
                               uint64_t w2_scale) {
  if (w13_weight == 0) refuse("w13_weight must be a non-zero address");
  if (w2_weight == 0) refuse("w2_weight must be a non-zero address");
  if (format_has_scales(format)) {
    if (w13_scale == 0) refuse("w13_scale must be a non-zero address for quantised weights");
    if (w2_scale == 0) refuse("w2_scale must be a non-zero address for quantised weights");
  }
}

void validate_routing(const MOEConfigV2& cfg, int64_t qlen, int k, const int32_t* expert_ids, const float* weights,
                      const void* input, const float* output) {
  if (qlen < 0) refuse("qlen must not be negative, got " + std::to_string(qlen));
  if (k < 1 || k > cfg.top_k)
    refuse("k must be in [1, top_k = " + std::to_string(cfg.top_k) + "], got " + std::to_string(k));
  if (qlen == 0) return;
  if (expert_ids == nullptr) refuse("expert_ids must be a non-zero address");
  if (weights == nullptr) refuse("weights must be a non-zero address");
  if (input == nullptr) refuse("input must be a non-zero address");
  if (output == nullptr) refuse("output must be a non-zero address");
  const int64_t n = qlen * k;
  for (int64_t i = 0; i < n; ++i) {
    const int32_t id = load_unaligned(expert_ids, i);
    if (id < -1 || id >= cfg.expert_num)
      refuse("expert_ids[" + std::to_string(i) + "] = " + std::to_string(id) + " is outside [-1, expert_num = " +
             std::to_string(cfg.expert_num) + ")");
  }
}

}  // namespace orvo
