#pragma once
// Page-locking of host buffers for GPU transfers, behind a small seam: the C++
// core does not link the CUDA runtime. The default does nothing (buffers stay
// pageable, which every CPU path tolerates); the CUDA build installs an
// implementation over cudaHostRegister / cudaHostUnregister when the module
// loads, and tests may install a recorder. Statuses are ignored by contract.
#include <cstddef>

namespace orvo {

struct HostPinning {
  void (*pin)(void* ptr, size_t bytes);  // cudaHostRegister(ptr, bytes, 0)
  void (*unpin)(void* ptr);              // cudaHostUnregister(ptr)
};

// Installs `ops` and returns the previous implementation. Call it before any
// layer exists (module load, test set-up); it is not synchronised.
HostPinning set_host_pinning(HostPinning ops);

void pin_host_memory(void* ptr, size_t bytes);
void unpin_host_memory(void* ptr);

}  // namespace orvo
