/*
 * Pins the zero value, text forms, date arithmetic and duration notation to fixed expected values.
 * Parsing is checked in both directions, from text to instant and offset and back to the same
 * text. The cases favour boundaries such as leap days, instants before 1970 and fractions with
 * zeros at either end.
 */
#include "pkg/base/time.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(TimeTest, ZeroTimeIsGoZeroAndRoundTrips) {
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Unix(), -62135596800);
  EXPECT_EQ(zero.FormatRFC3339Nano(), "0001-01-01T00:00:00Z");
  auto parsed = Time::ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(parsed->IsZero());
  EXPECT_FALSE(Time::Unix(0).IsZero());
}

TEST(TimeTest, FormatsRfc3339) {
  const Time t = Time::Unix(1714745229, 120000000);
  EXPECT_EQ(t.FormatRFC3339Nano(), "2024-05-03T14:07:09.12Z");
  EXPECT_EQ(t.FormatRFC3339Millis(), "2024-05-03T14:07:09.120Z");
  EXPECT_EQ(t.FormatRFC3339(), "2024-05-03T14:07:09Z");
  EXPECT_EQ(t.WithOffset(2 * 3600).FormatRFC3339Millis(), "2024-05-03T16:07:09.120+02:00");
  // The offset is -19800 seconds, or 330 minutes, written as -05:30.
  EXPECT_EQ(t.WithOffset(-(5 * 3600 + 30 * 60)).FormatRFC3339Nano(),
            "2024-05-03T08:37:09.12-05:30");
  EXPECT_EQ(Time::Unix(1714745229, 123456789).FormatRFC3339Nano(),
            "2024-05-03T14:07:09.123456789Z");
  // 999999 ns is just under a millisecond and must be cut off, not rounded up.
  EXPECT_EQ(Time::Unix(1714745229, 999999).FormatRFC3339Millis(), "2024-05-03T14:07:09.000Z");
}

TEST(TimeTest, ParsesRfc3339) {
  struct Case {
    const char* text;
    int64_t unix;
    int32_t nanos;
    int32_t offset;
  } cases[] = {
      {"2024-05-03T14:07:09Z", 1714745229, 0, 0},
      {"2024-05-03T16:07:09.5+02:00", 1714745229, 500000000, 7200},
      {"1969-12-31T23:59:59.999999999Z", -1, 999999999, 0},
      {"2024-02-29T00:00:00-01:00", 1709168400, 0, -3600},
  };
  for (const auto& c : cases) {
    auto t = Time::ParseRFC3339(c.text);
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.status().message();
    EXPECT_EQ(t->Unix(), c.unix) << c.text;
    EXPECT_EQ(t->Nanosecond(), c.nanos) << c.text;
    EXPECT_EQ(t->Offset(), c.offset) << c.text;
    // The inputs are already in the form the formatter produces, so the text must come back
    // unchanged.
    EXPECT_EQ(t->FormatRFC3339Nano(), c.text);
  }
  // In order: empty, no time, no zone, month 13, 29 February in a common year, a point without
  // digits, and trailing text.
  for (const char* bad :
       {"", "2024-05-03", "2024-05-03T14:07:09", "2024-13-01T00:00:00Z", "2023-02-29T00:00:00Z",
        "2024-05-03T14:07:09.Z", "2024-05-03T14:07:09Zx"}) {
    EXPECT_FALSE(Time::ParseRFC3339(bad).ok()) << bad;
  }
}

TEST(TimeTest, ArithmeticAndCivil) {
  const Time t = Time::Date(2024, 3, 1, 0, 0, 0);
  EXPECT_EQ(t.Add(std::chrono::seconds(-1)).FormatRFC3339(), "2024-02-29T23:59:59Z");
  // 2024 is a leap year, so 29 February lies between the two dates and makes it 48 hours.
  EXPECT_EQ(t.Sub(Time::Date(2024, 2, 28)), std::chrono::hours(48));
  EXPECT_EQ(t.ToCivil().weekday, 5);  // a Friday
  EXPECT_LT(Time(), t);
  EXPECT_EQ(Time::Date(2024, 13, 1), Time::Date(2025, 1, 1));
  // A whole second survives the trip through system_clock whatever its tick.
  EXPECT_EQ(Time::FromSystem(t.ToSystem()), t);
}

TEST(TimeTest, DurationsInGoNotation) {
  using namespace std::chrono_literals;
  struct Case {
    Duration d;
    const char* text;
  } cases[] = {{0s, "0s"},       {300ms, "300ms"},   {1500ms, "1.5s"},
               {2min, "2m0s"},   {1h, "1h0m0s"},     {1us, "1\xC2\xB5s"},
               {100ns, "100ns"}, {-1500ms, "-1.5s"}, {3723s + 5ms, "1h2m3.005s"},
               {1500us, "1.5ms"}};
  // The cases cover each unit, zero parts kept after a larger unit, trimmed fractions and a
  // negative value.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.text);
}

}  // namespace
}  // namespace base
