/*
 * Checks cancellation, deadlines, sleeping and value lookup on contexts. Several tests run on a
 * fake clock moved by Advance, so long intervals pass without waiting and a limit can be checked
 * to the nanosecond; others use the system clock with its timer thread and real waits. Tests that
 * sleep on the fake clock wait for the sleepers to register before moving time or cancelling.
 */
#include "pkg/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/fakeclock/fake_clock.h"

namespace base {
namespace {

using namespace std::chrono_literals;

inline constexpr Kind kErrPaused{"paused"};

TEST(ContextTest, CancelPropagatesToChildrenWithCause) {
  auto [parent, cancel_parent] = WithCancel(Context());
  auto [child, cancel_child] = WithCancel(parent);
  // WithValue shares child's cancel state, so the timeout context is linked directly to child, two
  // steps below parent.
  auto [grandchild, unused] = WithTimeout(WithValue(child, "k", 1), 1h);
  EXPECT_FALSE(grandchild.Done());
  EXPECT_TRUE(grandchild.Err().ok());

  cancel_parent(Status::FromKind(kErrPaused));
  // No waiting is needed: the stop callbacks run down the chain inside cancel_parent.
  for (const Context& c : {parent, child, grandchild}) {
    EXPECT_TRUE(c.Done());
    EXPECT_TRUE(Is(c.Err(), kCanceled));
    EXPECT_EQ(c.Err().message(), "context canceled");
    EXPECT_TRUE(Is(c.Cause(), kErrPaused));
  }
  // A later cancel keeps the first cause.
  cancel_child(Status::Error("late"));
  EXPECT_TRUE(Is(child.Cause(), kErrPaused));
}

TEST(ContextTest, ChildCancelLeavesParentRunning) {
  auto [parent, cancel_parent] = WithCancel(Context());
  auto [child, cancel_child] = WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(child.Cause(), kCanceled));
  EXPECT_FALSE(parent.Done());
  // A child of an ended parent starts ended.
  cancel_parent();
  auto [late, unused] = WithCancel(parent);
  EXPECT_TRUE(late.Done());
}

TEST(ContextTest, SystemClockDeadlineFires) {
  auto [ctx, cancel] = WithTimeout(Context(), 5ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  ctx.Wait();
  EXPECT_TRUE(Is(ctx.Err(), kDeadlineExceeded));
  EXPECT_EQ(ctx.Err().message(), "context deadline exceeded");

  // A deadline in the past ends the context inside WithDeadline, without a timer.
  auto [past, cancel_past] = WithDeadline(Context(), std::chrono::steady_clock::now() - 1s);
  EXPECT_TRUE(Is(past.Err(), kDeadlineExceeded));
}

TEST(ContextTest, TimeoutFiresAtTheDeadlineAndNotATickBefore) {
  testing_fakeclock::FakeClock clock;
  const Context root = Context::Background(clock);
  EXPECT_EQ(&root.clock(), &clock);
  auto [ctx, cancel] = WithTimeout(root, 30s);
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_EQ(*ctx.Deadline(), clock.SteadyNow() + 30s);
  clock.Advance(30s - 1ns);
  EXPECT_FALSE(ctx.Done());
  clock.Advance(1ns);
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(Is(ctx.Err(), kDeadlineExceeded));
  EXPECT_TRUE(Is(ctx.Cause(), kDeadlineExceeded));
  EXPECT_FALSE(root.Done());

  // A deadline equal to now counts as passed.
  auto [past, cancel_past] = WithDeadline(root, clock.SteadyNow());
  EXPECT_TRUE(Is(past.Err(), kDeadlineExceeded));
}

TEST(ContextTest, NestedDeadlinesTakeTheEarlier) {
  testing_fakeclock::FakeClock clock;
  const Context root = Context::Background(clock);
  auto [parent, c1] = WithTimeout(root, 10s);
  auto [longer, c2] = WithTimeout(parent, 1h);
  auto [shorter, c3] = WithTimeout(parent, 4s);
  // The later of two deadlines is dropped: 1 h under a 10 s parent leaves 10 s, while 4 s replaces
  // it.
  EXPECT_EQ(longer.Deadline(), parent.Deadline());
  EXPECT_EQ(*shorter.Deadline(), clock.SteadyNow() + 4s);

  clock.Advance(4s);
  EXPECT_TRUE(Is(shorter.Err(), kDeadlineExceeded));
  EXPECT_FALSE(parent.Done());  // a child's deadline never ends the parent
  EXPECT_FALSE(longer.Done());
  // 4 s + 6 s reaches the parent's 10 s; longer has no timer of its own and ends through the
  // parent.
  clock.Advance(6s);
  EXPECT_TRUE(Is(parent.Err(), kDeadlineExceeded));
  EXPECT_TRUE(Is(longer.Err(), kDeadlineExceeded));
}

TEST(ContextTest, SleepOnFakeTime) {
  testing_fakeclock::FakeClock clock;
  const Context root = Context::Background(clock);
  // A full sleep ends with OK; one under a shorter deadline ends with the deadline's error.
  Status slept, cut;
  std::thread sleeper([&] { slept = root.Sleep(1024s); });
  auto [ctx, cancel] = WithTimeout(root, 10s);
  std::thread cut_short([&, ctx = ctx] { cut = ctx.Sleep(1h); });
  // Advancing too early could let root.Sleep start counting at 1024 s, aim for 2048 s and never
  // wake.
  ASSERT_TRUE(clock.WaitForSleepers(2));
  // Passes the 10 s deadline and the end of the 1024 s sleep but not of the 1 h one, so only the
  // deadline can end that.
  clock.Advance(1024s);
  sleeper.join();
  cut_short.join();
  EXPECT_TRUE(slept.ok()) << slept.message();
  EXPECT_TRUE(Is(cut, kDeadlineExceeded)) << cut.message();
}

// Another thread's cancel wakes a sleeper at once, with no time passing.
TEST(ContextTest, SleepWakesOnCancel) {
  for (const bool fake : {true, false}) {
    testing_fakeclock::FakeClock clock;
    auto [ctx, cancel] = WithCancel(fake ? Context::Background(clock) : Context());
    std::atomic<bool> sleeping{false};
    std::thread canceller([&, cancel = cancel] {
      if (fake) {
        ASSERT_TRUE(clock.WaitForSleepers(1));
      } else {
        while (!sleeping.load()) std::this_thread::yield();
      }
      cancel();
    });
    // Set before Sleep, so on the system clock the cancel may come first. Sleep then returns the
    // same error, because an ended context does not wait.
    sleeping = true;
    const Status s = ctx.Sleep(1h);
    canceller.join();
    EXPECT_TRUE(Is(s, kCanceled)) << fake;
    EXPECT_EQ(clock.sleepers(), 0u);
  }
  EXPECT_TRUE(Context().Sleep(1ms).ok());
}

TEST(ContextTest, StopCallbackBridgesRun) {
  auto [ctx, cancel] = WithCancel(Context());
  std::atomic<int> calls{0};
  {
    std::stop_callback cb(ctx.StopToken(), [&] { ++calls; });
    // The callback runs inside this call, so the count is final before cb goes out of scope.
    cancel();
  }
  EXPECT_EQ(calls, 1);
}

TEST(ContextTest, ValuesComeFromTheNearestContext) {
  Context a = WithValue(Context(), "logger", std::string("outer"));
  Context b = WithValue(a, "logger", std::string("inner"));
  // WithCancel passes the value list on, so c finds what b set, while a's list starts at its own
  // node and never reaches b's.
  auto [c, cancel] = WithCancel(b);
  ASSERT_NE(c.Value("logger"), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*c.Value("logger")), "inner");
  EXPECT_EQ(std::any_cast<std::string>(*a.Value("logger")), "outer");
  EXPECT_EQ(c.Value("missing"), nullptr);
}

}  // namespace
}  // namespace base
