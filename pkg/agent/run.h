// The agent's working life: sets up the status notifier with its socket, the configuration
// database, the secrets, the log level, the throttle source and the client factory, drives the
// executer in the back-off loop until the agent stops, then waits for the runners to end.
#ifndef ORVEL_PKG_AGENT_RUN_H_
#define ORVEL_PKG_AGENT_RUN_H_

#include <cstdint>
#include <functional>
#include <string>

#include "pkg/agent/backup_runner.h"
#include "pkg/agent/data/agent_config.h"
#include "pkg/agent/data/agent_secrets.h"
#include "pkg/agent/executer.h"
#include "pkg/agent/run_request.h"
#include "pkg/agent/status/ipc/ipc.h"
#include "pkg/agent/status/status.h"
#include "pkg/agent/task_runner.h"
#include "pkg/agent/tasks/backup_history.h"
#include "pkg/agent/tasks/helpers/clients.h"
#include "pkg/base/context.h"
#include "pkg/base/status.h"
#include "pkg/sinkkit/throttle.h"

namespace agent {

// Bounds in seconds of the executer's back-off loop.
inline constexpr int64_t MIN_AGENT_LOOP_BACKOFF = 1;
inline constexpr int64_t MAX_AGENT_LOOP_BACKOFF = 512;
// How long the throttle source keeps a computed limit.
inline constexpr base::Duration kThrottleCacheExpiry = std::chrono::seconds(5);

struct RunOptions {
  std::string base_folder = std::string(data::kBaseFolder);
  std::string socket_path = std::string(status::ipc::kSocketPath);
  // What the backup and task runners run (their defaults when empty).
  BackupRunnerOptions backup;
  TaskRunnerOptions tasks;
};

// The throttle source over the stored policy: the limit of the policy's throttling in force at
// the clock's current time; Unlimited without a policy, without throttling text or when it does
// not parse (the last two logged at WARN), and after a read failure (reported under
// "execution_error"). Each computed value is kept kThrottleCacheExpiry on the clock.
sinkkit::Rater CreateThrottleSource(data::AgentConfig& config, status::StatusNotifier& notifier,
                                    const base::Clock& clock = base::SystemClock::Default());

// Runs until `ctx` ends: OK after a normal stop, or the first set-up failure ("failed to create
// status notifier - ...", "failed to get agent data directory - ...", "failed to create agent
// sqlite - ...", "failed to create agent secrets - ...", "failed to get log level - ...",
// "failed to get security config - ...", "failed to get compression config - ..."). The state
// "stopped" is the last thing set on every way out after the notifier exists; the database is
// closed only after every runner has ended. The request is not used: initialisation applied it.
base::Status Run(const base::Context& ctx, const AgentRunRequest& req,
                 const RunOptions& options = {});

}  // namespace agent

#endif  // ORVEL_PKG_AGENT_RUN_H_
