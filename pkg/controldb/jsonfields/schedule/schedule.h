// The backup schedule of a backup policy: its JSON record, the weekly timetable it stands for,
// and the next moment a backup is due.
//
// The commander hands the schedule out as a JSON text inside the policy; FromString is the only
// way to obtain a Schedule. Errors are returned as values; nothing here logs or keeps state, and
// every operation is safe to call from any task.
#ifndef ORVEL_PKG_CONTROLDB_JSONFIELDS_SCHEDULE_SCHEDULE_H_
#define ORVEL_PKG_CONTROLDB_JSONFIELDS_SCHEDULE_SCHEDULE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/status.h"
#include "pkg/base/time.h"
#include "pkg/controldb/jsonfields/jsonfields.h"
#include "pkg/controldb/timetable/timetable.h"
#include "pkg/sinkkit/gojson.h"

namespace controldb::jsonfields::schedule {

// The kind of a schedule.
using Type = std::string;
inline constexpr std::string_view kDemoEveryMinute = "demoEveryMinute";
inline constexpr std::string_view kDemoEvery5Minutes = "demoEvery5Minutes";
inline constexpr std::string_view kInterval = "interval";
inline constexpr std::string_view kBusinessHours = "businessHours";
inline constexpr std::string_view kCustom = "custom";
// The accepted types, in this order.
inline constexpr std::string_view Types[] = {kDemoEveryMinute, kDemoEvery5Minutes, kInterval,
                                             kBusinessHours, kCustom};

// Hour counts ("H:00") outside this range are refused, and so are intervals longer than
// kMaxIntervalHours: a policy must not be able to ask for millions of slices a day or for
// arithmetic that overflows.
inline constexpr int64_t kMinHour = -24;
inline constexpr int64_t kMaxHour = 48;
inline constexpr int64_t kMaxIntervalHours = 8760;

struct Schedule {
  std::string Type;                                        // "type"; always written
  std::optional<std::string> Interval;                     // "interval": N hours as "<N>h"
  std::optional<std::string> StartTime;                    // "startTime": opening hour as "<H>:00"
  std::optional<std::string> EndTime;                      // "endTime": closing hour, same form
  std::optional<jsonfields::DaysOfTheWeek> DaysOfTheWeek;  // "days"

  // Presence checks only, the first failure returned: "invalid schedule type: <type>";
  // "interval is required for type <type>" (interval, custom); for custom "startTime is required
  // for type custom", "endTime is required for type custom", "days is required for type custom".
  base::Status SanityCheck() const;

  // The weekly timetable of the schedule:
  //   demoEveryMinute    0..86400 every day, slices of 60 s
  //   demoEvery5Minutes  0..86400 every day, slices of 300 s
  //   interval           0..86400 every day, slices of N hours
  //   businessHours      08:00..18:00 Monday to Friday, slices of 2 hours
  //   custom             S:00..E:00 on the given days, slices of min(N hours, window length)
  // Errors (texts joined by line feeds, the cause first): a bad interval joined with "error
  // parsing interval"; "schedule interval is less than an hour"; a bad hour joined with "error
  // parsing start hour" / "error parsing end hour"; "days of the week are required for type
  // custom"; "schedule duration is less than an hour" for a custom window under an hour (the
  // window length is taken modulo a day); "unknown schedule type <type>".
  base::Result<timetable::Timetable> GetTimetable() const;

  // The first trigger at or after `from`. Each slice of the timetable has one trigger a week, at
  // an offset into the slice taken from the 32-bit FNV-1a hash of `seed` (the agent's ID), so
  // that agents under one policy spread over each slice and each keeps its offset. The result is
  // in `from`'s zone offset, never before `from` and less than a week after it; a trigger in the
  // same second as `from` (and `from` on a whole second) is `from` itself. Errors: the
  // timetable's error joined with "bad schedule"; "no next trigger found" when there is no slice.
  base::Result<base::Time> GetNext(const base::Time& from, std::string_view seed) const;

  // The record as JSON: "type", then each present optional field in the order above; the days
  // with all seven flags.
  void WriteJSON(sinkkit::gojson::Writer& w) const;
  std::string ToJSON() const;

  friend bool operator==(const Schedule&, const Schedule&) = default;
};

// Reads a schedule text and checks it. Errors: the JSON reader's error joined with "failed to
// unmarshall schedule"; SanityCheck's error joined with "invalid schedule".
base::Result<Schedule> FromString(std::string_view text);

// "<N>h" -> N. Errors: "interval is required for type interval" (missing), "unrecognized interval
// format" (no final "h"), the integer parser's error joined with "failed to parse interval", and
// "interval out of range: <N>h (at most 8760h)".
base::Result<int64_t> ParseInterval(const std::optional<std::string>& text);

// "<H>:00" -> H. Errors: "missing hour", "invalid input or not on-the-hour: <text>", the integer
// parser's error joined with "failed to parse hour", and "hour out of range: <H> (allowed -24 to
// 48)".
base::Result<int64_t> ParseHour(const std::optional<std::string>& text);

// The 32-bit FNV-1a hash of the bytes of `seed` (the empty seed gives 2166136261).
uint32_t Fnv1a32(std::string_view seed);

}  // namespace controldb::jsonfields::schedule

#endif  // ORVEL_PKG_CONTROLDB_JSONFIELDS_SCHEDULE_SCHEDULE_H_
