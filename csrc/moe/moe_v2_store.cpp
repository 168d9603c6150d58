// Construction, placement, pinning and the shared buffers of all ten layer
// types. Built without AVX-512 flags: a layer's construction checks the CPU
// before anything else, so nothing here may need more than plain x86-64.
// The compute members are instantiated with the kernels (moe_v2_inst_*.cpp).
#include "moe/moe_v2_store.h"

namespace orvo {

#define ORVO_STORE_INSTANTIATE(name, W, T, unit) template class MOE_V2<W, T>;
ORVO_LAYER_CLASSES(ORVO_STORE_INSTANTIATE)
#undef ORVO_STORE_INSTANTIATE

}  // namespace orvo
