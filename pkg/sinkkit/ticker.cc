#include "pkg/sinkkit/ticker.h"

namespace sinkkit {

base::Result<std::unique_ptr<Ticker>> CreateTicker(base::Duration interval,
                                                   std::function<void()> fn) {
  if (interval <= base::Duration::zero()) {
    return base::Status::FromKind(base::kInvalidArgument, "non-positive interval for CreateTicker");
  }
  return std::unique_ptr<Ticker>(new Ticker(interval, std::move(fn)));
}

Ticker::Ticker(base::Duration interval, std::function<void()> fn)
    : interval_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval)),
      fn_(std::move(fn)) {
  thread_ = std::thread([this] { Run(); });
}

namespace internal {

std::chrono::steady_clock::time_point NextTick(std::chrono::steady_clock::time_point next,
                                               std::chrono::steady_clock::time_point now,
                                               std::chrono::steady_clock::duration interval) {
  if (now < next) return next;
  return next + interval * ((now - next) / interval + 1);
}

}  // namespace internal

void Ticker::Run() {
  using Clock = std::chrono::steady_clock;
  // The first tick of the grid that has not been served yet.
  Clock::time_point next = Clock::now() + interval_;
  bool pending = false;  // a tick fell due while the last call ran
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (!pending) cv_.wait_until(lock, next, [&] { return stop_ || Clock::now() >= next; });
      if (stop_) return;
    }
    // This call serves every tick due by now; the grid goes on after now.
    next = internal::NextTick(next, Clock::now(), interval_);
    if (fn_) fn_();
    // A tick that fell due during the call is served at once, once.
    pending = Clock::now() >= next;
  }
}

void Ticker::Close() {
  if (stopped_) return;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  stopped_ = true;
}

}  // namespace sinkkit
