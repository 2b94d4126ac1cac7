/*
 * Pins the exact texts, signs and offsets that the helpers produce, mostly through tables of
 * inputs and wanted results. The context tests use real waits, with a one-hour limit where the
 * context should end the wait first. The BlockWriter test records what its two callbacks receive
 * and compares that with the offsets.
 */
#include "pkg/sinkkit/helpers.h"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sinkkit {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// The string literals holding "a\xff..." are split before "b" because a hex escape takes in every
// hex digit that follows, and "b" is one. The truncated sequence E2 82 is reported as one run,
// both alone and after valid text.
TEST(SanitizeUTF8Test, ReplacesInvalidRuns) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"plain/dir/é日本🎉", "plain/dir/é日本🎉"},
      {"a\xff\xfe"
       "b",
       "a{0xFFFE}b"},
      {"\xe2\x82", "{0xE282}"},
      {"x\xe2\x82", "x{0xE282}"},
      // An encoded replacement character joins the run.
      {"a\xff\xef\xbf\xbd"
       "b",
       "a{0xFFEFBFBD}b"},
      // Separate runs stay separate.
      {"\x80z\x81", "{0x80}z{0x81}"},
      // Surrogates and overlong forms are not proper characters.
      {"\xed\xa0\x80", "{0xEDA080}"},
      {"\xc0\xaf", "{0xC0AF}"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeUTF8(c.in), c.want);
}

// The unit is chosen before rounding: 1048575 is below 1 MiB, so it is divided by 1024, giving
// 1023.999, which prints as 1024.00 KiB. UINT64_MAX is just under 2^64, and dividing by 2^50
// rounds to 16384.00 PiB, as no larger unit exists.
TEST(FormatSizeTest, Units) {
  struct Case {
    uint64_t in;
    std::string want;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.00 KiB"},
      {1536, "1.50 KiB"},
      {1048575, "1024.00 KiB"},
      {1048576, "1.00 MiB"},
      {uint64_t{1} << 30, "1.00 GiB"},
      {(uint64_t{1} << 40) * 3 / 2, "1.50 TiB"},
      {uint64_t{1} << 50, "1.00 PiB"},
      {UINT64_MAX, "16384.00 PiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatSize(c.in), c.want) << c.in;
  EXPECT_EQ(ReadableSize(1536), "1.50 KiB (1536 bytes)");
  EXPECT_EQ(ReadableSize(5), "5 B (5 bytes)");
}

// The 1 ns, 0 ns and 999 ms cases all divide by one second. With 4 s the real duration counts: 10
// MiB / 4 is 2.50.
TEST(FormatSizeTest, SpeedInMiBPS) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  EXPECT_EQ(SpeedInMiBPS(3145728, nanoseconds(1)), "3.00 MiB/s");
  EXPECT_EQ(SpeedInMiBPS(0, nanoseconds(0)), "0.00 MiB/s");
  EXPECT_EQ(SpeedInMiBPS(1048576, std::chrono::milliseconds(999)), "1.00 MiB/s");
  EXPECT_EQ(SpeedInMiBPS(10 * 1048576, seconds(4)), "2.50 MiB/s");
  EXPECT_EQ(SpeedInMiBPS(1536 * 1024, seconds(1)), "1.50 MiB/s");
}

// "a\xff" against "a\x01" gives 2: one common byte, and 0xFF is the larger when compared unsigned.
TEST(CompareStringTest, SignedPrefixLength) {
  struct Case {
    std::string a, b;
    int64_t want;
  } cases[] = {
      {"abc", "abd", -3}, {"ab", "abc", -3}, {"abc", "ab", 3}, {"b", "a", 1},
      {"", "", 0},        {"x", "x", 0},     {"", "a", -1},    {"a\xff", "a\x01", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(CompareString(c.a, c.b), c.want) << c.a << " " << c.b;
}

TEST(ListHelpersTest, FilterAndMapKeepOrder) {
  std::vector<int> v{5, 2, 8, 3};
  EXPECT_THAT(Filter(v, [](int x) { return x > 2; }), ElementsAre(5, 8, 3));
  EXPECT_THAT(Map(v, [](int x) { return std::to_string(x); }), ElementsAre("5", "2", "8", "3"));
}

TEST(ContextHelpersTest, WaitAndCheck) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  EXPECT_FALSE(IsContextCanceled(ctx));
  EXPECT_FALSE(WaitForContextCancel(ctx, 1ms));
  cancel();
  EXPECT_TRUE(IsContextCanceled(ctx));
  // Would block for an hour if the cancellation were not seen at once.
  EXPECT_TRUE(WaitForContextCancel(ctx, 1h));

  // A context that ends by its deadline must look the same to both helpers as one that was
  // cancelled.
  auto [dctx, dcancel] = base::WithTimeout(base::Context::Background(), 1ms);
  EXPECT_TRUE(WaitForContextCancel(dctx, 1h));
  EXPECT_TRUE(IsContextCanceled(dctx));
}

// The offsets run 0, 4, 8, 10: "skip" moves the offset from 4 to 8 without reaching the write
// callback, so "xy" lands at 8. "oops" fails in the filter and "bad" in the write, both at 10,
// which is why the filter sees 10 twice.
TEST(BlockWriterTest, FiltersWritesAndCountsOffsets) {
  std::vector<std::pair<int64_t, std::string>> written;
  std::vector<int64_t> filtered;
  BlockWriter w(
      [&](int64_t off, std::string_view b) {
        if (b == "bad") return base::Status::Error("write failed");
        written.emplace_back(off, std::string(b));
        return base::OkStatus();
      },
      [&](int64_t off, std::string_view b) -> base::Result<bool> {
        filtered.push_back(off);
        if (b == "oops") return base::Status::Error("filter failed");
        return b != "skip";
      });
  ASSERT_TRUE(w.Write("abcd").ok());
  ASSERT_TRUE(w.Write("skip").ok());  // skipped but counted
  ASSERT_TRUE(w.Write("xy").ok());
  EXPECT_EQ(w.Write("oops").message(), "filter failed");
  EXPECT_EQ(w.Write("bad").message(), "write failed");
  EXPECT_EQ(w.GetOffset(), 10);  // failed blocks do not move it
  EXPECT_THAT(written, ElementsAre(std::pair<int64_t, std::string>{0, "abcd"},
                                   std::pair<int64_t, std::string>{8, "xy"}));
  EXPECT_THAT(filtered, ElementsAre(0, 4, 8, 10, 10));
  // SetOffset replaces the position, and later blocks count on from there: "z" is written at 100
  // and leaves 101.
  w.SetOffset(100);
  ASSERT_TRUE(w.Write("z").ok());
  EXPECT_EQ(written.back().first, 100);
  EXPECT_EQ(w.GetOffset(), 101);
}

}  // namespace
}  // namespace sinkkit
