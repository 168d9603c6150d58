// The compute of the six 4-bit weight layers: WNA16, NVFP4 and MXFP4 weights
// with bfloat16 or half activations.
// Projector specialisations come before the templates that use them.
#include "moe/projection_fp4.h"
#include "moe/projection_wna16.h"
#include "moe/moe_v2_compute.h"

namespace orvo {

ORVO_INSTANTIATE_MOE_V2_COMPUTE(WNA16WeightTraits, BFloat16);
ORVO_INSTANTIATE_MOE_V2_COMPUTE(NVFP4WeightTraits, BFloat16);
ORVO_INSTANTIATE_MOE_V2_COMPUTE(MXFP4WeightTraits, BFloat16);
ORVO_INSTANTIATE_MOE_V2_COMPUTE(WNA16WeightTraits, Float16);
ORVO_INSTANTIATE_MOE_V2_COMPUTE(NVFP4WeightTraits, Float16);
ORVO_INSTANTIATE_MOE_V2_COMPUTE(MXFP4WeightTraits, Float16);

}  // namespace orvo
