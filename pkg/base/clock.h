// The time source: wall-clock "now", monotonic "now", waits that end early when asked to, and
// one-shot timers. Production code takes a Clock (or the one its Context carries) instead of asking
// the std clocks, so a fake clock can run long intervals in tests without real sleeping.
#ifndef ORVEL_PKG_BASE_CLOCK_H_
#define ORVEL_PKG_BASE_CLOCK_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>

#include "pkg/base/time.h"

namespace base {

// A point on a clock's monotonic time line. Only compare and subtract points of the same clock.
using SteadyTime = std::chrono::steady_clock::time_point;

// Converts a Duration to the steady clock's unit, saturating instead of overflowing.
std::chrono::steady_clock::duration ToSteady(Duration d);
// `t + d`, saturating at the ends of the time line.
SteadyTime AddSaturating(SteadyTime t, Duration d);

// A handle on a timer, for CancelTimer.
struct TimerId {
  SteadyTime when;
  uint64_t id = 0;
};

// Every method is thread-safe. A clock must outlive everything that uses it, including every
// Context made on it.
class Clock {
 public:
  virtual ~Clock() = default;

  // The wall-clock time (it may jump).
  virtual Time Now() const = 0;
  // Monotonic time, for deadlines and intervals.
  virtual SteadyTime SteadyNow() const = 0;

  // Blocks until SteadyNow() reaches `t` or stop is requested on `stop`, whichever comes first.
  // Returns true when `t` was reached, false when the wait was stopped before.
  virtual bool WaitUntil(SteadyTime t, std::stop_token stop) const = 0;

  // Runs `fn` once when SteadyNow() reaches `when`: on a thread of the clock's own for the system
  // clock, inside Advance for the fake one; never under a lock of the clock's. `fn` must be quick
  // and must not block. A `when` already passed runs `fn` soon.
  virtual TimerId AddTimer(SteadyTime when, std::function<void()> fn) const = 0;
  // Drops a timer that has not run yet; does nothing for one that ran or is running.
  virtual void CancelTimer(const TimerId& id) const = 0;
};

// The machine's clocks: the local wall clock and std::chrono::steady_clock. Timers share one
// thread, started on first use.
class SystemClock final : public Clock {
 public:
  Time Now() const override { return Time::Now(); }
  SteadyTime SteadyNow() const override { return std::chrono::steady_clock::now(); }
  bool WaitUntil(SteadyTime t, std::stop_token stop) const override;
  TimerId AddTimer(SteadyTime when, std::function<void()> fn) const override;
  void CancelTimer(const TimerId& id) const override;

  // A process-wide instance for callers that were not given a clock. Never destroyed.
  static const Clock& Default();
};

}  // namespace base

#endif  // ORVEL_PKG_BASE_CLOCK_H_
