// Context: cancellation, deadlines and request-scoped values, passed down every call chain.
//
// A Context is a cheap handle (copyable, thread-safe). Children made with WithCancel, WithDeadline
// or WithTimeout end when their parent ends, taking the parent's error and cause; ending a child
// never affects the parent. Values are looked up from the nearest context that set the key.
//
// Bridges to blocking APIs register a std::stop_callback on StopToken(), e.g.
//   std::stop_callback cb(ctx.StopToken(), [&] { client_context.TryCancel(); });
#ifndef ORVEL_PKG_BASE_CONTEXT_H_
#define ORVEL_PKG_BASE_CONTEXT_H_

#include <any>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/base/clock.h"
#include "pkg/base/status.h"
#include "pkg/base/time.h"

namespace base {

namespace internal {
struct CancelState;
struct ValueNode;
}  // namespace internal

class Context {
 public:
  // The background context: never ends, has no deadline and no values; its clock is the system
  // clock.
  Context();
  static Context Background() { return Context(); }
  // A root like Background() whose deadlines, timeouts and sleeps run on `clock` (a fake clock in
  // tests). Every context made from it shares the clock, which must outlive them all.
  static Context Background(const Clock& clock);

  // The clock of this context's root. Deadline() is a point on its steady time line.
  const Clock& clock() const;

  // True once the context was cancelled or its deadline passed.
  bool Done() const;
  // OK while running; then an error of kind kCanceled ("context canceled") or kDeadlineExceeded
  // ("context deadline exceeded").
  Status Err() const;
  // The cause given to the cancel that ended this context (or an ancestor), else Err().
  Status Cause() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<SteadyTime> Deadline() const;
  // Stop is requested on this token when the context ends.
  std::stop_token StopToken() const;

  // The value stored under `key` by the nearest context that set it, or nullptr.
  const std::any* Value(std::string_view key) const;

  // Blocks for `d` (on the context's clock) or until the context ends. OK after the full wait,
  // else Err().
  Status Sleep(Duration d) const;
  Status SleepUntil(SteadyTime t) const;
  // Blocks until the context ends.
  void Wait() const;

 private:
  friend class CancelFunc;
  friend std::pair<Context, class CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, class CancelFunc> WithDeadline(const Context& parent, SteadyTime t);
  friend Context WithValue(const Context& parent, std::string key, std::any value);

  Context(std::shared_ptr<internal::CancelState> cancel,
          std::shared_ptr<const internal::ValueNode> values)
      : cancel_(std::move(cancel)), values_(std::move(values)) {}

  std::shared_ptr<internal::CancelState> cancel_;
  std::shared_ptr<const internal::ValueNode> values_;
};

// Ends the context it was made with. Calling it again, or after the context ended, does nothing.
// Copies refer to the same context. Thread-safe.
class CancelFunc {
 public:
  CancelFunc() = default;
  // Cancels with kCanceled; the cause is "context canceled" too.
  void operator()() const;
  // Cancels with kCanceled and records `cause` (returned by Context::Cause()).
  void operator()(Status cause) const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime t);
  explicit CancelFunc(std::shared_ptr<internal::CancelState> s) : state_(std::move(s)) {}
  std::shared_ptr<internal::CancelState> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// Ends with kDeadlineExceeded at `t` (or at the parent's earlier deadline).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime t);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d);
Context WithValue(const Context& parent, std::string key, std::any value);

// Cancels on destruction: `auto [ctx, cancel] = WithCancel(p); CancelOnExit guard(cancel);`.
class CancelOnExit {
 public:
  explicit CancelOnExit(CancelFunc f) : f_(std::move(f)) {}
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;
  ~CancelOnExit() { f_(); }

 private:
  CancelFunc f_;
};

}  // namespace base

#endif  // ORVEL_PKG_BASE_CONTEXT_H_
