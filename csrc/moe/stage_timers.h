#pragma once
// Time spent in each stage of the CPU batched forward, for the stage profile
// benchmark (bench/bench_stages.cpp). Only a build configured with
// ORVO_STAGE_TIMERS=ON defines ORVO_STAGE_TIMERS; everywhere else the macros
// below expand to nothing, so the module carries no timer.
//
// Pass stages are wall time on the calling thread, each closed by
// ORVO_STAGE_LAP (the time since the previous lap or ORVO_STAGE_START); task
// parts are summed over all workers by ORVO_TASK_TIMER scopes. One pass at a
// time: the laps share one start.
#ifdef ORVO_STAGE_TIMERS
#include <atomic>
#include <chrono>
#include <cstdint>

namespace orvo::stage_timers {

enum Stage : int {
  kRouting,    // grouping (token, slot) pairs by expert
  kInputCopy,  // copy of the input into the pass's own buffer
  kScatter,    // rows into expert order
  kGateUp,     // gate and up job, activation included
  kDown,       // down job
  kCombine,    // weighted sum of each token's rows
  kPassStages,
  // Summed over workers, within the gate and up job and the down job.
  kGateGemm = kPassStages,
  kUpGemm,
  kActivation,
  kDownGemm,
  kStages
};

inline std::atomic<int64_t> nanoseconds[kStages];
inline std::chrono::steady_clock::time_point lap_start;

inline int64_t since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
}

inline void reset() {
  for (auto& n : nanoseconds) n.store(0);
}

inline void lap(Stage s) {
  nanoseconds[s].fetch_add(since(lap_start));
  lap_start = std::chrono::steady_clock::now();
}

class TaskTimer {
 public:
  explicit TaskTimer(Stage s) : stage_(s), t0_(std::chrono::steady_clock::now()) {}
  ~TaskTimer() { nanoseconds[stage_].fetch_add(since(t0_), std::memory_order_relaxed); }
  TaskTimer(const TaskTimer&) = delete;
  TaskTimer& operator=(const TaskTimer&) = delete;

 private:
  Stage stage_;
  std::chrono::steady_clock::time_point t0_;
};

}  // namespace orvo::stage_timers

#define ORVO_STAGE_START() (::orvo::stage_timers::lap_start = std::chrono::steady_clock::now())
#define ORVO_STAGE_LAP(stage) ::orvo::stage_timers::lap(::orvo::stage_timers::stage)
#define ORVO_TASK_TIMER(stage) ::orvo::stage_timers::TaskTimer orvo_task_timer_(::orvo::stage_timers::stage)
#else
#define ORVO_STAGE_START() ((void)0)
#define ORVO_STAGE_LAP(stage) ((void)0)
#define ORVO_TASK_TIMER(stage) ((void)0)
#endif
