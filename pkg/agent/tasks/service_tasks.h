// The commander's small service tasks and the log shipping call: a configuration change, the
// delivery of captured log lines, and the delayed restart of the agent's own system service.
#ifndef ORVEL_PKG_AGENT_TASKS_SERVICE_TASKS_H_
#define ORVEL_PKG_AGENT_TASKS_SERVICE_TASKS_H_

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/agent/tasks/helpers/clients.h"
#include "pkg/base/context.h"
#include "pkg/base/status.h"
#include "pkg/base/task_group.h"
#include "pkg/sinkkit/ini.h"

namespace agent::tasks {

// The configuration pairs of a CONFIG task.
struct ConfigRequest {
  std::map<std::string, std::string> Configurations;
};

// The entries to store for a CONFIG task from the commander, each with an empty group and its key
// and value unchanged; the caller stores them with AgentConfig::InitializeConfig (source
// kCommander), which keeps only the keys outside input may set.
//
// A "log_level" value (a level name in any case) becomes the process's log level at once;
// a value that names no level fails the whole task with "failed to parse log level - unknown log
// level: <VALUE>", before anything changed.
// The commander cannot switch the certificate check off: an "insecure_skip_verify" entry is
// kept only when its value switches the check on (a false value) and is dropped with a warning
// otherwise; the rest of the task still applies.
base::Result<std::vector<sinkkit::GroupKeyValue>> UpdateConfig(const ConfigRequest& req);

struct SendAgentLogRequest {
  std::string CommanderHost;
  std::vector<std::string> LogMessages;
};

// Sends the lines, in their order, in one AgentLog call (also when there are none), under a
// 600 s child of `ctx`. Fails with "failed to get commander client - ", "failed to authorize
// commander client - " or "failed to send agent log request - " with the cause. Thread-safe.
base::Status SendAgentLog(const base::Context& ctx, const SendAgentLogRequest& req,
                          helpers::ServiceClientCreator& factory);

// The outcome of one command: the failure to start it or its non-zero exit ("exit status 3",
// "signal: 9"), and what it wrote to standard output and standard error together.
struct CommandResult {
  base::Status Error;
  std::string Output;
};

// Runs a program with an argument vector, never through a shell.
using CommandRunner = std::function<CommandResult(const std::vector<std::string>& argv)>;

// Runs argv[0], looked up on the search path, with argv, standard input from /dev/null and
// standard output and error collected together; waits for it. Default signal handling and an
// empty signal mask in the child.
CommandResult RunCommand(const std::vector<std::string>& argv);

inline constexpr base::Duration kRestartDelay = std::chrono::seconds(120);
inline constexpr char kAgentServiceUnit[] = "orvel-backup-agent.service";

// The command that restarts the agent's service through systemd without waiting for it.
std::vector<std::string> RestartCommand();

// Runs delayed restarts of the agent's service. A scheduled restart cannot be withdrawn; it runs
// after the delay unless the restarter is destroyed first, which ends every wait at once and
// joins the tasks, so a pending restart never keeps the process from exiting. Thread-safe.
class ServiceRestarter {
 public:
  struct Options {
    base::Duration delay = kRestartDelay;
    CommandRunner runner = RunCommand;
    // Its clock times the delay (a fake clock in tests).
    base::Context parent;
  };

  ServiceRestarter() : ServiceRestarter(Options{}) {}
  explicit ServiceRestarter(Options options);
  ~ServiceRestarter();
  ServiceRestarter(const ServiceRestarter&) = delete;
  ServiceRestarter& operator=(const ServiceRestarter&) = delete;

  // Starts a task that waits the delay, logs "Restarting agent service..." and runs
  // RestartCommand(); a failure is logged at ERROR "Failed to restart agent" with the error and
  // the command's output. Returns at once.
  void Schedule();

 private:
  const Options options_;
  base::TaskGroup tasks_;
};

// Schedules a restart of the agent's service with `restarter` and returns at once; always OK
// (a failing restart command is only logged, after the task was reported complete).
base::Status RestartAgentService(ServiceRestarter& restarter);

}  // namespace agent::tasks

#endif  // ORVEL_PKG_AGENT_TASKS_SERVICE_TASKS_H_
