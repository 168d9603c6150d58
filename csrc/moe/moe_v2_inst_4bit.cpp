// The six 4-bit weight layers. Their node-local layout and projection tasks
// are not built yet: the classes exist so that every layer type can be named,
// and their constructors refuse with a clear error.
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
