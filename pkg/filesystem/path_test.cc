/*
 * Literal inputs are checked against exact outputs for cleaning, joining, length limits,
 * mount-relative patterns, comparable forms and escaping. The tests share no state and can run in
 * any order.
 */
#include "pkg/filesystem/path.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace filesystem {
namespace {

TEST(CleanPathTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"a/..", "."},
      {"a//b/", "a/b"},
      {"/../x", "/x"},
      {"../x", "../x"},
      {"../../a/../b", "../../b"},
      {"/", "/"},
      {"//a/./b/../c", "/a/c"},
      {"a/b/../../..", ".."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
  // Empty parts add no separator, and the trailing slash goes in the final cleaning.
  EXPECT_EQ(JoinPath({"", "a", "", "b/"}), "a/b");
  EXPECT_EQ(JoinPath("/srv", "a"), "/srv/a");
  EXPECT_EQ(JoinPath(".", "a"), "a");
}

TEST(VerifyPathLengthTest, Limits) {
  std::string path;  // 17 components of 240 bytes and 16 separators: 4096 bytes
  for (int i = 0; i < 17; ++i) path += (i ? "/" : "") + std::string(240, 'a');
  ASSERT_EQ(path.size(), 4096u);
  EXPECT_TRUE(VerifyPathLength(path).ok());

  // The last component grows only to 241 bytes, so the whole-path limit alone can fail here.
  base::Status s = VerifyPathLength(path + "d");
  EXPECT_TRUE(base::Is(s, ErrPathTooLong));
  EXPECT_EQ(s.message(), "path too long: full path is 4097 bytes");

  // The whole path is just 260 bytes, which leaves the component limit to reject it.
  s = VerifyPathLength("x/" + std::string(256, 'y') + "/z");
  EXPECT_TRUE(base::Is(s, ErrPathTooLong));
  EXPECT_EQ(s.message(), "path too long: component \"" + std::string(256, 'y') + "\" is 256 bytes");
  // Bytes, not characters: 128 two-byte characters are 256 bytes.
  std::string wide;
  for (int i = 0; i < 128; ++i) wide += "\xc3\xa9";
  EXPECT_FALSE(VerifyPathLength(wide).ok());
}

TEST(GetRelativePathsTest, MountPointsAndPatterns) {
  // "/data" is dropped because it lacks the slash that ends the mount prefix.
  EXPECT_THAT(GetRelativePaths("/Data", {"/data/Projects", "/data/", "/data", "/other/x", "*/tmp/*",
                                         "**/cache/"}),
              testing::ElementsAre("./projects", "./", "./tmp/*", "**/cache/"));
  EXPECT_THAT(GetRelativePaths("/", {"/home/u"}), testing::ElementsAre("./home/u"));
}

TEST(GetComparablePathTest, UnicodeAndInvalidBytes) {
  // The final sigma becomes "σ", not "ς", since each character is mapped without looking at its
  // neighbours.
  EXPECT_EQ(GetComparablePath("/ÄÖÜ/Straße/ΣΑΣ"), "/äöü/straße/σασ");
  // The literal is split because "B" would otherwise be read as another hex digit of the escape.
  EXPECT_EQ(GetComparablePath("a\xff"
                              "B"),
            "a\xef\xbf\xbd"
            "b");
}

TEST(EscapePathTest, Table) {
  EXPECT_EQ(EscapePath("C:\\Users\\a?b"), "C/Users/ab");
  // The colon is still an element during cleaning, so deleting it afterwards leaves two slashes.
  EXPECT_EQ(EscapePath("a/:/b"), "a//b");
  EXPECT_EQ(EscapePath("<x>|\"y\"*"), "xy");
}

}  // namespace
}  // namespace filesystem
