#pragma once
// The GPU prefill context of an MOE_V2 instantiation, as the layer's set-up
// and teardown reach it. The C++ core does not link the CUDA runtime (the
// module links the real one, the tests a stand-in, the benchmarks none), so
// csrc/cuda/moe_v2_gpu_memory installs each instantiation's operations when
// it is loaded. Where it is not linked they stay null and a layer asking for
// the GPU prefill is refused.
#include "moe/moe_config.h"

namespace orvo {

struct GpuPrefillHooks {
  // Allocates the context for the layer's shape on the current device
  // (nothing when already allocated); raises the CUDA error and leaves the
  // context empty on failure.
  void (*allocate)(const MOEConfigV2& cfg);
  bool (*is_allocated)();
  // Waits for a held lease, then releases everything; prints, never raises.
  void (*deallocate)();
};

// Constant-initialised, so an installer running at load never races with it.
template <class W, class T>
inline GpuPrefillHooks gpu_prefill_hooks{nullptr, nullptr, nullptr};

}  // namespace orvo
