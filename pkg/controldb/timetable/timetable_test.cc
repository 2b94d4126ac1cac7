#include "pkg/controldb/timetable/timetable.h"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace controldb::timetable {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// 2026-12-13 is a Sunday.
base::Time At(int day, int h, int m, int s, int32_t offset = 0) {
  return base::Time::Date(2026, 12, day, h, m, s)
      .Add(std::chrono::seconds(-offset))
      .WithOffset(offset);
}

TEST(TimetableTest, WeekRelativeTime) {
  const struct {
    base::Time t;
    int64_t want;
  } cases[] = {
      {At(13, 0, 0, 0), 0},
      {At(19, 23, 59, 59), OneWeekSeconds - 1},
      {At(16, 13, 5, 9), 3 * OneDaySeconds + 13 * 3600 + 5 * 60 + 9},
      // The wall clock of the time's own offset counts, not UTC's.
      {At(13, 0, 30, 0, 3600), 30 * 60},
      {At(19, 23, 0, 0, -5 * 3600), 6 * OneDaySeconds + 23 * 3600},
      // The fraction of a second is dropped.
      {At(13, 0, 0, 1).Add(std::chrono::milliseconds(999)), 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetWeekRelativeTime(c.t), c.want) << c.t.FormatRFC3339Nano();
    EXPECT_EQ(GetWeekStartTime(c.t).Add(std::chrono::seconds(GetWeekRelativeTime(c.t))),
              base::Time::Unix(c.t.Unix()))
        << c.t.FormatRFC3339Nano();
  }
}

TEST(TimetableTest, WeekStartAcrossADaylightSavingChange) {
  // Europe/Berlin moved from UTC+1 to UTC+2 at 01:00 UTC on Sunday 2026-03-29. At 10:00 that
  // Sunday (UTC+2) the week start is Sunday 00:00 at UTC+2, i.e. Saturday 23:00 winter time.
  const base::Time t = base::Time::Date(2026, 3, 29, 8, 0, 0).WithOffset(7200);
  const base::Time start = GetWeekStartTime(t);
  EXPECT_EQ(start.FormatRFC3339(), "2026-03-29T00:00:00+02:00");
  EXPECT_EQ(start.WithOffset(3600).FormatRFC3339(), "2026-03-28T23:00:00+01:00");
  EXPECT_EQ(start.Add(std::chrono::seconds(GetWeekRelativeTime(t))), t);
  // Later in the week the offset still comes from t.
  const base::Time wed = base::Time::Date(2026, 4, 1, 10, 0, 0).WithOffset(7200);
  EXPECT_EQ(GetWeekStartTime(wed).FormatRFC3339(), "2026-03-29T00:00:00+02:00");
}

std::map<std::string, bool> Weekdays() {
  return {{"mon", true}, {"tue", true},  {"wed", true}, {"thu", true},
          {"fri", true}, {"sat", false}, {"sun", false}};
}

TEST(TimetableTest, NoSlices) {
  const Timetable cases[] = {
      {28800, 64800, Weekdays(), 0},                         // no slice length
      {28800, 64800, Weekdays(), -3600},                     // negative slice length
      {28800, 64800, {{"sat", false}}, 3600},                // no enabled day
      {28800, 64800, {}, 3600},                              // days absent
      {36000, 36000, Weekdays(), 3600},                      // End equal to Start
      {0, 86400, {{"Mon", true}, {"holiday", true}}, 3600},  // unknown keys
  };
  for (const Timetable& t : cases) EXPECT_THAT(t.GetIntervals(), IsEmpty());
}

TEST(TimetableTest, BusinessHoursGiveFiveSlicesPerWeekday) {
  const std::vector<Slice> got = Timetable{28800, 64800, Weekdays(), 7200}.GetIntervals();
  EXPECT_EQ(got.size(), 25u);
  std::vector<Slice> monday;
  std::copy_if(got.begin(), got.end(), std::back_inserter(monday),
               [](const Slice& s) { return s.Start / OneDaySeconds == 1; });
  const int64_t d = OneDaySeconds;
  EXPECT_THAT(monday, ElementsAre(Slice{d + 28800, d + 36000}, Slice{d + 36000, d + 43200},
                                  Slice{d + 43200, d + 50400}, Slice{d + 50400, d + 57600},
                                  Slice{d + 57600, d + 64800}));
}

TEST(TimetableTest, WindowPastMidnightAndShorterLastSlice) {
  // Saturday 22:00 to 02:00 runs past the end of the week.
  const int64_t sat = 6 * OneDaySeconds;
  EXPECT_THAT((Timetable{79200, 7200, {{"sat", true}}, 3600}.GetIntervals()),
              ElementsAre(Slice{sat + 79200, sat + 82800}, Slice{sat + 82800, OneWeekSeconds},
                          Slice{OneWeekSeconds, OneWeekSeconds + 3600},
                          Slice{OneWeekSeconds + 3600, OneWeekSeconds + 7200}));
  // A whole day in slices of seven hours: the last is three hours long.
  EXPECT_THAT(
      (Timetable{0, 86400, {{"sun", true}}, 25200}.GetIntervals()),
      ElementsAre(Slice{0, 25200}, Slice{25200, 50400}, Slice{50400, 75600}, Slice{75600, 86400}));
}

TEST(TimetableTest, DayNumbers) {
  const char* keys[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(DayNumber(keys[i]), i);
  EXPECT_EQ(DayNumber("Sun"), std::nullopt);
  EXPECT_EQ(DayNumber(""), std::nullopt);
}

}  // namespace
}  // namespace controldb::timetable
