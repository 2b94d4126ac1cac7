#include "pkg/sinkkit/ticker.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/fakeclock/fake_clock.h"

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

TEST(TickerTest, TicksOncePerIntervalOnFakeTime) {
  testing_fakeclock::FakeClock clock;
  const base::SteadyTime start = clock.SteadyNow();
  std::vector<base::Duration> ticks;  // written by the ticker's thread between advances only
  auto ticker = CreateTicker(
      90s, [&] { ticks.push_back(clock.SteadyNow() - start); }, clock);
  ASSERT_TRUE(ticker.ok());
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(89s);
  EXPECT_TRUE(ticks.empty());
  clock.Advance(181s);
  EXPECT_EQ(ticks, (std::vector<base::Duration>{90s, 180s, 270s}));
  (*ticker)->Close();
}

TEST(TickerTest, FirstCallAfterOneIntervalAndCloseInterruptsTheWait) {
  std::atomic<int> calls{0};
  auto ticker = CreateTicker(1h, [&] { ++calls; });
  ASSERT_TRUE(ticker.ok());
  (*ticker)->Close();  // would block for an hour if the wait were not interrupted
  EXPECT_EQ(calls.load(), 0);
}

// The grid after a call: every tick due by `now` is served by that call, and the next one is the
// first grid tick after `now`. A tick still ahead stays the next one: after an extra call served
// at 3.5 s (ticks 1 s apart, next due at 4 s) the ticker must call at 4 s, not skip to 5 s.
TEST(TickerTest, NextTickKeepsToTheGrid) {
  using Time = std::chrono::steady_clock::time_point;
  const auto at = [](std::chrono::milliseconds ms) { return Time(ms); };
  const struct {
    int64_t next_ms, now_ms, want_ms;
  } cases[] = {
      {1000, 1000, 2000},  // served on time
      {1000, 1001, 2000},  // a little late
      {1000, 2000, 3000},  // the call ran exactly one interval
      {1000, 3500, 4000},  // ticks 2 s and 3 s passed during a slow call
      {4000, 3500, 4000},  // the extra call ended before the next tick
      {4000, 3999, 4000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::NextTick(at(std::chrono::milliseconds(c.next_ms)),
                                 at(std::chrono::milliseconds(c.now_ms)), 1s),
              at(std::chrono::milliseconds(c.want_ms)))
        << c.next_ms << " " << c.now_ms;
  }
}

TEST(TickerTest, RejectsNonPositiveInterval) {
  EXPECT_TRUE(base::Is(CreateTicker(0s, [] {}).status(), base::kInvalidArgument));
}

}  // namespace
}  // namespace sinkkit
