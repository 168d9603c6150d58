// The forked-child harness itself: an assertion that fails inside the child,
// on any of its threads and whatever the child then returns or does, fails
// the test that forked it, with the child's message, once. The planted tests
// are disabled, and skip unless their runner asks for them: the checks run
// each one in a fresh run of this binary with ORVO_RUN_PLANTED set and read
// its verdict, as CTest would.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "backend_test_util.h"
#include "test_moe_util.h"

namespace {

// Planted tests fail on purpose: only run_planted asks for them.
class ChildHarnessPlanted : public testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("ORVO_RUN_PLANTED") == nullptr) GTEST_SKIP() << "planted failure, run by ChildHarness";
  }
};

TEST_F(ChildHarnessPlanted, DISABLED_InRunInChild) {
  const backend_test::ChildResult r = backend_test::run_in_child([] {
    EXPECT_TRUE(false) << "planted in the child";
    return std::string("ok");
  });
  EXPECT_EQ(r.result, "ok");  // the child's own report says nothing of it
}

TEST_F(ChildHarnessPlanted, DISABLED_OnAThreadOfTheChild) {
  backend_test::run_in_child([] {
    std::thread([] { ADD_FAILURE() << "planted on a thread"; }).join();
    return std::string("ok");
  });
}

TEST_F(ChildHarnessPlanted, DISABLED_BeforeTheChildAborts) {
  backend_test::run_in_child([]() -> std::string {
    ADD_FAILURE() << "planted before an abort";
    std::abort();
  });
}

TEST_F(ChildHarnessPlanted, DISABLED_InRunScenario) {
  EXPECT_EQ(moe_test::run_scenario([](moe_test::Checks&, moe_test::TrackingPlatform&) {
              EXPECT_TRUE(false) << "planted in a scenario";
            }),
            "ok");
}

TEST_F(ChildHarnessPlanted, DISABLED_InANestedChild) {
  backend_test::run_in_child([] {
    backend_test::run_in_child([] {
      ADD_FAILURE() << "planted in a grandchild";
      return std::string("ok");
    });
    return std::string("ok");
  });
}

TEST_F(ChildHarnessPlanted, DISABLED_Passing) {
  const backend_test::ChildResult r = backend_test::run_in_child([] {
    EXPECT_TRUE(true);
    return std::string("fine");
  });
  EXPECT_EQ(r.result, "fine");
}

struct Verdict {
  int status;
  std::string output;
};

// Runs this binary again on `filter`, disabled tests included, with `env`
// before it on the command line.
Verdict run_self(const std::string& env, const std::string& filter) {
  const std::string self = backend_test::fs::read_symlink("/proc/self/exe").string();
  const std::string cmd = env + " '" + self + "' --gtest_also_run_disabled_tests --gtest_filter='" + filter + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {-1, "popen failed"};
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Runs one planted test alone in a new run of this binary.
Verdict run_planted(const std::string& name) { return run_self("ORVO_RUN_PLANTED=1", "ChildHarnessPlanted." + name); }

TEST(ChildHarness, AFailureInsideTheChildFailsTheTest) {
  struct Case {
    const char* test;
    const char* message;
  };
  const Case cases[] = {{"DISABLED_InRunInChild", "planted in the child"},
                        {"DISABLED_OnAThreadOfTheChild", "planted on a thread"},
                        {"DISABLED_BeforeTheChildAborts", "planted before an abort"},
                        {"DISABLED_InRunScenario", "planted in a scenario"},
                        {"DISABLED_InANestedChild", "planted in a grandchild"}};
  for (const Case& c : cases) {
    const Verdict v = run_planted(c.test);
    EXPECT_EQ(v.status, 1) << c.test << "\n" << v.output;
    EXPECT_NE(v.output.find("failed inside the forked child"), std::string::npos) << c.test << "\n" << v.output;
    const size_t first = v.output.find(c.message);
    EXPECT_NE(first, std::string::npos) << c.test << "\n" << v.output;
    EXPECT_EQ(v.output.find(c.message, first + 1), std::string::npos) << c.test << ": reported twice\n" << v.output;
  }
  const Verdict pass = run_planted("DISABLED_Passing");
  EXPECT_EQ(pass.status, 0) << pass.output;
}

// Run with the disabled tests and without their runner's variable, the
// planted tests skip and the binary passes.
TEST(ChildHarness, PlantedTestsSkipUnlessTheirRunnerAsks) {
  const Verdict v = run_self("env -u ORVO_RUN_PLANTED", "ChildHarnessPlanted.*");
  EXPECT_EQ(v.status, 0) << v.output;
  EXPECT_NE(v.output.find("[  SKIPPED ] 6 tests"), std::string::npos) << v.output;
}

}  // namespace
