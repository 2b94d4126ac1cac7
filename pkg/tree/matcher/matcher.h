// Path patterns matched segment by segment, with one-segment wildcards and "**".
//
// A pattern is a "/"-separated list of segments. Within a segment "*" stands for any run of
// characters (including none) and "?" for exactly one character; every other character stands for
// itself, compared as decoded UTF-8 after lower-casing both sides. A whole segment "**" also lets a
// path skip any number of segments. A path matches as soon as it reaches the end of any pattern,
// so everything at or below a pattern matches.
//
// A PathTrie is filled once (NewPathTrie, Insert) and then only read: Match keeps its state per
// call, so any number of threads may match against the same trie once filling is done.
#ifndef ORVEL_PKG_TREE_MATCHER_MATCHER_H_
#define ORVEL_PKG_TREE_MATCHER_MATCHER_H_

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tree::matcher {

class PathMatcher {
 public:
  virtual ~PathMatcher() = default;
  // True when `path` lies at or below a pattern; with `partial`, also when it lies on the way to
  // one (every segment of the path matched, the pattern goes on).
  virtual bool Match(std::string_view path, bool partial) const = 0;
};

class PathTrie final : public PathMatcher {
 public:
  // An empty trie: matches nothing (not even partially) until a pattern is inserted.
  PathTrie();
  ~PathTrie() override;
  PathTrie(PathTrie&&) noexcept;
  PathTrie& operator=(PathTrie&&) noexcept;
  PathTrie(const PathTrie&) = delete;
  PathTrie& operator=(const PathTrie&) = delete;

  // Adds patterns. Each is lower-cased, stripped of leading and trailing "/" and split on "/";
  // empty segments are skipped. A pattern that is empty or only slashes makes the trie match
  // every path. Not thread-safe against concurrent Match.
  void Insert(const std::vector<std::string>& patterns);
  void Insert(std::string_view pattern);

  bool Match(std::string_view path, bool partial) const override;

  // A dump for debugging: one line per node, its key indented by one blank per level of depth,
  // the root shown as "*"; children in no fixed order.
  std::string String() const;

 private:
  struct TrieNode;
  std::unique_ptr<TrieNode> root_;
  size_t node_count_ = 0;  // nodes below the root
};

// A trie holding `patterns`.
PathTrie NewPathTrie(const std::vector<std::string>& patterns = {});

// Lower-cases text the way path comparisons do: ASCII-only text byte by byte; other text
// character by character with the simple Unicode lower-case mapping, every byte that is not part
// of valid UTF-8 becoming U+FFFD.
std::string ToLower(std::string_view text);

// True when `segment` (already lower-cased) matches the one-segment wildcard `pattern`.
bool MatchSegment(std::string_view pattern, std::string_view segment);

}  // namespace tree::matcher

#endif  // ORVEL_PKG_TREE_MATCHER_MATCHER_H_
