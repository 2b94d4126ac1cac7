/*
 * Reads a JSON throttling record, checks it, writes it back and answers which speed limit holds at
 * a given moment. FromString fills the record and then runs SanityCheck, which looks at the type
 * and at which fields are present, so a malformed hour shows up only in GetThrottle. GetThrottle
 * answers the two types without hours at once; for the others it builds a weekly timetable and
 * searches its slices for the moment.
 */
#include "pkg/controldb/jsonfields/throttling/throttling.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "pkg/controldb/jsonfields/schedule/schedule.h"
#include "pkg/controldb/timetable/timetable.h"

namespace controldb::jsonfields::throttling {
namespace {

using timetable::OneDaySeconds;
using timetable::OneHourSeconds;
using timetable::OneWeekSeconds;

// Puts the cause first and the added text after it, so a message reads from the innermost failure
// outwards, one line for each step.
base::Status Joined(const base::Status& cause, std::string text) {
  return base::Join({cause, base::Status::Error(std::move(text))});
}

bool IsKnownType(std::string_view t) {
  return std::find(std::begin(Types), std::end(Types), t) != std::end(Types);
}

// The C++ remainder takes the sign of x, so a negative one is raised by m. For a positive m the
// result lies in 0 to m - 1: with m = 10, -3 gives 7.
int64_t FloorMod(int64_t x, int64_t m) {
  const int64_t r = x % m;
  return r < 0 ? r + m : r;
}

}  // namespace

base::Status Throttling::SanityCheck() const {
  if (!IsKnownType(Type)) {
    return base::Status::Error(fmt::format("invalid throttling type: {}", Type));
  }
  if (Type != kNone && !Speed.has_value()) {
    return base::Status::Error(fmt::format("speed is required for type {}", Type));
  }
  if (Type == kCustom) {
    if (!StartTime.has_value()) {
      return base::Status::Error(fmt::format("startTime is required for type {}", Type));
    }
    if (!EndTime.has_value()) {
      return base::Status::Error(fmt::format("endTime is required for type {}", Type));
    }
    if (!DaysOfTheWeek.has_value()) {
      return base::Status::Error(fmt::format("daysOfTheWeek is required for type {}", Type));
    }
  }
  return base::OkStatus();
}

base::Result<int64_t> Throttling::GetThrottle(const base::Time& now) const {
  const int64_t speed = Speed.value_or(Unlimited);
  timetable::Timetable table;
  if (Type == kNone) return Unlimited;
  if (Type == kAlways) return speed;
  if (Type == kBusinessHours) {
    // The flags run from Monday to Sunday, so the last two leave the weekend out.
    table = {8 * OneHourSeconds, 18 * OneHourSeconds,
             jsonfields::DaysOfTheWeek{true, true, true, true, true, false, false}.ToDays(),
             OneDaySeconds};
  } else if (Type == kCustom) {
    base::Result<int64_t> start = schedule::ParseHour(StartTime);
    if (!start.ok()) return Joined(start.status(), "error parsing start hour");
    base::Result<int64_t> end = schedule::ParseHour(EndTime);
    if (!end.ok()) return Joined(end.status(), "error parsing end hour");
    // Reached only by a record that did not pass SanityCheck, such as one built in place; the
    // dereference below needs a value.
    if (!DaysOfTheWeek.has_value()) {
      return base::Status::Error(fmt::format("days of the week are required for type {}", kCustom));
    }
    table = {*start * OneHourSeconds, *end * OneHourSeconds, DaysOfTheWeek->ToDays(),
             OneDaySeconds};
  } else {
    return base::Status::Error(fmt::format("unknown throttling type {}", Type));
  }

  const int64_t rel = timetable::GetWeekRelativeTime(now);
  for (const timetable::Slice& s : table.GetIntervals()) {
    // The moment moved into the week that begins at the slice's start; both ends count as
    // inside.
    const int64_t x = s.Start + FloorMod(rel - s.Start, OneWeekSeconds);
    // FloorMod is never negative, so the upper bound decides. For a slice 14400 seconds long, a
    // moment 10800 seconds past its start is inside and one 90000 seconds past it is outside, even
    // if the week turned over in between.
    if (s.Start <= x && x <= s.End) return speed;
  }
  return Unlimited;
}

void Throttling::WriteJSON(sinkkit::gojson::Writer& w) const {
  w.BeginObject();
  w.StringField("type", Type);
  if (Speed) w.IntField("speed", *Speed);
  if (StartTime) w.StringField("startTime", *StartTime);
  if (EndTime) w.StringField("endTime", *EndTime);
  if (DaysOfTheWeek) {
    w.Key("days");
    DaysOfTheWeek->WriteJSON(w);
  }
  w.EndObject();
}

std::string Throttling::ToJSON() const {
  sinkkit::gojson::Writer w;
  WriteJSON(w);
  return w.Take();
}

base::Result<Throttling> FromString(std::string_view text) {
  Throttling t;
  // Gathering the reads in one lambda gives all their errors the same second line, while
  // SanityCheck's error below stays bare.
  const auto read = [&]() -> base::Status {
    ASSIGN_OR_RETURN(const jsonfields::Json j, jsonfields::ParseJSON(text));
    static constexpr std::string_view kKeys[] = {"type", "speed", "startTime", "endTime", "days"};
    return jsonfields::ForEachField(
        j, "throttling", kKeys, [&](std::string_view key, const jsonfields::Json& v) {
          if (key == "type") return jsonfields::ReadString(v, "throttling.type", t.Type);
          if (key == "speed") return jsonfields::ReadOptionalInt64(v, "throttling.speed", t.Speed);
          if (key == "startTime") {
            return jsonfields::ReadOptionalString(v, "throttling.startTime", t.StartTime);
          }
          if (key == "endTime") {
            return jsonfields::ReadOptionalString(v, "throttling.endTime", t.EndTime);
          }
          // The only listed key left is "days". A key added to kKeys needs its own branch above,
          // or its value would be read as days.
          return jsonfields::ReadDaysOfTheWeek(v, "throttling.days", t.DaysOfTheWeek);
        });
  };
  if (base::Status st = read(); !st.ok()) return Joined(st, "failed to unmarshall throttling");
  RETURN_IF_ERROR(t.SanityCheck());
  return t;
}

}  // namespace controldb::jsonfields::throttling
