// Process-wide structured logging.
//
// A record is a level, a message and alternating key/value arguments, written as one text line:
//   time=2024-05-03T14:07:09.120+02:00 level=DEBUG msg="Opening sqlite database" path=/data/x
// to the current destination (standard output until SetLogWriter replaces it). Warn and Error
// first hand their message and arguments to the installed hook, before the level filter.
//
// All functions are thread-safe. Logging never fails: a failed write loses the record.
#ifndef ORVEL_PKG_SINKKIT_LOG_LOG_H_
#define ORVEL_PKG_SINKKIT_LOG_LOG_H_

#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "pkg/base/io.h"
#include "pkg/base/mutex.h"
#include "pkg/base/status.h"
#include "pkg/base/time.h"

namespace sinkkit::log {

// Any integer is a level; its name comes from the range it falls in (see String).
enum class Level : int {};

inline constexpr Level LevelTrace{-8};
inline constexpr Level LevelDebug{-4};
inline constexpr Level LevelInfo{0};
inline constexpr Level LevelWarning{4};
inline constexpr Level LevelError{8};

// "TRACE" below -4, "DEBUG" below 0, "INFO" below 4, "WARN" below 8, "ERROR" from 8.
std::string String(Level level);

// Upper-cases the text; "TRACE", "DEBUG", "INFO", "WARN" and "ERROR" give their level, anything
// else fails with "unknown log level: <TEXT>".
base::Result<Level> ParseLogLevel(std::string_view text);

template <typename T>
struct IsDuration : std::false_type {};
template <typename Rep, typename Period>
struct IsDuration<std::chrono::duration<Rep, Period>> : std::true_type {};

// Byte strings: always written quoted.
struct Bytes {
  std::string data;
};

// One key or value of a record. Text can be a key; every other kind is only a value.
class Arg {
 public:
  struct Other {
    std::string text;  // the value's text form, quoted when needed
  };
  using Value = std::variant<std::string, int64_t, uint64_t, double, bool, base::Duration,
                             base::Time, Bytes, Other>;

  Arg(const char* s) : v_(std::string(s == nullptr ? "" : s)) {}  // NOLINT
  Arg(std::string s) : v_(std::move(s)) {}                        // NOLINT
  Arg(std::string_view s) : v_(std::string(s)) {}                 // NOLINT
  Arg(const std::filesystem::path& p) : v_(p.string()) {}         // NOLINT
  Arg(bool b) : v_(b) {}                                          // NOLINT
  template <std::signed_integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Arg(T i)
      : v_(static_cast<int64_t>(i)) {}  // NOLINT
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Arg(T u) : v_(static_cast<uint64_t>(u)) {}  // NOLINT
  template <std::floating_point T>
  Arg(T f) : v_(static_cast<double>(f)) {}  // NOLINT
  template <typename Rep, typename Period>
  Arg(std::chrono::duration<Rep, Period> d)  // NOLINT
      : v_(std::chrono::duration_cast<base::Duration>(d)) {}
  Arg(base::Time t) : v_(t) {}                                               // NOLINT
  Arg(Bytes b) : v_(std::move(b)) {}                                         // NOLINT
  Arg(const base::Status& s) : v_(Other{s.ok() ? "<nil>" : s.message()}) {}  // NOLINT
  Arg(const std::error_code& e) : v_(Other{e.message()}) {}                  // NOLINT
  Arg(Other o) : v_(std::move(o)) {}                                         // NOLINT
  // Anything else that fmt can format is written by its text form.
  template <typename T>
  requires(fmt::is_formattable<T>::value && !std::is_convertible_v<T, std::string_view> &&
           !std::is_arithmetic_v<T> && !IsDuration<T>::value) Arg(const T& v)
      : v_(Other{fmt::format("{}", v)}) {}  // NOLINT

  bool is_text() const { return std::holds_alternative<std::string>(v_); }
  const Value& value() const { return v_; }

 private:
  Value v_;
};

using Args = std::vector<Arg>;

// The warning/error hook: the message and the arguments exactly as given.
using HookFunc = std::function<void(std::string_view msg, const Args& args)>;

// A structured-logger handle: a destination, the text format and the shared level filter.
// Immutable and thread-safe; handles made by With share their parent's destination and lock.
class Handler {
 public:
  explicit Handler(std::shared_ptr<base::Writer> writer);

  // Writes the record when `level` is at or above the shared level.
  void Write(Level level, std::string_view msg, const Args& args) const;
  // A handle whose records carry `args` in front of their own.
  std::shared_ptr<Handler> With(const Args& args) const;
  bool Enabled(Level level) const;

 private:
  struct Sink {
    explicit Sink(std::shared_ptr<base::Writer> w) : writer(std::move(w)) {}
    base::Mutex mu;  // held around every write: one record at a time reaches the writer
    const std::shared_ptr<base::Writer> writer;
  };
  Handler(std::shared_ptr<Sink> sink, std::string attrs)
      : sink_(std::move(sink)), attrs_(std::move(attrs)) {}

  const std::shared_ptr<Sink> sink_;
  const std::string attrs_;  // pre-formatted " key=value" pairs from With
};

// Replaces the global handle by one that writes to `writer`.
void SetLogWriter(std::shared_ptr<base::Writer> writer);
// The current global handle.
std::shared_ptr<Handler> GetLogger();
// Sets the shared minimum level of every handle, including those already handed out.
void SetLogLevel(Level level);
Level GetLogLevel();
// Installs the hook, replacing any earlier one; nullptr removes it.
void SetHook(HookFunc hook);

void Write(Level level, std::string_view msg, const Args& args);
// Hands msg and args to the hook (unless called from inside the hook), then writes at `level`.
void WriteWithHook(Level level, std::string_view msg, const Args& args);

template <typename... A>
void Error(std::string_view msg, const A&... args) {
  WriteWithHook(LevelError, msg, Args{Arg(args)...});
}
template <typename... A>
void Warn(std::string_view msg, const A&... args) {
  WriteWithHook(LevelWarning, msg, Args{Arg(args)...});
}
template <typename... A>
void Info(std::string_view msg, const A&... args) {
  Write(LevelInfo, msg, Args{Arg(args)...});
}
template <typename... A>
void Debug(std::string_view msg, const A&... args) {
  Write(LevelDebug, msg, Args{Arg(args)...});
}
template <typename... A>
void Trace(std::string_view msg, const A&... args) {
  Write(LevelTrace, msg, Args{Arg(args)...});
}

// Formatting pieces, exposed for the writers that reuse the record syntax.
// Appends `s`, quoted and escaped when it is empty or holds a blank, "=", a double quote, a
// control character, invalid UTF-8 or a non-ASCII space or non-printable character.
void AppendText(std::string& out, std::string_view s);
// Go's strconv.Quote.
std::string Quote(std::string_view s);
// Shortest text that reads back to the same double, in Go's 'g' notation.
std::string FormatFloat(double v);
// One formatted " key=value" pair per key/value of `args`, with "!BADKEY" for stray values.
std::string FormatArgs(const Args& args);

}  // namespace sinkkit::log

#endif  // ORVEL_PKG_SINKKIT_LOG_LOG_H_
