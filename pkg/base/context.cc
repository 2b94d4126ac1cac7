#include "pkg/base/context.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace base {
namespace internal {

struct CancelState {
  std::stop_source source;
  mutable std::mutex mu;
  Status err;    // guarded by mu; set once
  Status cause;  // guarded by mu
  std::optional<SteadyTime> deadline;
  uint64_t timer_id = 0;
  const std::shared_ptr<CancelState> parent;
  // Registered on the parent's token; declared last so it is torn down first.
  std::optional<std::stop_callback<std::function<void()>>> link;

  explicit CancelState(std::shared_ptr<CancelState> p) : parent(std::move(p)) {}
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

namespace {

// One thread for all deadlines of the process, started on first use.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    // Never destroyed: contexts may end during static destruction.
    static DeadlineTimer* const timer = new DeadlineTimer;
    return *timer;
  }

  uint64_t Add(SteadyTime when, std::weak_ptr<CancelState> state) {
    std::lock_guard lock(mu_);
    const uint64_t id = ++next_id_;
    entries_.emplace(Key{when, id}, std::move(state));
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { Run(st); });
    cv_.notify_all();
    return id;
  }

  void Remove(SteadyTime when, uint64_t id) {
    std::lock_guard lock(mu_);
    entries_.erase(Key{when, id});
  }

 private:
  using Key = std::pair<SteadyTime, uint64_t>;

  DeadlineTimer() = default;

  void Run(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      if (entries_.empty()) {
        cv_.wait(lock, st, [&] { return !entries_.empty(); });
        continue;
      }
      auto it = entries_.begin();
      const SteadyTime when = it->first.first;
      if (std::chrono::steady_clock::now() < when) {
        cv_.wait_until(lock, st, when,
                       [&] { return entries_.empty() || entries_.begin()->first.first < when; });
        continue;
      }
      std::shared_ptr<CancelState> state = it->second.lock();
      entries_.erase(it);
      if (state) {
        lock.unlock();
        state->Cancel(Status::FromKind(kDeadlineExceeded), Status::FromKind(kDeadlineExceeded));
        state.reset();
        lock.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<Key, std::weak_ptr<CancelState>> entries_;
  uint64_t next_id_ = 0;
  std::jthread thread_;
};

}  // namespace

CancelState::~CancelState() {
  link.reset();
  if (timer_id != 0) DeadlineTimer::Get().Remove(*deadline, timer_id);
}

bool CancelState::Cancel(const Status& e, const Status& c) {
  {
    std::lock_guard lock(mu);
    if (!err.ok()) return false;
    err = e;
    cause = c.ok() ? e : c;
  }
  source.request_stop();
  return true;
}

}  // namespace internal

using internal::CancelState;

Context::Context() {
  // The background context: one shared state that nobody can cancel.
  static const auto background = std::make_shared<CancelState>(nullptr);
  cancel_ = background;
}

bool Context::Done() const { return cancel_->source.stop_requested(); }

Status Context::Err() const {
  if (!Done()) return Status();
  std::lock_guard lock(cancel_->mu);
  return cancel_->err;
}

Status Context::Cause() const {
  if (!Done()) return Status();
  std::lock_guard lock(cancel_->mu);
  return cancel_->cause;
}

std::optional<SteadyTime> Context::Deadline() const { return cancel_->deadline; }

std::stop_token Context::StopToken() const { return cancel_->source.get_token(); }

const std::any* Context::Value(std::string_view key) const {
  for (const internal::ValueNode* n = values_.get(); n != nullptr; n = n->next.get()) {
    if (n->key == key) return &n->value;
  }
  return nullptr;
}

Status Context::Sleep(Duration d) const {
  return SleepUntil(std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
}

Status Context::SleepUntil(SteadyTime t) const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  const std::stop_token token = StopToken();
  while (!token.stop_requested() && std::chrono::steady_clock::now() < t) {
    cv.wait_until(lock, token, t, [] { return false; });
  }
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
  auto state = std::make_shared<CancelState>(parent.cancel_);
  state->deadline = parent.cancel_->deadline;
  CancelState* raw = state.get();
  const std::shared_ptr<CancelState>& p = parent.cancel_;
  // Runs at once when the parent has already ended.
  state->link.emplace(p->source.get_token(), std::function<void()>([raw, p = p.get()] {
                        Status e, c;
                        {
                          std::lock_guard lock(p->mu);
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
  if (s.deadline && *s.deadline <= t) return {ctx, cancel};  // the parent ends first
  s.deadline = t;
  if (t <= std::chrono::steady_clock::now()) {
    s.Cancel(Status::FromKind(kDeadlineExceeded), Status());
  } else {
    s.timer_id = internal::DeadlineTimer::Get().Add(t, ctx.cancel_);
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d) {
  return WithDeadline(parent,
                      std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
}

Context WithValue(const Context& parent, std::string key, std::any value) {
  auto node = std::make_shared<internal::ValueNode>();
  node->key = std::move(key);
  node->value = std::move(value);
  node->next = parent.values_;
  return Context(parent.cancel_, std::move(node));
}

}  // namespace base
