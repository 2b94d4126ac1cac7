#include "testing/fakeclock/fake_clock.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace testing_fakeclock {
namespace internal {

struct Sleeper {
  bool woken = false;
};

struct State {
  std::mutex mu;
  // Wakes sleepers, Advance (settling) and WaitForSleepers alike.
  std::condition_variable_any cv;
  base::Time wall;                                                                // guarded by mu
  base::SteadyTime steady;                                                        // guarded by mu
  std::multimap<base::SteadyTime, Sleeper*> sleepers;                             // guarded by mu
  std::map<std::pair<base::SteadyTime, uint64_t>, std::function<void()>> timers;  // guarded by mu
  uint64_t next_id = 0;                                                           // guarded by mu
  // Sleepers woken by Advance that have neither come back to a wait nor ended their thread, and
  // how many of those Advance gave up waiting for. Both guarded by mu.
  int running = 0;
  int abandoned = 0;
  const base::Duration settle_limit;

  State(base::Time start, base::Duration limit)
      : wall(start), steady(std::chrono::hours(1000)), settle_limit(limit) {}

  void FinishRunning() {
    {
      std::lock_guard lock(mu);
      --running;
      abandoned = std::min(abandoned, running);
    }
    cv.notify_all();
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
  std::lock_guard lock(state_->mu);
  return state_->wall;
}

base::SteadyTime FakeClock::SteadyNow() const {
  std::lock_guard lock(state_->mu);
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
  std::unique_lock lock(s.mu);
  if (s.steady >= t) {
    internal::t_running.state = std::move(was_running);  // no wait: still running
    return true;
  }
  if (was_running) {
    --s.running;
    s.abandoned = std::min(s.abandoned, s.running);
    s.cv.notify_all();
  }
  if (stop.stop_requested()) return false;
  internal::Sleeper me;
  const auto it = s.sleepers.emplace(t, &me);
  s.cv.notify_all();
  s.cv.wait(lock, stop, [&] { return me.woken; });
  if (me.woken) {
    // Advance counted this thread as running when it woke it.
    lock.unlock();
    internal::t_running.state = state_;
    return true;
  }
  s.sleepers.erase(it);
  return false;
}

base::TimerId FakeClock::AddTimer(base::SteadyTime when, std::function<void()> fn) const {
  std::unique_lock lock(state_->mu);
  const base::TimerId id{when, ++state_->next_id};
  if (when <= state_->steady) {
    lock.unlock();
    fn();
    return id;
  }
  state_->timers.emplace(std::make_pair(when, id.id), std::move(fn));
  return id;
}

void FakeClock::CancelTimer(const base::TimerId& id) const {
  std::function<void()> fn;  // destroyed outside the lock
  std::lock_guard lock(state_->mu);
  auto it = state_->timers.find({id.when, id.id});
  if (it == state_->timers.end()) return;
  fn = std::move(it->second);
  state_->timers.erase(it);
}

void FakeClock::Advance(base::Duration d) {
  internal::t_running.Release();  // the advancing thread is not one to wait for
  std::lock_guard turn(advance_mu_);
  State& s = *state_;
  std::unique_lock lock(s.mu);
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
    lock.unlock();
    for (auto& fn : due) {
      fn();
      fn = nullptr;
    }
    due.clear();
    s.cv.notify_all();
    lock.lock();
    if (!s.cv.wait_for(lock, s.settle_limit, [&] { return s.running <= s.abandoned; })) {
      s.abandoned = s.running;
    }
  }
}

void FakeClock::Set(base::Time t) {
  std::lock_guard lock(state_->mu);
  state_->wall = t;
}

bool FakeClock::WaitForSleepers(size_t n) const {
  internal::t_running.Release();
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, std::chrono::seconds(10),
                             [&] { return state_->sleepers.size() >= n; });
}

size_t FakeClock::sleepers() const {
  std::lock_guard lock(state_->mu);
  return state_->sleepers.size();
}

}  // namespace testing_fakeclock
