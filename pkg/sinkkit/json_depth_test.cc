/*
 * Tests the nesting check at its limit and one level past it, and with text that could mislead a
 * bracket counter. A second test gives KindName a document far deeper than that limit, and one
 * value of every other kind.
 */
#include "pkg/sinkkit/json_depth.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/sinkkit/gojson_kind.h"

namespace sinkkit::gojson {
namespace {

// `depth` arrays, one inside the other.
std::string Arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Runs a table of texts through CheckNesting; the rejected ones must also carry the exact kind and
// message.
TEST(CheckNestingTest, CountsOnlyOpenArraysAndObjectsOutsideStrings) {
  const int max = kMaxNestingDepth;
  // Objects and arrays mixed, `n` levels: {"a":[{"a":[...]}]}
  const auto mixed = [](int n) {
    // Openers are appended and closers put in front, so they mirror each other: n = 2 gives
    // {"a":[1]}.
    std::string open, close;
    for (int i = 0; i < n; ++i) {
      open += i % 2 == 0 ? "{\"a\":" : "[";
      close.insert(0, i % 2 == 0 ? "}" : "]");
    }
    return open + "1" + close;
  };
  std::string siblings = "[";
  // With the limit at 512 this is 1536 copies of "[[]]" in one array: over 3000 opening brackets,
  // yet never more than 3 open at once.
  for (int i = 0; i < 3 * max; ++i) siblings += (i ? "," : "") + Arrays(2);
  siblings += "]";
  const std::string brackets_in_string = "[\"" + std::string(3 * max, '[') + "\"]";
  // The JSON string starts with an escaped quote. If that quote ended the string, the 1536 braces
  // after it would count and the text would be refused.
  const std::string escaped_quote = "[\"\\\"" + std::string(3 * max, '{') + "\"]";
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"scalar", "42", true},
      {"arrays at the limit", Arrays(max), true},
      {"arrays past the limit", Arrays(max + 1), false},
      {"objects and arrays at the limit", mixed(max), true},
      {"objects and arrays past the limit", mixed(max + 1), false},
      {"closed siblings do not add up", siblings, true},
      {"brackets inside a string", brackets_in_string, true},
      {"an escaped quote does not end the string", escaped_quote, true},
      {"unclosed brackets past the limit", std::string(max + 1, '{'), false},
      {"stray closers do not lend depth", std::string(10, ']') + Arrays(max), true},
  };
  for (const auto& c : cases) {
    const base::Status s = CheckNesting(c.text);
    EXPECT_EQ(s.ok(), c.ok) << c.name << ": " << s.message();
    if (!c.ok) {
      EXPECT_TRUE(base::Is(s, base::kInvalidArgument)) << c.name;
      // The number is written out, so a change of kMaxNestingDepth has to change this text too.
      EXPECT_EQ(s.message(), "JSON nested deeper than 512 levels") << c.name;
    }
  }
}

// Naming the kind of a document of the other type reads its tag and does not convert it; a
// conversion would copy this document recursively, level by level, and overflow the stack.
TEST(KindNameTest, DeepDocumentOfEitherTypeIsNamedWithoutCopying) {
  const std::string text = Arrays(200000);
  const auto ordered = nlohmann::ordered_json::parse(text);
  EXPECT_STREQ(KindName(ordered), "array");
  // Indexing yields a reference, so this value still has 199999 levels below the outer array and
  // is not copied either.
  EXPECT_STREQ(KindName(ordered[0]), "array");
  const auto plain = nlohmann::json::parse(R"({"a":null,"b":true,"c":"x","d":1.5,"e":-1,"f":2})");
  // In the order of the keys a to f, which nlohmann::json keeps sorted. The numbers 1.5, -1 and 2
  // are stored as three different types but share one name.
  const char* want[] = {"null", "bool", "string", "number", "number", "number"};
  int i = 0;
  for (const auto& [key, value] : plain.items()) EXPECT_STREQ(KindName(value), want[i++]) << key;
  EXPECT_STREQ(KindName(plain), "object");
}

}  // namespace
}  // namespace sinkkit::gojson
