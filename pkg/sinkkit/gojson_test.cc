/*
 * The tests pin the writer's exact output text, because a single differing byte would break
 * comparison with the peers' data. They start with the escaping and number rules on single values,
 * go on to times, bytes and sorted maps, and then combine them in a nested record. The last test
 * hashes small records, which ties the same bytes to fixed digests.
 */
#include "pkg/sinkkit/gojson.h"

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "pkg/sinkkit/hash.h"

namespace sinkkit::gojson {
namespace {

using namespace std::string_literals;

// Lets the escaping cases test AppendString alone, without a Writer around it.
std::string Quote(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

// Expected texts are what Go's json.Marshal writes for the same input.
TEST(GoJSONTest, StringEscaping) {
  // Inputs are std::string so that one can hold a NUL, which is appended as a char because a plain
  // literal would end there. The literal with \xfe is split before the b, since a hex escape takes
  // in every hex digit that follows it.
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"\x01\x1f"s + '\0', R"("\u0001\u001f\u0000")"},
      {"\x7f", "\"\x7f\""},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"line\u2028para\u2029end", R"("line\u2028para\u2029end")"},
      {"é日本🎉", "\"é日本🎉\""},
      // The replacement character itself is valid UTF-8 and is copied.
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"a\xff\xfe"
       "b",
       R"("a\ufffd\ufffdb")"},
      // Truncated sequence: each byte is replaced on its own.
      {"a\xe2\x82", R"("a\ufffd\ufffd")"},
      {"\xe2\x82z", R"("\ufffd\ufffdz")"},
      // Overlong encoding, surrogate, beyond U+10FFFF, stray continuation byte.
      {"\xc0\x80", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\x80", R"("\ufffd")"},
      {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << "input: " << c.in;
  }
}

TEST(GoJSONTest, Floats) {
  // The cases sit on both sides of each limit: 0.000001 and 1e20 stay in fixed form, while 1e-7
  // and 1e21 switch to exponent form. Negative zero keeps its sign.
  struct Case {
    double in;
    std::string want64;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {123456789.123, "123456789.123"},
      {1e20, "100000000000000000000"},
      // Below 1e21 but past 2^53: Go pads the shortest digits with zeros instead of writing the
      // binary value's exact digits (123456789012345683968).
      {1.2345678901234568e20, "123456789012345680000"},
      {9.999999999999999e20, "999999999999999900000"},
      {1e21, "1e+21"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {3.14e-10, "3.14e-10"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) {
    Writer w;
    w.Float(c.in);
    EXPECT_EQ(w.str(), c.want64) << c.in;
  }
  // These values show that the digits are chosen for float precision. Treated as a double, 0.1f
  // would come out as 0.10000000149011612.
  struct Case32 {
    float in;
    std::string want;
  } cases32[] = {{0.1f, "0.1"},
                 {16777216.0f, "16777216"},
                 {3.4e38f, "3.4e+38"},
                 {1e-7f, "1e-7"},
                 {1.2345678e20f, "123456780000000000000"},
                 {-0.0f, "-0"}};
  for (const auto& c : cases32) {
    Writer w;
    w.Float32(c.in);
    EXPECT_EQ(w.str(), c.want) << c.in;
  }
}

TEST(GoJSONTest, NonFiniteFloatFails) {
  struct Case {
    double in;
    std::string want;
  } cases[] = {{std::nan(""), "json: unsupported value: NaN"},
               {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
               {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"}};
  for (const auto& c : cases) {
    Writer w;
    // The chain goes on after the failure, and closing the object must not disturb the recorded
    // message.
    w.BeginObject().Key("a").Float(c.in).EndObject();
    EXPECT_EQ(w.status().message(), c.want);
    // ComputeHash hands its callback a Writer; a failure recorded there has to surface as the
    // hash's own error instead of a digest of unusable text.
    auto hash = ComputeHash([&](Writer& hw) { hw.Float(c.in); });
    EXPECT_EQ(hash.status().message(), c.want);
  }
}

TEST(GoJSONTest, TimesAndBytes) {
  Writer w;
  // WithOffset keeps the instant and changes the clock reading: 12:07:09 UTC at +02:00 prints as
  // 14:07:09, and 14:07:09 UTC at -05:30 as 08:37:09. Of the nanoseconds, 120000000 is trimmed to
  // .12, while 1 needs all nine digits. The byte inputs cover empty data, padding, and the `/` of
  // the standard base64 alphabet.
  w.BeginArray()
      .Time(base::Time())
      .Time(base::Time::Date(2024, 5, 3, 14, 7, 9, 120000000))
      .Time(base::Time::Date(2024, 5, 3, 12, 7, 9, 1).WithOffset(2 * 3600))
      .Time(base::Time::Date(2024, 5, 3, 14, 7, 9).WithOffset(-(5 * 3600 + 30 * 60)))
      .Bytes("hello")
      .Bytes("")
      .Bytes("\xff\xfe")
      .Bytes("ab")
      .EndArray();
  EXPECT_TRUE(w.status().ok());
  EXPECT_EQ(w.str(), R"(["0001-01-01T00:00:00Z","2024-05-03T14:07:09.12Z",)"
                     R"("2024-05-03T14:07:09.000000001+02:00","2024-05-03T08:37:09-05:30",)"
                     R"("aGVsbG8=","","//4=","YWI="])");

  Writer bad;
  // The first year past the accepted range.
  bad.Time(base::Time::Date(10000, 1, 1));
  EXPECT_EQ(bad.status().message(),
            "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside of "
            "range [0,9999]");
}

TEST(GoJSONTest, MapsAreSortedByKeyBytes) {
  // The order follows the raw key bytes: `<` is 3C, B is 42, a is 61, b is 62 and é starts with
  // C3. Sorting has to happen before escaping, because the escaped `<` starts with a backslash,
  // 5C, and would land between B and a.
  std::map<std::string, int> m{{"b", 1}, {"a", 2}, {"B", 3}, {"\xc3\xa9", 4}, {"<", 5}};
  Writer w;
  w.SortedObject(m, [](Writer& vw, int v) { vw.Int(v); });
  EXPECT_EQ(w.str(), R"({"\u003c":5,"B":3,"a":2,"b":1,"é":4})");

  // Integer keys sort by their text, as Go does.
  std::map<int, std::string> ints{{9, "y"}, {10, "x"}, {-1, "z"}};
  // The map iterates as -1, 9, 10, so the writer must reorder it: as text the keys start with `-`
  // (2D), `1` (31) and `9` (39).
  Writer iw;
  iw.SortedObject(ints, [](Writer& vw, const std::string& v) { vw.String(v); });
  EXPECT_EQ(iw.str(), R"({"-1":"z","10":"x","9":"y"})");

  Writer ew;
  ew.SortedObject(std::map<std::string, int>{}, [](Writer&, int) {});
  EXPECT_EQ(ew.str(), "{}");
}

// A record shaped like the ones the agent stores: nested objects, lists, omitted empties.
TEST(GoJSONTest, RecordWithOmitEmpty) {
  // Omitted fields lie between written ones, so a stray comma would show up in the result. The
  // minimum int64 is written as a subtraction because 9223372036854775808 doesn't fit the type as
  // a positive literal.
  Writer w;
  w.BeginObject()
      .StringField("name", "srv <1>")
      .StringField("empty", "", kOmitEmpty)
      .IntField("zero", 0, kOmitEmpty)
      .IntField("kept_zero", 0)
      .UintField("big", 18446744073709551615u)
      .IntField("neg", -9223372036854775807 - 1, kOmitEmpty)
      .BoolField("off", false, kOmitEmpty)
      .BoolField("on", true, kOmitEmpty)
      .FloatField("f", 0.0, kOmitEmpty)
      .BytesField("b", "", kOmitEmpty)
      .TimeField("t", base::Time());
  w.Key("list").BeginArray().String("a").String("b").EndArray();
  // A list has no omit switch: once its key is written, an empty one appears as [].
  w.Key("empty_list").BeginArray().EndArray();
  w.Key("objects").BeginArray();
  // Closing an object returns to the array's own comma state, so the siblings are separated
  // although the second object is empty.
  w.BeginObject().IntField("a", 1).EndObject().BeginObject().EndObject();
  w.BeginArray().EndArray().EndArray();
  w.Key("nested").BeginObject().Key("x").Null().Key("y").BeginObject().EndObject().EndObject();
  // The text is copied unescaped, but the member still gets its comma and key as usual.
  w.Key("raw").Raw(R"({"k":[1,2]})");
  w.EndObject();
  EXPECT_EQ(
      w.str(),
      R"({"name":"srv \u003c1\u003e","kept_zero":0,"big":18446744073709551615,)"
      R"("neg":-9223372036854775808,"on":true,"t":"0001-01-01T00:00:00Z",)"
      R"("list":["a","b"],"empty_list":[],"objects":[{"a":1},{},[]],"nested":{"x":null,"y":{}},"raw":{"k":[1,2]}})");
}

// A minimal record of the shape ComputeHash accepts, with a WriteJSON member. The optional
// separates unset from zero: unset gives {}, while 0 gives {"sync_interval_seconds":0}, because
// IntField keeps zeros unless told to omit them.
struct ServerSettings {
  std::optional<int64_t> sync_interval_seconds;
  void WriteJSON(Writer& w) const {
    w.BeginObject();
    if (sync_interval_seconds) w.IntField("sync_interval_seconds", *sync_interval_seconds);
    w.EndObject();
  }
};

TEST(ComputeHashTest, KnownDigests) {
  ServerSettings none;
  EXPECT_EQ(ComputeHash(none).value(), "99914b932bd37a50b983c5e7c90ae93b");  // {}
  // The hashed text is {"sync_interval_seconds":300}, so a changed field name or any added
  // whitespace would change the digest.
  ServerSettings s300{300};
  EXPECT_EQ(ComputeHash(s300).value(), "3ea1bd022f486e03cec4c58841f579e4");
  ServerSettings s0{0};
  EXPECT_EQ(ComputeHash(s0).value(), "b499c997c1d895523f3e81dac2cc71bb");
  // A pointer hashes like the record it points to, whereas the null pointer below hashes as JSON
  // null and so differs from an empty record.
  EXPECT_EQ(ComputeHash(&s300).value(), "3ea1bd022f486e03cec4c58841f579e4");
  EXPECT_EQ(ComputeHash(static_cast<const ServerSettings*>(nullptr)).value(),
            "37a6259cc0c1dae299a7866489dff0bd");  // null
  EXPECT_EQ(MD5Hex("").value(), "d41d8cd98f00b204e9800998ecf8427e");
}

}  // namespace
}  // namespace sinkkit::gojson
