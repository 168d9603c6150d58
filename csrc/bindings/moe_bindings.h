#pragma once
// Registration of the ten MoE layer classes, one per (weight format,
// activation type), in the order the module exposes them.

#include "bindings/pybind.h"

namespace orvo::bindings {

// MOE_BF16, MOE_FP8, MOE_WNA16, MOE_NVFP4, MOE_MXFP4, MOE_FP16, MOE_FP8_FP16,
// MOE_WNA16_FP16, MOE_NVFP4_FP16, MOE_MXFP4_FP16. Needs MOEConfigV2 registered
// first, so that the generated signatures name it.
void register_moe_classes(pybind11::module_& m);

}  // namespace orvo::bindings
