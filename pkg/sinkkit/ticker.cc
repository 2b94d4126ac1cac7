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

void Ticker::Run() {
  using Clock = std::chrono::steady_clock;
  Clock::time_point next = Clock::now() + interval_;
  bool pending = false;  // a tick fell due while the last call ran
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (!pending) cv_.wait_until(lock, next, [&] { return stop_ || Clock::now() >= next; });
      if (stop_) return;
    }
    pending = false;
    if (fn_) fn_();
    const Clock::time_point now = Clock::now();
    // The tick after the one just served fell due during the call: serve it at once, once. The
    // ticks after it that also passed are dropped, and the grid continues after `now`.
    if (next + interval_ <= now) pending = true;
    next += interval_ * ((now - next) / interval_ + 1);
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
