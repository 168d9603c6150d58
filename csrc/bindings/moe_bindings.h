#pragma once
// Registration of the ten MoE layer classes, one per (weight format,
// activation type), in the order the module exposes them.

#include "bindings/pybind.h"

namespace orvo::bindings {

// The classes of moe/layer_classes.h, in its order. Needs MOEConfigV2
// registered first, so that the generated signatures name it.
void register_moe_classes(pybind11::module_& m);

}  // namespace orvo::bindings
