#include "common/host_pinning.h"

namespace orvo {
namespace {

void pin_nothing(void*, size_t) {}
void unpin_nothing(void*) {}

// Constant-initialised, so an installer running at module load never races
// with this object's own initialisation.
HostPinning g_pinning{pin_nothing, unpin_nothing};

}  // namespace

HostPinning set_host_pinning(HostPinning ops) {
  const HostPinning previous = g_pinning;
  g_pinning.pin = ops.pin ? ops.pin : pin_nothing;
  g_pinning.unpin = ops.unpin ? ops.unpin : unpin_nothing;
  return previous;
}

void pin_host_memory(void* ptr, size_t bytes) { g_pinning.pin(ptr, bytes); }
void unpin_host_memory(void* ptr) { g_pinning.unpin(ptr); }

}  // namespace orvo
