/*
 * Converts between instants, civil fields and text. The factories and Add go through Unix(seconds,
 * nanos), which brings the nanoseconds into [0, 1e9); comparison and formatting rely on that
 * range. Dates pass through a day count relative to 1970: ParseRFC3339 builds one with Date and
 * then removes the offset, while Format adds the offset back through ToCivil.
 */
#include "pkg/base/time.h"

#include <fmt/format.h>

#include <cerrno>
#include <ctime>
#include <limits>

namespace base {
namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // January and February count towards the previous year, which puts a leap day at the very end of
  // the shifted year.
  y -= m <= 2;
  // An era is 400 years, or 146097 days. Subtracting 399 first makes the division round down for
  // negative years: year -1 gives -400 / 400 = -1.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of the year counted from 1 March, which is 0. For 29 February, m + 9 is 11 and (153 * 11 +
  // 2) / 5 + 28 = 365.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. Day 1460 of an era is a 29 February: (1460 -
  // 1) / 365 = 3 keeps it in year 3, where a plain division would give 4.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y += m <= 2;
}

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  // C++ division truncates towards zero, so an inexact negative quotient needs one less: -1 / 1000
  // is 0, but the floor is -1.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

int32_t LocalOffsetAt(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  // If the local time cannot be determined, the offset falls back to UTC.
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

// Reads exactly n decimal digits and accepts no sign or space. On failure, out is left untouched.
bool ParseDigits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

Time Time::Unix(int64_t seconds, int64_t nanos) {
  // Whole seconds are carried out of nanos, downwards for negative values: Unix(0, -1) becomes
  // second -1 with 999999999 nanoseconds.
  seconds += FloorDiv(nanos, kNanosPerSecond);
  nanos -= FloorDiv(nanos, kNanosPerSecond) * kNanosPerSecond;
  Time t;
  t.sec_ = seconds + kUnixToInternal;
  t.nsec_ = static_cast<int32_t>(nanos);
  return t;
}

Time Time::UnixMilli(int64_t millis) {
  // The remainder is never negative: -1 ms becomes second -1 plus 999000000 ns.
  return Unix(FloorDiv(millis, 1000), (millis - FloorDiv(millis, 1000) * 1000) * 1000000);
}

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch());
  return Unix(0, ns.count());
}

Time Time::Now() { return FromSystem(std::chrono::system_clock::now()).Local(); }

Time Time::Date(int year, int month, int day, int hour, int min, int sec, int nanos) {
  // Normalise the month first so that DaysFromCivil sees 1..12.
  int64_t m0 = month - 1;
  // Month 13 gives m0 = 12, which moves to January of the next year; month 0 gives m0 = -1, which
  // moves to December of the previous one.
  int64_t y = year + FloorDiv(m0, 12);
  m0 -= FloorDiv(m0, 12) * 12;
  // The day is a plain count from the first of the month, so 32 January becomes 1 February.
  const int64_t days = DaysFromCivil(y, m0 + 1, 1) + (day - 1);
  return Unix(days * 86400 + int64_t{hour} * 3600 + int64_t{min} * 60 + sec, nanos);
}

int64_t Time::UnixNano() const {
  const int64_t s = Unix();
  // One second below the true limit, so adding up to 999999999 nanoseconds cannot overflow.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / kNanosPerSecond - 1;
  if (s > kMax) return std::numeric_limits<int64_t>::max();
  if (s < -kMax) return std::numeric_limits<int64_t>::min();
  return s * kNanosPerSecond + nsec_;
}

std::chrono::system_clock::time_point Time::ToSystem() const {
  using std::chrono::system_clock;
  const auto max_s =
      std::chrono::duration_cast<std::chrono::seconds>(system_clock::duration::max()).count() - 1;
  const int64_t s = Unix();
  if (s >= max_s) return system_clock::time_point::max();
  if (s <= -max_s) return system_clock::time_point::min();
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(s) + std::chrono::nanoseconds(nsec_)));
}

Time Time::Local() const { return WithOffset(LocalOffsetAt(Unix())); }

Time Time::Add(Duration d) const {
  const int64_t n = d.count();
  // The remainder has the sign of n, so the nanosecond sum lies between -1e9 and 2e9; Unix carries
  // or borrows the second.
  Time t = Unix(Unix() + n / kNanosPerSecond, int64_t{nsec_} + n % kNanosPerSecond);
  // Unix returns a time with offset 0, so the zone has to be put back.
  t.offset_ = offset_;
  return t;
}

Duration Time::Sub(const Time& other) const {
  const int64_t ds = sec_ - other.sec_;
  const int64_t dn = int64_t{nsec_} - other.nsec_;
  // The spare second leaves room for dn, which can be almost a full second in either direction.
  constexpr int64_t kMaxS = std::numeric_limits<int64_t>::max() / kNanosPerSecond - 1;
  if (ds > kMaxS) return Duration::max();
  if (ds < -kMaxS) return Duration::min();
  return Duration(ds * kNanosPerSecond + dn);
}

