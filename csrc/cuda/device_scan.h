#pragma once
// The device-wide exclusive prefix sum, reached through this one wrapper: the
// module's device_scan.cu calls CUB, which only nvcc compiles; the tests build
// a host twin of it (tests/standin/device_scan.cpp).
#include <cuda_runtime_api.h>

#include <cstddef>
#include <cstdint>

namespace orvo {

// CUB's two-call protocol. With temp_storage null: stores in temp_bytes the
// temporary storage that a sum of `count` values needs, and queues nothing.
// Otherwise: queues out[i] = in[0] + ... + in[i - 1] for i in [0, count) on
// `stream`, using temp_bytes of temp_storage. Returns the call's status.
cudaError_t device_exclusive_sum(void* temp_storage, size_t& temp_bytes, const int32_t* in, int32_t* out, int count,
                                 cudaStream_t stream);

}  // namespace orvo
