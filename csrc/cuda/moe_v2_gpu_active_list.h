#pragma once
// Membership in the device list of active experts, which is ascending.
#include <cstdint>

#include "kernels/host_device.h"

namespace orvo {

ORVO_HOST_DEVICE inline bool in_active_list(const int32_t* list, int32_t length, int32_t expert) {
  int32_t lo = 0, hi = length;
  while (lo < hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    if (list[mid] < expert)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo < length && list[lo] == expert;
}

}  // namespace orvo
