// Weekly timetables: windows on chosen days of the week, cut into slices, and the arithmetic that
// places a moment inside its week.
//
// A week runs from Sunday 00:00 to the next Sunday 00:00; a point in the week is a count of
// seconds from its start (the week-relative time). Everything here is pure computation over
// values and safe to call from any task.
#ifndef ORVEL_PKG_CONTROLDB_TIMETABLE_TIMETABLE_H_
#define ORVEL_PKG_CONTROLDB_TIMETABLE_TIMETABLE_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/time.h"

namespace controldb::timetable {

inline constexpr int64_t OneMinuteSeconds = 60;
inline constexpr int64_t OneHourSeconds = 3600;
inline constexpr int64_t OneDaySeconds = 86400;
inline constexpr int64_t OneWeekSeconds = 604800;

// The day number of a day key, Sunday first: "sun" 0, "mon" 1, ... "sat" 6; nullopt for any other
// text (keys are case-sensitive).
std::optional<int64_t> DayNumber(std::string_view key);

// A window of week-relative seconds [Start, End).
struct Slice {
  int64_t Start = 0;
  int64_t End = 0;

  friend bool operator==(const Slice&, const Slice&) = default;
};

struct Timetable {
  // Seconds after midnight at which each enabled day's window opens.
  int64_t Start = 0;
  // Seconds after midnight at which it closes; below Start means the window closes the next day.
  int64_t End = 0;
  // The enabled days: a day key present with the value true. Other keys are ignored.
  std::map<std::string, bool> Days;
  // Length of the slices the windows are cut into, and the step between their starts. Zero or
  // less: no slices.
  int64_t Schedule = 0;

  // For each enabled day d: the window [d*86400 + Start, d*86400 + End (+86400 when End < Start))
  // cut into consecutive slices of Schedule seconds, the last one possibly shorter. A Saturday
  // window that runs past midnight gives slices beyond OneWeekSeconds. Within a day the slices
  // ascend; callers must not rely on the order of the days.
  std::vector<Slice> GetIntervals() const;
};

// weekday * 86400 + hour * 3600 + minute * 60 + second of t's wall clock in t's own zone offset,
// Sunday being weekday 0; the fraction of a second is dropped. In [0, OneWeekSeconds).
int64_t GetWeekRelativeTime(const base::Time& t);

// The start of t's week: the midnight that opens t's date, in t's offset, moved back by the
// weekday in whole days of 86400 s. The result keeps t's offset, so week start plus the
// week-relative time always gives t without its fraction, also when a daylight-saving change lies
// between that Sunday and t (the result then differs from the local Sunday midnight by the size
// of the change).
base::Time GetWeekStartTime(const base::Time& t);

}  // namespace controldb::timetable

#endif  // ORVEL_PKG_CONTROLDB_TIMETABLE_TIMETABLE_H_
