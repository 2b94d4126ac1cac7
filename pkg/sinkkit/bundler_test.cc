#include "pkg/sinkkit/bundler.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sinkkit {
namespace {

using ::testing::ElementsAre;

struct Recorder {
  std::vector<std::vector<std::string>> batches;
  base::Status fail;  // returned (and nothing recorded) while not OK
  Bundler<std::string> Make(uint64_t max) {
    return Bundler<std::string>(
        [this](std::vector<std::string>& items) {
          if (!fail.ok()) return fail;
          batches.push_back(items);
          return base::OkStatus();
        },
        max);
  }
};

TEST(BundlerTest, ErrorBatchesOf512) {
  Recorder r;
  auto b = r.Make(512);
  for (int i = 0; i < 513; ++i) ASSERT_TRUE(b.Add(std::to_string(i), 1).ok());
  ASSERT_EQ(r.batches.size(), 1u);
  EXPECT_EQ(r.batches[0].size(), 512u);
  EXPECT_EQ(r.batches[0].front(), "0");
  EXPECT_EQ(b.Size(), 1u);
  ASSERT_TRUE(b.Flush().ok());
  ASSERT_EQ(r.batches.size(), 2u);
  EXPECT_THAT(r.batches[1], ElementsAre("512"));
  EXPECT_EQ(b.Size(), 0u);
  ASSERT_TRUE(b.Flush().ok());  // empty: no call
  EXPECT_EQ(r.batches.size(), 2u);
}

TEST(BundlerTest, CapIsInclusiveAndOversizedItemsTravelAlone) {
  Recorder r;
  auto b = r.Make(10);
  ASSERT_TRUE(b.Add("four", 4).ok());
  ASSERT_TRUE(b.Add("six", 6).ok());
  EXPECT_TRUE(r.batches.empty());  // exactly at the cap
  ASSERT_TRUE(b.Add("one", 1).ok());
  ASSERT_TRUE(b.Add("huge", 50).ok());
  ASSERT_TRUE(b.Add("two", 2).ok());
  ASSERT_TRUE(b.Flush().ok());
  ASSERT_EQ(r.batches.size(), 4u);
  EXPECT_THAT(r.batches[0], ElementsAre("four", "six"));
  EXPECT_THAT(r.batches[1], ElementsAre("one"));
  EXPECT_THAT(r.batches[2], ElementsAre("huge"));
  EXPECT_THAT(r.batches[3], ElementsAre("two"));

  // An oversized first item is taken without a call.
  Recorder r2;
  auto b2 = r2.Make(10);
  ASSERT_TRUE(b2.Add("huge", 50).ok());
  EXPECT_TRUE(r2.batches.empty());
  EXPECT_EQ(b2.Size(), 50u);
}

TEST(BundlerTest, FailedHandOverKeepsTheBatch) {
  Recorder r;
  auto b = r.Make(10);
  ASSERT_TRUE(b.Add("a", 6).ok());
  r.fail = base::Status::Error("send failed");
  base::Status s = b.Add("b", 6);
  EXPECT_EQ(s.message(), "send failed");
  EXPECT_EQ(b.Size(), 6u);
  EXPECT_EQ(b.Flush().message(), "send failed");
  r.fail = base::OkStatus();
  ASSERT_TRUE(b.Flush().ok());
  ASSERT_EQ(r.batches.size(), 1u);
  EXPECT_THAT(r.batches[0], ElementsAre("a"));  // "b" was never added
}

}  // namespace
}  // namespace sinkkit
