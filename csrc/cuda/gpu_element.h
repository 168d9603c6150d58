#pragma once
// The 16-bit device element types widened to float and rounded back, in one
// form for the device and the host road. Rounding is to nearest even.
#include <cuda_bf16.h>
#include <cuda_fp16.h>

#include "kernels/element_types.h"
#include "moe/activation_element.h"

namespace orvo {

// The device element type of each activation type.
template <class T>
struct DeviceElement;
template <>
struct DeviceElement<BFloat16> {
  using type = __nv_bfloat16;
};
template <>
struct DeviceElement<Float16> {
  using type = __half;
};

ORVO_HOST_DEVICE inline float to_float(__nv_bfloat16 v) { return __bfloat162float(v); }
ORVO_HOST_DEVICE inline float to_float(__half v) { return __half2float(v); }

template <class T>
ORVO_HOST_DEVICE T from_float(float v);
template <>
ORVO_HOST_DEVICE inline __nv_bfloat16 from_float<__nv_bfloat16>(float v) {
  return __float2bfloat16_rn(v);
}
template <>
ORVO_HOST_DEVICE inline __half from_float<__half>(float v) {
  return __float2half_rn(v);
}

}  // namespace orvo
