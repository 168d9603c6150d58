#include "cuda/check_cuda.h"

#include "cuda/kernel_launch.h"

#include <stdexcept>
#include <string>

namespace orvo {
void throw_cuda_error(cudaError_t status, const char* file, int line) {
  throw std::runtime_error(std::string("CUDA error at ") + file + ":" + std::to_string(line) +
                           " - " + cudaGetErrorString(status));
}
void throw_launch_error(const char* kernel, cudaError_t status) {
  throw std::runtime_error(std::string(kernel) + " launch failed: " + cudaGetErrorString(status));
}

}  // namespace orvo
