// The back-off loop that drives every long-running background activity of the agent.
//
// BackoffLoop runs a unit of work until it succeeds. After a failure it waits a whole number of
// seconds that doubles from a minimum up to a maximum, with up to a tenth of random jitter kept
// within those bounds. The work can ask for another run after the minimum wait without counting
// as a failure (return kErrWantSleep), and code anywhere inside the work can bring the wait back
// to the minimum after it made progress (BackoffPulse on the context the work was given).
//
//   helpers::BackoffLoop(ctx, [&](const base::Context& c) { return RunOnce(c); }, 8, 1024);
//
// The waits run on the context's clock (a fake clock in tests).
#ifndef ORVEL_PKG_AGENT_TASKS_HELPERS_BACKOFF_H_
#define ORVEL_PKG_AGENT_TASKS_HELPERS_BACKOFF_H_

#include <cstdint>
#include <functional>

#include "pkg/base/context.h"
#include "pkg/base/status.h"

namespace agent::tasks::helpers {

// The work did what it had to and wants to run again after the minimum wait. Recognised also
// when wrapped: return base::Status::FromKind(kErrWantSleep) or a wrap of it.
inline constexpr base::Kind kErrWantSleep{"function wants to sleep"};

// The context value key under which the loop hands its reset function to the work.
inline constexpr char _BackoffPulseKey[] = "backoff_pulse";

// The value stored under _BackoffPulseKey: sets the enclosing loop's wait back to its minimum.
using BackoffPulseFunc = std::function<void()>;

// The random source of the jitter: a number drawn uniformly from 0 to n inclusive (n >= 0).
using BackoffRandom = std::function<int64_t(int64_t n)>;

// Calls `function` with a child of `ctx` that carries the loop's reset function, until it
// returns OK or `ctx` has ended (checked after each call, whatever the call returned, and during
// each wait, which then ends at once). After any other result it waits, on ctx's clock:
//   delay = minBackoff at the start and after kErrWantSleep (or a pulse);
//   jit = floor(delay / 10), neg = min(jit, delay - min), pos = min(jit, max - delay);
//   wait = delay - neg + r seconds, r drawn from 0..neg+pos by `random`;
// and after a failure (not after kErrWantSleep) the delay then doubles up to maxBackoff. The
// doubling reads the delay after the wait, so a pulse during the wait takes effect.
//
// Bounds are whole seconds with 1 <= minBackoff <= maxBackoff; anything else is a caller fault
// (asserted; a release build raises the bounds to meet that rule). `random` defaults to a
// pseudo-random generator seeded from the system's random source. Blocks the calling task;
// logs nothing.
void BackoffLoop(const base::Context& ctx,
                 const std::function<base::Status(const base::Context&)>& function,
                 int64_t minBackoff, int64_t maxBackoff, BackoffRandom random = nullptr);

// Sets the wait of the innermost BackoffLoop whose work runs under `ctx` back to its minimum. Does
// nothing when no loop made `ctx` or a parent of it. Thread-safe: any task of the work may call
// it, also while the loop waits.
void BackoffPulse(const base::Context& ctx);

}  // namespace agent::tasks::helpers

#endif  // ORVEL_PKG_AGENT_TASKS_HELPERS_BACKOFF_H_
