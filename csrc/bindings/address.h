#pragma once
// The one conversion of Python address arguments. Addresses arrive as signed
// 64-bit ints and are used as given; no user-space address on x86-64 is
// negative, so a negative one can only be a caller's mistake and is refused
// here, before the layer or table sees it, with a ValueError naming the
// argument. Zero is left to the layer and the table: they refuse it where
// data must be read or written and accept it where the argument is optional.
#include <cstdint>
#include <stdexcept>
#include <string>

namespace orvo::bindings {

inline uint64_t address_arg(const char* name, int64_t address) {
  if (address < 0)
    throw std::invalid_argument(std::string(name) + " = " + std::to_string(address) +
                                " is not an address: addresses are never negative");
  return static_cast<uint64_t>(address);
}

// A cudaStream_t passed as an int: a handle, not an address, but of an
// address's width and so never negative either; 0 is the default stream.
inline int64_t stream_arg(int64_t stream) {
  if (stream < 0)
    throw std::invalid_argument("stream = " + std::to_string(stream) +
                                " is not a CUDA stream handle: handles are never negative (0 is the default stream)");
  return stream;
}

// The same address as a typed host pointer.
template <class P>
P* host_ptr_arg(const char* name, int64_t address) {
  return reinterpret_cast<P*>(static_cast<uintptr_t>(address_arg(name, address)));
}

}  // namespace orvo::bindings
