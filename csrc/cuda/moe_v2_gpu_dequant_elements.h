#pragma once
// One element of the GPU weight preparation: where weight (n, k) of a slot
// and its scale lie in the staged node tiles, and its dense 16-bit value.
// Written for host and device alike: the kernels call these per thread, and
// the host road runs the same code. Values come from the CPU road's own
// decoders (decode_scalar.h), so both roads multiply with the same weights
// up to the final rounding to T.
//
// Staged tiles (one slot per active expert, N/block row blocks of `block`
// rows each, row n = b * block + r):
//   16-bit, FP8: element (n, k) at b * block * K + k * block + r
//   4-bit:       byte (n, k / 2) at b * block * (K / 2) + (k / 2) * block + r,
//                low nibble for even k
// Output: a row-major [N][K] matrix of T per slot.
//
// Every preparation kernel runs blocks of 32 x 8 threads, one thread per
// output element, and the slots along z.
#include <cuda_bf16.h>
#include <cuda_fp16.h>

#include <cstdint>

#include "cuda/gpu_element.h"
#include "cuda/grid_blocks.h"
#include "cuda/kernel_launch.h"
#include "kernels/decode_scalar.h"

namespace orvo {
namespace dequant {

constexpr unsigned kThreadsX = 32, kThreadsY = 8;

// The grid of one preparation: x_extent threads along x, y_extent along y,
// the slots along z.
inline GridExtent prep_grid(int num_active, int64_t x_extent, int64_t y_extent) {
  return GridExtent{blocks_for(x_extent, kThreadsX), blocks_for(y_extent, kThreadsY), num_active};
}

inline Launch prep_launch(const char* kernel, const GridExtent& grid, cudaStream_t stream) {
  return Launch{kernel, checked_grid(kernel, grid), dim3(kThreadsX, kThreadsY, 1), 0, stream};
}

// A thread's place in the whole grid; z is the slot.
struct GridPos {
  int64_t x, y, z;
};
ORVO_HOST_DEVICE inline GridPos grid_pos(const KernelIndex& ix) {
  return GridPos{int64_t(ix.block.x) * ix.threads.x + ix.thread.x, int64_t(ix.block.y) * ix.threads.y + ix.thread.y,
                 int64_t(ix.block.z)};
}

ORVO_HOST_DEVICE inline int64_t at_least_one(int64_t v) { return v > 1 ? v : 1; }

// Offset of element (n, k) in a slot of K-major tiles of one `block` rows each
// (one element per index: 16-bit and FP8 weights, or 4-bit byte columns with
// K halved).
ORVO_HOST_DEVICE inline int64_t tile_offset(int64_t n, int64_t k, int64_t K, int64_t block) {
  const int64_t b = n / block, r = n - b * block;
  return b * block * K + k * block + r;
}

// Scale of (n, k) within a slot of grouped scale tiles: each block holds
// Dn = max(block / group_n, 1) scale rows by Gk = max(K / group_k, 1) scale
// columns, stored column group after column group.
ORVO_HOST_DEVICE inline int64_t grouped_scale_offset(int64_t n, int64_t k, int64_t K, int64_t block, int64_t group_k,
                                                     int64_t group_n) {
  const int64_t dn = at_least_one(block / group_n), gk = at_least_one(K / group_k);
  const int64_t b = n / block, r = n - b * block;
  return b * dn * gk + (k / group_k) * dn + r / group_n;
}

ORVO_HOST_DEVICE inline uint8_t nibble(uint8_t byte, int64_t k) { return (k & 1) ? uint8_t(byte >> 4) : uint8_t(byte & 0x0F); }

// FP8: e4m3(q) * s, the product formed in float.
ORVO_HOST_DEVICE inline float fp8_weight(uint8_t code, float scale) { return fp8_e4m3_to_f32(code) * scale; }

// WNA16: (q - 8) * s, with the bfloat16 scale widened.
ORVO_HOST_DEVICE inline float wna16_weight(uint8_t q, uint16_t scale_bits) {
  return float(int(q) - 8) * bf16_bits_to_f32(scale_bits);
}

// NVFP4: e2m1(q) * e4m3(s) * g, in that order, in float.
ORVO_HOST_DEVICE inline float nvfp4_weight(uint8_t q, uint8_t scale_code, float global_scale) {
  return e2m1_to_f32(q) * fp8_e4m3_to_f32(scale_code) * global_scale;
}

// MXFP4: e2m1(q) * 2^(x - 127).
ORVO_HOST_DEVICE inline float mxfp4_weight(uint8_t q, uint8_t scale_code) {
  return e2m1_to_f32(q) * e8m0_to_f32(scale_code);
}

// The FP4 formats' fixed 32-row blocks: byte (n, k / 2) and the per-row scale
// of (n, k) for `group` K values per scale, relative to the slot.
constexpr int64_t kFp4BlockRows = 32;
ORVO_HOST_DEVICE inline int64_t fp4_byte_offset(int64_t n, int64_t k, int64_t K) {
  return tile_offset(n, k / 2, K / 2, kFp4BlockRows);
}
ORVO_HOST_DEVICE inline int64_t fp4_row_scale_offset(int64_t n, int64_t k, int64_t K, int64_t group) {
  return tile_offset(n, k / group, K / group, kFp4BlockRows);
}

}  // namespace dequant
}  // namespace orvo
