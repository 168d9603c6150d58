#pragma once
// Helpers for the backend tests. The pool is one per process, so every
// scenario that creates it runs in a forked child whose standard output and
// error are captured; the child reports what it saw as a text that the parent
// checks. Fake machines come from orvo::install_fake_platform, GPUs from a fake
// nvidia-smi put first on PATH. A GoogleTest assertion that fails inside the
// child fails the test in the parent, with the child's message.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/backend_numa.h"
#include "deadline.h"
#include "fake/fake_platform.h"

namespace backend_test {

namespace fs = std::filesystem;

inline std::string read_text(const fs::path& p) {
  std::ifstream f(p);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p);
  f << text;
}

// A temporary directory removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "orvo_backend_test_XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct ChildResult {
  int exit_code = -1;  // exit status, or -1 when killed by a signal
  int signal = 0;      // the signal that ended the child, 0 when it exited
  std::string out, err, result;
};

// Appends every failed assertion of the child (any thread) to a file as it
// happens, so the parent sees it even when the child dies afterwards. A child
// that forks again hands its listener down; the grandchild's failures reach
// this child's file through its own run_in_child alone, so the inherited
// listener writes only in the process that installed it.
class ChildFailureLog : public ::testing::EmptyTestEventListener {
 public:
  explicit ChildFailureLog(fs::path path) : path_(std::move(path)), pid_(getpid()) {}
  void OnTestPartResult(const ::testing::TestPartResult& r) override {
    if (!r.failed() || getpid() != pid_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    std::ofstream(path_, std::ios::app) << (r.file_name() ? r.file_name() : "?") << ":" << r.line_number() << ": "
                                        << r.message() << "\n";
  }

 private:
  fs::path path_;
  pid_t pid_;
  std::mutex mutex_;
};

// Runs `body` in a forked child with a clean backend environment; its return
// value becomes `result` (an escaping exception becomes "exception: <what>"
// with exit code 3). The child is killed by an alarm at the deadline of
// `plain_s` seconds (deadline.h): the most its body may take in the plain
// build on a busy 2-core machine, four times over.
// Any GoogleTest failure inside the child is added to the running test, once.
// A body must join every thread it starts: a failure on a thread still
// running when the child exits is not seen.
inline ChildResult run_in_child(const std::function<std::string()>& body, int plain_s = 30) {
  TempDir dir;
  const fs::path out = dir.path() / "out", err = dir.path() / "err", res = dir.path() / "result",
                 failures = dir.path() / "failures";
  std::fflush(nullptr);
  std::cout.flush();
  std::cerr.flush();
  const unsigned allowed_s = testwait::deadline_seconds(std::chrono::seconds(plain_s));
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    alarm(allowed_s);
    ::testing::UnitTest::GetInstance()->listeners().Append(new ChildFailureLog(failures));
    std::freopen(out.c_str(), "w", stdout);
    std::freopen(err.c_str(), "w", stderr);
    for (const char* v : {"ORVO_THREADS", "ORVO_POWER_SAVING", "ORVO_THREAD_BINDING", "CUDA_VISIBLE_DEVICES"}) {
      unsetenv(v);
    }
    int code = 0;
    std::string result;
    try {
      result = body();
    } catch (const std::exception& e) {
      result = std::string("exception: ") + e.what();
      code = 3;
    }
    std::ofstream(res) << result;
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    _exit(code);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  testwait::log_deadline(std::chrono::steady_clock::now() - start, std::chrono::seconds(allowed_s));
  ChildResult r;
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  r.out = read_text(out);
  r.err = read_text(err);
  r.result = read_text(res);
  const std::string failed = read_text(failures);
  if (!failed.empty()) ADD_FAILURE() << "failed inside the forked child:\n" << failed;
  return r;
}

// What `call` does in a child forked from this process: "ran", "refused" for
// the refusal of a pool inherited through fork, or another error's text; ""
// when the child did not finish by the deadline of `plain_s` (run_in_child).
inline std::string outcome_in_forked_child(const std::function<void()>& call, int plain_s = 20) {
  return run_in_child(
             [&] {
               try {
                 call();
                 return std::string("ran");
               } catch (const std::runtime_error& e) {
                 const std::string m = e.what();
                 const bool fork = m.find("does not survive fork") != std::string::npos &&
                                   m.find("spawn start method") != std::string::npos;
                 return fork ? std::string("refused") : m;
               }
             },
             plain_s)
      .result;
}

// A fake nvidia-smi under `dir`/bin that prints `output` and logs its
// arguments to `dir`/bin/calls; call put_first_on_path in the child.
inline void write_fake_nvidia_smi(const fs::path& dir, const std::string& output) {
  const fs::path bin = dir / "bin";
  write_text(bin / "nvidia-smi.out", output);
  write_text(bin / "nvidia-smi", "#!/bin/sh\necho \"$@\" >> '" + (bin / "calls").string() + "'\n/bin/cat '" +
                                     (bin / "nvidia-smi.out").string() + "'\n");
  fs::permissions(bin / "nvidia-smi", fs::perms::owner_all);
}

inline void put_first_on_path(const fs::path& dir) {
  const char* old = std::getenv("PATH");
  const std::string path = (dir / "bin").string() + ":" + (old ? old : "/usr/bin:/bin");
  setenv("PATH", path.c_str(), 1);
}

// GPU g on bus 0000:0<g>:00.0 (printed by nvidia-smi with an 8-digit domain),
// with the sysfs numa_node file `nodes[g]`.
inline std::string bus_of(int g) { return "0000:0" + std::to_string(g) + ":00.0"; }

inline void describe_gpus(orvo::FakeTopology& topo, const fs::path& dir, const std::vector<std::string>& nodes) {
  std::string smi;
  for (size_t g = 0; g < nodes.size(); ++g) {
    smi += std::to_string(g) + ", 0000" + bus_of(static_cast<int>(g)) + "\n";
    topo.pci_numa_node[bus_of(static_cast<int>(g))] = nodes[g] + "\n";
  }
  write_fake_nvidia_smi(dir, smi);
}

// Installs `topo` for the rest of the child, its sysfs files under
// `dir`/sysfs, with GPU g on node `gpu_nodes[g]` as the fake nvidia-smi and
// sysfs describe it. By default one node of four cores, GPU 0 on node 0.
inline orvo::FakePlatform& fake_machine(const TempDir& dir, orvo::FakeTopology topo = orvo::FakeTopology::uniform(1, 4),
                                        const std::vector<std::string>& gpu_nodes = {"0"}) {
  describe_gpus(topo, dir.path(), gpu_nodes);
  put_first_on_path(dir.path());
  return orvo::install_fake_platform(topo, (dir.path() / "sysfs").string());
}

// The placement line of one worker.
struct Worker {
  int tid, cpu, core, smt, node;
};

inline std::string worker_lines(int pid, const std::vector<Worker>& workers) {
  std::string s;
  for (const Worker& w : workers) {
    s += "Backend_NUMA[" + std::to_string(pid) + "] init, thread_id: " + std::to_string(w.tid) +
         " cpu_id:" + std::to_string(w.cpu) + " core_id:" + std::to_string(w.core) + "[" +
         std::to_string(w.smt) + "] node_id:" + std::to_string(w.node) + "\n";
  }
  return s;
}

// Lines of `text` from the first that starts with `from` up to, not including,
// the first later one that starts with `to` (to the end when `to` is empty).
inline std::string lines_between(const std::string& text, const std::string& from, const std::string& to) {
  std::istringstream in(text);
  std::string line, s;
  bool on = false;
  while (std::getline(in, line)) {
    if (!on && line.rfind(from, 0) == 0) on = true;
    else if (on && !to.empty() && line.rfind(to, 0) == 0) break;
    if (on) s += line + "\n";
  }
  return s;
}

}  // namespace backend_test
