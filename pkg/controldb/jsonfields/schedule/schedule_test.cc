/*
 * Exercises the schedule record from its JSON text to the computed trigger. Tables of cases feed
 * FromString, GetTimetable and GetNext, with error texts compared whole, including the order in
 * which causes and contexts are joined. The expected times rest on two agent seeds whose hashes
 * are pinned in the Fnv1a test; if the hash changed, those times would change with it. A sweep
 * over a week checks the bounds of the result rather than exact times, and a fixture that switches
 * the process time zone covers daylight saving.
 */
#include "pkg/controldb/jsonfields/schedule/schedule.h"

#include <stdlib.h>
#include <time.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace controldb::jsonfields::schedule {
namespace {

using timetable::Timetable;

std::map<std::string, bool> All() { return DaysOfTheWeek{1, 1, 1, 1, 1, 1, 1}.ToDays(); }

// The failing rows cover two stages: decoding errors end in "failed to unmarshall schedule", while
// a record that decodes but has a bad type or lacks a needed field ends in "invalid schedule". An
// empty object and a JSON null both reach the second stage with an empty type.
TEST(ScheduleTest, FromString) {
  const struct {
    const char* text;
    // Empty means that reading must fail with exactly the text in error.
    std::optional<Schedule> want;
    const char* error;
  } cases[] = {
      {R"({"type":"interval","interval":"4h"})", Schedule{"interval", "4h"}, ""},
      // Presence only: the interval's form is checked later.
      {R"({"type":"interval","interval":"0h"})", Schedule{"interval", "0h"}, ""},
      {R"({"type":"custom","interval":"2h","startTime":"22:00","endTime":"03:00",
          "days":{"sat":true},"note":"x"})",
       Schedule{"custom", "2h", "22:00", "03:00", DaysOfTheWeek{.Sat = true}}, ""},
      // Keys match regardless of case; fields of other types are kept but ignored.
      {R"({"TYPE":"businessHours","startTime":"1:00","days":{}})",
       Schedule{"businessHours", {}, "1:00", {}, DaysOfTheWeek{}}, ""},
      {R"({"type":"demoEveryMinute","interval":null})", Schedule{"demoEveryMinute"}, ""},
      {"", {}, "unexpected end of JSON input\nfailed to unmarshall schedule"},
      {"[1]",
       {},
       "json: cannot unmarshal array into a schedule record\nfailed to unmarshall schedule"},
      {R"({"type":5})",
       {},
       "json: cannot unmarshal number 5 into field schedule.type of type string\n"
       "failed to unmarshall schedule"},
      {R"({"type":"custom","days":{"mon":"yes"}})",
       {},
       "json: cannot unmarshal string into field schedule.days.mon of type bool\n"
       "failed to unmarshall schedule"},
      {"{}", {}, "invalid schedule type: \ninvalid schedule"},
      {"null", {}, "invalid schedule type: \ninvalid schedule"},
      {R"({"type":"weekly"})", {}, "invalid schedule type: weekly\ninvalid schedule"},
      {R"({"type":"Interval","interval":"4h"})",
       {},
       "invalid schedule type: Interval\ninvalid schedule"},
      {R"({"type":"interval"})", {}, "interval is required for type interval\ninvalid schedule"},
      {R"({"type":"custom","startTime":"1:00"})",
       {},
       "interval is required for type custom\ninvalid schedule"},
      {R"({"type":"custom","interval":"1h","endTime":"2:00","days":{}})",
       {},
       "startTime is required for type custom\ninvalid schedule"},
      {R"({"type":"custom","interval":"1h","startTime":"1:00","days":{}})",
       {},
       "endTime is required for type custom\ninvalid schedule"},
      {R"({"type":"custom","interval":"1h","startTime":"1:00","endTime":"2:00","days":null})",
       {},
       "days is required for type custom\ninvalid schedule"},
  };
  for (const auto& c : cases) {
    base::Result<Schedule> got = FromString(c.text);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.status().message();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      EXPECT_EQ(got.status().message(), c.error) << c.text;
    }
  }
}