Time::Civil Time::ToCivil() const {
  // Shifting by the offset lets the rest treat local time as if it were UTC.
  const int64_t local = sec_ - kUnixToInternal + offset_;
  const int64_t days = FloorDiv(local, 86400);
  // Lies in 0 to 86399 because days was rounded down: second -1 is day -1 with 86399 left, or
  // 23:59:59.
  const int64_t rem = local - days * 86400;
  Civil c{};
  int64_t y;
  CivilFromDays(days, y, c.month, c.day);
  c.year = static_cast<int>(y);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem % 3600 / 60);
  c.second = static_cast<int>(rem % 60);
  c.nanosecond = nsec_;
  // The added 7 keeps the value positive before 1970: day -1 gives (-1 + 7 + 4) % 7 = 3, a
  // Wednesday.
  c.weekday = static_cast<int>(((days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
  return c;
}

std::string Time::Format(int fraction_digits, bool trim) const {
  const Civil c = ToCivil();
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  if (fraction_digits > 0) {
    // Padding to nine digits keeps leading zeros, so a prefix is the truncated fraction: 999999 ns
    // is "000999999", and three digits give "000".
    std::string frac = fmt::format("{:09d}", nsec_).substr(0, fraction_digits);
    if (trim) {
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
    }
    if (!frac.empty()) out += "." + frac;
  }
  if (offset_ == 0) {
    out += 'Z';
  } else {
    // The sign is printed separately, so -1800 comes out as -00:30. Seconds of the offset that do
    // not fill a minute are not written.
    const int32_t minutes = (offset_ < 0 ? -offset_ : offset_) / 60;
    out += fmt::format("{}{:02d}:{:02d}", offset_ < 0 ? '-' : '+', minutes / 60, minutes % 60);
  }
  return out;
}

std::string Time::FormatRFC3339Nano() const { return Format(9, true); }
std::string Time::FormatRFC3339() const { return Format(0, false); }
std::string Time::FormatRFC3339Millis() const { return Format(3, false); }

Result<Time> Time::ParseRFC3339(std::string_view s) {
  auto bad = [&] {
    return Status::FromKind(kInvalidArgument,
                            fmt::format("parsing time \"{}\" as RFC 3339: invalid format", s));
  };
  int year, month, day, hour, minute, second;
  // The length test comes before any direct indexing. Twenty characters are the 19 of date and
  // time plus at least one for the zone.
  if (!ParseDigits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !ParseDigits(s, 5, 2, month) ||
      s[7] != '-' || !ParseDigits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !ParseDigits(s, 11, 2, hour) || s[13] != ':' || !ParseDigits(s, 14, 2, minute) ||
      s[16] != ':' || !ParseDigits(s, 17, 2, second)) {
    return bad();
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t digits = 0;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are consumed but dropped. For ".5" the first digit adds 5 *
      // 100000000 ns.
      if (digits < 9) nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++digits;
      ++pos;
    }
    if (digits == 0) return bad();
  }
  int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!ParseDigits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !ParseDigits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    // pos still points at the sign here; the whole "+hh:mm" is skipped next.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  static constexpr int kDaysIn[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month is checked first because it indexes the table. The table allows 29 days in February,
  // so common years need the separate leap test.
  if (month < 1 || month > 12 || day < 1 || day > kDaysIn[month - 1] ||
      (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 59) {
    return Status::FromKind(kInvalidArgument,
                            fmt::format("parsing time \"{}\": field out of range", s));
  }
  Time t = Date(year, month, day, hour, minute, second, static_cast<int>(nanos));
  // The fields were taken as UTC, so the offset is subtracted to get the instant: 16:07:09+02:00
  // is 14:07:09Z.
  t = t.Add(std::chrono::seconds(-offset));
  return t.WithOffset(offset);
}

std::string FormatDuration(Duration d) {
  const int64_t v = d.count();
  if (v == 0) return "0s";
  const bool neg = v < 0;
  // Negated as unsigned, since the most negative int64_t has no positive counterpart.
  uint64_t u = neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);

  // The fraction of u / 10^prec without trailing zeros (and without the point when zero).
  auto frac = [](uint64_t value, int prec, uint64_t& whole) {
    std::string digits;
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      const int digit = static_cast<int>(value % 10);
      // Digits arrive from the right, so nothing is kept until the first nonzero one: 1500000 with
      // prec 6 gives ".5" and whole 1.
      print = print || digit != 0;
      if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
      value /= 10;
    }
    whole = value;
    return print ? "." + digits : std::string();
  };

  std::string out;
  if (u < 1000000000ULL) {
    int prec;
    const char* unit;
    if (u < 1000ULL) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "\xC2\xB5s";  // µs
    } else {
      prec = 6;
      unit = "ms";
    }
    uint64_t whole;
    const std::string f = frac(u, prec, whole);
    out = std::to_string(whole) + f + unit;
  } else {
    uint64_t whole;
    const std::string f = frac(u, 9, whole);
    // Larger units are put in front, and smaller ones stay even when zero: 3600 s becomes
    // "1h0m0s".
    out = std::to_string(whole % 60) + f + "s";
    whole /= 60;
    if (whole > 0) {
      out = std::to_string(whole % 60) + "m" + out;
      whole /= 60;
      if (whole > 0) out = std::to_string(whole) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace base
