// Runners: the agent's long-running background tasks (backup, tasks, log shipping), started,
// watched and cancelled by the executer through their handles, and the failure report that the
// executer and every runner share.
#ifndef ORVEL_PKG_AGENT_RUNNER_H_
#define ORVEL_PKG_AGENT_RUNNER_H_

#include <functional>
#include <string>
#include <string_view>

#include "pkg/agent/status/status.h"
#include "pkg/sinkkit/log/log.h"

namespace agent {

// The handle of one runner. Both functions are safe to call from any task.
struct Runner {
  // Cancels the runner's own context; idempotent.
  std::function<void()> Cancel;
  // True from creation until the runner's task has finished.
  std::function<bool()> IsRunning;
};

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
