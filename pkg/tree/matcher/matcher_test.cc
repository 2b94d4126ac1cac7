#include "pkg/tree/matcher/matcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tree::matcher {
namespace {

TEST(MatchSegmentTest, Wildcards) {
  struct Case {
    const char* pattern;
    const char* segment;
    bool want;
  };
  const Case cases[] = {
      {"file?.log", "file1.log", true},
      {"file?.log", "file10.log", false},
      {"file?.log", "file.log", false},
      {"*.log", ".log", true},
      {"*.log", "a.log.gz", false},
      {"*", "", true},
      {"***", "", true},
      {"**", "anything", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"?", "", false},
      // "?" is one character, not one byte.
      {"?", "\xc3\xa9", true},
      {"caf?", "caf\xc3\xa9", true},
      {"??", "\xc3\xa9", false},
      // No escapes and no classes: brackets and backslashes are plain characters.
      {"[ab]", "a", false},
      {"[ab]", "[ab]", true},
      {"a\\*", "a\\xyz", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchSegment(c.pattern, c.segment), c.want) << c.pattern << " vs " << c.segment;
  }
}

TEST(ToLowerTest, UnicodeAndInvalidBytes) {
  EXPECT_EQ(ToLower("/Home/BOB"), "/home/bob");
  EXPECT_EQ(ToLower("\xc3\x84RGER"), "\xc3\xa4rger");  // Ä -> ä, and the ASCII letters too
  EXPECT_EQ(ToLower("\xce\x91"), "\xce\xb1");          // Greek capital alpha
  // Bytes that are not UTF-8 become U+FFFD, one per byte, as the comparison form of a path.
  EXPECT_EQ(ToLower("A\xff\x80"), "a\xef\xbf\xbd\xef\xbf\xbd");
}

struct MatchCase {
  std::vector<std::string> patterns;
  std::string path;
  bool partial;
  bool want;
};

TEST(PathTrieTest, Match) {
  const MatchCase cases[] = {
      // Everything at or below a pattern matches; a longer name does not.
      {{"./tmp"}, "./tmp", false, true},
      {{"./tmp"}, "./tmp/a", false, true},
      {{"./tmp"}, "./tmp/a/b", false, true},
      {{"./tmp"}, "./tmpx", false, false},
      {{"./tmp/"}, "./tmp", false, true},
      // "**" stands for no, one or several segments.
      {{"**/.orvel/"}, "./.orvel", false, true},
      {{"**/.orvel/"}, "./a/b/.orvel", false, true},
      {{"**/.orvel/"}, "./a/b/.orvel/tracking.sqlite", false, true},
      {{"**/.orvel/"}, "./a/b/orvel", false, false},
      {{"./**/.cache/"}, "./.cache", false, true},
      {{"./**/.cache/"}, "./x/y/z/.cache/f", false, true},
      {{"./home/**/.cache/"}, "./home/u/.cache", false, true},
      {{"./home/**/.cache/"}, "./srv/u/.cache", false, false},
      // Case is ignored on both sides.
      {{"/Home/Bob"}, "./home/BOB/x", false, false},  // no "./" prefix: root segment differs
      {{"./Home/Bob"}, "./home/BOB/x", false, true},
      // Partial matches: on the way to a pattern.
      {{"./home/bob/docs"}, "./home", true, true},
      {{"./home/bob/docs"}, "./home", false, false},
      {{"./home/bob/docs"}, "./home/alice", true, false},
      {{"./home/bob/docs"}, "./home/bob/docs/a/b.txt", false, true},
      // Only slashes, or empty: the whole volume.
      {{"/"}, "./anything/at/all", false, true},
      {{"/"}, ".", false, true},
      {{""}, "./x", true, true},
      // An empty trie matches nothing, not even partially.
      {{}, ".", true, false},
      {{}, "./x", false, false},
      // Empty segments in a pattern are skipped.
      {{".//a///b/"}, "./a/b", false, true},
      // One-segment wildcards inside the trie.
      {{"./*/.config/app"}, "./u/.config/app/x", false, true},
      {{"./*/.config/app"}, "./u/v/.config/app", false, false},
      {{"./a?c"}, "./abc", false, true},
      // A node with a "**" child may skip segments before any of its children.
      {{"./home/*/.config/app", "./home/**/.cache"}, "./home/a/b/.config/app", false, true},
      // Special characters are plain characters.
      {{"./my dir/f (1).txt"}, "./My Dir/F (1).TXT", false, true},
      {{"./a+b/c$"}, "./a+b/c$", false, true},
      // Names that are not UTF-8 match a pattern holding the same bytes.
      {{"./bad\xff\x80"}, "./bad\xff\x80/x", false, true},
      {{"./bad?"}, "./bad\xff", false, true},
  };
  for (const MatchCase& c : cases) {
    const PathTrie trie = NewPathTrie(c.patterns);
    EXPECT_EQ(trie.Match(c.path, c.partial), c.want)
        << "path " << c.path << " partial " << c.partial << "\n"
        << trie.String();
  }
}

TEST(PathTrieTest, ManyDoubleStarsStayCheap) {
  // Without memoising (node, segment) pairs this pattern explores exponentially many routes.
  PathTrie trie = NewPathTrie({"**/**/**/**/**/**/**/**/nomatch"});
  std::string path = ".";
  for (int i = 0; i < 200; ++i) path += "/s";
  EXPECT_FALSE(trie.Match(path, false));
  trie.Insert("**/**/s/**/s");
  EXPECT_TRUE(trie.Match(path, false));
}

TEST(PathTrieTest, StringDumpsOneLinePerNode) {
  const PathTrie trie = NewPathTrie({"./a/b"});
  EXPECT_EQ(trie.String(), "*\n .\n  a\n   b\n");
}

}  // namespace
}  // namespace tree::matcher
