// A clock for tests that stands still until the test moves it.
//
// Advance moves time forward step by step: at each timer or sleeper that falls due on the way it
// runs the timer (a context's deadline ends the context right there) or wakes the sleeper, and
// waits until every sleeper it woke has come back to a wait on a clock or ended its thread before
// it takes the next step. So a 90 s ticker ticks three times in an advance of 270 s, and a
// 1024 s back-off runs in microseconds.
//
// A woken sleeper that instead blocks on something only the advancing thread would give it holds
// Advance up for the settle limit (real time), after which Advance goes on without it.
#ifndef ORVEL_TESTING_FAKECLOCK_FAKE_CLOCK_H_
#define ORVEL_TESTING_FAKECLOCK_FAKE_CLOCK_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>

#include "pkg/base/clock.h"
#include "pkg/base/mutex.h"
#include "pkg/base/time.h"

namespace testing_fakeclock {

namespace internal {
struct State;
}  // namespace internal

// Thread-safe. Must outlive every context and object that uses it.
class FakeClock final : public base::Clock {
 public:
  explicit FakeClock(base::Time start = base::Time::Unix(1700000000),
                     base::Duration settle_limit = std::chrono::seconds(5));
  ~FakeClock() override;
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  base::Time Now() const override;
  base::SteadyTime SteadyNow() const override;
  bool WaitUntil(base::SteadyTime t, std::stop_token stop) const override;
  base::TimerId AddTimer(base::SteadyTime when, std::function<void()> fn) const override;
  void CancelTimer(const base::TimerId& id) const override;

  // Moves the wall clock and the steady clock forward by `d` (see the top of this file). Returns
  // when every timer and sleeper due by the new time has been served. A negative `d` does
  // nothing. Calls from several threads take turns.
  void Advance(base::Duration d);
  // Sets the wall clock alone (steady time never goes back).
  void Set(base::Time t);

  // Blocks for real until at least `n` threads wait in WaitUntil; false when that has not
  // happened within 10 seconds. A test calls it before Advance when a thread it started has to
  // reach its wait first.
  [[nodiscard]] bool WaitForSleepers(size_t n) const;
  // The number of threads waiting in WaitUntil now.
  size_t sleepers() const;

 private:
  const std::shared_ptr<internal::State> state_;
  base::Mutex advance_mu_;  // one Advance at a time
};

}  // namespace testing_fakeclock

#endif  // ORVEL_TESTING_FAKECLOCK_FAKE_CLOCK_H_
