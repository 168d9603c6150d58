// The two FP8 weight layers: with bfloat16 and with half activations.
// Projector specialisations come before the templates that use them.
#include "moe/projection_fp8.h"
#include "moe/moe_v2_compute.h"
#include "moe/moe_v2_store.h"

namespace orvo {

template class MOE_V2<FP8WeightTraits, BFloat16>;
template class MOE_V2<FP8WeightTraits, Float16>;

}  // namespace orvo
