#pragma once
// Deadlines of the tests: a deadline turns a hang into a failure and must
// never fail a correct run. A call site states the time its work may take in
// the plain build on the slowest machine the test command runs on (2 cores
// busy with other work, at least four times what was measured there); this
// header alone scales that for the build (a sanitizer multiplies the time)
// and for ORVO_TEST_TIME_SCALE, a factor >= 1 for a machine slower still.
//
// With ORVO_DEADLINE_LOG set to a file, every deadline that was waited on
// appends "<test> <seconds taken> <seconds allowed>" to it, so the share of
// its deadline that each wait used can be read off a run.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace testwait {

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ORVO_TEST_TSAN 1
#endif
#if __has_feature(address_sanitizer)
#define ORVO_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define ORVO_TEST_TSAN 1
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ORVO_TEST_ASAN 1
#endif

// How many times longer this build takes for the same work (measured on the
// GPU host road's failure tests, CPU-bound work that ThreadSanitizer slows
// the most: 10 to 13 times; AddressSanitizer 2 to 4 times). Work that waits
// on a busy machine's scheduler more than it computes slows less.
#if defined(ORVO_TEST_TSAN)
inline constexpr double kBuildSlowdown = 12;
#elif defined(ORVO_TEST_ASAN)
inline constexpr double kBuildSlowdown = 4;
#else
inline constexpr double kBuildSlowdown = 1;
#endif

// ORVO_TEST_TIME_SCALE, or 1 when unset or not a number >= 1.
inline double machine_scale() {
  static const double scale = [] {
    const char* v = std::getenv("ORVO_TEST_TIME_SCALE");
    if (v == nullptr) return 1.0;
    char* end = nullptr;
    const double s = std::strtod(v, &end);
    return end != v && *end == '\0' && std::isfinite(s) && s >= 1.0 ? s : 1.0;
  }();
  return scale;
}

// The deadline of work that takes up to `plain` in the plain build.
inline std::chrono::milliseconds deadline(std::chrono::milliseconds plain) {
  return std::chrono::milliseconds(
      static_cast<long long>(std::ceil(double(plain.count()) * kBuildSlowdown * machine_scale())));
}

// The same in whole seconds, rounded up (for alarm()).
inline unsigned deadline_seconds(std::chrono::seconds plain) {
  return static_cast<unsigned>((deadline(plain).count() + 999) / 1000);
}

// Appends one waited-on deadline to ORVO_DEADLINE_LOG, if set.
inline void log_deadline(std::chrono::steady_clock::duration taken, std::chrono::milliseconds allowed) {
  const char* path = std::getenv("ORVO_DEADLINE_LOG");
  if (path == nullptr || *path == '\0') return;
  const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = t ? std::string(t->test_suite_name()) + "." + t->name() : "?";
  static std::mutex m;
  std::lock_guard<std::mutex> lock(m);
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s %.3f %.3f\n", name.c_str(), std::chrono::duration<double>(taken).count(),
                 double(allowed.count()) / 1000.0);
    std::fclose(f);
  }
}

// Runs `wait(allowed)`, which waits at most `allowed`, the deadline of
// `plain`, and says whether what it waited for happened; logs the share.
template <class Wait>
bool wait_within_deadline(std::chrono::milliseconds plain, Wait&& wait) {
  const std::chrono::milliseconds allowed = deadline(plain);
  const auto start = std::chrono::steady_clock::now();
  const bool happened = wait(allowed);
  log_deadline(std::chrono::steady_clock::now() - start, allowed);
  return happened;
}

}  // namespace testwait
