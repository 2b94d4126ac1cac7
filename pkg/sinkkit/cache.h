// A time-limited cache in front of a getter.
#ifndef ORVEL_PKG_SINKKIT_CACHE_H_
#define ORVEL_PKG_SINKKIT_CACHE_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "pkg/base/clock.h"
#include "pkg/base/time.h"

namespace sinkkit {

// Wraps `getter` (no arguments, returns a copyable value). The returned function gives the value
// from the last call of `getter` while no more than `expiry` has passed since that call began (on
// a monotonic clock), and otherwise calls `getter` again; the first call always calls it.
//
// The returned function is thread-safe, and its lock is never held while `getter` runs: one caller
// refreshes an expired value while the others are served the previous value meanwhile. Only
// callers that arrive before any value exists wait for the first call to finish. If `getter`
// throws, the exception reaches the refreshing caller and the next caller tries again.
//
// Expiry is measured on `clock`'s steady time line; the clock must outlive the returned function.
template <typename Getter>
auto Cache(Getter getter, base::Duration expiry,
           const base::Clock& clock = base::SystemClock::Default()) {
  using T = std::decay_t<std::invoke_result_t<Getter&>>;
  struct State {
    // Spelled out: clang 14 cannot build an aggregate from parentheses (make_shared below).
    State(Getter g, std::chrono::steady_clock::duration e, const base::Clock& c)
        : getter(std::move(g)), expiry(e), clock(c) {}

    Getter getter;
    const std::chrono::steady_clock::duration expiry;
    const base::Clock& clock;
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;                      // guarded by mu
    std::chrono::steady_clock::time_point last;  // guarded by mu: when the getter was last called
    bool refreshing = false;                     // guarded by mu
  };
  auto state = std::make_shared<State>(std::move(getter), base::ToSteady(expiry), clock);
  return std::function<T()>([state]() -> T {
    std::unique_lock lock(state->mu);
    for (;;) {
      if (state->value.has_value() &&
          (state->refreshing || state->clock.SteadyNow() - state->last <= state->expiry)) {
        return *state->value;
      }
      if (!state->refreshing) break;
      state->cv.wait(lock);  // no value yet: wait for the first call
    }
    state->refreshing = true;
    const auto started = state->clock.SteadyNow();
    lock.unlock();
    struct Done {
      State* s;
      ~Done() {
        {
          std::lock_guard l(s->mu);
          s->refreshing = false;
        }
        s->cv.notify_all();
      }
    } done{state.get()};
    T fresh = state->getter();
    {
      std::lock_guard l(state->mu);
      state->value = fresh;
      state->last = started;
    }
    return fresh;
  });
}

}  // namespace sinkkit

#endif  // ORVEL_PKG_SINKKIT_CACHE_H_
