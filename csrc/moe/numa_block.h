#pragma once
// One NUMA node's share of one matrix's row blocks. Weight placement and the
// pool's job split deal blocks to nodes by the same rule, so a task finds the
// block it must work on from its own node's entry.
#include <cstdint>

namespace orvo {

struct NumaBlock {
  int32_t numa_node = 0;
  int32_t start_block = 0;  // first block of the node within the matrix
  int32_t num_blocks = 0;   // 0: the node holds nothing of this matrix
};
static_assert(sizeof(NumaBlock) == 12, "NumaBlock is three 32-bit fields");

}  // namespace orvo
