/*
 * Tests how a runner ends and how the log capture behaves at its buffer limit. The runner tests
 * cover the ways to end: its own Cancel, a pass that succeeds, the end of the parent context, and
 * destruction of the handle. The capture test calls the hook from several threads at once.
 */
#include "pkg/agent/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "pkg/agent/log_runner.h"
#include "pkg/base/context.h"
#include "pkg/sinkkit/linebuffer/linebuffer.h"
#include "testing/fakeclock/fake_clock.h"

namespace agent {
namespace {

TEST(RunnerHandleTest, RunsPassesInTheBackoffLoopUntilCancelled) {
  testing_fakeclock::FakeClock clock;
  const base::Context root = base::Context::Background(clock);
  std::atomic<int> passes = 0;
  std::unique_ptr<Runner> r = Runner::Start(root, LoopBody(
                                                      "Test runner started", 8, 1024,
                                                      [&](const base::Context&) {
                                                        ++passes;
                                                        return base::Status::Error("down");
                                                      },
                                                      [](int64_t) { return 0; }));
  EXPECT_TRUE(r->IsRunning());
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(std::chrono::seconds(8));
  // The first pass runs without a wait and the second after 8 s. Waiting until the loop sleeps
  // again means the second pass is over, so the count of 2 is stable when it is read.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(passes.load(), 2);

  r->Cancel();
  r->Cancel();
  r->Wait();  // no clock movement needed: the wait ends with the context
  EXPECT_FALSE(r->IsRunning());
  EXPECT_FALSE(root.Done());  // the runner's own context only
}

TEST(RunnerHandleTest, EndsAfterASuccessfulPassOrWithItsParent) {
  testing_fakeclock::FakeClock clock;
  auto [parent, cancel] = base::WithCancel(base::Context::Background(clock));
  std::unique_ptr<Runner> done =
      Runner::Start(parent, LoopBody("Test runner started", 8, 1024,
                                     [](const base::Context&) { return base::OkStatus(); }));
  done->Wait();
  EXPECT_FALSE(done->IsRunning());

  std::atomic<bool> sawEnd = false;
  std::unique_ptr<Runner> waiting = Runner::Start(parent, [&](const base::Context& c) {
    c.Wait();
    sawEnd = true;
  });
  cancel();
  waiting->Wait();
  EXPECT_TRUE(sawEnd.load());
}

TEST(RunnerHandleTest, DestroyingTheHandleCancelsAndJoins) {
  std::atomic<bool> ended = false;
  {
    // The body returns only when its context ends, so `ended` can be true after this block only if
    // the destructor cancelled the context and then waited for the task.
    std::unique_ptr<Runner> r = Runner::Start(base::Context(), [&](const base::Context& c) {
      c.Wait();
      ended = true;
    });
  }
  EXPECT_TRUE(ended.load());
}

TEST(LogCaptureTest, HookFromManyTasksNeverExceedsTheBuffer) {
  testing_fakeclock::FakeClock clock;
  auto buffer = sinkkit::linebuffer::NewLineBuffer(MAX_BUFFER_LINES);
  logScraper scraper(nullptr, "commander", buffer, clock);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&scraper, t] {
      for (int i = 0; i < 2000; ++i) scraper.logHookFunc("line", {"t", t, "i", i});
    });
  }
  for (auto& th : threads) th.join();
  // The threads offer 8 x 2000 = 16000 lines, more than the buffer takes. Asking for twice the
  // capacity would bring any excess to light.
  EXPECT_EQ(buffer->CopyLines(2 * MAX_BUFFER_LINES).size(), MAX_BUFFER_LINES);
}

}  // namespace
}  // namespace agent
