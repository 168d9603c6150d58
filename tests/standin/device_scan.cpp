// Host twin of csrc/cuda/device_scan.cu: the prefix sum queued on the stand-in
// stream, with CUB's temporary-storage query. Its size is settable
// (standin::scan_bytes_per_item) and checked, so a caller that passes less
// storage than it was told fails here instead of writing past it.
#include "cuda/device_scan.h"

#include "cuda_standin.h"

namespace orvo {

cudaError_t device_exclusive_sum(void* temp_storage, size_t& temp_bytes, const int32_t* in, int32_t* out, int count,
                                 cudaStream_t stream) {
  const size_t need = 256 + standin::scan_bytes_per_item * size_t(count > 0 ? count : 0);
  if (cudaError_t e = standin::enter("scan", temp_storage != nullptr)) return e;
  if (temp_storage == nullptr) {
    temp_bytes = need;
    return cudaSuccess;
  }
  if (temp_bytes < need || count < 0) return cudaErrorInvalidValue;
  standin::resolve(stream)->push([=] {
    int32_t sum = 0;
    for (int i = 0; i < count; ++i) {
      const int32_t v = in[i];  // in and out may be one array
      out[i] = sum;
      sum += v;
    }
  });
  return cudaSuccess;
}

}  // namespace orvo
