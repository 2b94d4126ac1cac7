#include "pkg/sinkkit/ticker.h"

namespace sinkkit {

base::Result<std::unique_ptr<Ticker>> CreateTicker(base::Duration interval,
                                                   std::function<void()> fn,
                                                   const base::Clock& clock) {
  if (interval <= base::Duration::zero()) {
    return base::Status::FromKind(base::kInvalidArgument, "non-positive interval for CreateTicker");
  }
  return std::unique_ptr<Ticker>(new Ticker(interval, std::move(fn), clock));
}

Ticker::Ticker(base::Duration interval, std::function<void()> fn, const base::Clock& clock)
    : interval_(base::ToSteady(interval)),
      fn_(std::move(fn)),
      clock_(clock),
      first_(base::AddSaturating(clock.SteadyNow(), interval)) {
  (void)task_.Start(base::Context(), [this](const base::Context& ctx) {
    Run(ctx);
    return base::OkStatus();
  });  // a new task: cannot be running already
}

namespace internal {

std::chrono::steady_clock::time_point NextTick(std::chrono::steady_clock::time_point next,
                                               std::chrono::steady_clock::time_point now,
                                               std::chrono::steady_clock::duration interval) {
  if (now < next) return next;
  return next + interval * ((now - next) / interval + 1);
}

}  // namespace internal

void Ticker::Run(const base::Context& ctx) {
  const std::stop_token stop = ctx.StopToken();
  // The first tick of the grid that has not been served yet.
  base::SteadyTime next = first_;
  bool pending = false;  // a tick fell due while the last call ran
  for (;;) {
    if (!pending) (void)clock_.WaitUntil(next, stop);
    if (stop.stop_requested()) return;
    // This call serves every tick due by now; the grid goes on after now.
    next = internal::NextTick(next, clock_.SteadyNow(), interval_);
    if (fn_) fn_();
    // A tick that fell due during the call is served at once, once.
    pending = clock_.SteadyNow() >= next;
  }
}

void Ticker::Close() { (void)task_.Stop(); }  // the task's result is always OK

}  // namespace sinkkit
