/*
 * Exercises Chan through its blocking paths: draining after Close, a full queue, the capacity-0
 * handover and several producers at once. Short timeouts stand in for a peer that does not come.
 */
#include "pkg/base/chan.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(ChanTest, CloseDrainsQueuedItems) {
  Chan<int> ch(3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ch.Send(Context(), i).ok());
  ch.Close();
  // The queue is still full here (3 of 3), yet Send returns at once because closed_ alone
  // satisfies its wait.
  EXPECT_TRUE(Is(ch.Send(Context(), 9), kChanClosed));
  std::vector<int> got;
  while (auto v = ch.Recv()) got.push_back(*v);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(Is(ch.Recv(Context()).status(), kChanClosed));
}

TEST(ChanTest, SendBlocksWhenFullUntilContextEnds) {
  Chan<int> ch(1);
  ASSERT_TRUE(ch.Send(Context(), 1).ok());
  auto [ctx, cancel] = WithTimeout(Context(), 20ms);
  EXPECT_TRUE(Is(ch.Send(ctx, 2), kDeadlineExceeded));
  EXPECT_EQ(ch.size(), 1u);
  auto [rctx, rcancel] = WithCancel(Context());
  rcancel();
  EXPECT_EQ(*ch.Recv(rctx), 1);  // an available item wins over the ended context
  EXPECT_TRUE(Is(ch.Recv(rctx).status(), kCanceled));
}

TEST(ChanTest, UnbufferedSendWaitsForTheReceiver) {
  Chan<int> ch(0);
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(Context(), 7).ok());
    sent = true;
  });
  std::this_thread::sleep_for(20ms);
  // The item has sequence 0 and taken_ is still 0, so the sender waits until Recv raises taken_ to
  // 1.
  EXPECT_FALSE(sent);
  EXPECT_EQ(*ch.Recv(), 7);
  sender.join();
  EXPECT_TRUE(sent);

  // A send whose context ends before a receiver comes withdraws its item.
  auto [ctx, cancel] = WithTimeout(Context(), 10ms);
  EXPECT_FALSE(ch.Send(ctx, 8).ok());
  EXPECT_FALSE(ch.TryRecv().has_value());
}

TEST(ChanTest, ManyProducersOneConsumer) {
  Chan<int> ch(4);
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) EXPECT_TRUE(ch.Send(Context(), 1).ok());
    });
  }
  // Close must follow the last Send, so a separate thread joins the producers while this one
  // drains. With room for only 4 of 4000 items, joining here first would never end.
  std::thread closer([&] {
    for (auto& t : producers) t.join();
    ch.Close();
  });
  int sum = 0;
  while (auto v = ch.Recv()) sum += *v;
  closer.join();
  EXPECT_EQ(sum, 4000);
}

}  // namespace
}  // namespace base
