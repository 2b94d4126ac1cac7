// Fields shared by the backup policy's JSON records (schedule and throttling), and the decoding
// rules those records follow.
//
// The records are written by the backup service's Go peers and read here the way Go's
// encoding/json reads them into a struct: an object's members are matched to the record's keys
// exactly or, failing that, ignoring ASCII case; members the record does not know are ignored;
// a later member for the same field wins; null leaves a plain field untouched and makes an
// optional field absent; a value of the wrong JSON type is an error.
#ifndef ORVEL_PKG_CONTROLDB_JSONFIELDS_JSONFIELDS_H_
#define ORVEL_PKG_CONTROLDB_JSONFIELDS_JSONFIELDS_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pkg/base/status.h"
#include "pkg/sinkkit/gojson.h"

namespace controldb::jsonfields {

// A parsed JSON document; members keep the order of the text.
using Json = nlohmann::ordered_json;

// Seven day flags under the keys "mon" to "sun". A missing key reads as false; all seven are
// written.
struct DaysOfTheWeek {
  bool Mon = false;
  bool Tue = false;
  bool Wed = false;
  bool Thu = false;
  bool Fri = false;
  bool Sat = false;
  bool Sun = false;

  // The flags under the timetable's day keys ("sun" ... "sat").
  std::map<std::string, bool> ToDays() const;
  // {"mon":..,"tue":..,"wed":..,"thu":..,"fri":..,"sat":..,"sun":..}
  void WriteJSON(sinkkit::gojson::Writer& w) const;

  friend bool operator==(const DaysOfTheWeek&, const DaysOfTheWeek&) = default;
};

// Reads a "days" value: an object of booleans, or null (absent). `field` names the value in
// errors.
base::Status ReadDaysOfTheWeek(const Json& v, std::string_view field,
                               std::optional<DaysOfTheWeek>& out);

// Parses a JSON text. Fails with "unexpected end of JSON input" for a text without a value, with
// the nesting bound's error for a text nested too deeply (sinkkit/json_depth.h) and with the
// parser's description of the first syntax error otherwise.
base::Result<Json> ParseJSON(std::string_view text);

// Visits, in text order, every member of the object `v` that matches one of `keys` (see above),
// calling fn with the matched key and the member's value; the first error stops the walk and is
// returned. `record` names the record in errors: a `v` that is not an object fails with
// "json: cannot unmarshal <kind> into a <record> record" (null is an empty record).
base::Status ForEachField(const Json& v, std::string_view record,
                          std::span<const std::string_view> keys,
                          const std::function<base::Status(std::string_view, const Json&)>& fn);

// Value readers for one member: `field` names it in errors ("json: cannot unmarshal number into
// field schedule.type of type string"). Null leaves `out` alone (plain) or makes it absent
// (optional).
base::Status ReadString(const Json& v, std::string_view field, std::string& out);
base::Status ReadOptionalString(const Json& v, std::string_view field,
                                std::optional<std::string>& out);
// Only JSON integers within int64; 1.5, 1e3 and 2^63 are refused.
base::Status ReadOptionalInt64(const Json& v, std::string_view field, std::optional<int64_t>& out);

// Parses a decimal integer the way Go's strconv.Atoi does: an optional sign and at least one
// digit, nothing else. Errors: `strconv.Atoi: parsing "<text>": invalid syntax` and
// `... value out of range`.
base::Result<int64_t> Atoi(std::string_view text);

}  // namespace controldb::jsonfields

#endif  // ORVEL_PKG_CONTROLDB_JSONFIELDS_JSONFIELDS_H_
