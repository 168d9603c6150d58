#pragma once
// A task index of Backend_NUMA::do_k_work_stealing_job(k, task_num, ...) as
// the node that runs it sees it. The job deals the task_num units to the
// process's nodes by numa_share: node u, with {start, count} =
// numa_share(task_num, nodes, u), runs exactly the k * count indices from
// k * start on. Data placed by the same rule (the node holds units start ..
// start + count - 1 of each of k outer rows) is thus found from the index
// alone, reading the node's indices outer-major over (outer row, unit).
#include "backend/numa_share.h"

namespace orvo {

struct NodeTask {
  int local;  // among the node's own indices: outer * count + unit
  int outer;  // in [0, k)
  int unit;   // in [0, count), counted from the share's start
};

// Index t of a job over k outer rows, on the node whose share (count >= 1)
// the pool gave it. k * start cannot overflow: the job refuses
// k * task_num > INT_MAX.
inline NodeTask node_task(int t, int k, const NumaShare& share) {
  const int local = t - k * share.start;
  return NodeTask{local, local / share.count, local % share.count};
}

}  // namespace orvo