// A record from the commander nested past the kit's bound is refused before it is parsed; at the
// bound it is read as usual, a deep value of the wrong type included.
TEST(ScheduleTest, FromStringBoundsNesting) {
  // Builds n nested arrays; the enclosing object adds one level, so arrays(511) reaches the bound
  // of 512 and arrays(512) passes it.
  const auto arrays = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  const std::string head = R"({"type":"interval","interval":"4h",)";
  const std::string too_deep = "JSON nested deeper than 512 levels\nfailed to unmarshall schedule";
  // Under days.mon two objects enclose the arrays, so 510 of them reach the same bound. The last
  // row's braces are never closed, yet the nesting error is expected, which shows that depth is
  // checked before syntax.
  const struct {
    std::string text;
    std::string error;  // empty: the record is read
  } cases[] = {
      {head + R"("note":)" + arrays(511) + "}", ""},
      {head + R"("days":)" + arrays(511) + "}",
       "json: cannot unmarshal array into field schedule.days of type DaysOfTheWeek\n"
       "failed to unmarshall schedule"},
      {head + R"("days":{"mon":)" + arrays(510) + "}}",
       "json: cannot unmarshal array into field schedule.days.mon of type bool\n"
       "failed to unmarshall schedule"},
      {head + R"("note":)" + arrays(512) + "}", too_deep},
      {head + R"("days":)" + arrays(100000) + "}", too_deep},
      {head + R"("type":)" + std::string(100000, '{'), too_deep},
  };
  for (const auto& c : cases) {
    base::Result<Schedule> got = FromString(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.status().message();
      // The deep note member is unknown to the record, so it must leave no trace in the result.
      EXPECT_EQ(*got, (Schedule{"interval", "4h"}));
    } else {
      EXPECT_EQ(got.status().message(), c.error) << c.text.substr(0, 60);
    }
  }
}

TEST(ScheduleTest, WritesPresentFieldsInOrder) {
  EXPECT_EQ((Schedule{"custom", "2h", "22:00", "03:00", DaysOfTheWeek{.Sat = true}}.ToJSON()),
            R"({"type":"custom","interval":"2h","startTime":"22:00","endTime":"03:00",)"
            R"("days":{"mon":false,"tue":false,"wed":false,"thu":false,"fri":false,"sat":true,)"
            R"("sun":false}})");
  EXPECT_EQ((Schedule{"interval", "4h"}.ToJSON()), R"({"type":"interval","interval":"4h"})");
  // type is written even when empty, although FromString would refuse this text.
  EXPECT_EQ(Schedule{}.ToJSON(), R"({"type":""})");
  // Written text reads back to the same record.
  const Schedule s{"custom", "<1>h", "-2:00", "2:00", DaysOfTheWeek{.Sun = true}};
  // The interval "<1>h" would fail in ParseInterval, but reading checks presence only, so a text
  // with angle brackets can serve for the round trip.
  EXPECT_EQ(*FromString(s.ToJSON()), s);
}

