// The compute of the two FP8 weight layers: with bfloat16 and with half
// activations.
// Projector specialisations come before the templates that use them.
#include "moe/projection_fp8.h"
#include "moe/moe_v2_compute.h"

namespace orvo {

ORVO_INSTANTIATE_MOE_V2_COMPUTE(FP8WeightTraits, BFloat16);
ORVO_INSTANTIATE_MOE_V2_COMPUTE(FP8WeightTraits, Float16);

}  // namespace orvo
