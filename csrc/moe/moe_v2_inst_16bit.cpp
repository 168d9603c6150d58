// The two 16-bit weight layers: BF16 weights with bfloat16 activations and
// FP16 weights with half activations.
// Projector specialisations come before the templates that use them.
#include "moe/projection_16bit.h"
#include "moe/moe_v2_compute.h"
#include "moe/moe_v2_store.h"

namespace orvo {

template class MOE_V2<BF16WeightTraits, BFloat16>;
template class MOE_V2<FP16WeightTraits, Float16>;

}  // namespace orvo
