#include "testing/fakeclock/fake_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace testing_fakeclock {
namespace {

using namespace std::chrono_literals;

TEST(FakeClockTest, AdvanceMovesBothLinesAndSetOnlyTheWallClock) {
  FakeClock clock(base::Time::Unix(1000));
  const base::SteadyTime s0 = clock.SteadyNow();
  clock.Advance(90s);
  EXPECT_EQ(clock.Now(), base::Time::Unix(1090));
  EXPECT_EQ(clock.SteadyNow() - s0, 90s);
  clock.Set(base::Time::Unix(5));
  EXPECT_EQ(clock.Now(), base::Time::Unix(5));
  EXPECT_EQ(clock.SteadyNow() - s0, 90s);
  clock.Advance(-1s);  // time never goes back
  EXPECT_EQ(clock.SteadyNow() - s0, 90s);
}

// A back-off loop sleeps 1, 2, 4, ... 1024 s; each sleep starts when the last one ended, so one
// advance over the whole sum must serve every step, in order, at the exact times.
TEST(FakeClockTest, OneAdvanceServesASleeperThatSleepsAgain) {
  FakeClock clock;
  const base::SteadyTime start = clock.SteadyNow();
  std::vector<base::Duration> woke_at;
  std::thread backoff([&] {
    for (auto d = 1s; d <= 1024s; d *= 2) {
      ASSERT_TRUE(clock.WaitUntil(clock.SteadyNow() + d, {}));
      woke_at.push_back(clock.SteadyNow() - start);
    }
  });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(2047s);
  backoff.join();
  ASSERT_EQ(woke_at.size(), 11u);
  EXPECT_EQ(woke_at.front(), 1s);
  EXPECT_EQ(woke_at[1], 3s);
  EXPECT_EQ(woke_at.back(), 2047s);
}

TEST(FakeClockTest, TimersRunInOrderAndCancelledOnesNot) {
  FakeClock clock;
  const base::SteadyTime t0 = clock.SteadyNow();
  std::vector<int> ran;
  (void)clock.AddTimer(t0 + 3s, [&] { ran.push_back(3); });
  (void)clock.AddTimer(t0 + 1s, [&] { ran.push_back(1); });
  const base::TimerId dropped = clock.AddTimer(t0 + 2s, [&] { ran.push_back(2); });
  clock.CancelTimer(dropped);
  (void)clock.AddTimer(t0 + 4s, [&] { ran.push_back(4); });
  clock.Advance(3s);
  EXPECT_EQ(ran, (std::vector<int>{1, 3}));
  (void)clock.AddTimer(t0, [&] { ran.push_back(0); });  // already due: runs at once
  EXPECT_EQ(ran, (std::vector<int>{1, 3, 0}));
}

TEST(FakeClockTest, StopEndsAWaitWithoutTime) {
  FakeClock clock;
  std::stop_source stop;
  auto waited = std::async(std::launch::async, [&] {
    return clock.WaitUntil(clock.SteadyNow() + 1h, stop.get_token());
  });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  stop.request_stop();
  EXPECT_FALSE(waited.get());
  EXPECT_EQ(clock.sleepers(), 0u);
  EXPECT_TRUE(clock.WaitUntil(clock.SteadyNow(), stop.get_token()));  // already reached
}

// A woken sleeper that blocks on something the advancing thread would give it only later holds
// Advance up for the settle limit, not forever.
TEST(FakeClockTest, AdvanceGoesOnWithoutASleeperThatDoesNotComeBack) {
  FakeClock clock(base::Time::Unix(0), 20ms);
  std::promise<void> release;
  std::thread stuck([&] {
    ASSERT_TRUE(clock.WaitUntil(clock.SteadyNow() + 1s, {}));
    release.get_future().wait();
  });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(1s);
  clock.Advance(1s);  // no second wait for the same sleeper
  release.set_value();
  stuck.join();
}

}  // namespace
}  // namespace testing_fakeclock