// Works on records built directly, which skips SanityCheck; this is how rows with a missing
// interval, missing days or an unknown type reach the errors of GetTimetable itself.
TEST(ScheduleTest, GetTimetable) {
  const DaysOfTheWeek sat{.Sat = true};
  const DaysOfTheWeek weekdays{1, 1, 1, 1, 1, 0, 0};
  // Custom windows are measured modulo a day: 22:00 to 03:00 is 5 hours, 30:00 to 2:00 is -28 + 24
  // = -4 hours and refused, and both 8:00 to 8:00 and 0:00 to 24:00 come out as zero. The row with
  // hours "x" and "y" expects the interval error, because the interval is read before the hours.
  const struct {
    Schedule s;
    std::optional<Timetable> want;
    const char* error;
  } cases[] = {
      {{"demoEveryMinute"}, Timetable{0, 86400, All(), 60}, ""},
      {{"demoEvery5Minutes"}, Timetable{0, 86400, All(), 300}, ""},
      {{"interval", "5h"}, Timetable{0, 86400, All(), 18000}, ""},
      {{"interval", "+48h"}, Timetable{0, 86400, All(), 172800}, ""},
      {{"businessHours", "9h", "1:00", "2:00", sat},
       Timetable{28800, 64800, weekdays.ToDays(), 7200},
       ""},
      {{"custom", "2h", "22:00", "03:00", sat}, Timetable{79200, 10800, sat.ToDays(), 7200}, ""},
      // An interval longer than the window gives one slice per window.
      {{"custom", "8h", "22:00", "2:00", sat}, Timetable{79200, 7200, sat.ToDays(), 14400}, ""},
      {{"custom", "1h", "-2:00", "2:00", sat}, Timetable{-7200, 7200, sat.ToDays(), 3600}, ""},
      {{"custom", "1h", "0:00", "24:00", sat}, {}, "schedule duration is less than an hour"},
      {{"interval", "0h"}, {}, "schedule interval is less than an hour"},
      {{"interval", "-3h"}, {}, "schedule interval is less than an hour"},
      {{"interval", "4"}, {}, "unrecognized interval format\nerror parsing interval"},
      {{"interval", ""}, {}, "unrecognized interval format\nerror parsing interval"},
      {{"interval"}, {}, "interval is required for type interval\nerror parsing interval"},
      {{"interval", "h"},
       {},
       "strconv.Atoi: parsing \"\": invalid syntax\nfailed to parse interval\nerror parsing "
       "interval"},
      {{"interval", "1.5h"},
       {},
       "strconv.Atoi: parsing \"1.5\": invalid syntax\nfailed to parse interval\n"
       "error parsing interval"},
      {{"interval", "99999999999999999999h"},
       {},
       "strconv.Atoi: parsing \"99999999999999999999\": value out of range\n"
       "failed to parse interval\nerror parsing interval"},
      {{"interval", "8761h"},
       {},
       "interval out of range: 8761h (at most 8760h)\nerror parsing interval"},
      {{"custom", "0h", "x", "y", sat}, {}, "schedule interval is less than an hour"},
      {{"custom", "2h", "8:30", "18:00", sat},
       {},
       "invalid input or not on-the-hour: 8:30\nerror parsing start hour"},
      {{"custom", "2h", "00", "18:00", sat},
       {},
       "invalid input or not on-the-hour: 00\nerror parsing start hour"},
      {{"custom", "2h", ":00", "18:00", sat},
       {},
       "strconv.Atoi: parsing \"\": invalid syntax\nfailed to parse hour\nerror parsing start "
       "hour"},
      {{"custom", "2h", " 8:00", "18:00", sat},
       {},
       "strconv.Atoi: parsing \" 8\": invalid syntax\nfailed to parse hour\nerror parsing start "
       "hour"},
      {{"custom", "2h", "8:00", "x:00", sat},
       {},
       "strconv.Atoi: parsing \"x\": invalid syntax\nfailed to parse hour\nerror parsing end hour"},
      {{"custom", "2h", "8:00", {}, sat}, {}, "missing hour\nerror parsing end hour"},
      {{"custom", "2h", "-1000000:00", "8:00", sat},
       {},
       "hour out of range: -1000000 (allowed -24 to 48)\nerror parsing start hour"},
      {{"custom", "2h", "8:00", "49:00", sat},
       {},
       "hour out of range: 49 (allowed -24 to 48)\nerror parsing end hour"},
      {{"custom", "2h", "8:00", "18:00"}, {}, "days of the week are required for type custom"},
      {{"custom", "2h", "8:00", "8:00", sat}, {}, "schedule duration is less than an hour"},
      {{"custom", "2h", "30:00", "2:00", sat}, {}, "schedule duration is less than an hour"},
      {{"weekly"}, {}, "unknown schedule type weekly"},
  };
  for (const auto& c : cases) {
    base::Result<Timetable> got = c.s.GetTimetable();
    const std::string name = c.s.ToJSON();
    if (c.want) {
      ASSERT_TRUE(got.ok()) << name << ": " << got.status().message();
      EXPECT_EQ(got->Start, c.want->Start) << name;
      EXPECT_EQ(got->End, c.want->End) << name;
      EXPECT_EQ(got->Days, c.want->Days) << name;
      EXPECT_EQ(got->Schedule, c.want->Schedule) << name;
    } else {
      EXPECT_EQ(got.status().message(), c.error) << name;
    }
  }
}

// Pins the hash values from which the expected times below follow. For "a" the steps are
// 2166136261 xor 97 = 2166136228, then times 16777619 modulo 2^32 = 3826002220.
TEST(ScheduleTest, Fnv1a) {
  EXPECT_EQ(Fnv1a32(""), 2166136261u);
  EXPECT_EQ(Fnv1a32("a"), 3826002220u);
  // 3813959584 % 7200 = 4384, which is 1:13:04; added to 8:00 it gives the 9:13:04 of the
  // business-hours rows.
  EXPECT_EQ(Fnv1a32("agent-1"), 3813959584u);  // offset 4384 s into two-hour slices
  // 3864292441 % 7200 = 2041, or 0:34:01, hence 8:34:01 for this seed.
  EXPECT_EQ(Fnv1a32("agent-2"), 3864292441u);  // offset 2041 s
}

