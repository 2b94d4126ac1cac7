/*
 * Parses JSON text and reads record fields from it with the null, key-matching and error-text
 * rules of Go's encoding/json. ParseJSON yields the value, ForEachField walks an object and passes
 * each recognised key to a callback, and the Read functions convert single values. Errors come
 * back as statuses, and a failed read leaves its output as it was. Atoi stands apart and parses
 * plain decimal text.
 */
#include "pkg/controldb/jsonfields/jsonfields.h"

#include <cctype>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "pkg/sinkkit/gojson_kind.h"
#include "pkg/sinkkit/json_depth.h"

namespace controldb::jsonfields {
namespace {

// For a number the value itself follows the kind, so reading 1.5 as int64 gives an error that
// shows 1.5.
base::Status TypeError(const Json& v, std::string_view field, std::string_view type) {
  std::string what(sinkkit::gojson::KindName(v));
  if (v.is_number()) what += " " + v.dump();
  return base::Status::Error(
      fmt::format("json: cannot unmarshal {} into field {} of type {}", what, field, type));
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative char values, so bytes above 127 need the cast.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Records the first syntax error without building anything.
struct ErrorSax : nlohmann::json_sax<Json> {
  // Stays empty when no syntax error is reported; ParseJSON then falls back to a fixed text.
  std::string message;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  // Returning false ends the parse, so the message is that of the first error.
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    message = ex.what();
    return false;
  }
};

}  // namespace

// std::map sorts by key, so iterating the result starts at "fri"; WriteJSON is the one that keeps
// the order of the week.
std::map<std::string, bool> DaysOfTheWeek::ToDays() const {
  return {{"mon", Mon}, {"tue", Tue}, {"wed", Wed}, {"thu", Thu},
          {"fri", Fri}, {"sat", Sat}, {"sun", Sun}};
}

void DaysOfTheWeek::WriteJSON(sinkkit::gojson::Writer& w) const {
  w.BeginObject();
  w.BoolField("mon", Mon);
  w.BoolField("tue", Tue);
  w.BoolField("wed", Wed);
  w.BoolField("thu", Thu);
  w.BoolField("fri", Fri);
  w.BoolField("sat", Sat);
  w.BoolField("sun", Sun);
  w.EndObject();
}

base::Status ReadDaysOfTheWeek(const Json& v, std::string_view field,
                               std::optional<DaysOfTheWeek>& out) {
  // Null clears the whole value, unlike a null for a single day, which leaves that day's flag
  // alone.
  if (v.is_null()) {
    out.reset();
    return base::OkStatus();
  }
  if (!v.is_object()) return TypeError(v, field, "DaysOfTheWeek");
  static constexpr std::string_view kKeys[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
  // Works on a copy of the present value: days missing from the input keep their flags, and an
  // error part-way leaves `out` untouched. With Mon already set, {"tue": true} gives both Mon and
  // Tue.
  DaysOfTheWeek days = out.value_or(DaysOfTheWeek{});
  // Runs parallel to kKeys: the index of a key there picks its flag here, so both must keep the
  // same order and length.
  bool* const flags[] = {&days.Mon, &days.Tue, &days.Wed, &days.Thu,
                         &days.Fri, &days.Sat, &days.Sun};
  RETURN_IF_ERROR(ForEachField(v, "DaysOfTheWeek", kKeys,
                               [&](std::string_view key, const Json& flag) -> base::Status {
                                 if (flag.is_null()) return base::OkStatus();
                                 if (!flag.is_boolean()) {
                                   return TypeError(flag, fmt::format("{}.{}", field, key), "bool");
                                 }
                                 for (size_t i = 0; i < 7; ++i) {
                                   // An exact comparison is enough, because ForEachField passes
                                   // the spelling from kKeys even when the input says "MON".
                                   if (kKeys[i] == key) *flags[i] = flag.get<bool>();
                                 }
                                 return base::OkStatus();
                               }));
  out = days;
  return base::OkStatus();
}

base::Result<Json> ParseJSON(std::string_view text) {
  // Runs before the parser, so text that fails the nesting check is never built into a value.
  RETURN_IF_ERROR(sinkkit::gojson::CheckNesting(text));
  // With exceptions off a syntax error gives a discarded value and no reason; the second pass
  // below is what finds the reason.
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_discarded()) return j;
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return base::Status::Error("unexpected end of JSON input");
  }
  ErrorSax sax;
  (void)Json::sax_parse(text, &sax);  // the outcome is known; only the message is wanted
  std::string message = sax.message;
  // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
  if (const size_t close = message.find("] ");
      message.starts_with("[") && close != std::string::npos) {
    message.erase(0, close + 2);
  }
  if (message.empty()) message = "invalid JSON";
  return base::Status::Error(message);
}

