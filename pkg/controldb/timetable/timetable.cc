/*
 * Cuts weekly windows into slices and finds a moment's place in its week. GetIntervals turns day
 * keys into numbers through DayNumber. GetWeekStartTime subtracts the result of
 * GetWeekRelativeTime.
 */
#include "pkg/controldb/timetable/timetable.h"

#include <algorithm>
#include <array>
#include <chrono>

namespace controldb::timetable {

std::optional<int64_t> DayNumber(std::string_view key) {
  static constexpr std::array<std::string_view, 7> kDays = {"sun", "mon", "tue", "wed",
                                                            "thu", "fri", "sat"};
  for (size_t i = 0; i < kDays.size(); ++i) {
    if (kDays[i] == key) return static_cast<int64_t>(i);
  }
  return std::nullopt;
}

std::vector<Slice> Timetable::GetIntervals() const {
  std::vector<Slice> out;
  if (Schedule <= 0) return out;
  for (const auto& [key, enabled] : Days) {
    if (!enabled) continue;
    const std::optional<int64_t> day = DayNumber(key);
    if (!day.has_value()) continue;
    const int64_t w0 = *day * OneDaySeconds + Start;
    // For Monday with Start 79200 and End 7200, w0 is 165600 and w1 is 180000, four hours later.
    const int64_t w1 = *day * OneDaySeconds + End + (End < Start ? OneDaySeconds : 0);
    for (int64_t s = w0; s < w1; s += Schedule) {
      out.push_back({s, std::min(s + Schedule, w1)});
    }
  }
  return out;
}

int64_t GetWeekRelativeTime(const base::Time& t) {
  const base::Time::Civil c = t.ToCivil();
  return c.weekday * OneDaySeconds + c.hour * OneHourSeconds + c.minute * OneMinuteSeconds +
         c.second;
}

base::Time GetWeekStartTime(const base::Time& t) {
  // The fraction goes first, because GetWeekRelativeTime drops it too; otherwise it would remain
  // in the week start.
  const base::Time whole = base::Time::Unix(t.Unix()).WithOffset(t.Offset());
  return whole.Add(std::chrono::seconds(-GetWeekRelativeTime(t)));
}

}  // namespace controldb::timetable
