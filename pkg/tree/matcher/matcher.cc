/*
 * Matches slash-separated paths against many patterns at once, by storing the patterns in a trie
 * with one node per segment and walking it with a stack of pending (node, segment position) pairs.
 * Insert and Match both lower-case their input with ToLower, trim the outer slashes and split the
 * rest, so keys and path segments meet in the same form. Literal children are found by hash
 * lookup, wildcard children by running MatchRunes over decoded characters. Insert changes the
 * nodes and node_count_, from which Match sizes its visited table, so filling must not overlap
 * with matching.
 */
#include "pkg/tree/matcher/matcher.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>
#include <utility>

namespace tree::matcher {
namespace {

constexpr char32_t kRuneError = 0xFFFD;

// Decodes one character at `s[i]`; invalid input (bad lead or continuation byte, overlong form,
// surrogate, beyond U+10FFFF, truncated) decodes as U+FFFD with a width of one byte.
char32_t DecodeRune(std::string_view s, size_t i, size_t* width) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  // The caller guarantees i < s.size(): the lead byte is read unchecked, and `left` bounds only
  // the continuation bytes.
  const uint8_t c0 = b(0);
  *width = 1;
  if (c0 < 0x80) return c0;
  const size_t left = s.size() - i;
  const auto cont = [&](size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII. For C3 A9
  // the result is (0x03 << 6) | 0x29 = 0xE9.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return kRuneError;
    *width = 2;
    return (char32_t(c0 & 0x1F) << 6) | (b(1) & 0x3F);
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return kRuneError;
    const char32_t r = (char32_t(c0 & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    // The width is still one here, so decoding resumes at the very next byte: the surrogate form
    // ED A0 80 yields three U+FFFD.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return kRuneError;
    *width = 3;
    return r;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return kRuneError;
    const char32_t r = (char32_t(c0 & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) |
                       (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    if (r < 0x10000 || r > 0x10FFFF) return kRuneError;
    *width = 4;
    return r;
  }
  return kRuneError;
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// The C.UTF-8 locale carries the Unicode simple case mappings; without it only ASCII is folded.
locale_t Utf8Locale() {
  // Created once, on first use, and never freed. If newlocale fails the handle is null, which
  // LowerRune checks before calling towlower_l.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return loc;
}

char32_t LowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  const locale_t loc = Utf8Locale();
  if (loc == locale_t{}) return r;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc));
}

std::u32string Decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t w;
    out.push_back(DecodeRune(s, i, &w));
    i += w;
  }
  return out;
}

// Classic wildcard match with backtracking to the last "*": linear in practice, never recursive.
bool MatchRunes(std::u32string_view pat, std::u32string_view str) {
  // `star` is the position of the last "*" seen and `mark` the end of the text it has absorbed so
  // far.
  size_t p = 0, s = 0, star = std::u32string_view::npos, mark = 0;
  while (s < str.size()) {
    // Tested before plain equality, since the text may itself contain "*" and the pattern's "*"
    // must still act as a wildcard.
    if (p < pat.size() && pat[p] == U'*') {
      star = p++;
      mark = s;
    } else if (p < pat.size() && (pat[p] == U'?' || pat[p] == str[s])) {
      ++p;
      ++s;
    } else if (star != std::u32string_view::npos) {
      // Let the last "*" absorb one more character and retry what follows it. For "*b" on "abb",
      // `mark` goes 0, 1, 2 until the final "b" lines up with the end of the text.
      p = star + 1;
      s = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == U'*') ++p;
  return p == pat.size();
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The pieces are views into the caller's buffer, which must outlive them. Empty pieces are kept,
// and even an empty input gives one piece.
std::vector<std::string_view> Split(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t slash = s.find('/');
    out.push_back(s.substr(0, slash));
    if (slash == std::string_view::npos) break;
    s.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

std::string ToLower(std::string_view text) {
  bool ascii = true;
  for (const char c : text) {
    if (static_cast<uint8_t>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  std::string out;
  out.reserve(text.size());
  if (ascii) {
    for (const char c : text) out.push_back((c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c);
    return out;
  }
  for (size_t i = 0; i < text.size();) {
    size_t w;
    AppendRune(out, LowerRune(DecodeRune(text, i, &w)));
    i += w;
  }
  return out;
}

bool MatchSegment(std::string_view pattern, std::string_view segment) {
  return MatchRunes(Decode(pattern), Decode(segment));
}

// Nodes are owned through `children`; the raw pointers in `wildcards` and `double_star` refer to
// those same heap objects, so they survive a rehash of the map. A "**" child appears in both.
struct PathTrie::TrieNode {
  std::string key;
  std::u32string pattern;  // the key decoded: the one-segment wildcard
  bool literal = true;     // no "*" or "?": matches only its own text
  bool is_end = false;
  size_t index = 0;  // position in creation order, for the visited set of Match
  std::unordered_map<std::string, std::unique_ptr<TrieNode>> children;
  std::vector<const TrieNode*> wildcards;  // children that are not literal
  const TrieNode* double_star = nullptr;   // the child keyed exactly "**"
};

// The special members are defined here because destroying root_ needs the complete TrieNode.
PathTrie::PathTrie() : root_(std::make_unique<TrieNode>()) {}
PathTrie::~PathTrie() = default;
PathTrie::PathTrie(PathTrie&&) noexcept = default;
PathTrie& PathTrie::operator=(PathTrie&&) noexcept = default;

void PathTrie::Insert(const std::vector<std::string>& patterns) {
  for (const std::string& p : patterns) Insert(p);
}

void PathTrie::Insert(std::string_view pattern) {
  const std::string lower = ToLower(pattern);
  TrieNode* node = root_.get();
  for (std::string_view segment : Split(Trim(lower))) {
    if (segment.empty()) continue;
    // A new entry starts as a null pointer and is filled below; an existing one is reused, so
    // patterns with a common prefix share nodes.
    auto [it, inserted] = node->children.try_emplace(std::string(segment));
    if (inserted) {
      auto child = std::make_unique<TrieNode>();
      child->key = std::string(segment);
      child->pattern = Decode(segment);
      child->literal = child->key.find_first_of("*?") == std::string::npos;
      child->index = node_count_++;
      if (!child->literal) node->wildcards.push_back(child.get());
      if (child->key == "**") node->double_star = child.get();
      it->second = std::move(child);
    }
    node = it->second.get();
  }
  // If no segment was left, `node` is still the root, and Match succeeds on its first step.
  node->is_end = true;
}

bool PathTrie::Match(std::string_view path, bool partial) const {
  const std::string lower = ToLower(path);
  const std::vector<std::string_view> segments = Split(Trim(lower));
  std::vector<std::u32string> runes;  // decoded lazily: only wildcard children need them
  // Sized up front, so references returned by rune_segment stay valid.
  runes.resize(segments.size());
  std::vector<bool> decoded(segments.size(), false);
  const auto rune_segment = [&](size_t i) -> const std::u32string& {
    if (!decoded[i]) {
      runes[i] = Decode(segments[i]);
      decoded[i] = true;
    }
    return runes[i];
  };

  // A "**" can reach the same (node, segment) pair along many routes; visit each pair once.
  const size_t width = segments.size() + 1;
  std::vector<bool> visited((node_count_ + 1) * width, false);
  std::vector<std::pair<const TrieNode*, size_t>> stack;
  const auto push = [&](const TrieNode* n, size_t i) {
    // The root takes row 0 and other nodes row index + 1, because numbering below the root also
    // starts at 0. With 3 such nodes and 4 segments there are 4 * 5 = 20 slots, and index 2 at
    // position 4 lands in the last, 3 * 5 + 4 = 19.
    const size_t slot = (n == root_.get() ? 0 : n->index + 1) * width + i;
    if (visited[slot]) return;
    visited[slot] = true;
    stack.emplace_back(n, i);
  };
  push(root_.get(), 0);
  while (!stack.empty()) {
    const auto [node, i] = stack.back();
    stack.pop_back();
    // Checked before the segments run out, so remaining segments are ignored and paths below a
    // pattern match.
    if (node->is_end) return true;
    if (i == segments.size()) {
      if (partial) return true;
      continue;
    }
    // A path segment may be spelled like a wildcard key, such as "*"; that child is left to the
    // loop below.
    if (auto it = node->children.find(std::string(segments[i]));
        it != node->children.end() && it->second->literal) {
      push(it->second.get(), i + 1);
    }
    for (const TrieNode* child : node->wildcards) {
      if (MatchRunes(child->pattern, rune_segment(i))) push(child, i + 1);
    }
    if (node->double_star != nullptr) {
      push(node, i + 1);
      push(node->double_star, i + 1);
      push(node->double_star, i);
    }
  }
  return false;
}

std::string PathTrie::String() const {
  std::string out;
  // Last in, first out: a node's whole subtree is printed before its next sibling, which keeps the
  // indentation readable as a tree.
  std::vector<std::pair<const TrieNode*, size_t>> stack{{root_.get(), 0}};
  while (!stack.empty()) {
    const auto [node, depth] = stack.back();
    stack.pop_back();
    out.append(depth, ' ');
    out.append(node == root_.get() ? std::string_view("*") : std::string_view(node->key));
    out.push_back('\n');
    for (const auto& [key, child] : node->children) stack.emplace_back(child.get(), depth + 1);
  }
  return out;
}

PathTrie NewPathTrie(const std::vector<std::string>& patterns) {
  PathTrie trie;
  trie.Insert(patterns);
  return trie;
}

}  // namespace tree::matcher
