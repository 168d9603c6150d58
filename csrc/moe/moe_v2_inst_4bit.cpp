// The six 4-bit weight layers: WNA16, NVFP4 and MXFP4 weights with bfloat16
// or half activations.
// Projector specialisations come before the templates that use them.
#include "moe/projection_fp4.h"
#include "moe/projection_wna16.h"
#include "moe/moe_v2_compute.h"
#include "moe/moe_v2_store.h"

namespace orvo {

template class MOE_V2<WNA16WeightTraits, BFloat16>;
template class MOE_V2<NVFP4WeightTraits, BFloat16>;
template class MOE_V2<MXFP4WeightTraits, BFloat16>;
template class MOE_V2<WNA16WeightTraits, Float16>;
template class MOE_V2<NVFP4WeightTraits, Float16>;
template class MOE_V2<MXFP4WeightTraits, Float16>;

}  // namespace orvo