// Calls `fn` for each member whose name matches a key, and stops at its first error. Names without
// a match are skipped. If an object holds both "mon" and "Mon", both reach `fn` under the key
// "mon", in the object's iteration order, so for a plain setter the later one wins.
base::Status ForEachField(const Json& v, std::string_view record,
                          std::span<const std::string_view> keys,
                          const std::function<base::Status(std::string_view, const Json&)>& fn) {
  if (v.is_null()) return base::OkStatus();
  if (!v.is_object()) {
    return base::Status::Error(fmt::format("json: cannot unmarshal {} into a {} record",
                                           sinkkit::gojson::KindName(v), record));
  }
  for (const auto& [name, value] : v.items()) {
    // Empty means that nothing matched, so an empty name in `keys` would never reach `fn`.
    std::string_view match;
    for (std::string_view k : keys) {
      if (k == name) {
        match = k;
        break;
      }
    }
    // Case is ignored only after no exact match was found, so a key that differs just in case
    // cannot take a name that another key spells exactly.
    if (match.empty()) {
      for (std::string_view k : keys) {
        if (EqualFoldAscii(k, name)) {
          match = k;
          break;
        }
      }
    }
    if (match.empty()) continue;
    RETURN_IF_ERROR(fn(match, value));
  }
  return base::OkStatus();
}

base::Status ReadString(const Json& v, std::string_view field, std::string& out) {
  // Null keeps the present text; ReadOptionalString clears its value instead.
  if (v.is_null()) return base::OkStatus();
  if (!v.is_string()) return TypeError(v, field, "string");
  out = v.get<std::string>();
  return base::OkStatus();
}

base::Status ReadOptionalString(const Json& v, std::string_view field,
                                std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return base::OkStatus();
  }
  if (!v.is_string()) return TypeError(v, field, "string");
  out = v.get<std::string>();
  return base::OkStatus();
}

base::Status ReadOptionalInt64(const Json& v, std::string_view field, std::optional<int64_t>& out) {
  if (v.is_null()) {
    out.reset();
    return base::OkStatus();
  }
  // nlohmann::json stores non-negative integers it parses as unsigned, and is_number_integer is
  // true for those too, so this branch takes the signed ones. Unsigned values are range-checked
  // below: 9223372036854775807 is accepted, 9223372036854775808 is a type error. A number stored
  // as floating point, such as 1.0, is refused even when it is whole.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return base::OkStatus();
  }
  if (v.is_number_unsigned() &&
      v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v.get<uint64_t>());
    return base::OkStatus();
  }
  return TypeError(v, field, "int64");
}

base::Result<int64_t> Atoi(std::string_view text) {
  const auto fail = [&](std::string_view why) {
    return base::Status::Error(fmt::format("strconv.Atoi: parsing \"{}\": {}", text, why));
  };
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Catches the empty text and a lone sign.
  if (digits.empty()) return fail("invalid syntax");
  // Accumulate as a negative number so that the int64 minimum fits.
  int64_t value = 0;
  // Remembered rather than returned at once, so a bad character further on still gives "invalid
  // syntax": a long run of nines ending in "x" is not reported as out of range.
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    const int d = c - '0';
    // Tests whether value * 10 - d would pass the minimum before computing it. Division truncates
    // toward zero: with value -922337203685477580, d = 8 gives that same bound and passes, landing
    // exactly on the minimum, while d = 9 gives -922337203685477579 and overflows.
    if (value < (std::numeric_limits<int64_t>::min() + d) / 10) overflow = true;
    if (!overflow) value = value * 10 - d;
  }
  // The minimum has no positive counterpart: "-9223372036854775808" is returned as it stands, but
  // without the minus sign it is refused here, since negating it would overflow.
  if (overflow || (!negative && value == std::numeric_limits<int64_t>::min())) {
    return fail("value out of range");
  }
  return negative ? value : -value;
}

}  // namespace controldb::jsonfields
