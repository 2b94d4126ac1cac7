#include "testing/backupservice/image_store.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace testing_backupservice {
namespace {

TEST(RelativeEntryPathTest, NormalisesWhatBackupsSendAndRefusesTheRest) {
  struct Case {
    std::string dir, name, want;  // want empty: refused
  };
  const Case cases[] = {
      {".", ".", "."},
      {".", "notes.txt", "notes.txt"},
      {"etc", "passwd", "etc/passwd"},
      {"./a/b", "c", "a/b/c"},
      {"a/b/", "c", "a/b/c"},
      {"", "top", "top"},
      {".", "", ""},
      {".", "a/b", ""},
      {".", "..", ""},
      {"a", ".", ""},
      {"../x", "y", ""},
      {"a/../b", "y", ""},
      {"a//b", "y", ""},
      {"/etc", "passwd", ""},
  };
  for (const auto& c : cases) {
    auto got = RelativeEntryPath(c.dir, c.name);
    if (c.want.empty()) {
      EXPECT_TRUE(base::Is(got.status(), base::kInvalidArgument)) << c.dir << " + " << c.name;
    } else {
      ASSERT_TRUE(got.ok()) << c.dir << " + " << c.name << ": " << got.status().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Sorting by order key walks a tree in post-order: every folder after everything below it,
// siblings by name, also with names that hold the key's own separator bytes or share a prefix.
TEST(OrderKeyTest, ByteOrderIsPostOrder) {
  const std::vector<std::string> post_order = {
      "a/b/c", "a/b", "a/b\x01", "a/bb", "a", "a\x02z", "ab/x", "ab", "b", ".",
  };
  std::vector<std::string> shuffled = post_order;
  std::reverse(shuffled.begin(), shuffled.end());
  std::rotate(shuffled.begin(), shuffled.begin() + 3, shuffled.end());
  std::sort(shuffled.begin(), shuffled.end(),
            [](const std::string& x, const std::string& y) { return OrderKey(x) < OrderKey(y); });
  EXPECT_EQ(shuffled, post_order);
}

}  // namespace
}  // namespace testing_backupservice
