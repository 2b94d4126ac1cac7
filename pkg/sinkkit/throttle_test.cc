#include "pkg/sinkkit/throttle.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/sinkkit/throttle_bucket.h"
#include "testing/fakeclock/fake_clock.h"

namespace sinkkit {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
constexpr int64_t kUnlimited = std::numeric_limits<int64_t>::max();

// ---- Token bucket arithmetic (no sleeping) ----

TEST(TokenBucketTest, BurstIsATenthOfTheLimitAndAtLeastOneByte) {
  const struct {
    int64_t limit;
    int64_t burst;
  } cases[] = {{1000, 100},     {5, 1},           {9, 1},
               {10, 1},         {19, 1},          {25, 2},
               {0, kUnlimited}, {-7, kUnlimited}, {kUnlimited, kUnlimited}};
  for (const auto& c : cases) {
    EXPECT_EQ(TokenBucket::BurstFor(c.limit), c.burst) << c.limit;
    EXPECT_EQ(TokenBucket(c.limit, Clock::now()).Burst(), c.burst) << c.limit;
  }
}

TEST(TokenBucketTest, ThousandBytesInChunksOfHundredTakeNineTenthsOfASecond) {
  // The write loop: each chunk waits for its tokens, then goes. The first comes out of the full
  // bucket, the other nine wait a tenth of a second each.
  const auto t0 = Clock::now();
  TokenBucket b(1000, t0);
  auto now = t0;
  for (int i = 0; i < 10; ++i) now += *b.Reserve(100, now);
  EXPECT_NEAR(std::chrono::duration<double>(now - t0).count(), 0.9, 1e-6);
}

TEST(TokenBucketTest, FiveBytesPerSecondGoesOneByteAtATime) {
  const auto t0 = Clock::now();
  TokenBucket b(5, t0);
  EXPECT_EQ(b.Burst(), 1);
  EXPECT_EQ(b.Reserve(2, t0), std::nullopt);  // more than the burst is never granted
  EXPECT_EQ(*b.Reserve(1, t0), Clock::duration::zero());
  EXPECT_NEAR(std::chrono::duration<double>(*b.Reserve(1, t0)).count(), 0.2, 1e-6);
  // 0.4 s later the debt is paid and one more token has accrued (but never more than the burst).
  EXPECT_EQ(*b.Reserve(1, t0 + milliseconds(400)), Clock::duration::zero());
}

TEST(TokenBucketTest, UnlimitedNeverWaitsWhateverTheSize) {
  const auto t0 = Clock::now();
  for (int64_t limit : {kUnlimited, int64_t{0}, int64_t{-1}}) {
    TokenBucket b(limit, t0);
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(*b.Reserve(int64_t{1} << 40, t0), Clock::duration::zero());
  }
}

TEST(TokenBucketTest, LimitChangeKeepsTokensAndAppliesTheNewRate) {
  const auto t0 = Clock::now();
  TokenBucket b(kUnlimited, t0);
  b.SetLimit(1000, t0);  // starts full at the new burst
  EXPECT_EQ(b.Burst(), 100);
  EXPECT_EQ(*b.Reserve(100, t0), Clock::duration::zero());
  EXPECT_NEAR(std::chrono::duration<double>(*b.Reserve(100, t0)).count(), 0.1, 1e-6);
  // Down to 100 B/s: the debt of 100 tokens is now paid at 100 per second.
  b.SetLimit(100, t0);
  EXPECT_NEAR(std::chrono::duration<double>(*b.Reserve(10, t0)).count(), 1.1, 1e-6);
  // Tokens given back shorten the next wait.
  b.Return(10, t0);
  EXPECT_NEAR(std::chrono::duration<double>(*b.Reserve(10, t0)).count(), 1.1, 1e-6);
}

// ---- Connections ----

// A loopback TCP pair: the dialled side and the accepted side.
struct LoopbackPair {
  std::unique_ptr<Conn> dialled;
  std::unique_ptr<TcpConn> accepted;
};

LoopbackPair MakePair(const DialFunc& dial) {
  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  EXPECT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  EXPECT_EQ(::listen(lfd, 1), 0);
  EXPECT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  auto conn = dial(base::Context(), "127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  EXPECT_TRUE(conn.ok()) << conn.status().message();
  const int afd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(lfd);
  return {std::move(conn).value(), std::make_unique<TcpConn>(afd)};
}

// Reads until `n` bytes arrived or the stream failed.
size_t Drain(Conn& c, size_t n) {
  std::vector<char> buf(64 * 1024);
  size_t got = 0;
  while (got < n) {
    const IoResult r = c.Read(buf);
    got += r.n;
    if (!r.status.ok()) break;
  }
  return got;
}

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

TEST(ThrottledConnTest, ThroughputStaysNearTheLimitAndFollowsChanges) {
  std::atomic<int64_t> limit{kUnlimited};
  std::atomic<int> asked{0};
  LoopbackPair p = MakePair(GetThrottledDialer([&] {
    ++asked;
    return limit.load();
  }));
  ASSERT_NE(p.dialled, nullptr);
  EXPECT_EQ(asked.load(), 1);  // once at dial time

  // Unlimited: 32 MiB in one Write.
  const std::string big(32 << 20, 'x');
  std::thread reader([&] { EXPECT_EQ(Drain(*p.accepted, big.size()), big.size()); });
  const IoResult w = p.dialled->Write(big);
  reader.join();
  EXPECT_TRUE(w.status.ok());
  EXPECT_EQ(w.n, big.size());

  // The same connection, now limited to 40 kB/s (burst 4000): 80 kB take about two seconds.
  // Sleeps never end early, so the lower bound is firm; the upper bound is only a sanity check.
  limit = 40000;
  const std::string data(80000, 'y');
  const auto t0 = Clock::now();
  std::thread reader2([&] { EXPECT_EQ(Drain(*p.accepted, data.size()), data.size()); });
  EXPECT_TRUE(p.dialled->Write(data).status.ok());
  reader2.join();
  const double took = Seconds(t0);
  EXPECT_GE(took, (80000.0 - 4000.0) / 40000.0 * 0.95);
  EXPECT_LT(took, 10.0);
  auto* tc = dynamic_cast<ThrottledConn*>(p.dialled.get());
  ASSERT_NE(tc, nullptr);
  EXPECT_EQ(tc->last_limit(), 40000);

  // Reads are metered too: 40 kB towards the throttled side take about a second.
  const auto t1 = Clock::now();
  std::thread writer([&] { EXPECT_TRUE(p.accepted->Write(std::string(40000, 'z')).status.ok()); });
  EXPECT_EQ(Drain(*p.dialled, 40000), 40000u);
  writer.join();
  EXPECT_GE(Seconds(t1), (40000.0 - 4000.0) / 40000.0 * 0.95);
}

// The waits for tokens run on the connection's clock: at 1000 B/s (burst 100) a write of 1000
// bytes sends its first chunk at once and each further one 100 ms later, all in fake time.
TEST(ThrottledConnTest, TokenWaitsRunOnTheGivenClock) {
  testing_fakeclock::FakeClock clock;
  LoopbackPair p = MakePair(GetThrottledDialer([] { return int64_t{1000}; }, clock));
  ASSERT_NE(p.dialled, nullptr);
  std::thread reader([&] { EXPECT_EQ(Drain(*p.accepted, 1000), 1000u); });
  auto write =
      std::async(std::launch::async, [&] { return p.dialled->Write(std::string(1000, 'x')); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(milliseconds(899));
  EXPECT_EQ(write.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  clock.Advance(milliseconds(1));
  ASSERT_EQ(write.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const IoResult w = write.get();
  reader.join();
  EXPECT_TRUE(w.status.ok()) << w.status.message();
  EXPECT_EQ(w.n, 1000u);
}

TEST(ThrottledConnTest, ZeroOrNegativeLimitIsUnlimited) {
  for (int64_t value : {int64_t{0}, int64_t{-5}}) {
    LoopbackPair p = MakePair(GetThrottledDialer([value] { return value; }));
    ASSERT_NE(p.dialled, nullptr);
    const std::string big(8 << 20, 'x');
    std::thread reader([&] { EXPECT_EQ(Drain(*p.accepted, big.size()), big.size()); });
    const IoResult w = p.dialled->Write(big);
    reader.join();
    EXPECT_EQ(w.n, big.size()) << value;
  }
}

TEST(ThrottledConnTest, ReadReturnsBytesInHandWithoutWaitingForThePeer) {
  // Limit 1000 (burst 100): 200 bytes waiting are two full chunks. The read must hand them over
  // rather than block in a third read until the peer sends again.
  LoopbackPair p = MakePair(GetThrottledDialer([] { return int64_t{1000}; }));
  ASSERT_NE(p.dialled, nullptr);
  ASSERT_TRUE(p.accepted->Write(std::string(200, 'a')).status.ok());
  std::this_thread::sleep_for(milliseconds(50));  // let the bytes arrive
  std::thread late([&] {
    std::this_thread::sleep_for(milliseconds(1500));
    (void)p.accepted->Write("b");  // best effort: only a held read would see it
  });
  std::vector<char> buf(1000);
  const IoResult r = p.dialled->Read(buf);
  late.join();
  EXPECT_TRUE(r.status.ok());
  EXPECT_EQ(r.n, 200u);
}

TEST(ThrottledConnTest, ShortReadAndPeerEndAndClose) {
  LoopbackPair p = MakePair(GetThrottledDialer([] { return int64_t{1000000}; }));
  ASSERT_NE(p.dialled, nullptr);
  ASSERT_TRUE(p.accepted->Write("hello").status.ok());
  std::vector<char> buf(4096);
  IoResult r = p.dialled->Read(buf);
  EXPECT_TRUE(r.status.ok());
  EXPECT_EQ(std::string(buf.data(), r.n), "hello");

  ASSERT_TRUE(p.accepted->Close().ok());
  r = p.dialled->Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(base::Is(r.status, base::kEndOfStream)) << r.status.message();

  ASSERT_TRUE(p.dialled->Close().ok());
  EXPECT_TRUE(base::Is(p.dialled->Write("x").status, kErrClosedConn));

  // Two full chunks, then the peer's end: the bytes come first, the end with the next read.
  LoopbackPair q = MakePair(GetThrottledDialer([] { return int64_t{1000}; }));
  ASSERT_NE(q.dialled, nullptr);
  ASSERT_TRUE(q.accepted->Write(std::string(200, 'a')).status.ok());
  ASSERT_TRUE(q.accepted->Close().ok());
  std::this_thread::sleep_for(milliseconds(50));
  r = q.dialled->Read(buf);
  EXPECT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_EQ(r.n, 200u);
  r = q.dialled->Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(base::Is(r.status, base::kEndOfStream)) << r.status.message();
}

TEST(ThrottledConnTest, CloseWakesAWaitForTokens) {
  // 5 B/s: the third one-byte chunk waits 0.4 s for its token; closing ends the wait.
  LoopbackPair p = MakePair(GetThrottledDialer([] { return int64_t{5}; }));
  ASSERT_NE(p.dialled, nullptr);
  std::thread closer([&] {
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_TRUE(p.dialled->Close().ok());
  });
  const IoResult w = p.dialled->Write(std::string(100, 'x'));
  closer.join();
  EXPECT_TRUE(base::Is(w.status, kErrClosedConn)) << w.status.message();
  EXPECT_LT(w.n, 100u);  // stopped early; how early depends on when the closer got to run
}

TEST(DialTcpTest, ErrorsAndCancellation) {
  // A port nobody listens on.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string closed_port = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  auto refused = DialTcp(base::Context(), closed_port);
  ::close(fd);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.status().message(), testing::HasSubstr("dial tcp " + closed_port));

  EXPECT_FALSE(DialTcp(base::Context(), "no-port").ok());

  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  auto cancelled = DialTcp(ctx, closed_port);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(base::Is(cancelled.status(), base::kCanceled));
}

}  // namespace
}  // namespace sinkkit
