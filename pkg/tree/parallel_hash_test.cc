/*
 * Checks the order, window, stop and refusal rules by letting follow-ups leave a trace and
 * comparing it afterwards. The trace needs no lock, since follow-ups and steps run on the test's
 * own thread inside Hash, Then and Flush. How early a follow-up runs depends on the workers'
 * timing, so the tests assert the order and an upper bound on what is pending, not the moment.
 */
#include "pkg/tree/parallel_hash.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/tree/block.h"

namespace tree {
namespace {

constexpr int64_t B = NODE_BLOCK_SIZE;

// Distinct bytes for block `i` of `size` bytes.
std::string Data(int i, size_t size) {
  std::string s(size, '\0');
  // Block 0 starts 0, 31, 62 and block 1 starts 1, 32, 63, so a mixed-up pair shows as a different
  // hash. The pattern repeats after 251 bytes, which doesn't line up with powers of two.
  for (size_t k = 0; k < size; ++k)
    s[k] = static_cast<char>((k * 31 + static_cast<size_t>(i)) % 251);
  return s;
}

TEST(ParallelBlockHasher, RunsEverythingInQueueOrderWithinTheWindow) {
  struct Case {
    const char* name;
    ParallelBlockHasher::Options opts;
  } cases[] = {
      {"on the owner's thread", {.threads = 0, .window = 3}},
      {"one worker", {.threads = 1, .window = 2}},
      {"four workers", {.threads = 4, .window = 0}},
      {"four workers, nothing inline", {.threads = 4, .window = 5, .inline_below = 0}},
  };
  // Whole blocks, short ones, empty ones and ones hashed inline, with steps in between.
  const std::vector<size_t> sizes = {B, B, 100, 0, B, 20000, 1, B, B, B, B, 70000, B, 5};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParallelBlockHasher hasher(c.opts);
    // Mirrors the constructor's choice: window 0 with four threads becomes 4 * 4 = 16.
    const size_t window = c.opts.window > 0 ? c.opts.window : 16;
    std::vector<std::string> ran;
    size_t queued = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
      const std::string data = Data(static_cast<int>(i), sizes[i]);
      const NodeHash want = *NodeHashOf(data);
      ASSERT_TRUE(hasher
                      .Hash(static_cast<int64_t>(i) * B, data,
                            [&, i, want, size = sizes[i]](base::Result<NodeHash> h, std::string d) {
                              EXPECT_TRUE(h.ok());
                              EXPECT_EQ(*h, want) << i;
                              EXPECT_EQ(d.size(), size) << i;
                              ran.push_back("block " + std::to_string(i));
                              return true;
                            })
                      .ok());
      ++queued;
      EXPECT_LE(queued - ran.size(), window) << "more items in flight than the window";
      // Steps follow blocks 1, 4, 7, 10 and 13, so the 14 blocks and 5 steps leave 19 entries in
      // ran.
      if (i % 3 == 1) {
        ASSERT_TRUE(hasher.Then([&, i] {
          ran.push_back("step " + std::to_string(i));
          return true;
        }));
        ++queued;
        EXPECT_LE(queued - ran.size(), window);
      }
    }
    ASSERT_TRUE(hasher.Flush());
    std::vector<std::string> want;
    for (size_t i = 0; i < sizes.size(); ++i) {
      want.push_back("block " + std::to_string(i));
      if (i % 3 == 1) want.push_back("step " + std::to_string(i));
    }
    EXPECT_EQ(ran, want);
  }
}

TEST(ParallelBlockHasher, StopsAtTheFirstFollowUpThatSaysSo) {
  // The window exceeds the six blocks, so Hash never has to wait for one, and inline_below 0 sends
  // each block to a worker.
  ParallelBlockHasher hasher({.threads = 2, .window = 64, .inline_below = 0});
  std::vector<int> ran;
  auto then = [&](int i) {
    return [&, i](base::Result<NodeHash>, std::string) {
      ran.push_back(i);
      return i != 2;
    };
  };
  // Ready follow-ups may run inside Hash already: the stop shows there or in Flush.
  for (int i = 0; i < 6; ++i) (void)hasher.Hash(i * B, Data(i, B), then(i));
  EXPECT_FALSE(hasher.Flush());
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
  // The stop is checked before anything is queued, so neither 9 nor 10 can reach ran.
  EXPECT_TRUE(base::Is(hasher.Hash(0, "x", then(9)), kErrHashingStopped));
  EXPECT_FALSE(hasher.Then([&] {
    ran.push_back(10);
    return true;
  }));
  EXPECT_FALSE(hasher.Flush());
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
  // Destroyed with blocks 3-5 still queued: they are dropped.
}

TEST(ParallelBlockHasher, RefusesBlocksOffTheGrid) {
  ParallelBlockHasher hasher({.threads = 1});
  bool ran = false;
  // The assignment yields true, so a follow-up run by mistake would set the flag without also
  // stopping the hasher.
  auto then = [&](base::Result<NodeHash>, std::string) { return ran = true; };
  EXPECT_EQ(hasher.Hash(1, "x", then).message(),
            "provided block offset doesn't match HASH_BLOCK_SIZE");
  EXPECT_EQ(hasher.Hash(B, std::string(B + 1, 'x'), then).message(),
            "provided block size doesn't match HASH_BLOCK_SIZE");
  EXPECT_TRUE(hasher.Flush());
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace tree
