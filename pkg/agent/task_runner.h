// The task runner: fetches the commander's tasks one by one, dispatches each by its type (back up
// now, restore, telemetry upload, configuration change, restart) and reports it completed or
// failed, until the commander has no more.
#ifndef ORVEL_PKG_AGENT_TASK_RUNNER_H_
#define ORVEL_PKG_AGENT_TASK_RUNNER_H_

#include <cstdint>
#include <functional>
#include <memory>

#include "pkg/agent/data/agent_config.h"
#include "pkg/agent/data/agent_secrets.h"
#include "pkg/agent/runner.h"
#include "pkg/agent/status/status.h"
#include "pkg/agent/tasks/helpers/backoff.h"
#include "pkg/agent/tasks/helpers/clients.h"
#include "pkg/agent/tasks/restore_state.h"
#include "pkg/agent/tasks/service_tasks.h"
#include "pkg/agent/tasks/telemetry.h"
#include "pkg/base/context.h"
#include "pkg/base/status.h"

namespace agent {

inline constexpr int64_t MIN_TASK_BACKOFF = 8;
inline constexpr int64_t MAX_TASK_BACKOFF = 1024;

// One restore (tasks::Restore): OK when it ended, also with a failed outcome that it reported to
// the commander itself; an error when it could not start, or tasks::ErrRestoreCancelled when the
// commander cancelled it. `config` may be null.
using RestoreFunc =
    std::function<base::Status(const base::Context& ctx, const tasks::RestoreRequest& request,
                               tasks::helpers::ServiceClientCreator& factory,
                               status::StatusNotifier& notifier, data::AgentConfig* config)>;

// One telemetry upload (tasks::SendTelemetry).
using TelemetryFunc =
    std::function<base::Status(const base::Context& ctx, const tasks::TelemetryRequest& request,
                               tasks::helpers::ServiceClientCreator& factory)>;

struct TaskRunnerOptions {
  // The restore; tasks::Restore when empty.
  RestoreFunc restore;
  // The telemetry upload; tasks::SendTelemetry with the installed folders by default.
  TelemetryFunc telemetry;
  // Runs the delayed restart of a RESTART_AGENT task. Empty: the restart fails (logged; the task
  // still counts as completed).
  std::shared_ptr<tasks::ServiceRestarter> restarter;
  // The back-off loop's jitter source (empty: the loop's own).
  tasks::helpers::BackoffRandom random;
};

// Reads, in this order, "agent_id", the private key and the encryption key once; a failure is
// reported with LogError under "execution_error" ("Failed to get agent ID", "Failed to get private
// key", "Failed to get encryption key", with "error") and returned, and nothing is started.
// Otherwise starts the task runner ("Task runner started", back-off 8 s to 1024 s).
//
// Each pass reads "commander_address" and then fetches tasks until the commander has none
// ("C&C haven't provided any more tasks"; the runner ends). Each task is dispatched by type and
// reported COMPLETED, or FAILED after a dispatch error (logged at ERROR "Failed to process task";
// an unknown type fails with "unknown task type - <name or number>"). A failed fetch or report
// is reported under "execution_error" and retried after the back-off delay, starting again with
// a fetch. A task being worked on when the runner is cancelled is not reported.
base::Result<std::unique_ptr<Runner>> CreateTaskRunner(
    const base::Context& ctx, std::shared_ptr<data::AgentConfig> config,
    std::shared_ptr<data::AgentSecrets> secrets,
    std::shared_ptr<tasks::helpers::ServiceClientCreator> factory,
    std::shared_ptr<status::StatusNotifier> notifier, TaskRunnerOptions options = {});

}  // namespace agent

#endif  // ORVEL_PKG_AGENT_TASK_RUNNER_H_
