// The exclusive prefix sum over CUB (nvcc only; the tests build the host twin
// tests/standin/device_scan.cpp instead).
#include "cuda/device_scan.h"

#include <cub/device/device_scan.cuh>

namespace orvo {

cudaError_t device_exclusive_sum(void* temp_storage, size_t& temp_bytes, const int32_t* in, int32_t* out, int count,
                                 cudaStream_t stream) {
  return cub::DeviceScan::ExclusiveSum(temp_storage, temp_bytes, in, out, count, stream);
}

}  // namespace orvo
