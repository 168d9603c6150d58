#pragma once
// Class registration steps of the module, called from its exec step in the
// order the module exposes them. The configuration records go first so that
// the generated signatures of everything taking or returning them name the
// Python classes.

#include "bindings/pybind.h"

namespace orvo::bindings {

// MOEConfigV2, then EmbeddingConfigV2.
void register_config_classes(pybind11::module_& m);

// OrvoEmbedding, between the records and the MoE layer classes.
void register_embedding_class(pybind11::module_& m);

}  // namespace orvo::bindings
