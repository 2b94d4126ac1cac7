/*
 * Checks the value readers, the integer parser and the JSON entry point against the behaviour of
 * Go's decoder, down to exact error texts. JSON texts pass through ParseJSON first, and the parsed
 * value then goes to a reader whose status and output are both examined. The optional outputs are
 * reused between calls, so later checks also see whether null clears an earlier value.
 */
#include "pkg/controldb/jsonfields/jsonfields.h"

#include <gtest/gtest.h>

namespace controldb::jsonfields {
namespace {

TEST(AtoiTest, AcceptsOnlyASignAndDigits) {
  const struct {
    const char* text;
    // Empty means that parsing must fail with exactly the text in error.
    std::optional<int64_t> want;
    const char* error;
  } cases[] = {
      {"8", 8, ""},
      {"08", 8, ""},
      {"-2", -2, ""},
      {"+24", 24, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775808",
       {},
       "strconv.Atoi: parsing \"9223372036854775808\": value out of range"},
      {"", {}, "strconv.Atoi: parsing \"\": invalid syntax"},
      {"-", {}, "strconv.Atoi: parsing \"-\": invalid syntax"},
      {" 8", {}, "strconv.Atoi: parsing \" 8\": invalid syntax"},
      {"1.5", {}, "strconv.Atoi: parsing \"1.5\": invalid syntax"},
      {"a", {}, "strconv.Atoi: parsing \"a\": invalid syntax"},
      {"1_000", {}, "strconv.Atoi: parsing \"1_000\": invalid syntax"},
  };
  for (const auto& c : cases) {
    base::Result<int64_t> r = Atoi(c.text);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.status().message();
      EXPECT_EQ(*r, *c.want);
    } else {
      EXPECT_EQ(r.status().message(), c.error);
    }
  }
}

TEST(DaysOfTheWeekTest, ReadsLikeGoAndWritesAllSeven) {
  std::optional<DaysOfTheWeek> days;
  // Missing keys are false, null leaves a flag alone, case is ignored, unknown keys are ignored.
  ASSERT_TRUE(ReadDaysOfTheWeek(*ParseJSON(R"({"mon":true,"TUE":true,"sun":null,"holiday":true})"),
                                "days", days)
                  .ok());
  // Stops here if the object was read as absent, because the next lines dereference days.
  ASSERT_TRUE(days.has_value());
  EXPECT_EQ(*days, (DaysOfTheWeek{.Mon = true, .Tue = true}));
  sinkkit::gojson::Writer w;
  days->WriteJSON(w);
  EXPECT_EQ(
      w.str(),
      R"({"mon":true,"tue":true,"wed":false,"thu":false,"fri":false,"sat":false,"sun":false})");

  // days still holds the object read above, so this shows that null resets a filled optional
  // rather than leaving it alone.
  EXPECT_TRUE(ReadDaysOfTheWeek(Json(nullptr), "days", days).ok());
  EXPECT_FALSE(days.has_value());
  EXPECT_EQ(ReadDaysOfTheWeek(*ParseJSON(R"({"mon":1})"), "days", days).message(),
            "json: cannot unmarshal number 1 into field days.mon of type bool");
  EXPECT_EQ(ReadDaysOfTheWeek(*ParseJSON(R"("mon")"), "days", days).message(),
            "json: cannot unmarshal string into field days of type DaysOfTheWeek");
}

TEST(ParseJSONTest, Errors) {
  EXPECT_EQ(ParseJSON("").status().message(), "unexpected end of JSON input");
  EXPECT_EQ(ParseJSON("  \n").status().message(), "unexpected end of JSON input");
  // The text ends after the colon. The parser's wording is not pinned; only its library prefix
  // must be gone.
  const base::Status bad = ParseJSON("{\"type\":").status();
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.message().find("[json.exception"), std::string::npos) << bad.message();
  EXPECT_TRUE(ParseJSON("null").ok());
}

TEST(ReadOptionalInt64Test, OnlyIntegersInRange) {
  std::optional<int64_t> v;
  EXPECT_TRUE(ReadOptionalInt64(*ParseJSON("9223372036854775807"), "speed", v).ok());
  EXPECT_EQ(v, INT64_MAX);
  EXPECT_TRUE(ReadOptionalInt64(*ParseJSON("-5"), "speed", v).ok());
  EXPECT_EQ(v, -5);
  // The first number is one above INT64_MAX; 1e3 is refused although its value is whole, because
  // it is not written as an integer.
  for (const char* bad : {"9223372036854775808", "1.5", "1e3", "\"5\"", "true"}) {
    EXPECT_FALSE(ReadOptionalInt64(*ParseJSON(bad), "speed", v).ok()) << bad;
  }
  EXPECT_TRUE(ReadOptionalInt64(*ParseJSON("null"), "speed", v).ok());
  EXPECT_EQ(v, std::nullopt);
}

}  // namespace
}  // namespace controldb::jsonfields
