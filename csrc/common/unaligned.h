#pragma once
// Element reads from arrays the engine hands over by address. Addresses are
// used as given, so an int32 or float array (expert ids, routing weights,
// scales, embedding ids) need not be aligned for its type; a read through
// memcpy is defined for any alignment and compiles to the same single load.
#include <cstdint>
#include <cstring>

namespace orvo {

template <class V>
inline V load_unaligned(const V* array, int64_t i) {
  V v;
  std::memcpy(&v, reinterpret_cast<const unsigned char*>(array) + i * int64_t(sizeof(V)), sizeof(V));
  return v;
}

}  // namespace orvo
