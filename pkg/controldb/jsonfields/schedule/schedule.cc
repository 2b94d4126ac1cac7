/*
 * Turns a schedule's JSON text into a checked record, the record into a weekly timetable, and the
 * timetable into the next trigger time for one agent. FromString decodes the members and then runs
 * SanityCheck, which looks only at the type and at which fields are present. The forms and ranges
 * of intervals and hours are examined later, when GetNext calls GetTimetable, so a schedule that
 * was read without error can still fail there. Errors passed up from a helper gain context through
 * Joined.
 */
#include "pkg/controldb/jsonfields/schedule/schedule.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

namespace controldb::jsonfields::schedule {
namespace {

using timetable::OneDaySeconds;
using timetable::OneHourSeconds;
using timetable::OneWeekSeconds;

base::Status Joined(const base::Status& cause, std::string text) {
  return base::Join({cause, base::Status::Error(std::move(text))});
}

std::map<std::string, bool> AllDays() {
  return jsonfields::DaysOfTheWeek{true, true, true, true, true, true, true}.ToDays();
}

std::map<std::string, bool> Weekdays() {
  return jsonfields::DaysOfTheWeek{true, true, true, true, true, false, false}.ToDays();
}

// x mod m in [0, m) for m > 0.
int64_t FloorMod(int64_t x, int64_t m) {
  // C++ rounds division toward zero, so r takes the sign of x: for -2816 mod 604800, r is -2816
  // and the result 601984.
  const int64_t r = x % m;
  return r < 0 ? r + m : r;
}

bool IsKnownType(std::string_view t) {
  return std::find(std::begin(Types), std::end(Types), t) != std::end(Types);
}

}  // namespace

uint32_t Fnv1a32(std::string_view seed) {
  uint32_t h = 2166136261u;
  // Reading bytes as unsigned char matters: a signed byte of 0x80 or above would be sign-extended
  // and flip the high bits of h. The product wraps modulo 2^32 as the hash requires. Any change to
  // the result moves the agents' triggers.
  for (unsigned char c : seed) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

base::Result<int64_t> ParseInterval(const std::optional<std::string>& text) {
  if (!text.has_value()) {
    return base::Status::Error(fmt::format("interval is required for type {}", kInterval));
  }
  // The empty test must come first, since back() on an empty string is undefined.
  if (text->empty() || text->back() != 'h') {
    return base::Status::Error("unrecognized interval format");
  }
  base::Result<int64_t> n = jsonfields::Atoi(std::string_view(*text).substr(0, text->size() - 1));
  if (!n.ok()) return Joined(n.status(), "failed to parse interval");
  // Only the upper bound is checked here; zero and negative counts are returned and refused in
  // GetTimetable.
  if (*n > kMaxIntervalHours) {
    return base::Status::Error(
        fmt::format("interval out of range: {}h (at most {}h)", *n, kMaxIntervalHours));
  }
  return *n;
}

base::Result<int64_t> ParseHour(const std::optional<std::string>& text) {
  if (!text.has_value()) return base::Status::Error("missing hour");
  if (text->size() < 3 || !text->ends_with(":00")) {
    return base::Status::Error(fmt::format("invalid input or not on-the-hour: {}", *text));
  }
  // Dropping the last three characters leaves the hour: "-2:00" gives "-2", and ":00" gives an
  // empty text that Atoi refuses.
  base::Result<int64_t> h = jsonfields::Atoi(std::string_view(*text).substr(0, text->size() - 3));
  if (!h.ok()) return Joined(h.status(), "failed to parse hour");
  if (*h < kMinHour || *h > kMaxHour) {
    return base::Status::Error(
        fmt::format("hour out of range: {} (allowed {} to {})", *h, kMinHour, kMaxHour));
  }
  return *h;
}

base::Status Schedule::SanityCheck() const {
  if (!IsKnownType(Type))
    return base::Status::Error(fmt::format("invalid schedule type: {}", Type));
  if ((Type == kInterval || Type == kCustom) && !this->Interval.has_value()) {
    return base::Status::Error(fmt::format("interval is required for type {}", Type));
  }
  if (Type == kCustom) {
    if (!StartTime.has_value()) {
      return base::Status::Error(fmt::format("startTime is required for type {}", Type));
    }
    if (!EndTime.has_value()) {
      return base::Status::Error(fmt::format("endTime is required for type {}", Type));
    }
    // An empty days object passes, as the optional is set; GetNext then finds no slice.
    if (!DaysOfTheWeek.has_value()) {
      return base::Status::Error(fmt::format("days is required for type {}", Type));
    }
  }
  return base::OkStatus();
}

base::Result<timetable::Timetable> Schedule::GetTimetable() const {
  const auto interval_seconds = [&]() -> base::Result<int64_t> {
    base::Result<int64_t> n = ParseInterval(this->Interval);
    if (!n.ok()) return Joined(n.status(), "error parsing interval");
    // Tested before the multiplication, so that with ParseInterval's upper bound the product stays
    // between 3600 and 31536000.
    if (*n < 1) return base::Status::Error("schedule interval is less than an hour");
    return *n * OneHourSeconds;
  };

  if (Type == kDemoEveryMinute) return timetable::Timetable{0, OneDaySeconds, AllDays(), 60};
  if (Type == kDemoEvery5Minutes) return timetable::Timetable{0, OneDaySeconds, AllDays(), 300};
  if (Type == kInterval) {
    ASSIGN_OR_RETURN(const int64_t step, interval_seconds());
    return timetable::Timetable{0, OneDaySeconds, AllDays(), step};
  }
  if (Type == kBusinessHours) {
    return timetable::Timetable{8 * OneHourSeconds, 18 * OneHourSeconds, Weekdays(),
                                2 * OneHourSeconds};
  }
  if (Type == kCustom) {
    ASSIGN_OR_RETURN(const int64_t step, interval_seconds());
    base::Result<int64_t> start = ParseHour(StartTime);
    if (!start.ok()) return Joined(start.status(), "error parsing start hour");
    base::Result<int64_t> end = ParseHour(EndTime);
    if (!end.ok()) return Joined(end.status(), "error parsing end hour");
    // A record built without FromString may lack days, and they are dereferenced below.
    if (!DaysOfTheWeek.has_value()) {
      return base::Status::Error(fmt::format("days of the week are required for type {}", kCustom));
    }
    // The window's length within a day; C++'s % keeps the dividend's sign, so a window whose
    // end lies more than a day before its start comes out negative and is refused.
    const int64_t duration = ((*end - *start) * OneHourSeconds + OneDaySeconds) % OneDaySeconds;
    // 22:00 to 03:00 gives (-19 * 3600 + 86400) % 86400 = 18000, while a full day, 0:00 to 24:00,
    // comes out as 0 and is refused.
    if (duration < OneHourSeconds) {
      return base::Status::Error("schedule duration is less than an hour");
    }
    // The end is passed on unwrapped, so it may lie below the start: 79200 and 10800 for 22:00 to
    // 03:00. The cap turns an 8h interval in a four-hour window into a step of 14400.
    return timetable::Timetable{*start * OneHourSeconds, *end * OneHourSeconds,
                                DaysOfTheWeek->ToDays(), std::min(step, duration)};
  }
  return base::Status::Error(fmt::format("unknown schedule type {}", Type));
}

base::Result<base::Time> Schedule::GetNext(const base::Time& from, std::string_view seed) const {
  base::Result<timetable::Timetable> table = GetTimetable();
  if (!table.ok()) return Joined(table.status(), "bad schedule");
  const std::vector<timetable::Slice> slices = table->GetIntervals();
  if (slices.empty()) return base::Status::Error("no next trigger found");
  // Widened to int64_t, the hash stays non-negative, and so does the offset taken from it.
  const int64_t h = Fnv1a32(seed);
  const int64_t rel = timetable::GetWeekRelativeTime(from);
  // GetTimetable never returns a step below 60, so this does not divide by zero.
  const int64_t offset = h % table->Schedule;
  const bool fraction = from.Nanosecond() != 0;

  std::optional<int64_t> best;
  for (const timetable::Slice& s : slices) {
    // The slice's weekly trigger, placed in this week. Slices that begin before Sunday 00:00
    // (a negative start hour) or after the week's end wrap into it; a trigger earlier than
    // `from` (also by a fraction of a second) is next week's.
    int64_t t = FloorMod(s.Start + offset % (s.End - s.Start), OneWeekSeconds);
    if (t < rel || (t == rel && fraction)) t += OneWeekSeconds;
    // t is now at or after from and less than a week ahead of it, so the smallest t over the
    // slices is the nearest trigger.
    if (!best.has_value() || t < *best) best = t;
  }
  if (!best.has_value()) return base::Status::Error("no next trigger found");
  // best counts seconds from the start of from's week and may exceed one week, which lands in the
  // following one.
  return timetable::GetWeekStartTime(from).Add(std::chrono::seconds(*best));
}

void Schedule::WriteJSON(sinkkit::gojson::Writer& w) const {
  w.BeginObject();
  w.StringField("type", Type);
  if (this->Interval) w.StringField("interval", *this->Interval);
  if (StartTime) w.StringField("startTime", *StartTime);
  if (EndTime) w.StringField("endTime", *EndTime);
  if (DaysOfTheWeek) {
    w.Key("days");
    DaysOfTheWeek->WriteJSON(w);
  }
  w.EndObject();
}

std::string Schedule::ToJSON() const {
  sinkkit::gojson::Writer w;
  WriteJSON(w);
  return w.Take();
}

base::Result<Schedule> FromString(std::string_view text) {
  Schedule s;
  const auto read = [&]() -> base::Status {
    ASSIGN_OR_RETURN(const jsonfields::Json j, jsonfields::ParseJSON(text));
    static constexpr std::string_view kKeys[] = {"type", "interval", "startTime", "endTime",
                                                 "days"};
    return jsonfields::ForEachField(
        j, "schedule", kKeys, [&](std::string_view key, const jsonfields::Json& v) {
          if (key == "type") return jsonfields::ReadString(v, "schedule.type", s.Type);
          if (key == "interval") {
            return jsonfields::ReadOptionalString(v, "schedule.interval", s.Interval);
          }
          if (key == "startTime") {
            return jsonfields::ReadOptionalString(v, "schedule.startTime", s.StartTime);
          }
          if (key == "endTime") {
            return jsonfields::ReadOptionalString(v, "schedule.endTime", s.EndTime);
          }
          // Only "days" is left at this point; a key added to kKeys needs its own branch above, or
          // its value would be read as days.
          return jsonfields::ReadDaysOfTheWeek(v, "schedule.days", s.DaysOfTheWeek);
        });
  };
  if (base::Status st = read(); !st.ok()) return Joined(st, "failed to unmarshall schedule");
  // A JSON null reaches this point as an empty record, so it fails here on the empty type rather
  // than while decoding.
  if (base::Status st = s.SanityCheck(); !st.ok()) return Joined(st, "invalid schedule");
  return s;
}

}  // namespace controldb::jsonfields::schedule
