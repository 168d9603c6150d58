// Construction, placement, pinning and the shared buffers of all ten layer
// types. Built without AVX-512 flags: a layer's construction checks the CPU
// before anything else, so nothing here may need more than plain x86-64.
// The compute members are instantiated with the kernels (moe_v2_inst_*.cpp).
#include "moe/moe_v2_store.h"

namespace orvo {

template class MOE_V2<BF16WeightTraits, BFloat16>;
template class MOE_V2<FP8WeightTraits, BFloat16>;
template class MOE_V2<WNA16WeightTraits, BFloat16>;
template class MOE_V2<NVFP4WeightTraits, BFloat16>;
template class MOE_V2<MXFP4WeightTraits, BFloat16>;
template class MOE_V2<FP16WeightTraits, Float16>;
template class MOE_V2<FP8WeightTraits, Float16>;
template class MOE_V2<WNA16WeightTraits, Float16>;
template class MOE_V2<NVFP4WeightTraits, Float16>;
template class MOE_V2<MXFP4WeightTraits, Float16>;

}  // namespace orvo
