// The bandwidth throttling of a backup policy: its JSON record and the limit in force at a
// moment.
//
// The commander hands the throttling out as a JSON text inside the policy; FromString is the
// only way to obtain a Throttling. Errors are returned as values; nothing here logs or keeps
// state, and every operation is safe to call from any task.
#ifndef ORVEL_PKG_CONTROLDB_JSONFIELDS_THROTTLING_THROTTLING_H_
#define ORVEL_PKG_CONTROLDB_JSONFIELDS_THROTTLING_THROTTLING_H_

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/status.h"
#include "pkg/base/time.h"
#include "pkg/controldb/jsonfields/jsonfields.h"
#include "pkg/sinkkit/gojson.h"

namespace controldb::jsonfields::throttling {

// The kind of a throttling record.
using Type = std::string;
inline constexpr std::string_view kNone = "none";
inline constexpr std::string_view kAlways = "always";
inline constexpr std::string_view kBusinessHours = "businessHours";
inline constexpr std::string_view kCustom = "custom";
// The accepted types, in this order.
inline constexpr std::string_view Types[] = {kNone, kAlways, kBusinessHours, kCustom};

// The limit that means no limit.
inline constexpr int64_t Unlimited = std::numeric_limits<int64_t>::max();

struct Throttling {
  std::string Type;                                        // "type"; always written
  std::optional<int64_t> Speed;                            // "speed": the limit in bytes per second
  std::optional<std::string> StartTime;                    // "startTime": opening hour as "<H>:00"
  std::optional<std::string> EndTime;                      // "endTime": closing hour, same form
  std::optional<jsonfields::DaysOfTheWeek> DaysOfTheWeek;  // "days"

  // Presence checks only, the first failure returned: "invalid throttling type: <type>"; "speed
  // is required for type <type>" (every type but none); for custom "startTime is required for
  // type custom", "endTime is required for type custom", "daysOfTheWeek is required for type
  // custom". Any speed value passes, zero and negative included.
  base::Status SanityCheck() const;

  // The limit in force at `now` (read on `now`'s own wall clock), or Unlimited:
  //   none           Unlimited
  //   always         Speed
  //   businessHours  Speed from 08:00:00 to 18:00:00 inclusive, Monday to Friday
  //   custom         Speed from S:00 to E:00 inclusive on the given days (past midnight when E
  //                  is below S; a Saturday window reaches into Sunday morning)
  // Errors: a bad hour joined with "error parsing start hour" / "error parsing end hour" (texts
  // as for the schedule's hours, out-of-range hours included); "days of the week are required
  // for type custom"; "unknown throttling type <type>". Meant for records that passed
  // SanityCheck: a missing speed reads as Unlimited.
  base::Result<int64_t> GetThrottle(const base::Time& now) const;

  // The record as JSON: "type", then each present optional field in the order above; the days
  // with all seven flags.
  void WriteJSON(sinkkit::gojson::Writer& w) const;
  std::string ToJSON() const;

  friend bool operator==(const Throttling&, const Throttling&) = default;
};

// Reads a throttling text and checks it. Errors: the JSON reader's error joined with "failed to
// unmarshall throttling"; SanityCheck's error as it is.
base::Result<Throttling> FromString(std::string_view text);

}  // namespace controldb::jsonfields::throttling

#endif  // ORVEL_PKG_CONTROLDB_JSONFIELDS_THROTTLING_THROTTLING_H_
