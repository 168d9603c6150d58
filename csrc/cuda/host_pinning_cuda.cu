// Installs page-locking over the CUDA runtime when the module loads, so the
// layers' node buffers can be copied to the GPU asynchronously. Statuses are
// ignored by contract (a buffer that cannot be pinned stays pageable); the
// runtime's sticky last error is cleared so that an ignored failure does not
// surface later in an unrelated status check.
#include <cuda_runtime_api.h>

#include "common/host_pinning.h"

namespace orvo {
namespace {

void cuda_pin(void* ptr, size_t bytes) {
  if (cudaHostRegister(ptr, bytes, cudaHostRegisterDefault) != cudaSuccess) (void)cudaGetLastError();
}

void cuda_unpin(void* ptr) {
  if (cudaHostUnregister(ptr) != cudaSuccess) (void)cudaGetLastError();
}

const bool installed = (set_host_pinning(HostPinning{cuda_pin, cuda_unpin}), true);

}  // namespace
}  // namespace orvo
