/*
 * Checks cancellation, joining and error reporting with real threads but no sleeps. Tasks block on
 * their context until something cancels it, so a cancellation that never arrived would show up as
 * a hang. Results are read after Wait, Stop or a destructor has joined the threads.
 */
#include "pkg/base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "pkg/base/chan.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroupTest, FirstErrorCancelsTheOthers) {
  TaskGroup g;
  std::atomic<int> cancelled{0};
  for (int i = 0; i < 3; ++i) {
    g.Go([&](const Context& ctx) {
      // Wait joins before it cancels, so these three can only be released by the failure of the
      // fourth task.
      ctx.Wait();
      ++cancelled;
      return ctx.Err();
    });
  }
  g.Go([](const Context&) { return Status::Error("boom"); });
  const Status s = g.Wait();
  EXPECT_EQ(s.message(), "boom");
  EXPECT_EQ(cancelled, 3);
  EXPECT_EQ(g.context().Cause().message(), "boom");
}

TEST(TaskGroupTest, AllSucceedAndContextEndsAfterWait) {
  TaskGroup g;
  std::atomic<int> done{0};
  for (int i = 0; i < 8; ++i) {
    g.Go([&](const Context&) {
      ++done;
      return Status();
    });
  }
  EXPECT_TRUE(g.Wait().ok());
  EXPECT_EQ(done, 8);
  EXPECT_TRUE(g.context().Done());
}

TEST(TaskGroupTest, ExceptionBecomesAnError) {
  TaskGroup g;
  g.Go([](const Context&) -> Status { throw std::runtime_error("bad"); });
  const Status s = g.Wait();
  EXPECT_TRUE(Is(s, kInternal));
  EXPECT_NE(s.message().find("bad"), std::string::npos);
}

TEST(TaskGroupTest, PipelineStagesCloseTheirOutput) {
  TaskGroup g;
  Chan<int> numbers(2), squares(2);
  g.Go([&](const Context& ctx) {
    // The destructor closes the channel on early returns too, so the next stage sees the end of
    // its input.
    struct Closer {
      Chan<int>& c;
      ~Closer() { c.Close(); }
    } closer{numbers};
    for (int i = 1; i <= 10; ++i) RETURN_IF_ERROR(numbers.Send(ctx, i));
    return Status();
  });
  g.Go([&](const Context& ctx) {
    struct Closer {
      Chan<int>& c;
      ~Closer() { c.Close(); }
    } closer{squares};
    for (;;) {
      auto v = numbers.Recv(ctx);
      // A closed channel is the normal end of input; other errors are passed on.
      if (!v.ok()) return Is(v.status(), kChanClosed) ? Status() : v.status();
      RETURN_IF_ERROR(squares.Send(ctx, *v * *v));
    }
  });
  // Ten results do not fit a capacity of 2, so they are drained before Wait. The sum is 1 + 4 +
  // ... + 100 = 385.
  int sum = 0;
  while (auto v = squares.Recv()) sum += *v;
  EXPECT_TRUE(g.Wait().ok());
  EXPECT_EQ(sum, 385);
}

TEST(TaskGroupTest, DestructorCancelsAndJoins) {
  std::atomic<bool> finished{false};
  {
    TaskGroup g;
    g.Go([&](const Context& ctx) {
      ctx.Wait();
      finished = true;
      return Status();
    });
  }
  EXPECT_TRUE(finished);
}

TEST(BackgroundTaskTest, StopCancelsAndJoins) {
  BackgroundTask task;
  ASSERT_TRUE(task.Start(Context(),
                         [](const Context& ctx) {
                           ctx.Wait();
                           return ctx.Err();
                         })
                  .ok());
  // Start sets the flag before it creates the thread, so this does not depend on scheduling.
  EXPECT_TRUE(task.running());
  EXPECT_FALSE(task.Start(Context(), [](const Context&) { return Status(); }).ok());
  EXPECT_TRUE(Is(task.Stop(), kCanceled));
  EXPECT_FALSE(task.running());
  EXPECT_TRUE(Is(task.Stop(), kCanceled));  // a second stop returns the same result
}

}  // namespace
}  // namespace base
