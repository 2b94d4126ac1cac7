#include "pkg/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

inline constexpr Kind kErrPaused{"paused"};

TEST(ContextTest, CancelPropagatesToChildrenWithCause) {
  auto [parent, cancel_parent] = WithCancel(Context());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, unused] = WithTimeout(WithValue(child, "k", 1), 1h);
  EXPECT_FALSE(grandchild.Done());
  EXPECT_TRUE(grandchild.Err().ok());

  cancel_parent(Status::FromKind(kErrPaused));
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

TEST(ContextTest, DeadlineFires) {
  auto [ctx, cancel] = WithTimeout(Context(), 20ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  ctx.Wait();
  EXPECT_TRUE(Is(ctx.Err(), kDeadlineExceeded));
  EXPECT_EQ(ctx.Err().message(), "context deadline exceeded");

  auto [past, cancel_past] = WithDeadline(Context(), std::chrono::steady_clock::now() - 1s);
  EXPECT_TRUE(Is(past.Err(), kDeadlineExceeded));

  // A child keeps the earlier deadline of its parent.
  auto [parent, c1] = WithTimeout(Context(), 10ms);
  auto [child, c2] = WithTimeout(parent, 1h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  child.Wait();
  EXPECT_TRUE(Is(child.Err(), kDeadlineExceeded));
}

TEST(ContextTest, SleepWakesOnCancel) {
  auto [ctx, cancel] = WithCancel(Context());
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  const Status s = ctx.Sleep(1h);
  canceller.join();
  EXPECT_TRUE(Is(s, kCanceled));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1h);
  EXPECT_TRUE(Context().Sleep(1ms).ok());
}

TEST(ContextTest, StopCallbackBridgesRun) {
  auto [ctx, cancel] = WithCancel(Context());
  std::atomic<int> calls{0};
  {
    std::stop_callback cb(ctx.StopToken(), [&] { ++calls; });
    cancel();
  }
  EXPECT_EQ(calls, 1);
}

TEST(ContextTest, ValuesComeFromTheNearestContext) {
  Context a = WithValue(Context(), "logger", std::string("outer"));
  Context b = WithValue(a, "logger", std::string("inner"));
  auto [c, cancel] = WithCancel(b);
  ASSERT_NE(c.Value("logger"), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*c.Value("logger")), "inner");
  EXPECT_EQ(std::any_cast<std::string>(*a.Value("logger")), "outer");
  EXPECT_EQ(c.Value("missing"), nullptr);
}

}  // namespace
}  // namespace base
