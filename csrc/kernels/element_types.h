#pragma once
// The 16-bit element types of activations and 16-bit weights. They carry only
// the raw code: the kernels widen them with the decoders in decode.h and never
// narrow a float back. Distinct types (rather than two uint16_t aliases) let
// templates over the element type tell bfloat16 from half.
#include <cstdint>
#include <type_traits>

namespace orvo {

struct BFloat16 {
  uint16_t bits;
};

struct Float16 {
  uint16_t bits;
};

// Buffers of the engine are reinterpreted as arrays of these types.
static_assert(sizeof(BFloat16) == 2 && alignof(BFloat16) == 2, "BFloat16 must be a bare 16-bit code");
static_assert(sizeof(Float16) == 2 && alignof(Float16) == 2, "Float16 must be a bare 16-bit code");
static_assert(std::is_trivially_copyable_v<BFloat16> && std::is_trivially_copyable_v<Float16>);

}  // namespace orvo
