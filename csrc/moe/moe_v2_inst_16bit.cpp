// The compute of the two 16-bit weight layers: BF16 weights with bfloat16
// activations and FP16 weights with half activations.
// Projector specialisations come before the templates that use them.
#define ORVO_COMPUTE_16bit ORVO_INSTANTIATE_MOE_V2_COMPUTE
#include "moe/projection_16bit.h"
#include "moe/moe_v2_compute.h"

namespace orvo {

ORVO_LAYER_CLASSES(ORVO_COMPUTE_IN_UNIT)

}  // namespace orvo
