/*
 * Tests the line buffer's limit, its copy-then-cut protocol, and that protocol under load. The
 * threaded test gives each line its adder and a rising number, so losses, repeats and reordering
 * show up in the shipped list.
 */
#include "pkg/sinkkit/linebuffer/linebuffer.h"

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sinkkit::linebuffer {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(LineBufferTest, KeepsOldestWhenFull) {
  LineBuffer b(3);
  EXPECT_TRUE(b.AddLine("a"));
  EXPECT_TRUE(b.AddLine("b"));
  EXPECT_TRUE(b.AddLine("c"));
  EXPECT_FALSE(b.AddLine("d"));
  // Asking for more than is held returns what there is; "d" was refused and left no trace.
  EXPECT_THAT(b.CopyLines(10), ElementsAre("a", "b", "c"));
  EXPECT_THAT(b.CopyLines(0), IsEmpty());
  b.CutLines(0);
  EXPECT_THAT(b.CopyLines(2), ElementsAre("a", "b"));
  b.CutLines(10);
  EXPECT_THAT(b.CopyLines(10), IsEmpty());
  EXPECT_TRUE(b.AddLine("e"));  // room again after the cut
}

TEST(LineBufferTest, CopyThenCutRemovesExactlyTheCopiedLines) {
  LineBuffer b(10);
  for (const char* l : {"a", "b", "c"}) ASSERT_TRUE(b.AddLine(l));
  auto copied = b.CopyLines(2);
  // Added between copy and cut, as another thread might; the cut must take "a" and "b" and leave
  // this line.
  ASSERT_TRUE(b.AddLine("d"));
  b.CutLines(copied.size());
  EXPECT_THAT(b.CopyLines(10), ElementsAre("c", "d"));
}

// Several adders and one shipper that copies and cuts: every accepted line is shipped or left
// behind exactly once, in each adder's order, and rejected lines are exactly the overflow.
TEST(LineBufferTest, ConcurrentAddersAndOneCutter) {
  constexpr int kAdders = 4;
  constexpr int kPerAdder = 5000;
  // Far smaller than the 20000 lines offered, so the adders can run into the limit while the
  // shipper drains it.
  LineBuffer b(100);
  std::atomic<int> accepted{0};
  std::atomic<int> adders_left{kAdders};
  std::vector<std::thread> adders;
  for (int t = 0; t < kAdders; ++t) {
    adders.emplace_back([&, t] {
      for (int i = 0; i < kPerAdder; ++i) {
        if (b.AddLine(std::to_string(t) + ":" + std::to_string(i))) ++accepted;
      }
      --adders_left;
    });
  }
  std::vector<std::string> shipped;
  bool last_round = false;
  while (!last_round) {
    // Read before the copy, so that one more round runs after the last adder is done. That round
    // takes at most 7 lines; the rest are collected after the join.
    last_round = adders_left.load() == 0;
    auto batch = b.CopyLines(7);
    shipped.insert(shipped.end(), batch.begin(), batch.end());
    b.CutLines(batch.size());
  }
  for (auto& t : adders) t.join();
  // More than the buffer can hold, so this takes everything left.
  auto rest = b.CopyLines(1000);
  shipped.insert(shipped.end(), rest.begin(), rest.end());

  EXPECT_EQ(static_cast<int>(shipped.size()), accepted.load());
  std::set<std::string> unique(shipped.begin(), shipped.end());
  EXPECT_EQ(unique.size(), shipped.size()) << "a line was shipped twice";
  std::vector<int> last(kAdders, -1);
  for (const auto& line : shipped) {
    const int t = std::stoi(line.substr(0, line.find(':')));
    const int i = std::stoi(line.substr(line.find(':') + 1));
    EXPECT_GT(i, last[t]) << "lines of one adder out of order";
    last[t] = i;
  }
}

}  // namespace
}  // namespace sinkkit::linebuffer
