// The compute of the two FP8 weight layers: with bfloat16 and with half
// activations.
// Projector specialisations come before the templates that use them.
#define ORVO_COMPUTE_fp8 ORVO_INSTANTIATE_MOE_V2_COMPUTE
#include "moe/projection_fp8.h"
#include "moe/moe_v2_compute.h"

namespace orvo {

ORVO_LAYER_CLASSES(ORVO_COMPUTE_IN_UNIT)

}  // namespace orvo
