// The worker pool's job API: which indices run where, exactly once, the
// callbacks around them, and the rules for posters and failing tasks.
// Kept quick and free of data races: CI runs it under ThreadSanitizer.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <memory>
#include <numeric>
#include <thread>

#include "backend/job_task.h"
#include "backend/numa_share.h"
#include "backend_test_util.h"
#include "wait_until.h"

#if defined(__SANITIZE_THREAD__)
// Every scenario ends a child process; ThreadSanitizer would hold each exit
// for a second to catch races at exit, which this suite does not need.
extern "C" const char* __tsan_default_options() { return "atexit_sleep_ms=0"; }
#endif

namespace {

using namespace backend_test;

TEST(Pool, ShareRule) {
  struct Case {
    int total, parts;
    std::vector<std::pair<int, int>> shares;  // (start, count) of each part
  };
  const std::vector<Case> cases = {
      {5, 2, {{0, 3}, {3, 2}}},                  // units of k = 2, task_num = 5 over two nodes
      {7, 3, {{0, 3}, {3, 2}, {5, 2}}},          // seven indices over three workers
      {2, 4, {{0, 1}, {1, 1}, {2, 0}, {2, 0}}},  // fewer units than parts
      {0, 3, {{0, 0}, {0, 0}, {0, 0}}},
      {12, 4, {{0, 3}, {3, 3}, {6, 3}, {9, 3}}},
  };
  for (const Case& c : cases) {
    for (int u = 0; u < c.parts; ++u) {
      const orvo::NumaShare s = orvo::numa_share(c.total, c.parts, u);
      EXPECT_EQ(std::make_pair(s.start, s.count), c.shares[static_cast<size_t>(u)])
          << c.total << " over " << c.parts << ", part " << u;
    }
  }
}

TEST(Pool, BackoffTableAtItsBounds) {
  using orvo::Backoff;
  struct Case {
    int64_t elapsed;
    Backoff normal, saving;
  };
  const std::vector<Case> cases = {
      {0, Backoff::Spin, Backoff::Yield},
      {50'999'999, Backoff::Spin, Backoff::Yield},
      {51'000'000, Backoff::Sleep1ms, Backoff::Sleep1ms},
      {59'999'999'999, Backoff::Sleep1ms, Backoff::Sleep1ms},
      {60'000'000'000, Backoff::Sleep1s, Backoff::Sleep1s},
      {119'999'999'999, Backoff::Sleep1s, Backoff::Sleep1s},
      {120'000'000'000, Backoff::Sleep2s, Backoff::Sleep4s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(orvo::backoff_step(c.elapsed, false), c.normal) << c.elapsed;
    EXPECT_EQ(orvo::backoff_step(c.elapsed, true), c.saving) << c.elapsed;
  }
}

// Claims at the very end of the index space: a range ending at INT_MAX (the
// largest accepted job). Every claimant's last claim fails yet still counts,
// so the counter must not wrap back into the range however many claim.
TEST(Pool, ClaimsAtTheEndOfTheIndexSpace) {
  WorkerState w;
  w.next = INT_MAX - 2;
  w.end = INT_MAX;
  std::vector<int> got;
  for (int i = 0; i < 8; ++i) got.push_back(orvo::claim_index(w));
  EXPECT_EQ(got, (std::vector<int>{INT_MAX - 2, INT_MAX - 1, -1, -1, -1, -1, -1, -1}));

  // An owner and three thieves, each claiming on after its first failure:
  // every index of the range once, nothing else.
  constexpr int kRange = 4000, kClaimants = 4;
  w.next = INT_MAX - kRange;
  std::vector<int> claimed[kClaimants];
  std::vector<std::thread> claimants;
  for (int c = 0; c < kClaimants; ++c) {
    claimants.emplace_back([&w, &mine = claimed[c]] {
      for (int t = orvo::claim_index(w); t >= 0; t = orvo::claim_index(w)) mine.push_back(t);
      for (int extra = 0; extra < 16; ++extra) {
        const int t = orvo::claim_index(w);
        if (t != -1) mine.push_back(t);  // a wrapped counter would hand out indices again
      }
    });
  }
  for (std::thread& t : claimants) t.join();
  std::vector<int> all;
  for (const std::vector<int>& mine : claimed) all.insert(all.end(), mine.begin(), mine.end());
  std::sort(all.begin(), all.end());
  std::vector<int> expected(kRange);
  std::iota(expected.begin(), expected.end(), INT_MAX - kRange);
  EXPECT_EQ(all, expected);
}

// In the child: a fake machine whose nodes get `workers[u]` workers each
// (non-increasing, differing by at most one, as placement hands them out).
Backend_NUMA& start_pool(const TempDir& dir, const std::vector<int>& workers) {
  const int nodes = static_cast<int>(workers.size());
  const int total = std::accumulate(workers.begin(), workers.end(), 0);
  const int cores = std::max(1, *std::max_element(workers.begin(), workers.end()));
  fake_machine(dir, orvo::FakeTopology::uniform(nodes, cores));
  setenv("ORVO_THREADS", std::to_string(total).c_str(), 1);
  Backend_NUMA::init(1, 0, 0);
  return *Backend_NUMA::get_instance();
}

// A scenario in a child; anything else on its standard error (a sanitizer
// report included) or an unclean end fails the test.
std::string run_scenario(const std::function<std::string()>& body, const std::string& err = "") {
  const ChildResult r = run_in_child(body);
  EXPECT_EQ(r.exit_code, 0) << r.result;
  EXPECT_EQ(r.err, err);
  return r.result;
}

thread_local bool t_in_job = false;

// Runs job (k, task_num) with recording callbacks and returns every way in
// which it broke the contract ("" when it kept it). `alone`: no other poster,
// so every worker must be idle afterwards.
std::string run_and_check(Backend_NUMA& b, int k, int task_num, bool alone = true) {
  const int n = k * task_num;
  const int workers = b.max_threads_;
  std::unique_ptr<std::atomic<int>[]> runs(new std::atomic<int>[static_cast<size_t>(n) + 1]());
  std::vector<int> node_of(static_cast<size_t>(n), -9), tid_of(static_cast<size_t>(n), -9);
  std::unique_ptr<std::atomic<int>[]> inits(new std::atomic<int>[static_cast<size_t>(workers)]());
  std::unique_ptr<std::atomic<int>[]> finals(new std::atomic<int>[static_cast<size_t>(workers)]());
  std::atomic<int> outside_init{0};

  b.do_k_work_stealing_job(
      k, task_num,
      [&](int w) {
        inits[static_cast<size_t>(w)]++;
        t_in_job = true;
      },
      [&](int t) {
        if (runs[static_cast<size_t>(t)]++ == 0) {
          node_of[static_cast<size_t>(t)] = Backend_NUMA::numa_node_;
          tid_of[static_cast<size_t>(t)] = Backend_NUMA::thread_id_;
        }
        if (!t_in_job) outside_init++;
      },
      [&](int w) {
        finals[static_cast<size_t>(w)]++;
        t_in_job = false;
      });

  std::string bad;
  const int start = Backend_NUMA::curr_process_numa_.start_node;
  const int nodes = Backend_NUMA::curr_process_numa_.end_node - start;
  std::vector<int> participating(static_cast<size_t>(workers), 0);
  int index = 0;
  for (int u = 0; u < nodes; ++u) {
    // Node u of the interval holds units [u*q + min(u, r), ...) of task_num.
    const int units = task_num / nodes + (u < task_num % nodes ? 1 : 0);
    const std::vector<int>& list = b.node_threads_[static_cast<size_t>(start + u)];
    const int m = k * units;
    for (size_t j = 0; j < list.size() && static_cast<int>(j) < m; ++j) participating[static_cast<size_t>(list[j])] = 1;
    for (int t = index; t < index + m; ++t) {
      const int tid = tid_of[static_cast<size_t>(t)];
      if (runs[static_cast<size_t>(t)] != 1) {
        bad += " index " + std::to_string(t) + " ran " + std::to_string(runs[static_cast<size_t>(t)]) + " times;";
      } else if (node_of[static_cast<size_t>(t)] != start + u ||
                 b.thread_info_[static_cast<size_t>(tid)].node_id != start + u) {
        bad += " index " + std::to_string(t) + " ran on node " + std::to_string(node_of[static_cast<size_t>(t)]) + ";";
      }
    }
    index += m;
  }
  if (index != n) bad += " split covers " + std::to_string(index) + " of " + std::to_string(n) + ";";
  for (int w = 0; w < workers; ++w) {
    const int expected = participating[static_cast<size_t>(w)];
    if (inits[static_cast<size_t>(w)] != expected || finals[static_cast<size_t>(w)] != expected) {
      bad += " worker " + std::to_string(w) + " init/finalize " + std::to_string(inits[static_cast<size_t>(w)]) + "/" +
             std::to_string(finals[static_cast<size_t>(w)]) + ";";
    }
    if (alone && b.thread_states_[static_cast<size_t>(w)]->status.load() != IDLE) bad += " worker not idle;";
  }
  if (outside_init != 0) bad += " tasks outside init..finalize;";
  return bad;
}

TEST(Pool, EveryIndexRunsOnceOnItsNode) {
  const std::vector<std::vector<int>> machines = {{4}, {3, 2}, {1, 1, 1, 1}, {2, 2, 2}};
  const std::vector<std::pair<int, int>> jobs = {{1, 0}, {0, 7}, {1, 1},  {1, 3},  {2, 5},
                                                 {3, 17}, {1, 1000}, {5, 2}, {16, 1}, {1, 64}};
  for (const auto& machine : machines) {
    SCOPED_TRACE("workers per node: " + ::testing::PrintToString(machine));
    TempDir dir;
    const std::string result = run_scenario([&] {
      Backend_NUMA& b = start_pool(dir, machine);
      std::string s;
      for (const auto& [k, task_num] : jobs) {
        const std::string bad = run_and_check(b, k, task_num);
        if (!bad.empty()) s += "(" + std::to_string(k) + ", " + std::to_string(task_num) + "):" + bad + "\n";
      }
      return s;
    });
    EXPECT_EQ(result, "");
  }
}

// node_task turns each index, on the node that runs it, into an (outer row,
// unit) pair within that node's share: every pair of the job exactly once.
TEST(Pool, NodeTaskDecodesEveryIndexOnItsNode) {
  const std::vector<std::vector<int>> machines = {{4}, {3, 2}, {1, 1, 1}};
  const std::vector<std::pair<int, int>> jobs = {{1, 1}, {2, 5}, {3, 17}, {5, 2}, {16, 1}};
  for (const auto& machine : machines) {
    SCOPED_TRACE("workers per node: " + ::testing::PrintToString(machine));
    TempDir dir;
    const std::string result = run_scenario([&] {
      Backend_NUMA& b = start_pool(dir, machine);
      const int start = Backend_NUMA::curr_process_numa_.start_node;
      const int nodes = Backend_NUMA::curr_process_numa_.end_node - start;
      std::string s;
      for (const auto& [k, task_num] : jobs) {
        std::unique_ptr<std::atomic<int>[]> hits(new std::atomic<int>[static_cast<size_t>(k * task_num)]());
        std::atomic<int> outside{0};
        b.do_k_work_stealing_job(
            k, task_num, nullptr,
            [&, k = k, task_num = task_num](int t) {
              const orvo::NumaShare share = orvo::numa_share(task_num, nodes, Backend_NUMA::numa_node_ - start);
              const orvo::NodeTask task = orvo::node_task(t, k, share);
              if (task.outer < 0 || task.outer >= k || task.unit < 0 || task.unit >= share.count ||
                  task.local != task.outer * share.count + task.unit) {
                outside++;
                return;
              }
              hits[static_cast<size_t>(task.outer * task_num + share.start + task.unit)]++;
            },
            nullptr);
        int wrong = outside.load();
        for (int i = 0; i < k * task_num; ++i) wrong += hits[static_cast<size_t>(i)] != 1;
        if (wrong != 0)
          s += "(" + std::to_string(k) + ", " + std::to_string(task_num) + "): " + std::to_string(wrong) + " wrong\n";
      }
      return s;
    });
    EXPECT_EQ(result, "");
  }
}

std::string ends_and_nexts(const Backend_NUMA& b) {
  std::string s;
  for (const WorkerState* w : b.thread_states_) s += std::to_string(w->end) + "/" + std::to_string(w->next.load()) + " ";
  return s;
}

// The ranges a job hands out, seen in the workers' control blocks afterwards
// (`next` ends past `end` by the failing claims of the owner and its thieves).
TEST(Pool, RangesOfTheWorkedExamples) {
  TempDir dir;
  const std::string result = run_scenario([&] {
    Backend_NUMA& b = start_pool(dir, {3, 2});
    std::string s;
    // Two nodes of 3 and 2 workers, k = 2, task_num = 5: [0,2) [2,4) [4,6) | [6,8) [8,10).
    b.do_k_work_stealing_job(2, 5, nullptr, [](int) {}, nullptr);
    for (const WorkerState* w : b.thread_states_) s += std::to_string(w->end) + " ";
    return s;
  });
  EXPECT_EQ(result, "2 4 6 8 10 ");
}

TEST(Pool, WorkersWithoutIndicesStayIdle) {
  TempDir dir;
  const std::string result = run_scenario([&] {
    Backend_NUMA& b = start_pool(dir, {4});
    std::atomic<int> inits{0};
    // Two indices for four workers: workers 2 and 3 get end -1, next 0 and no callback.
    b.do_k_work_stealing_job(1, 2, [&](int w) { inits += 1 << w; }, [](int) {}, [&](int w) { inits += 16 << w; });
    return ends_and_nexts(b).substr(8) + "callbacks " + std::to_string(inits.load());
  });
  EXPECT_EQ(result, "-1/0 -1/0 callbacks 51");  // bits 0, 1 (init) and 4, 5 (finalize)
}

TEST(Pool, NodesWithoutUnitsAreNotTouched) {
  TempDir dir;
  const std::string result = run_scenario([&] {
    Backend_NUMA& b = start_pool(dir, {1, 1, 1, 1});
    b.do_k_work_stealing_job(1, 4, nullptr, [](int) {}, nullptr);
    std::string before;
    for (const WorkerState* w : b.thread_states_) before += std::to_string(w->end) + " ";
    // task_num 2 < 4 nodes: the first two nodes get k = 2 indices each.
    b.do_k_work_stealing_job(2, 2, nullptr, [](int) {}, nullptr);
    std::string after;
    for (const WorkerState* w : b.thread_states_) after += std::to_string(w->end) + " ";
    return before + "-> " + after;
  });
  EXPECT_EQ(result, "1 2 3 4 -> 2 4 3 4 ");
}

// A worker that finishes early takes unclaimed indices of a busy worker of
// its node; workers of another node never do, however long that node takes.
TEST(Pool, StealingStaysOnTheNode) {
  TempDir dir;
  const std::string result = run_scenario([&] {
    Backend_NUMA& b = start_pool(dir, {2, 2});
    // k = 1, task_num = 8: node 0 runs [0, 4) as [0, 2) and [2, 4), node 1 runs [4, 8).
    std::atomic<bool> second_done{false};
    std::atomic<bool> timed_out{false};
    std::vector<int> tid(8, -1), node(8, -1);
    b.do_k_work_stealing_job(1, 8, nullptr, [&](int t) {
      tid[static_cast<size_t>(t)] = Backend_NUMA::thread_id_;
      node[static_cast<size_t>(t)] = Backend_NUMA::numa_node_;
      if (t == 0) {
        // Whoever runs index 0 holds on until index 1 of the same range has run,
        // which then must have been taken by another worker.
        timed_out = !testwait::wait_until([&] { return second_done.load(); });
      }
      if (t == 1) second_done = true;
    }, nullptr);
    std::string s = timed_out ? "index 1 was never taken; " : "";
    if (tid[0] == tid[1]) s += "indices 0 and 1 on one worker; ";
    for (int t = 0; t < 8; ++t) {
      if (node[static_cast<size_t>(t)] != t / 4) s += "index " + std::to_string(t) + " off its node; ";
    }
    return s;
  });
  EXPECT_EQ(result, "");
}

TEST(Pool, TaskExceptionReachesThePoster) {
  TempDir dir;
  const std::string result = run_scenario([&] {
    Backend_NUMA& b = start_pool(dir, {2, 2});
    std::string s;
    std::atomic<int> ran{0};
    try {
      b.do_k_work_stealing_job(1, 40, nullptr, [&](int t) {
        ran++;
        if (t == 23) throw std::logic_error("task 23 failed");
      }, nullptr);
      s += "no exception; ";
    } catch (const std::logic_error& e) {
      s += std::string("caught: ") + e.what() + "; ";
    }
    s += "ran " + std::to_string(ran.load()) + "; ";
    try {
      b.do_k_work_stealing_job(1, 4, [](int w) {
        if (w == 1) throw std::runtime_error("init failed");
      }, [](int) {}, nullptr);
      s += "no exception; ";
    } catch (const std::runtime_error& e) {
      s += std::string("caught: ") + e.what() + "; ";
    }
    // The pool is clean for the next job.
    s += "next job: [" + run_and_check(b, 3, 7) + "]";
    return s;
  });
  EXPECT_EQ(result, "caught: task 23 failed; ran 40; caught: init failed; next job: []");
}

TEST(Pool, PostingFromATaskRaises) {
  TempDir dir;
  const std::string result = run_scenario([&] {
    Backend_NUMA& b = start_pool(dir, {2});
    try {
      b.do_k_work_stealing_job(1, 4, nullptr, [&](int t) {
        if (t == 2) b.do_k_work_stealing_job(1, 1, nullptr, [](int) {}, nullptr);
      }, nullptr);
      return std::string("no exception");
    } catch (const std::runtime_error& e) {
      return std::string(e.what()) + "; next job: [" + run_and_check(b, 1, 9) + "]";
    }
  });
  EXPECT_EQ(result,
            "Backend_NUMA::do_k_work_stealing_job: cannot post a job from a worker thread; next job: []");
}

TEST(Pool, ConcurrentPostersBothComplete) {
  TempDir dir;
  const std::string result = run_scenario([&] {
    Backend_NUMA& b = start_pool(dir, {2, 1});
    std::string results[2];
    std::thread posters[2];
    for (int p = 0; p < 2; ++p) {
      posters[p] = std::thread([&b, &results, p] {
        for (int job = 0; job < 30 && results[p].empty(); ++job) results[p] = run_and_check(b, 1 + p, 10 + job, false);
      });
    }
    for (std::thread& t : posters) t.join();
    return results[0] + "|" + results[1];
  });
  EXPECT_EQ(result, "|");
}

// A node of the interval without workers: refused before any worker starts.
TEST(Pool, NodeWithoutWorkersLeavesNoWorkerRunning) {
  TempDir dir;
  const std::string result = run_scenario([&] {
    Backend_NUMA& b = start_pool(dir, {1, 0});
    std::atomic<int> calls{0};
    std::string s;
    for (const auto& [k, task_num] : std::vector<std::pair<int, int>>{{1, 8}, {0, 8}}) {
      try {
        b.do_k_work_stealing_job(k, task_num, [&](int) { calls++; }, [&](int) { calls++; }, [&](int) { calls++; });
        s += "no exception; ";
      } catch (const std::runtime_error& e) {
        s += std::string(e.what()) + "; ";
      }
      s += b.thread_states_[0]->status.load() == IDLE ? "idle; " : "running; ";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return s + "callbacks " + std::to_string(calls.load());
  });
  const std::string e = "Backend_NUMA::do_k_work_stealing_job: n_threads == 0; idle; ";
  EXPECT_EQ(result, e + e + "callbacks 0");
}

TEST(Pool, IndexCountOutsideIntIsRefused) {
  TempDir dir;
  const std::string result = run_scenario([&] {
    Backend_NUMA& b = start_pool(dir, {1});
    std::string s;
    for (const auto& [k, task_num] : std::vector<std::pair<int, int>>{{-1, 4}, {4, -1}, {65536, 65536}}) {
      try {
        b.do_k_work_stealing_job(k, task_num, nullptr, [](int) {}, nullptr);
        s += "ran; ";
      } catch (const std::invalid_argument&) {
        s += "invalid; ";
      }
    }
    return s;
  });
  EXPECT_EQ(result, "invalid; invalid; invalid; ");
}

// fork copies the pool but not its workers. A child forked before the pool
// starts builds its own; one forked after it refuses every job and every
// init instead of waiting for the parent's workers, and the parent goes on.
TEST(Pool, ChildForkedAfterStartRefusesThePool) {
  TempDir dir;
  const std::string result = run_scenario([&] {
    std::string s;
    const ChildResult before = run_in_child([&] { return "[" + run_and_check(start_pool(dir, {2}), 1, 9) + "]"; }, 10);
    s += "before: " + std::to_string(before.exit_code) + " " + before.result + "; ";
    Backend_NUMA& b = start_pool(dir, {2});
    s += "after: job " + outcome_in_forked_child([&] { b.do_k_work_stealing_job(1, 4, nullptr, [](int) {}, nullptr); });
    s += ", empty job " + outcome_in_forked_child([&] { b.do_k_work_stealing_job(0, 0, nullptr, [](int) {}, nullptr); });
    s += ", init " + outcome_in_forked_child([] { Backend_NUMA::init(1, 0, 0); }) + "; ";
    return s + "parent: [" + run_and_check(b, 2, 7) + "]";
  });
  EXPECT_EQ(result, "before: 0 []; after: job refused, empty job refused, init refused; parent: []");
}

// On this machine's real platform: workers are pinned to their CPUs.
TEST(Pool, RealMachine) {
  TempDir dir;
  write_fake_nvidia_smi(dir.path(), "");
  const std::string result = run_scenario([&] {
    put_first_on_path(dir.path());
    Backend_NUMA::init(1, 0, 0);
    Backend_NUMA& b = *Backend_NUMA::get_instance();
    std::atomic<int> off_cpu{0};
    b.do_k_work_stealing_job(1, 2000, nullptr, [&](int) {
      if (sched_getcpu() != b.thread_info_[static_cast<size_t>(Backend_NUMA::thread_id_)].cpu_id) off_cpu++;
    }, nullptr);
    return "caller " + std::to_string(Backend_NUMA::thread_id_) + "," + std::to_string(Backend_NUMA::numa_node_) +
           "; off cpu " + std::to_string(off_cpu.load()) + "; [" + run_and_check(b, 1, 500) + "]";
  }, "Invalid GPU ID: 0\n");  // no GPU here
  EXPECT_EQ(result, "caller -1,-1; off cpu 0; []");
}

}  // namespace
