// The compute of the six 4-bit weight layers: WNA16, NVFP4 and MXFP4 weights
// with bfloat16 or half activations.
// Projector specialisations come before the templates that use them.
#define ORVO_COMPUTE_4bit ORVO_INSTANTIATE_MOE_V2_COMPUTE
#include "moe/projection_fp4.h"
#include "moe/projection_wna16.h"
#include "moe/moe_v2_compute.h"

namespace orvo {

ORVO_LAYER_CLASSES(ORVO_COMPUTE_IN_UNIT)

}  // namespace orvo
