/*
 * Writes small files into a temporary directory, parses them and compares the entries or the
 * error. One seed text is read with both kinds of line end against the same expected list. The
 * other tests cover lines that must be ignored, failures to open, and the length limit from both
 * sides.
 */
#include "pkg/sinkkit/ini.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/util/temp_dir.h"

namespace sinkkit {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Mixes settings with near misses: a key before any section, blanks around key and value, a
// section name with a hyphen, an empty value, a line without a key and an empty section name.
constexpr char kSeed[] =
    "level=debug\n"
    "[agent]\n"
    "  loop_sync_time =  300  \n"
    "[my-section]\n"
    "keep = a = b ; note\n"
    "empty=\n"
    " = x\n"
    "[]\n";

// "keep" and "empty" belong to "agent" because "[my-section]" is no valid header and does not end
// that section. " = x" and "[]" leave no entry.
std::vector<GroupKeyValue> SeedEntries() {
  return {{"", "level", "debug"},
          {"agent", "loop_sync_time", "300"},
          {"agent", "keep", "a = b ; note"},
          {"agent", "empty", ""}};
}

TEST(ParseInitializationFileTest, SeedFile) {
  testing_util::TempDir dir;
  auto got = ParseInitializationFile(dir.WriteFile("seed.ini", kSeed));
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(*got, SeedEntries());

  // CRLF line ends, and a last line without a line end.
  std::string crlf;
  for (char c : std::string(kSeed)) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  // The appended last line ends in a lone carriage return, which must not become part of the value
  // "1".
  auto got_crlf = ParseInitializationFile(dir.WriteFile("crlf.ini", crlf + "[s]\r\nlast=1\r"));
  ASSERT_TRUE(got_crlf.ok());
  auto want = SeedEntries();
  want.push_back({"s", "last", "1"});
  EXPECT_EQ(*got_crlf, want);
}

// None of the lines before "[Tabbed]" may add an entry or set a section. The two "Key" lines that
// follow must both survive, in order and with the quotes kept.
TEST(ParseInitializationFileTest, LinesThatAreNotSettings) {
  testing_util::TempDir dir;
  auto got = ParseInitializationFile(dir.WriteFile("x.ini",
                                                   "; comment = 1\n"
                                                   "# hash = 2\n"
                                                   "a.b = 3\n"
                                                   "a-b = 4\n"
                                                   "[sec] trailing\n"
                                                   "[ spaced ]\n"
                                                   "\t[Tabbed]\t\n"
                                                   "Key=\"quoted\" \n"
                                                   "Key= again\n"
                                                   "\n"));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (std::vector<GroupKeyValue>{{"Tabbed", "Key", "\"quoted\""},
                                              {"Tabbed", "Key", "again"}}));
}

TEST(ParseInitializationFileTest, Errors) {
  testing_util::TempDir dir;
  auto missing = ParseInitializationFile(dir.Path("missing.ini"));
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.status().message(), StartsWith("failed to open file - open("));
  EXPECT_TRUE(base::Is(missing.status(), base::kNotFound));

  // The second line alone is over the limit. The valid "a=1" before it does not rescue the call,
  // which returns the error instead of entries.
  auto long_line = ParseInitializationFile(
      dir.WriteFile("long.ini", "a=1\nb=" + std::string(70000, 'x') + "\n"));
  ASSERT_FALSE(long_line.ok());
  EXPECT_THAT(long_line.status().message(), StartsWith("error reading file - "));

  // The limits: 65536 bytes with the line end, 65535 without.
  const std::string max_value(65536 - 3, 'v');  // "k=" + value + "\n" = 65536
  auto at_limit = ParseInitializationFile(dir.WriteFile("limit.ini", "k=" + max_value + "\n"));
  ASSERT_TRUE(at_limit.ok());
  EXPECT_EQ(at_limit->at(0).Value, max_value);
  // Without a line feed, "k=" + 65532 + 1 is 65535 bytes and passes.
  EXPECT_TRUE(
      ParseInitializationFile(dir.WriteFile("last.ini", "k=" + max_value.substr(1) + "v")).ok());
  // "k=" + 65533 + 1 is 65536 bytes with no line feed, one too many.
  EXPECT_FALSE(ParseInitializationFile(dir.WriteFile("over.ini", "k=" + max_value + "v")).ok());

  // An empty file is a success with no entries, not an error.
  auto empty = ParseInitializationFile(dir.WriteFile("empty.ini", ""));
  ASSERT_TRUE(empty.ok());
  EXPECT_THAT(*empty, IsEmpty());
}

}  // namespace
}  // namespace sinkkit
