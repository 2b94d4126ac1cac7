/*
 * Tests the delayed restart of the agent's service and the command runner beneath it. The fixture
 * puts a folder of its own first on PATH, where a script plays systemd-run, so the real lookup and
 * launch are used without touching the machine's services. A fake clock steps through the delay in
 * two tests; the one about shutdown uses the real clock and a counting runner instead.
 */
#include "pkg/agent/tasks/service_tasks.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/sinkkit/log/log.h"
#include "testing/fakeclock/fake_clock.h"
#include "testing/util/temp_dir.h"

namespace agent::tasks {
namespace {

namespace log = sinkkit::log;

// Restores the process's log level and hook when a test ends.
class LogGuard {
 public:
  LogGuard() : level_(log::GetLogLevel()) {}
  // A hook left in place would carry references to this test's dead local variables into the next
  // test.
  ~LogGuard() {
    log::SetLogLevel(level_);
    log::SetHook(nullptr);
  }

 private:
  log::Level level_;
};

// A stand-in for systemd-run on the search path that records its arguments, one per line.
class RestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = getenv("PATH");
    old_path_ = path != nullptr ? path : "";
    ASSERT_EQ(setenv("PATH", (dir_.Path("bin") + ":" + old_path_).c_str(), 1), 0);
  }
  void TearDown() override { setenv("PATH", old_path_.c_str(), 1); }

  void StandIn(const std::string& body) {
    const std::string script = dir_.WriteFile("bin/systemd-run", "#!/bin/sh\n" + body);
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  }

  testing_util::TempDir dir_;
  std::string old_path_;
  LogGuard log_guard_;
};

TEST_F(RestartTest, RunsTheCommandAfterTheDelay) {
  const std::string args = dir_.Path("args");
  StandIn("printf '%s\\n' \"$@\" > '" + args + "'\n");
  testing_util::FakeClock clock;
  ServiceRestarter restarter({.parent = base::Context::Background(clock)});

  ASSERT_TRUE(RestartAgentService(restarter).ok());
  // The clock may only move once the restart is asleep on it; a step taken earlier would not count
  // towards its delay.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // 119 s leave the script unrun and its file unwritten, which reads as empty; one more second
  // completes the 120 s.
  clock.Advance(std::chrono::seconds(119));
  EXPECT_EQ(testing_util::TempDir::ReadFile(args), "");
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(testing_util::TempDir::ReadFile(args),
            "--no-block\nsystemctl\nrestart\norvel-backup-agent.service\n");
}

TEST_F(RestartTest, AFailedCommandIsLoggedWithItsOutput) {
  StandIn("echo 'unit not found' >&2\nexit 3\n");
  std::mutex mu;
  std::vector<std::string> errors;
  log::SetHook([&](std::string_view msg, const log::Args& args) {
    const std::string line = std::string(msg) + log::FormatArgs(args);
    std::lock_guard lock(mu);
    errors.push_back(line);
  });
  testing_util::FakeClock clock;
  ServiceRestarter restarter({.parent = base::Context::Background(clock)});
  restarter.Schedule();
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(kRestartDelay);
  // The hook may run on the restarter's thread, so the list is read under the same lock.
  std::lock_guard lock(mu);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], ::testing::StartsWith("Failed to restart agent"));
  EXPECT_THAT(errors[0], ::testing::HasSubstr("exit status 3"));
  EXPECT_THAT(errors[0], ::testing::HasSubstr("unit not found"));
}

TEST_F(RestartTest, APendingRestartNeverHoldsTheProcess) {
  std::atomic<int> runs{0};
  {
    // The real clock: the 120 s wait must end with the restarter, not after it.
    ServiceRestarter restarter({.runner = [&](const std::vector<std::string>&) {
      ++runs;
      return CommandResult{};
    }});
    restarter.Schedule();
    // A second request while the first is pending must not run the command early or delay the end
    // of the scope.
    restarter.Schedule();
  }
  EXPECT_EQ(runs.load(), 0);
}

TEST_F(RestartTest, CommandsRunWithoutAShell) {
  // printf repeats its format for each argument, so the bars show where one ends: spaces, $( ) and
  // ; arrive as plain text.
  auto r = RunCommand({"printf", "%s|", "a b", "$(touch x)", ";echo"});
  ASSERT_TRUE(r.Error.ok()) << r.Error.message();
  EXPECT_EQ(r.Output, "a b|$(touch x)|;echo|");
  r = RunCommand({"no-such-program-here"});
  EXPECT_EQ(r.Error.message(),
            "exec: \"no-such-program-here\": executable file not found in $PATH");
  // The shell kills itself after writing to both streams: the error names the signal instead of an
  // exit status, and the output gathered until then is kept.
  r = RunCommand({"sh", "-c", "echo out; echo err >&2; kill -9 $$"});
  EXPECT_EQ(r.Error.message(), "signal: 9");
  EXPECT_EQ(r.Output, "out\nerr\n");
}

}  // namespace
}  // namespace agent::tasks
