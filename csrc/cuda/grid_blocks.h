#pragma once
// The block count of a one-dimensional grid, formed in 64 bits and refused
// (std::invalid_argument naming the kernel) beyond what one launch takes.
#include <cstdint>
#include <stdexcept>
#include <string>

namespace orvo {

inline unsigned grid_blocks(const char* kernel, int64_t items, int64_t per_block) {
  const int64_t blocks = (items + per_block - 1) / per_block;
  if (blocks > 0x7FFFFFFF)
    throw std::invalid_argument(std::string(kernel) + ": " + std::to_string(items) + " items exceed one launch");
  return unsigned(blocks);
}

}  // namespace orvo
