// Runners: the agent's long-running background tasks (backup, tasks, log shipping), started,
// watched and cancelled by the executer through their handles, and the failure report that the
// executer and every runner share.
#ifndef ORVEL_PKG_AGENT_RUNNER_H_
#define ORVEL_PKG_AGENT_RUNNER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/agent/status/status.h"
#include "pkg/agent/tasks/helpers/backoff.h"
#include "pkg/base/context.h"
#include "pkg/sinkkit/log/log.h"

namespace agent {

// The handle of one runner. Both functions are safe to call from any task.
struct Runner {
  // Cancels the runner's own context; idempotent.
  std::function<void()> Cancel;
  // True from creation until the runner's task has finished.
  std::function<bool()> IsRunning;
  // Blocks until the runner's task has finished, without cancelling it. Empty in handles that own
  // no task.
  std::function<void()> Wait;
  // Owns the runner's task: when the last copy of the handle goes, the runner is cancelled and its
  // task joined, so no runner outlives every handle to it. Empty in handles that own no task.
  std::shared_ptr<void> Task;
};

// The work of a runner's task: it gets the runner's own context and returns when it is done or
// that context has ended.
using RunnerBody = std::function<void(const base::Context& ctx)>;

// Marks a runner running and starts `body` on a task of its own under a cancellable child of
// `ctx`. When the body returns, the task cancels that child and then, as its very last step,
// clears the running flag. The body must not hold the returned handle (its last copy joins).
Runner StartRunner(const base::Context& ctx, RunnerBody body);

// The pass of a runner in the back-off loop: OK ends the runner, an error makes the loop wait its
// growing delay, tasks::helpers::kErrWantSleep its minimum delay.
using PassFunc = std::function<base::Status(const base::Context& ctx)>;

// The body shared by the runners: logs `startLine` at INFO, then runs `pass` in the back-off loop
// with the bounds in seconds until a pass returns OK or the context ends. `random` is the loop's
// jitter source (empty: the loop's own).
RunnerBody LoopBody(std::string startLine, int64_t minBackoff, int64_t maxBackoff, PassFunc pass,
                    tasks::helpers::BackoffRandom random = nullptr);

// One argument in its plain text form, as FormatErrorMessage writes it.
std::string ArgText(const sinkkit::log::Arg& arg);

// The status texts of failures: the message, then every argument in its plain text form (an
// error as its message), each after a single blank.
std::string FormatErrorMessage(std::string_view msg, const sinkkit::log::Args& args);

// Logs `msg` with `args` at ERROR (the log hook sees it) and sets the status record's error to
// `state` with FormatErrorMessage's text.
void LogErrorArgs(status::StatusNotifier& notifier, const status::State& state,
                  std::string_view msg, const sinkkit::log::Args& args);

template <typename... A>
void LogError(status::StatusNotifier& notifier, const status::State& state, std::string_view msg,
              const A&... args) {
  LogErrorArgs(notifier, state, msg, sinkkit::log::Args{sinkkit::log::Arg(args)...});
}

}  // namespace agent

#endif  // ORVEL_PKG_AGENT_RUNNER_H_
