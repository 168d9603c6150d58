#pragma once
// Status test for CUDA runtime calls whose failure must stop the operation.
// The message names the calling source as csrc/cuda/<file> whatever the build
// folder: every source is compiled with its project-relative path.
#include <cuda_runtime_api.h>

#ifndef ORVO_SRC_FILE
#define ORVO_SRC_FILE __FILE__
#endif

namespace orvo {
// Throws std::runtime_error("CUDA error at <file>:<line> - <error string>").
[[noreturn]] void throw_cuda_error(cudaError_t status, const char* file, int line);

inline void check_cuda_status(cudaError_t status, const char* file, int line) {
  if (status != cudaSuccess) throw_cuda_error(status, file, line);
}
}  // namespace orvo

#define check_cuda(call) ::orvo::check_cuda_status((call), ORVO_SRC_FILE, __LINE__)
