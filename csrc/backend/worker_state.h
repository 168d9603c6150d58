#pragma once
// Per-worker control block and the idle back-off of the worker pool.
#include <atomic>
#include <cstdint>

enum WorkerStatus : int { RUNNING = 0, IDLE = 1, EXIT = 2 };

// Written by the job poster (range, then status) and the worker (status at
// the end of a job); claimed from by the worker and the thieves of its node.
// Each field has a cache line of its own so that polling the status does not
// contend with claiming indices.
struct alignas(64) WorkerState {
  alignas(64) std::atomic<int> status{IDLE};
  // Next unclaimed index of the own range. 64-bit because every claimant's
  // last, failing claim still adds one: a range ending at INT_MAX would wrap
  // a 32-bit counter back into the range.
  alignas(64) std::atomic<int64_t> next{0};
  alignas(64) int end = 0;  // one past the own range
};
static_assert(sizeof(WorkerState) == 192, "WorkerState is three cache lines");
static_assert(alignof(WorkerState) == 64, "WorkerState starts a cache line");

namespace orvo {

// One claim on `w`'s range, by its owner or a thief of its node: the claimed
// index, or -1 once the range is used up. Indices are handed out once each,
// in increasing order.
inline int claim_index(WorkerState& w) {
  const int64_t t = w.next.fetch_add(1, std::memory_order_relaxed);
  return t < w.end ? static_cast<int>(t) : -1;
}

// What an idle worker does on one poll, given the time since its last job.
enum class Backoff { Spin, Yield, Sleep1ms, Sleep1s, Sleep2s, Sleep4s };

// Busy for the first 51 ms so back-to-back jobs start at once, then sleeps
// that grow with the idle time to bound the cost of an idle pool.
constexpr Backoff backoff_step(int64_t elapsed_ns, bool power_saving) {
  if (elapsed_ns > 119'999'999'999LL) return power_saving ? Backoff::Sleep4s : Backoff::Sleep2s;
  if (elapsed_ns > 59'999'999'999LL) return Backoff::Sleep1s;
  if (elapsed_ns > 50'999'999LL) return Backoff::Sleep1ms;
  return power_saving ? Backoff::Yield : Backoff::Spin;
}

// Carries out one back-off step; an interrupted sleep goes on for the remaining time.
void backoff(Backoff step);

}  // namespace orvo
