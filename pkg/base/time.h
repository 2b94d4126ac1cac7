// Time: an instant with nanosecond precision, a fixed zone offset and an explicit zero value.
//
// The default value is the zero time 0001-01-01T00:00:00Z, the value the backup service's Go
// peers use for "never". A nanosecond std::chrono time point cannot reach that year, so the
// instant is kept as seconds since 0001-01-01 UTC plus nanoseconds. The offset only affects how
// the time is written; comparisons look at the instant alone.
#ifndef ORVEL_PKG_BASE_TIME_H_
#define ORVEL_PKG_BASE_TIME_H_

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/status.h"

namespace base {

using Duration = std::chrono::nanoseconds;

class Time {
 public:
  // The zero time, 0001-01-01T00:00:00Z.
  constexpr Time() = default;

  // Seconds and nanoseconds since 1970-01-01 UTC (nanoseconds may be out of range: normalised).
  static Time Unix(int64_t seconds, int64_t nanos = 0);
  static Time UnixMilli(int64_t millis);
  static Time FromSystem(std::chrono::system_clock::time_point tp);
  // The current time in the local zone.
  static Time Now();
  // A civil time in UTC; month 1-12, day 1-31 (out-of-range values roll over as with timegm).
  static Time Date(int year, int month, int day, int hour = 0, int min = 0, int sec = 0,
                   int nanos = 0);

  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }

  int64_t Unix() const { return sec_ - kUnixToInternal; }
  int64_t UnixMilli() const { return Unix() * 1000 + nsec_ / 1000000; }
  // Nanoseconds since 1970; saturates outside the years 1678 to 2262.
  int64_t UnixNano() const;
  int32_t Nanosecond() const { return nsec_; }
  // The zone offset in seconds east of UTC.
  int32_t Offset() const { return offset_; }

  // Saturates at the bounds of system_clock.
  std::chrono::system_clock::time_point ToSystem() const;

  Time UTC() const { return WithOffset(0); }
  // The same instant in the machine's local zone (offset as of that instant).
  Time Local() const;
  Time WithOffset(int32_t offset_seconds) const {
    Time t = *this;
    t.offset_ = offset_seconds;
    return t;
  }

  Time Add(Duration d) const;
  // this - other, saturating at the limits of Duration.
  Duration Sub(const Time& other) const;
  bool Before(const Time& o) const { return *this < o; }
  bool After(const Time& o) const { return *this > o; }

  // Civil fields in the time's own zone.
  struct Civil {
    int year, month, day, hour, minute, second, nanosecond;
    int weekday;  // 0 = Sunday
  };
  Civil ToCivil() const;

  // RFC 3339 with the fraction trimmed of trailing zeros (omitted when zero), "Z" for UTC.
  std::string FormatRFC3339Nano() const;
  // RFC 3339 without a fraction.
  std::string FormatRFC3339() const;
  // RFC 3339 with exactly three fractional digits (truncated).
  std::string FormatRFC3339Millis() const;

  // Parses RFC 3339 ("2006-01-02T15:04:05.999999999Z07:00"); the fraction is optional.
  static Result<Time> ParseRFC3339(std::string_view text);

  friend bool operator==(const Time& a, const Time& b) {
    return a.sec_ == b.sec_ && a.nsec_ == b.nsec_;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

 private:
  // Seconds from 0001-01-01 to 1970-01-01.
  static constexpr int64_t kUnixToInternal = 62135596800;

  std::string Format(int fraction_digits, bool trim) const;

  int64_t sec_ = 0;   // seconds since 0001-01-01T00:00:00Z
  int32_t nsec_ = 0;  // [0, 1e9)
  int32_t offset_ = 0;
};

// A duration in Go's notation: "0s", "300ms", "1.5s", "2m0s", "1h0m0s", "1µs", "100ns".
std::string FormatDuration(Duration d);

}  // namespace base

#endif  // ORVEL_PKG_BASE_TIME_H_
