#include "pkg/daemon/daemon.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/sinkkit/log/log.h"

namespace daemon_frame {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Collects the messages of the log records written while it is installed.
class LogCapture final : public base::Writer {
 public:
  LogCapture() = default;
  base::Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    const size_t at = data.find("msg=\"");
    if (at != std::string_view::npos) {
      const size_t end = data.find('"', at + 5);
      messages_.emplace_back(data.substr(at + 5, end - at - 5));
    }
    return base::OkStatus();
  }
  std::vector<std::string> messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> messages_;
};

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override { sinkkit::log::SetLogWriter(capture_); }
  void TearDown() override {
    sinkkit::log::SetLogWriter(std::make_shared<base::FdWriter>(STDOUT_FILENO));
  }
  std::vector<std::string> Messages() { return capture_->messages(); }

  const std::vector<std::string> args_{"/usr/bin/agent", "terminal", "-init"};
  std::shared_ptr<LogCapture> capture_ = std::make_shared<LogCapture>();
};

DaemonFunc Returning(base::Status st, std::atomic<int>* calls = nullptr) {
  return [st, calls](const base::Context&, const std::vector<std::string>&) {
    if (calls != nullptr) ++*calls;
    return st;
  };
}

TEST_F(DaemonTest, StartAskingToExitEndsWithSuccessWithoutRunning) {
  base::Context seen;
  std::atomic<int> runs = 0;
  const DaemonFunc start = [&](const base::Context& ctx, const std::vector<std::string>& args) {
    seen = ctx;
    EXPECT_EQ(args, args_);
    return ErrWantExit();
  };
  EXPECT_TRUE(StartTerminal(start, Returning(base::OkStatus(), &runs), args_).ok());
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(seen.Done());
  EXPECT_THAT(Messages(), ElementsAre("Daemon got request to stop during start"));
}

// Only the very value counts as a request to exit: a wrapped one is a failure like any other.
TEST_F(DaemonTest, StartFailureIsReturnedUnchangedAndRunNeverRuns) {
  for (const base::Status& failure :
       {base::Wrap(ErrWantExit(), "start"), base::Status::Error("failed to create agent sqlite")}) {
    std::atomic<int> runs = 0;
    const base::Status st =
        StartTerminal(Returning(failure), Returning(base::OkStatus(), &runs), args_);
    EXPECT_EQ(st.message(), failure.message());
    EXPECT_EQ(runs, 0);
  }
  EXPECT_THAT(Messages(), ElementsAre());
}

TEST_F(DaemonTest, RunThatReturnsEndsTheFrame) {
  EXPECT_TRUE(StartTerminal(Returning(base::OkStatus()), Returning(base::OkStatus()), args_).ok());
  EXPECT_THAT(Messages(), ElementsAre("Daemon run() returned", "Daemon stopped gracefully"));

  const base::Status st =
      StartTerminal(Returning(base::OkStatus()), Returning(base::Status::Error("boom")), args_);
  EXPECT_EQ(st.message(), "boom");
  EXPECT_THAT(Messages(), ElementsAre("Daemon run() returned", "Daemon stopped gracefully"));
}

// A stop signal cancels the root context; the frame then waits for the run however long it takes
// and a second signal changes nothing. An error the run returns after the signal still fails.
TEST_F(DaemonTest, StopSignalCancelsTheRunAndWaitsForIt) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer defers a signal handler until the receiving thread passes one of its
  // interceptors; a signal raised by a thread that then blocks in a condition-variable wait can
  // stay pending for good, so the frame never hears it. The normal and ASan builds run this.
  GTEST_SKIP() << "signal delivery is deferred under ThreadSanitizer";
#endif
  for (const base::Status& outcome : {base::OkStatus(), base::Status::Error("late failure")}) {
    std::atomic<bool> finished = false;
    const DaemonFunc run = [&](const base::Context& ctx, const std::vector<std::string>& args) {
      EXPECT_EQ(args, args_);
      kill(getpid(), SIGTERM);
      ctx.Wait();
      kill(getpid(), SIGINT);
      // Still waited for: give the second signal time to be delivered and ignored.
      (void)base::Context::Background().Sleep(std::chrono::milliseconds(50));
      finished = true;
      return outcome;
    };
    const base::Status st = StartTerminal(Returning(base::OkStatus()), run, args_);
    EXPECT_TRUE(finished);
    EXPECT_EQ(st.message(), outcome.message());
  }
  EXPECT_THAT(Messages(), ElementsAre("Received interrupt signal", "Daemon stopped gracefully",
                                      "Received interrupt signal"));
}

TEST(DaemonDeathTest, SignalDuringStartEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const DaemonFunc start = [](const base::Context&, const std::vector<std::string>&) {
    raise(SIGTERM);
    return base::Status::Error("still running after SIGTERM");
  };
  EXPECT_EXIT((void)StartTerminal(start, Returning(base::OkStatus()), {"agent"}),
              ::testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
}  // namespace daemon_frame
