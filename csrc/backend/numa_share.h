#pragma once
// The one rule by which work and data are split: `total` units over `parts`
// consecutive parts, the first (total mod parts) parts getting one unit more.
// The job API splits task units over the nodes of the process and each node's
// indices over its workers with it; the weight store places row blocks with it,
// so that a task's block lies on the node whose workers run the task.

namespace orvo {

struct NumaShare {
  int start;  // first unit of the part
  int count;  // units of the part
};

// Part `u` (0 <= u < parts, parts >= 1) of `total` (>= 0) units.
inline NumaShare numa_share(int total, int parts, int u) {
  const int q = total / parts;
  const int r = total % parts;
  return NumaShare{u * q + (u < r ? u : r), q + (u < r ? 1 : 0)};
}

}  // namespace orvo
