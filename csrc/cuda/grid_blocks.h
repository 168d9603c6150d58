#pragma once
// Grids of the GPU road, formed in 64 bits and refused (std::invalid_argument
// naming the kernel) beyond what one launch takes, before they are narrowed
// to dim3. The driver checks every grid a call implies with the same
// functions before it takes the lease.
#include <cuda_runtime.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace orvo {

constexpr int64_t kMaxGridX = 0x7FFFFFFF, kMaxGridYZ = 65535;

// Blocks along each axis of one launch.
struct GridExtent {
  int64_t x = 1, y = 1, z = 1;
};

inline int64_t blocks_for(int64_t items, int64_t per_block) { return (items + per_block - 1) / per_block; }

inline dim3 checked_grid(const char* kernel, const GridExtent& g) {
  // An empty axis cannot be launched, and a negative one (an overflowed
  // product) would become a huge unsigned grid.
  if (g.x < 1 || g.y < 1 || g.z < 1)
    throw std::invalid_argument(std::string(kernel) + ": a grid of " + std::to_string(g.x) + " x " +
                                std::to_string(g.y) + " x " + std::to_string(g.z) +
                                " blocks has an axis below 1 block");
  if (g.x > kMaxGridX || g.y > kMaxGridYZ || g.z > kMaxGridYZ)
    throw std::invalid_argument(std::string(kernel) + ": a grid of " + std::to_string(g.x) + " x " +
                                std::to_string(g.y) + " x " + std::to_string(g.z) +
                                " blocks passes the launch limits of " + std::to_string(kMaxGridX) + " x " +
                                std::to_string(kMaxGridYZ) + " x " + std::to_string(kMaxGridYZ));
  return dim3(unsigned(g.x), unsigned(g.y), unsigned(g.z));
}

// A one-dimensional grid of `items` over blocks of `per_block`.
inline unsigned grid_blocks(const char* kernel, int64_t items, int64_t per_block) {
  return checked_grid(kernel, GridExtent{blocks_for(items, per_block)}).x;
}

}  // namespace orvo
