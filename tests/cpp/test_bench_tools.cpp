// The benchmarks' command line and buffers: a real number is taken whenever a
// double holds it and refused otherwise, and a buffer that cannot be had is
// reported and ends the run with status 1 instead of being written through.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_alloc.h"
#include "bench_args.h"

// Under AddressSanitizer an allocation it cannot make returns null, as
// glibc's does, instead of ending the process: null is what this test is for.
// Default visibility (the build hides symbols) lets the ASan runtime find it.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}

namespace {

// The number `text` gives as the benchmark's first argument, in [0, 1024].
double real_arg(const std::string& text) {
  std::vector<std::string> args = {"bench_x", text};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  return bench::Args(int(argv.size()), argv.data(), "usage: bench_x [GiB]\n", 1).real(0, "GiB", 2.0, 0.0, 1024.0);
}

TEST(BenchArgs, ARealNumberIsTakenWheneverADoubleHoldsIt) {
  EXPECT_EQ(real_arg("1e-310"), 1e-310);  // subnormal: strtod reports ERANGE, yet a double holds it
  EXPECT_EQ(real_arg("4.9406564584124654e-324"), 4.9406564584124654e-324);
  EXPECT_EQ(real_arg("0"), 0.0);
  EXPECT_EQ(real_arg("0e-999"), 0.0);  // zero written small is still zero
  EXPECT_EQ(real_arg("1024"), 1024.0);
}

TEST(BenchArgs, ARealNumberADoubleCannotHoldIsRefused) {
  for (const char* text : {"1e-400", "2e-324", "1e400", "inf", "nan", "1x", ""}) {
    EXPECT_EXIT(real_arg(text), testing::ExitedWithCode(2),
                "bench_x: GiB must be a number in \\[0, 1024\\], got '" + std::string(text) + "'")
        << text;
  }
}

TEST(BenchAlloc, AnAllocationThatFailsIsReportedWithStatus1) {
  void* p = bench::alloc_or_exit("bench_x", 4096, 100);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, 0u);
  std::free(p);
  EXPECT_EXIT(bench::alloc_or_exit("bench_x", 4096, size_t(1) << 60), testing::ExitedWithCode(1),
              "bench_x: cannot allocate a buffer of 1099511627776 MiB\n$");
  EXPECT_EXIT(bench::alloc_or_exit("bench_x", 64, SIZE_MAX), testing::ExitedWithCode(1),
              "bench_x: cannot allocate a buffer of");  // rounding up would overflow
}

}  // namespace