base::Time Utc(int month, int day, int h, int m, int s, int nanos = 0) {
  return base::Time::Date(2026, month, day, h, m, s, nanos);
}

// The week of Sunday 2026-12-13, in UTC.
TEST(ScheduleTest, GetNext) {
  const Schedule business{"businessHours"};
  const Schedule minute{"demoEveryMinute"};
  // With 5h steps the day's last slice is only 20:00 to 24:00. agent-2's offset of 16441 s is
  // folded there to 16441 % 14400 = 2041, a trigger at 20:34:01; asked at 21:00, the answer is
  // therefore 4:34:01 the next day.
  const Schedule five_hours{"interval", "5h"};
  // For agent-2 the offset is 3864292441 % 86400 = 52441 s, or 14:34:01. Asked on Saturday at
  // 20:00, the next trigger is Sunday's, which belongs to a new week.
  const Schedule daily{"interval", "24h"};
  // The second slice starts at the midnight that ends Saturday, so it wraps to Sunday 00:00; its
  // trigger for agent-1 is 1:13:04.
  const Schedule night{"custom", "2h", "22:00", "03:00", DaysOfTheWeek{.Sat = true}};
  // Sunday's window opens on Saturday at 22:00.
  const Schedule early{"custom", "4h", "-2:00", "2:00", DaysOfTheWeek{.Sun = true}};
  // In the four-hour slice of early, agent-2's offset is 9241 s, so its trigger falls at -2:00 +
  // 2:34:01 = 0:34:01 on Sunday, across the week boundary from agent-1's Saturday 23:13:04.
  const struct {
    const char* name;
    const Schedule& s;
    base::Time from;
    const char* seed;
    base::Time want;
  } cases[] = {
      {"friday evening to monday", business, Utc(12, 18, 18, 0, 0), "agent-1",
       Utc(12, 21, 9, 13, 4)},
      {"second agent", business, Utc(12, 18, 18, 0, 0), "agent-2", Utc(12, 21, 8, 34, 1)},
      {"at the trigger", business, Utc(12, 14, 9, 13, 4), "agent-1", Utc(12, 14, 9, 13, 4)},
      {"one second later", business, Utc(12, 14, 9, 13, 5), "agent-1", Utc(12, 14, 11, 13, 4)},
      {"same second, later", business, Utc(12, 14, 9, 13, 4, 500000000), "agent-1",
       Utc(12, 14, 11, 13, 4)},
      {"every minute", minute, Utc(12, 16, 10, 20, 30), "agent-1", Utc(12, 16, 10, 21, 4)},
      {"every minute 2", minute, Utc(12, 16, 10, 20, 30), "agent-2", Utc(12, 16, 10, 21, 1)},
      {"short last slice", five_hours, Utc(12, 15, 21, 0, 0), "agent-1", Utc(12, 15, 23, 13, 4)},
      {"next day", five_hours, Utc(12, 15, 21, 0, 0), "agent-2", Utc(12, 16, 4, 34, 1)},
      {"week boundary", daily, Utc(12, 19, 20, 0, 0), "agent-2", Utc(12, 20, 14, 34, 1)},
      {"past midnight", night, Utc(12, 19, 23, 30, 0), "agent-1", Utc(12, 20, 1, 13, 4)},
      {"before the window", night, Utc(12, 19, 12, 0, 0), "agent-1", Utc(12, 19, 23, 13, 4)},
      // Sunday's slice [-2h, 2h): agent-1's trigger is Saturday 23:13:04. Asked at 23:30, that
      // is past: the next one is a week later, never the one already gone.
      {"negative start, trigger past", early, Utc(12, 19, 23, 30, 0), "agent-1",
       Utc(12, 26, 23, 13, 4)},
      {"negative start, trigger ahead", early, Utc(12, 19, 23, 0, 0), "agent-1",
       Utc(12, 19, 23, 13, 4)},
      {"negative start, after midnight", early, Utc(12, 19, 23, 30, 0), "agent-2",
       Utc(12, 20, 0, 34, 1)},
  };
  for (const auto& c : cases) {
    base::Result<base::Time> got = c.s.GetNext(c.from, c.seed);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.status().message();
    // Compared with nanoseconds, so that a fraction carried over from the starting time would
    // show.
    EXPECT_EQ(got->FormatRFC3339Nano(), c.want.FormatRFC3339Nano()) << c.name;
    EXPECT_GE(*got, c.from) << c.name;
  }
}

