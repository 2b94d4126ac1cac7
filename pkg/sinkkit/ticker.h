// A periodic ticker: a task of its own that calls a function once per interval until closed.
#ifndef ORVEL_PKG_SINKKIT_TICKER_H_
#define ORVEL_PKG_SINKKIT_TICKER_H_

#include <functional>
#include <memory>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/status.h"
#include "pkg/base/task_group.h"
#include "pkg/base/time.h"

namespace sinkkit {

// Calls the function from its own thread at creation + k * interval (k = 1, 2, ...) on its clock.
// Calls never overlap: a slow call delays the next one, and ticks that fall due meanwhile are not
// queued up (at most one call follows at once, then the ticker keeps to its original grid).
//
// Close (also run by the destructor) stops the ticking and waits until a call in progress has
// returned and the thread has ended; after it returns the function is never called again. A second
// Close does nothing. Close must not be called from inside the function (it would wait for
// itself), nor from two threads at once.
class Ticker {
 public:
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  ~Ticker() { Close(); }

  void Close();

 private:
  friend base::Result<std::unique_ptr<Ticker>> CreateTicker(base::Duration interval,
                                                            std::function<void()> fn,
                                                            const base::Clock& clock);
  Ticker(base::Duration interval, std::function<void()> fn, const base::Clock& clock);
  void Run(const base::Context& ctx);

  const std::chrono::steady_clock::duration interval_;
  const std::function<void()> fn_;
  const base::Clock& clock_;
  const base::SteadyTime first_;  // creation + interval
  base::BackgroundTask task_;
};

namespace internal {
// The first tick of the grid (ticks `interval` apart, `next` among them) that is later than
// `now`; `next` itself while it is still ahead.
std::chrono::steady_clock::time_point NextTick(std::chrono::steady_clock::time_point next,
                                               std::chrono::steady_clock::time_point now,
                                               std::chrono::steady_clock::duration interval);
}  // namespace internal

// Starts a ticker on `clock`, which must outlive it; fails with kInvalidArgument when the
// interval is not positive.
base::Result<std::unique_ptr<Ticker>> CreateTicker(
    base::Duration interval, std::function<void()> fn,
    const base::Clock& clock = base::SystemClock::Default());

}  // namespace sinkkit

#endif  // ORVEL_PKG_SINKKIT_TICKER_H_
