#include "testing/fakeclock/fake_clock.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "pkg/base/mutex.h"

namespace testing_fakeclock {
namespace internal {

struct Sleeper {
  bool woken = false;
};

struct State {
  base::Mutex mu;
  // Wakes sleepers, Advance (settling) and WaitForSleepers alike.
  base::CondVar cv{&mu};
  base::Time wall ORVEL_GUARDED_BY(mu);
  base::SteadyTime steady ORVEL_GUARDED_BY(mu);
  std::multimap<base::SteadyTime, Sleeper*> sleepers ORVEL_GUARDED_BY(mu);
  std::map<std::pair<base::SteadyTime, uint64_t>, std::function<void()>> timers
      ORVEL_GUARDED_BY(mu);
  uint64_t next_id ORVEL_GUARDED_BY(mu) = 0;
  // Sleepers woken by Advance that have neither come back to a wait nor ended their thread, and
  // how many of those Advance gave up waiting for.
  int running ORVEL_GUARDED_BY(mu) = 0;
  int abandoned ORVEL_GUARDED_BY(mu) = 0;
  const base::Duration settle_limit;

  State(base::Time start, base::Duration limit)
      : wall(start), steady(std::chrono::hours(1000)), settle_limit(limit) {}

  void FinishRunning() {
    {
      base::MutexLock lock(&mu);
      --running;
      abandoned = std::min(abandoned, running);
    }
    cv.SignalAll();
  }
};

namespace {

// Marks the current thread as woken by a fake clock and not yet back at a wait. Released at the
// thread's next wait or at its end.
struct RunningMark {
  std::shared_ptr<State> state;
  void Release() {
    if (state) {
      state->FinishRunning();
      state.reset();
    }
  }
  ~RunningMark() { Release(); }
};

thread_local RunningMark t_running;

}  // namespace
}  // namespace internal

using internal::State;

FakeClock::FakeClock(base::Time start, base::Duration settle_limit)
    : state_(std::make_shared<State>(start, settle_limit)) {}

FakeClock::~FakeClock() = default;

base::Time FakeClock::Now() const {
  base::MutexLock lock(&state_->mu);
  return state_->wall;
}

base::SteadyTime FakeClock::SteadyNow() const {
  base::MutexLock lock(&state_->mu);
  return state_->steady;
}

bool FakeClock::WaitUntil(base::SteadyTime t, std::stop_token stop) const {
  // A thread this clock woke is back: it counts as settled once it sleeps again, in the same step
  // as its new wait is registered, so Advance never looks between the two.
  std::shared_ptr<State> was_running = std::move(internal::t_running.state);
  if (was_running && was_running != state_) {
    was_running->FinishRunning();
    was_running.reset();
  }
  State& s = *state_;
  base::MutexLock lock(&s.mu);
  if (s.steady >= t) {
    internal::t_running.state = std::move(was_running);  // no wait: still running
    return true;
  }
  if (was_running) {
    --s.running;
    s.abandoned = std::min(s.abandoned, s.running);
    s.cv.SignalAll();
  }
  if (stop.stop_requested()) return false;
  internal::Sleeper me;
  const auto it = s.sleepers.emplace(t, &me);
  s.cv.SignalAll();
  s.cv.Wait(stop, [&]() ORVEL_REQUIRES(s.mu) { return me.woken; });
  if (me.woken) {
    // Advance counted this thread as running when it woke it.
    lock.Unlock();
    internal::t_running.state = state_;
    return true;
  }
  s.sleepers.erase(it);
  return false;
}

base::TimerId FakeClock::AddTimer(base::SteadyTime when, std::function<void()> fn) const {
  base::MutexLock lock(&state_->mu);
  const base::TimerId id{when, ++state_->next_id};
  if (when <= state_->steady) {
    lock.Unlock();
    fn();
    return id;
  }
  state_->timers.emplace(std::make_pair(when, id.id), std::move(fn));
  return id;
}

void FakeClock::CancelTimer(const base::TimerId& id) const {
  std::function<void()> fn;  // destroyed outside the lock
  base::MutexLock lock(&state_->mu);
  auto it = state_->timers.find({id.when, id.id});
  if (it == state_->timers.end()) return;
  fn = std::move(it->second);
  state_->timers.erase(it);
}

void FakeClock::Advance(base::Duration d) {
  internal::t_running.Release();  // the advancing thread is not one to wait for
  base::MutexLock turn(&advance_mu_);
  State& s = *state_;
  base::MutexLock lock(&s.mu);
  const base::SteadyTime target =
      base::AddSaturating(s.steady, std::max(d, base::Duration::zero()));
  for (;;) {
    std::optional<base::SteadyTime> next;
    if (!s.timers.empty()) next = s.timers.begin()->first.first;
    if (!s.sleepers.empty() && (!next || s.sleepers.begin()->first < *next)) {
      next = s.sleepers.begin()->first;
    }
    const base::SteadyTime step = next && *next <= target ? std::max(*next, s.steady) : target;
    if (step > s.steady) {
      s.wall = s.wall.Add(step - s.steady);
      s.steady = step;
    }
    if (!next || *next > target) break;

    std::vector<std::function<void()>> due;
    while (!s.timers.empty() && s.timers.begin()->first.first <= s.steady) {
      due.push_back(std::move(s.timers.begin()->second));
      s.timers.erase(s.timers.begin());
    }
    while (!s.sleepers.empty() && s.sleepers.begin()->first <= s.steady) {
      s.sleepers.begin()->second->woken = true;
      s.sleepers.erase(s.sleepers.begin());
      ++s.running;
    }
    lock.Unlock();
    for (auto& fn : due) {
      fn();
      fn = nullptr;
    }
    due.clear();
    s.cv.SignalAll();
    lock.Lock();
    if (!s.cv.WaitFor(s.settle_limit,
                      [&]() ORVEL_REQUIRES(s.mu) { return s.running <= s.abandoned; })) {
      s.abandoned = s.running;
    }
  }
}

void FakeClock::Set(base::Time t) {
  base::MutexLock lock(&state_->mu);
  state_->wall = t;
}

bool FakeClock::WaitForSleepers(size_t n) const {
  internal::t_running.Release();
  base::MutexLock lock(&state_->mu);
  return state_->cv.WaitFor(std::chrono::seconds(10), [&]() ORVEL_REQUIRES(state_->mu) {
    return state_->sleepers.size() >= n;
  });
}

size_t FakeClock::sleepers() const {
  base::MutexLock lock(&state_->mu);
  return state_->sleepers.size();
}

}  // namespace testing_fakeclock
