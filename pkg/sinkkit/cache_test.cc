#include "pkg/sinkkit/cache.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "testing/fakeclock/fake_clock.h"

namespace sinkkit {
namespace {

using namespace std::chrono_literals;
using testing_fakeclock::FakeClock;

TEST(CacheTest, RefreshesOnlyAfterExpiry) {
  FakeClock clock;
  int calls = 0;
  auto get = Cache([&] { return ++calls; }, 5s, clock);
  EXPECT_EQ(get(), 1);
  clock.Advance(5s);
  EXPECT_EQ(get(), 1);  // exactly the expiry: still fresh
  clock.Advance(1ns);
  EXPECT_EQ(get(), 2);
  EXPECT_EQ(get(), 2);
  EXPECT_EQ(calls, 2);
}

// While one caller runs the slow getter, the others are served the stale value at once.
TEST(CacheTest, SlowRefreshServesStaleValue) {
  FakeClock clock;
  std::atomic<int> calls{0};
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto get = Cache(
      [&] {
        const int n = ++calls;
        if (n == 2) {
          entered.set_value();
          released.wait();
        }
        return n * 100;
      },
      5s, clock);
  ASSERT_EQ(get(), 100);
  clock.Advance(6s);
  auto refresher = std::async(std::launch::async, [&] { return get(); });
  entered.get_future().wait();
  EXPECT_EQ(get(), 100);  // would deadlock if the lock were held during the refresh
  release.set_value();
  EXPECT_EQ(refresher.get(), 200);
  EXPECT_EQ(get(), 200);
  EXPECT_EQ(calls.load(), 2);
}

// Callers that find no value yet wait for the first call instead of calling again.
TEST(CacheTest, FirstCallersShareOneCall) {
  std::atomic<int> calls{0};
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto get = Cache(
      [&] {
        if (++calls == 1) {
          entered.set_value();
          released.wait();
        }
        return 7;
      },
      1h);
  auto first = std::async(std::launch::async, [&] { return get(); });
  entered.get_future().wait();
  auto second = std::async(std::launch::async, [&] { return get(); });
  release.set_value();
  EXPECT_EQ(first.get(), 7);
  EXPECT_EQ(second.get(), 7);
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace sinkkit
