#pragma once
// Checks made before a layer is built or a pass writes anything. Every check
// throws std::invalid_argument (ValueError in Python) naming the argument, so
// bad input is refused on the caller's thread instead of corrupting memory.
#include <cstdint>

#include "moe/moe_config.h"
#include "moe/weight_traits.h"

namespace orvo {

// Rows per NUMA block: `stride`, or 32 when it is below 1.
int32_t effective_block(const MOEConfigV2& cfg);

// Shape and options that the kernels of `format` can serve: positive sizes,
// a block that is a multiple of 32 and divides hidden_size and
// intermediate_size, the format's scale group sizes, and element and task
// counts that fit the 32-bit task indices and 64-bit byte sizes.
void validate_config(WeightFormat format, const MOEConfigV2& cfg);

// The engine's weight (and, for quantised formats, scale) addresses must be given.
void validate_weight_addresses(WeightFormat format, uint64_t w13_weight, uint64_t w2_weight, uint64_t w13_scale,
                               uint64_t w2_scale);

// One pass over `qlen` tokens of `k` slots each: qlen >= 0, k in [1, top_k],
// non-null arrays when there is a token, every expert id in [-1, expert_num).
void validate_routing(const MOEConfigV2& cfg, int64_t qlen, int k, const int32_t* expert_ids, const float* weights,
                      const void* input, const float* output);

}  // namespace orvo
