#include "pkg/sinkkit/ticker.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace sinkkit {
namespace {

using namespace std::chrono_literals;

TEST(TickerTest, TicksUntilClosedWithoutOverlap) {
  std::atomic<int> calls{0};
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  auto ticker = CreateTicker(2ms, [&] {
    if (++running > 1) overlapped = true;
    std::this_thread::sleep_for(5ms);  // slower than the interval
    --running;
    ++calls;
  });
  ASSERT_TRUE(ticker.ok());
  while (calls.load() < 3) std::this_thread::sleep_for(1ms);
  (*ticker)->Close();
  const int after_close = calls.load();
  EXPECT_EQ(running.load(), 0);  // no call in progress once Close returned
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(calls.load(), after_close);
  EXPECT_FALSE(overlapped.load());
  (*ticker)->Close();  // second Close: nothing to do
}

TEST(TickerTest, FirstCallAfterOneIntervalAndCloseInterruptsTheWait) {
  std::atomic<int> calls{0};
  auto ticker = CreateTicker(1h, [&] { ++calls; });
  ASSERT_TRUE(ticker.ok());
  (*ticker)->Close();  // would block for an hour if the wait were not interrupted
  EXPECT_EQ(calls.load(), 0);
}

TEST(TickerTest, RejectsNonPositiveInterval) {
  EXPECT_TRUE(base::Is(CreateTicker(0s, [] {}).status(), base::kInvalidArgument));
}

}  // namespace
}  // namespace sinkkit
