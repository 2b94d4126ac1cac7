/*
 * Implements the system clock and the saturating time arithmetic under it. AddTimer puts an entry
 * into a map ordered by time; a single thread sleeps until the first entry is due, takes it out
 * and runs it. CancelTimer erases an entry the thread has not yet taken. One mutex guards the map
 * and is released while a callback runs.
 */
#include "pkg/base/clock.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "pkg/base/mutex.h"

namespace base {

std::chrono::steady_clock::duration ToSteady(Duration d) {
  using SD = std::chrono::steady_clock::duration;
  if (d >= std::chrono::duration_cast<Duration>(SD::max())) return SD::max();
  if (d <= std::chrono::duration_cast<Duration>(SD::min())) return SD::min();
  return std::chrono::duration_cast<SD>(d);
}

SteadyTime AddSaturating(SteadyTime t, Duration d) {
  const auto sd = ToSteady(d);
  // Compares with max - sd because t + sd itself could overflow: with t at max - 5 and sd of 10,
  // max - 10 is below t, so the result is max.
  if (sd > std::chrono::steady_clock::duration::zero() && t > SteadyTime::max() - sd) {
    return SteadyTime::max();
  }
  if (sd < std::chrono::steady_clock::duration::zero() && t < SteadyTime::min() - sd) {
    return SteadyTime::min();
  }
  return t + sd;
}

namespace {

// One thread for all timers of the system clock, started on first use.
class TimerThread {
 public:
  static TimerThread& Get() {
    // Never destroyed: contexts may end during static destruction.
    static TimerThread* const timers = new TimerThread;
    return *timers;
  }

  TimerId Add(SteadyTime when, std::function<void()> fn) {
    MutexLock lock(&mu_);
    const TimerId id{when, ++next_id_};
    entries_.emplace(Key{when, id.id}, std::move(fn));
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { Run(st); });
    cv_.SignalAll();
    return id;
  }

  void Remove(const TimerId& id) {
    // Must stay declared before the lock, since locals are destroyed in reverse order.
    std::function<void()> fn;  // destroyed outside the lock: it may own the last reference
    MutexLock lock(&mu_);
    auto it = entries_.find(Key{id.when, id.id});
    if (it == entries_.end()) return;
    fn = std::move(it->second);
    entries_.erase(it);
  }

 private:
  using Key = std::pair<SteadyTime, uint64_t>;

  TimerThread() = default;

  void Run(std::stop_token st) {
    MutexLock lock(&mu_);
    while (!st.stop_requested()) {
      if (entries_.empty()) {
        cv_.Wait(st, [&]() ORVEL_REQUIRES(mu_) { return !entries_.empty(); });
        continue;
      }
      auto it = entries_.begin();
      const SteadyTime when = it->first.first;
      if (std::chrono::steady_clock::now() < when) {
        // Wakes early for a new entry due sooner. Remove sends no signal, so after the first entry
        // is cancelled the thread may wake at its old time, find nothing due and wait again.
        cv_.WaitUntil(st, when, [&]() ORVEL_REQUIRES(mu_) {
          return entries_.empty() || entries_.begin()->first.first < when;
        });
        continue;
      }
      std::function<void()> fn = std::move(it->second);
      entries_.erase(it);
      // The callback may add or cancel timers, which takes mu_. Clearing fn before relocking
      // covers destructors that do the same.
      lock.Unlock();
      fn();
      fn = nullptr;
      lock.Lock();
    }
  }

  Mutex mu_;
  CondVar cv_{&mu_};
  std::map<Key, std::function<void()>> entries_ ORVEL_GUARDED_BY(mu_);
  uint64_t next_id_ ORVEL_GUARDED_BY(mu_) = 0;
  std::jthread thread_ ORVEL_GUARDED_BY(mu_);
};

}  // namespace

bool SystemClock::WaitUntil(SteadyTime t, std::stop_token stop) const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  while (!stop.stop_requested() && std::chrono::steady_clock::now() < t) {
    cv.wait_until(lock, stop, t, [] { return false; });
  }
  // Nothing notifies the local cv, so only the time or a stop ends the loop. The clock is read
  // again here: a time already reached gives true even when stop was requested too.
  return std::chrono::steady_clock::now() >= t;
}

TimerId SystemClock::AddTimer(SteadyTime when, std::function<void()> fn) const {
  return TimerThread::Get().Add(when, std::move(fn));
}

void SystemClock::CancelTimer(const TimerId& id) const { TimerThread::Get().Remove(id); }

const Clock& SystemClock::Default() {
  static const SystemClock* const clock = new SystemClock;
  return *clock;
}

}  // namespace base
