#pragma once
// One code -> float32 for every narrow format, written once for both roads:
// the CPU kernels (decode.h builds its vector forms and table on these) and
// the GPU weight preparation compile the same definitions, so a stored weight
// has the same value whichever road multiplies it. Plain C++ without
// intrinsics, so nvcc compiles it for the device as well.
//
// E4M3: s.eeee.mmm, bias 7, subnormals at e = 0, 0x80 is -0.0, S.1111.111 is
//       NaN, no infinities.
// E8M0: unsigned power of two 2^(code - 127); 0 is 2^-127, 255 is NaN.
// E2M1: s.ee.m, 0 .. 6 and their negatives (8 is -0.0), no specials.
// BF16: the upper half of the float32 pattern.
#include <cstdint>

#include "kernels/host_device.h"

namespace orvo {

namespace decode_detail {
// The NaN every decoder produces for a NaN code (E4M3 keeps the code's sign).
constexpr uint32_t kQuietNaN = 0x7FC00000u;
// E8M0 code 0 is 2^-127: below float32's normal range, so a subnormal pattern.
constexpr uint32_t kE8M0CodeZero = 0x00400000u;
// E4M3 -> float32 exponent bias change: 127 - 7.
constexpr uint32_t kE4M3Rebias = 120u << 23;
}  // namespace decode_detail

ORVO_HOST_DEVICE inline float bf16_bits_to_f32(uint16_t code) {
  return float_from_bits(uint32_t(code) << 16);
}

ORVO_HOST_DEVICE inline float fp8_e4m3_to_f32(uint8_t code) {
  using namespace decode_detail;
  const uint32_t sign = uint32_t(code & 0x80u) << 24;
  const uint32_t mag = code & 0x7Fu;
  uint32_t bits;
  if (mag == 0x7Fu) {
    bits = kQuietNaN;
  } else if (mag < 0x08u) {
    bits = bits_from_float(float(mag) * 0x1p-9f);  // m * 2^-9, exact
  } else {
    bits = (mag << 20) + kE4M3Rebias;
  }
  return float_from_bits(bits | sign);
}

ORVO_HOST_DEVICE inline float e8m0_to_f32(uint8_t code) {
  using namespace decode_detail;
  if (code == 0) return float_from_bits(kE8M0CodeZero);
  if (code == 0xFF) return float_from_bits(kQuietNaN);
  return float_from_bits(uint32_t(code) << 23);
}

// Only the low four bits are read. Arithmetic rather than a table: device
// code cannot index a host constant array, and the CPU table is built from it.
ORVO_HOST_DEVICE constexpr float e2m1_to_f32(uint8_t code) {
  const unsigned e = (code >> 1) & 3u, m = code & 1u;
  const float mag = e == 0 ? 0.5f * float(m) : float(2u + m) * float(1u << e) * 0.25f;  // (2 + m) * 2^(e - 2)
  return (code & 8u) ? -mag : mag;
}

}  // namespace orvo
