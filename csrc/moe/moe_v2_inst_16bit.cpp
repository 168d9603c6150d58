// The compute of the two 16-bit weight layers: BF16 weights with bfloat16
// activations and FP16 weights with half activations.
// Projector specialisations come before the templates that use them.
#include "moe/projection_16bit.h"
#include "moe/moe_v2_compute.h"

namespace orvo {

ORVO_INSTANTIATE_MOE_V2_COMPUTE(BF16WeightTraits, BFloat16);
ORVO_INSTANTIATE_MOE_V2_COMPUTE(FP16WeightTraits, Float16);

}  // namespace orvo
