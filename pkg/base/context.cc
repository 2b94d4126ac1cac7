/*
 * Implements contexts as handles on a shared CancelState plus a linked list of values. Ending
 * flows downwards only: a child state registers a stop callback on its parent's token, and the
 * parent's Cancel runs it, which copies the error and cause into the child. Deadlines take the
 * same path, starting from a timer on the root's clock that calls Cancel.
 */
#include "pkg/base/context.h"

#include <condition_variable>
#include <functional>
#include <mutex>

#include "pkg/base/mutex.h"

namespace base {
namespace internal {

struct CancelState {
  std::stop_source source;
  mutable Mutex mu;
  Status err ORVEL_GUARDED_BY(mu);  // set once
  Status cause ORVEL_GUARDED_BY(mu);
  // The deadline and the timer are written only while WithCancel or WithDeadline is still building
  // the context, so reads take no lock.
  std::optional<SteadyTime> deadline;
  std::optional<TimerId> timer;
  // Keeps the parent's state alive, which lets the link callback hold a plain pointer to it.
  const std::shared_ptr<CancelState> parent;
  const Clock* const clock;  // the root's, shared by every descendant
  // Registered on the parent's token; declared last so it is torn down first.
  std::optional<std::stop_callback<std::function<void()>>> link;

  CancelState(std::shared_ptr<CancelState> p, const Clock* c) : parent(std::move(p)), clock(c) {}
  ~CancelState();

  // Records err and cause unless already ended, then requests stop. Returns false when the
  // context had already ended.
  bool Cancel(const Status& e, const Status& c);
};

struct ValueNode {
  std::string key;
  std::any value;
  std::shared_ptr<const ValueNode> next;
};

CancelState::~CancelState() {
  // Destroying the callback waits for a run in progress on another thread, so it cannot touch this
  // state afterwards.
  link.reset();
  if (timer) clock->CancelTimer(*timer);
}

bool CancelState::Cancel(const Status& e, const Status& c) {
  {
    MutexLock lock(&mu);
    if (!err.ok()) return false;
    err = e;
    cause = c.ok() ? e : c;
  }
  // Comes after err is stored, so whoever sees Done() finds the error. It is outside mu because
  // the children's callbacks run inside this call and lock mu to read err.
  source.request_stop();
  return true;
}

}  // namespace internal

using internal::CancelState;

Context::Context() {
  // The background context: one shared state that nobody can cancel.
  static const auto background =
      new std::shared_ptr<CancelState>(new CancelState(nullptr, &SystemClock::Default()));
  cancel_ = *background;
}

Context Context::Background(const Clock& clock) {
  return Context(std::make_shared<CancelState>(nullptr, &clock), nullptr);
}

const Clock& Context::clock() const { return *cancel_->clock; }

bool Context::Done() const { return cancel_->source.stop_requested(); }

Status Context::Err() const {
  if (!Done()) return Status();
  MutexLock lock(&cancel_->mu);
  return cancel_->err;
}

Status Context::Cause() const {
  if (!Done()) return Status();
  MutexLock lock(&cancel_->mu);
  return cancel_->cause;
}

std::optional<SteadyTime> Context::Deadline() const { return cancel_->deadline; }

std::stop_token Context::StopToken() const { return cancel_->source.get_token(); }

const std::any* Context::Value(std::string_view key) const {
  // New nodes go at the head, so the first match is the nearest setting.
  for (const internal::ValueNode* n = values_.get(); n != nullptr; n = n->next.get()) {
    if (n->key == key) return &n->value;
  }
  return nullptr;
}

Status Context::Sleep(Duration d) const {
  return SleepUntil(AddSaturating(cancel_->clock->SteadyNow(), d));
}

Status Context::SleepUntil(SteadyTime t) const {
  if (cancel_->clock->WaitUntil(t, StopToken())) return OkStatus();
  // The stop came first, and stop is requested only after err is set, so this is not OK.
  return Err();
}

void Context::Wait() const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  const std::stop_token token = StopToken();
  cv.wait(lock, token, [] { return false; });
}

void CancelFunc::operator()() const {
  if (state_) state_->Cancel(Status::FromKind(kCanceled), Status());
}

void CancelFunc::operator()(Status cause) const {
  if (state_) state_->Cancel(Status::FromKind(kCanceled), cause);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto state = std::make_shared<CancelState>(parent.cancel_, parent.cancel_->clock);
  state->deadline = parent.cancel_->deadline;
  // A plain pointer, because the callback is stored in the state itself and a shared one would
  // keep the state alive forever.
  CancelState* raw = state.get();
  const std::shared_ptr<CancelState>& p = parent.cancel_;
  // Runs at once when the parent has already ended.
  state->link.emplace(p->source.get_token(), std::function<void()>([raw, p = p.get()] {
                        Status e, c;
                        {
                          MutexLock lock(&p->mu);
                          e = p->err;
                          c = p->cause;
                        }
                        raw->Cancel(e, c);
                      }));
  return {Context(state, parent.values_), CancelFunc(state)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime t) {
  auto [ctx, cancel] = WithCancel(parent);
  CancelState& s = *ctx.cancel_;
  // With the parent at 10 s and t at 1 h, the child keeps 10 s and needs no timer: the link ends
  // it.
  if (s.deadline && *s.deadline <= t) return {ctx, cancel};  // the parent ends first
  s.deadline = t;
  if (t <= s.clock->SteadyNow()) {
    s.Cancel(Status::FromKind(kDeadlineExceeded), Status());
  } else {
    // The weak reference keeps a pending timer from prolonging the context's life; ~CancelState
    // cancels the timer.
    s.timer = s.clock->AddTimer(t, [weak = std::weak_ptr<CancelState>(ctx.cancel_)] {
      if (auto state = weak.lock()) {
        state->Cancel(Status::FromKind(kDeadlineExceeded), Status::FromKind(kDeadlineExceeded));
      }
    });
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d) {
  return WithDeadline(parent, AddSaturating(parent.clock().SteadyNow(), d));
}

Context WithValue(const Context& parent, std::string key, std::any value) {
  auto node = std::make_shared<internal::ValueNode>();
  node->key = std::move(key);
  node->value = std::move(value);
  // The parent's list is extended, not changed, so the parent does not see the new value. The
  // cancel state is shared, so both end together.
  node->next = parent.values_;
  return Context(parent.cancel_, std::move(node));
}

}  // namespace base