// Samples nine start hours from -24 to 0, three hours apart, at 672 quarter hours of one week.
// With a negative start Sunday's window opens on Saturday, before the week begins, so its early
// triggers must wrap to the week's end.
TEST(ScheduleTest, GetNextNeverReturnsThePastForAnyNegativeStart) {
  // Every start hour from -24 on, every seed offset, asked at every quarter hour of a week.
  for (int start = -24; start <= 0; start += 3) {
    const Schedule s{"custom", "1h", std::to_string(start) + ":00", "2:00",
                     DaysOfTheWeek{.Wed = true, .Sun = true}};
    if (!s.GetTimetable().ok()) continue;
    for (const char* seed : {"agent-1", "agent-2", ""}) {
      for (int q = 0; q < 7 * 96; ++q) {
        const base::Time from = Utc(12, 13, 0, 0, 0).Add(std::chrono::minutes(15 * q));
        base::Result<base::Time> got = s.GetNext(from, seed);
        ASSERT_TRUE(got.ok());
        ASSERT_GE(*got, from) << start << " " << seed << " " << from.FormatRFC3339();
        // A slice triggers once a week, so a wait of seven days or more would mean that a trigger
        // was skipped.
        ASSERT_LT(got->Sub(from), std::chrono::hours(24 * 7)) << start << " " << seed;
      }
    }
  }
}

TEST(ScheduleTest, GetNextErrors) {
  // The interval parses but is below one hour, so the timetable fails and GetNext adds its own
  // context.
  EXPECT_EQ(Schedule({"interval", "0h"}).GetNext(Utc(12, 13, 0, 0, 0), "a").status().message(),
            "schedule interval is less than an hour\nbad schedule");
  // Days are present but all false: the timetable is valid yet yields no slices, and this error
  // carries no "bad schedule" line.
  const Schedule none{"custom", "1h", "1:00", "2:00", DaysOfTheWeek{}};
  EXPECT_EQ(none.GetNext(Utc(12, 13, 0, 0, 0), "a").status().message(), "no next trigger found");
}

// Runs a test with the process time zone set to Europe/Berlin and puts the earlier TZ back
// afterwards. The environment belongs to the whole process, so such a test must not run alongside
// threads that read or change it.
class BerlinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    // Copied at once, because the pointer from getenv may be invalidated by the setenv below.
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      // An unset variable differs from an empty one, so the absent case is restored by removal.
      unsetenv("TZ");
    }
    tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(BerlinTest, GetNextAcrossDaylightSavingChanges) {
  // The trigger is placed in the fixed offset that `from` carries. Asked on the Friday before a
  // change, Monday's trigger keeps Friday's offset (an hour off the local clock); asked after the
  // change it follows the new offset.
  const Schedule business{"businessHours"};
  // The clocks change on 2026-03-29 and 2026-10-25, both Sundays. The rows ask on the Friday
  // before and on the Sunday itself, after the switch, always about the Monday that follows.
  const struct {
    const char* name;
    base::Time from;
    const char* want;
  } cases[] = {
      {"spring, asked before", Utc(3, 27, 18, 0, 0).Local(), "2026-03-30T09:13:04+01:00"},
      {"spring, asked after", Utc(3, 29, 10, 0, 0).Local(), "2026-03-30T09:13:04+02:00"},
      {"autumn, asked before", Utc(10, 23, 17, 0, 0).Local(), "2026-10-26T09:13:04+02:00"},
      {"autumn, asked after", Utc(10, 25, 12, 0, 0).Local(), "2026-10-26T09:13:04+01:00"},
  };
  for (const auto& c : cases) {
    base::Result<base::Time> got = business.GetNext(c.from, "agent-1");
    ASSERT_TRUE(got.ok()) << c.name;
    // Compared as text, so that the zone offset is checked as well as the instant.
    EXPECT_EQ(got->FormatRFC3339(), c.want) << c.name;
    EXPECT_GE(*got, c.from) << c.name;
  }
}

}  // namespace
}  // namespace controldb::jsonfields::schedule
