/*
 * Checks how throttling records are read, written and evaluated, mostly through tables of cases
 * run in a loop. Error texts are compared whole, joined lines included, so a new wording in the
 * JSON reader or the hour parser breaks these tests too. Evaluation uses fixed instants in 2026
 * whose weekdays matter to the expected limits. The last test changes the TZ of the whole process
 * and puts it back after its loop.
 */
#include "pkg/controldb/jsonfields/throttling/throttling.h"

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

namespace controldb::jsonfields::throttling {
namespace {

// A case wants either a record or, when want is empty, an exact error text. Speeds of 0 and -1 are
// kept as given, the unknown key "extra" is passed over, and the capitalised "Type" and "Speed"
// still match. 9223372036854775807 is the largest int64 and therefore equals Unlimited; one more
// no longer fits and is a read error.
TEST(ThrottlingTest, FromString) {
  const struct {
    const char* text;
    std::optional<Throttling> want;
    const char* error;
  } cases[] = {
      {R"({"type":"none"})", Throttling{"none"}, ""},
      {R"({"type":"always","speed":0})", Throttling{"always", 0}, ""},
      {R"({"type":"always","speed":-1,"extra":[1]})", Throttling{"always", -1}, ""},
      {R"({"type":"always","speed":9223372036854775807})", Throttling{"always", Unlimited}, ""},
      {R"({"Type":"custom","Speed":100,"startTime":"22:00","endTime":"2:00","days":{"sat":true}})",
       Throttling{"custom", 100, "22:00", "2:00", DaysOfTheWeek{.Sat = true}}, ""},
      {"", {}, "unexpected end of JSON input\nfailed to unmarshall throttling"},
      {R"({"type":"always","speed":1.5})",
       {},
       "json: cannot unmarshal number 1.5 into field throttling.speed of type int64\n"
       "failed to unmarshall throttling"},
      {R"({"type":"always","speed":9223372036854775808})",
       {},
       "json: cannot unmarshal number 9223372036854775808 into field throttling.speed of type "
       "int64\nfailed to unmarshall throttling"},
      {R"({"type":"always","speed":"100"})",
       {},
       "json: cannot unmarshal string into field throttling.speed of type int64\n"
       "failed to unmarshall throttling"},
      // The sanity check's errors come back alone.
      {R"({"type":"weird","speed":1})", {}, "invalid throttling type: weird"},
      {"{}", {}, "invalid throttling type: "},
      {R"({"type":"always"})", {}, "speed is required for type always"},
      {R"({"type":"custom","startTime":"1:00"})", {}, "speed is required for type custom"},
      {R"({"type":"custom","speed":1})", {}, "startTime is required for type custom"},
      {R"({"type":"custom","speed":1,"startTime":"1:00"})",
       {},
       "endTime is required for type custom"},
      {R"({"type":"custom","speed":1,"startTime":"1:00","endTime":"2:00"})",
       {},
       "daysOfTheWeek is required for type custom"},
  };
  for (const auto& c : cases) {
    base::Result<Throttling> got = FromString(c.text);
    if (c.want) {
      // A failed ASSERT leaves the test, so the dereference on the next line is not reached
      // without a value.
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.status().message();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      EXPECT_EQ(got.status().message(), c.error) << c.text;
    }
  }
}

// A record from the commander nested past the kit's bound is refused before it is parsed; at the
// bound it is read as usual, a deep value of the wrong type included.
TEST(ThrottlingTest, FromStringBoundsNesting) {
  // Builds n arrays nested in each other: arrays(2) is "[[]]".
  const auto arrays = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  // The object is left open after a comma; each case adds one more member and the closing brace.
  const std::string head = R"({"type":"always","speed":7,)";
  const std::string too_deep =
      "JSON nested deeper than 512 levels\nfailed to unmarshall throttling";
  // The outer object counts as a level itself: 511 arrays make 512 levels and are read, 512 arrays
  // make 513 and are refused. The second "speed" is read as well as the first, so an array there
  // at the bound gives the type error instead of leaving 7 in place.
  const struct {
    std::string text;
    std::string error;  // empty: the record is read
  } cases[] = {
      {head + R"("note":)" + arrays(511) + "}", ""},
      {head + R"("speed":)" + arrays(511) + "}",
       "json: cannot unmarshal array into field throttling.speed of type int64\n"
       "failed to unmarshall throttling"},
      {head + R"("note":)" + arrays(512) + "}", too_deep},
      {head + R"("speed":)" + arrays(100000) + "}", too_deep},
      {head + R"("days":{"sun":)" + arrays(100000) + "}}", too_deep},
  };
  for (const auto& c : cases) {
    base::Result<Throttling> got = FromString(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.status().message();
      // The extra parentheses keep the comma inside the braces from splitting the macro's
      // arguments.
      EXPECT_EQ(*got, (Throttling{"always", 7}));
    } else {
      // A case text can run past 200000 characters, so a failure shows only its first 60.
      EXPECT_EQ(got.status().message(), c.error) << c.text.substr(0, 60);
    }
  }
}

TEST(ThrottlingTest, WritesPresentFieldsInOrder) {
  const Throttling t{"custom", 100, "22:00", "2:00", DaysOfTheWeek{.Sat = true}};
  EXPECT_EQ(t.ToJSON(),
            R"({"type":"custom","speed":100,"startTime":"22:00","endTime":"2:00","days":)"
            R"({"mon":false,"tue":false,"wed":false,"thu":false,"fri":false,"sat":true,)"
            R"("sun":false}})");
  EXPECT_EQ(Throttling{"none"}.ToJSON(), R"({"type":"none"})");
  // The hours are kept as text, so "2:00" comes back unchanged and the two records compare equal.
  EXPECT_EQ(*FromString(t.ToJSON()), t);
}

// 2026-12-13 is a Sunday; 12-14 a Monday, 12-19 a Saturday, 12-20 the next Sunday.
base::Time Utc(int day, int h, int m, int s) { return base::Time::Date(2026, 12, day, h, m, s); }

TEST(ThrottlingTest, GetThrottle) {
  constexpr int64_t kSpeed = 1000;
  // The speed of 5 must be ignored, since this type is answered before any speed is used.
  const Throttling none{"none", 5};
  const Throttling always0{"always", 0};
  const Throttling business{"businessHours", kSpeed};
  // The end lies below the start, so the window closes on the following day. The flag names the
  // day on which it opens: Sunday 01:00 belongs to Saturday's window, and Monday 01:00 to
  // Sunday's.
  const Throttling sat_night{"custom", kSpeed, "22:00", "02:00", DaysOfTheWeek{.Sat = true}};
  const Throttling sun_night{"custom", kSpeed, "22:00", "02:00", DaysOfTheWeek{.Sun = true}};
  // Equal hours mean no window, neither a full day nor a single second: even at exactly 8:00:00
  // the answer is Unlimited.
  const Throttling empty_window{"custom", kSpeed, "8:00", "8:00",
                                DaysOfTheWeek{1, 1, 1, 1, 1, 1, 1}};
  const Throttling no_days{"custom", kSpeed, "8:00", "18:00", DaysOfTheWeek{}};
  // 24:00 on Monday is 00:00:00 on Tuesday. As the end is inclusive, that second is still limited
  // and 00:00:01 is not.
  const Throttling monday{"custom", kSpeed, "0:00", "24:00", DaysOfTheWeek{.Mon = true}};
  const struct {
    const char* name;
    // Refers to the records declared above, which must therefore outlive the table.
    const Throttling& t;
    base::Time now;
    int64_t want;
  } cases[] = {
      {"none", none, Utc(14, 12, 0, 0), Unlimited},
      {"always zero", always0, Utc(19, 3, 0, 0), 0},
      {"before business hours", business, Utc(14, 7, 59, 59), Unlimited},
      {"opening second", business, Utc(14, 8, 0, 0), kSpeed},
      {"closing second", business, Utc(14, 18, 0, 0), kSpeed},
      {"after closing", business, Utc(14, 18, 0, 1), Unlimited},
      {"friday noon", business, Utc(18, 12, 0, 0), kSpeed},
      {"saturday", business, Utc(19, 12, 0, 0), Unlimited},
      {"sunday", business, Utc(13, 12, 0, 0), Unlimited},
      {"saturday night", sat_night, Utc(19, 23, 0, 0), kSpeed},
      {"saturday's window past the week's end", sat_night, Utc(20, 1, 0, 0), kSpeed},
      {"same, earlier sunday", sat_night, Utc(13, 1, 0, 0), kSpeed},
      {"sunday evening", sat_night, Utc(13, 23, 0, 0), Unlimited},
      {"sunday night belongs to saturday", sun_night, Utc(13, 1, 0, 0), Unlimited},
      {"sunday's own window", sun_night, Utc(13, 23, 0, 0), kSpeed},
      {"sunday's window into monday", sun_night, Utc(14, 1, 0, 0), kSpeed},
      {"equal hours", empty_window, Utc(14, 8, 0, 0), Unlimited},
      {"no day", no_days, Utc(14, 12, 0, 0), Unlimited},
      {"whole monday, start", monday, Utc(14, 0, 0, 0), kSpeed},
      {"whole monday, end", monday, Utc(14, 23, 59, 59), kSpeed},
      {"tuesday midnight itself", monday, Utc(15, 0, 0, 0), kSpeed},
      {"tuesday one second on", monday, Utc(15, 0, 0, 1), Unlimited},
      {"sunday before", monday, Utc(13, 23, 59, 59), Unlimited},
      // The wall clock of the time's own offset decides: 07:30 UTC is 08:30 at UTC+1.
      {"offset", business, Utc(14, 7, 30, 0).WithOffset(3600), kSpeed},
  };
  for (const auto& c : cases) {
    base::Result<int64_t> got = c.t.GetThrottle(c.now);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.status().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// The records are built directly, so ones that SanityCheck would reject still reach GetThrottle.
// That is how the missing days and the unknown type get tested. The hour "a:00" gives the longest
// chain, with one line each for the number, the hour and the start.
TEST(ThrottlingTest, GetThrottleErrors) {
  const DaysOfTheWeek mon{.Mon = true};
  const struct {
    Throttling t;
    const char* error;
  } cases[] = {
      {{"custom", 1, "8:30", "18:00", mon},
       "invalid input or not on-the-hour: 8:30\nerror parsing start hour"},
      {{"custom", 1, "8:00", "18:30", mon},
       "invalid input or not on-the-hour: 18:30\nerror parsing end hour"},
      {{"custom", 1, "a:00", "18:00", mon},
       "strconv.Atoi: parsing \"a\": invalid syntax\nfailed to parse hour\nerror parsing start "
       "hour"},
      {{"custom", 1, "8:00", "100000000:00", mon},
       "hour out of range: 100000000 (allowed -24 to 48)\nerror parsing end hour"},
      {{"custom", 1, "8:00", "18:00"}, "days of the week are required for type custom"},
      {{"weird", 1}, "unknown throttling type weird"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.GetThrottle(Utc(14, 12, 0, 0)).status().message(), c.error) << c.t.ToJSON();
  }
  // FromString accepts what only GetThrottle can find wrong.
  EXPECT_TRUE(FromString(R"({"type":"custom","speed":1,"startTime":"8:30","endTime":"9:00",)"
                         R"("days":{}})")
                  .ok());
}

TEST(ThrottlingTest, BusinessHoursFollowTheLocalClockAcrossDaylightSaving) {
  const char* saved = getenv("TZ");
  // Copied before setenv runs, because that call may invalidate the text getenv pointed to.
  const std::string restore = saved ? saved : "";
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  const Throttling business{"businessHours", 1000};
  // On 29 March 2026 the Berlin clock jumps from 02:00 to 03:00. At 04:30 only three and a half
  // hours have passed since midnight, so counting elapsed seconds would put that moment inside the
  // 2:00 to 4:00 window; the wall clock puts it outside.
  const Throttling sunday_early{"custom", 1000, "2:00", "4:00", DaysOfTheWeek{.Sun = true}};
  const struct {
    const char* name;
    const Throttling& t;
    base::Time now;
    int64_t want;
  } cases[] = {
      {"spring, 07:59:59 CEST", business, base::Time::Date(2026, 3, 30, 5, 59, 59), Unlimited},
      {"spring, 08:00 CEST", business, base::Time::Date(2026, 3, 30, 6, 0, 0), 1000},
      {"autumn, 07:59:59 CET", business, base::Time::Date(2026, 10, 26, 6, 59, 59), Unlimited},
      {"autumn, 08:00 CET", business, base::Time::Date(2026, 10, 26, 7, 0, 0), 1000},
      {"03:30 CEST on the change night", sunday_early, base::Time::Date(2026, 3, 29, 1, 30, 0),
       1000},
      {"04:30 CEST on the change night", sunday_early, base::Time::Date(2026, 3, 29, 2, 30, 0),
       Unlimited},
  };
  for (const auto& c : cases) {
    // Local needs the zone set above: 06:00 UTC on 30 March is 08:00 in Berlin, the opening
    // second, whereas the UTC clock would still be two hours early.
    base::Result<int64_t> got = c.t.GetThrottle(c.now.Local());
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // Here saved is only tested for null and its text is not read. A TZ that was not set before is
  // removed again instead of being left behind as an empty one.
  if (saved) {
    setenv("TZ", restore.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  // Makes the C library take up the restored zone, so that later tests in the same process do not
  // run on Berlin time.
  tzset();
}

}  // namespace
}  // namespace controldb::jsonfields::throttling
