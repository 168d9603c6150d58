#pragma once
// The configuration records refuse use before their __init__ has run, like the
// layer and table classes: a record made with `cls.__new__(cls)` holds storage
// no constructor wrote, and reading a field of it, or building a layer from
// it, would read that storage. Every binding source that converts a record
// includes this header, so all of them use the same caster.
#include "bindings/constructed_caster.h"
#include "embedding/embedding_config.h"
#include "moe/moe_config.h"

namespace pybind11::detail {
template <>
class type_caster<MOEConfigV2> : public orvo::bindings::constructed_caster<MOEConfigV2> {};
template <>
class type_caster<EmbeddingConfigV2> : public orvo::bindings::constructed_caster<EmbeddingConfigV2> {};
}  // namespace pybind11::detail
