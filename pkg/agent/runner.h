// Runners: the agent's long-running background work (a backup, the commander's tasks, the
// shipping of captured log lines), each a task of its own in a back-off loop that the executer
// starts, watches and cancels. And LogError, the failure report that the runners and the executer
// share.
#ifndef ORVEL_PKG_AGENT_RUNNER_H_
#define ORVEL_PKG_AGENT_RUNNER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/agent/status/status.h"
#include "pkg/agent/tasks/helpers/backoff.h"
#include "pkg/base/context.h"
#include "pkg/base/status.h"
#include "pkg/base/task_group.h"
#include "pkg/sinkkit/log/log.h"

namespace agent {

// The text of one log argument as a report shows it: text unchanged, an error as its message,
// numbers in decimal, booleans as true/false, durations like "1m30s", times in RFC 3339.
std::string ArgText(const sinkkit::log::Arg& arg);

// Reports a failure: logs `msg` with `args` at ERROR (so the log capture receives it too), then
// sets the status record's error with `errorState` and the text "<msg> <arg> <arg> ...", each
// argument in its ArgText form, separated by single blanks ("Failed to get agent ID error value
// is not presented in the config"). Thread-safe.
void LogError(status::StatusNotifier& notifier, const status::State& errorState,
              std::string_view msg, const sinkkit::log::Args& args);

template <typename... A>
void LogError(status::StatusNotifier& notifier, const status::State& errorState,
              std::string_view msg, const A&... args) {
  LogError(notifier, errorState, msg, sinkkit::log::Args{sinkkit::log::Arg(args)...});
}

// The handle of one runner. The runner's task runs under a cancellable child of the context it
// was started with and owns, through its body, everything it uses for as long as it runs.
//
// A runner is never restarted: once IsRunning() is false, the executer makes a new one.
// Destroying the handle cancels the runner and joins its task, so no runner outlives its handle;
// the owner destroys (or Wait()s for) every runner before it closes what they share.
// Thread-safe: Cancel, IsRunning and Wait may be called from any task.
class Runner {
 public:
  // The work of the runner's task; it gets the runner's own context and returns when it is done
  // or that context has ended.
  using Body = std::function<void(const base::Context& ctx)>;

  // Marks the runner running, then starts `body` on a task of its own under a cancellable child
  // of `ctx`. When the body returns, the task cancels that child and then, as its very last step,
  // clears the running flag.
  static std::unique_ptr<Runner> Start(const base::Context& ctx, Body body);

  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Cancels the runner's context; idempotent. Does not wait.
  void Cancel();
  // True from Start until the runner's task has finished.
  bool IsRunning() const { return running_.load(); }
  // Blocks until the runner's task has finished (it does not cancel it).
  void Wait();

 private:
  Runner() = default;

  std::atomic<bool> running_{false};
  base::CancelFunc cancel_;
  std::mutex mu_;  // serialises Wait and the destructor's join
  base::BackgroundTask task_;
};

// The pass function of a runner, in the sense of the back-off loop: OK ends the runner, an error
// makes the loop wait its growing delay, tasks::helpers::kErrWantSleep its minimum delay.
using PassFunc = std::function<base::Status(const base::Context& ctx)>;

// The body shared by the runners: logs `startLine` at INFO, then runs `pass` in the back-off loop
// with the bounds in seconds until a pass returns OK or the context ends. `random` is the loop's
// jitter source (empty: the loop's own).
Runner::Body LoopBody(std::string startLine, int64_t minBackoff, int64_t maxBackoff, PassFunc pass,
                      tasks::helpers::BackoffRandom random = nullptr);

}  // namespace agent

#endif  // ORVEL_PKG_AGENT_RUNNER_H_
