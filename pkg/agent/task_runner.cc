/*
 * Polls the commander for tasks and works them off one at a time. CreateTaskRunner reads the
 * identity and keys into a shared TaskRunnerState and starts a back-off loop whose body is Pass.
 * Pass fetches a task, lets Dispatch pick the handler by type, reports the outcome and fetches
 * again, so a task is reported before the next one is asked for. A handler's error only marks its
 * own task FAILED, whereas a failed fetch or report ends the pass and leaves the retry to the
 * loop.
 */
#include "pkg/agent/task_runner.h"

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "pkg/agent/tasks/restore.h"
#include "pkg/agent/tasks/restore_task_request.h"
#include "pkg/agent/tasks/sync.h"
#include "pkg/common/timestamp.h"
#include "pkg/controlrpc/control.pb.h"
#include "pkg/security/rsa.h"
#include "pkg/sinkkit/log/log.h"

namespace agent {

namespace log = sinkkit::log;

namespace {

std::string TaskTypeName(int type) {
  // For a number the enum doesn't define, the generated function returns an empty name; the
  // number's digits then stand in for it.
  const std::string& name = controlrpc::TaskType_Name(static_cast<controlrpc::TaskType>(type));
  return name.empty() ? std::to_string(type) : name;
}

// The task's configuration table as one log value, keys in order: "map[a:1 b:2]".
std::string ConfigText(const std::map<std::string, std::string>& table) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : table) {
    if (!first) out += ' ';
    first = false;
    out += k + ":" + v;
  }
  return out + "]";
}

// What one task runner keeps for its whole life; the agent ID and the keys were read once, at
// creation.
struct TaskRunnerState {
  // Shared with the creator; holding them here keeps the objects alive for the handlers, which
  // pass on plain references and pointers to them.
  std::shared_ptr<data::AgentConfig> config;
  std::shared_ptr<tasks::helpers::ServiceClientCreator> factory;
  std::shared_ptr<status::StatusNotifier> notifier;
  std::string agentID;
  security::RsaPrivateKey privateKey;
  std::string encryptionKey;
  TaskRunnerOptions options;

  // Reports a failure of a pass under "execution_error" and returns it. A pass cut short because
  // the runner was cancelled (asset deletion, shutdown) is no failure to show on the status record.
  template <typename... A>
  base::Status Fail(const base::Context& ctx, const base::Status& err, std::string_view msg,
                    const A&... args) {
    // The context decides, not the kind of error, since a call cut off by cancellation can come
    // back as some other failure. Both branches hand the same error back, and Pass ends with it.
    if (ctx.Done()) {
      log::Info("Task runner cancelled", "step", msg, "error", err);
    } else {
      LogError(*notifier, status::StateExecutionError, msg, args...);
    }
    return err;
  }

  base::Status Pass(const base::Context& ctx);
  base::Status Dispatch(const base::Context& ctx, const std::string& commander,
                        const controlrpc::Task& task);
  base::Status Restore(const base::Context& ctx, const std::string& commander,
                       const controlrpc::Task& task);
  base::Status Telemetry(const base::Context& ctx, const controlrpc::Task& task);
  base::Status Config(const controlrpc::Task& task);
};

// The address is read once at the start, so a changed address takes effect with the next pass and
// not between two tasks. The completion report of a CONFIG task therefore still goes to the old
// address.
base::Status TaskRunnerState::Pass(const base::Context& ctx) {
  auto commander = config->GetCommanderAddress();
  if (!commander.ok()) {
    LogError(*notifier, status::StateExecutionError, "Failed to get C&C address", "error",
             commander.status());
    return commander.status();
  }
  for (;;) {
    auto next = tasks::GetTask(ctx, {.CommanderHost = *commander, .AgentID = agentID}, *factory);
    if (!next.ok()) {
      return Fail(ctx, next.status(), "Failed to get task from C&C service", "error",
                  next.status());
    }
    if (!next->Task.has_value()) {
      log::Info("C&C haven't provided any more tasks");
      return base::OkStatus();
    }
    const controlrpc::Task& task = *next->Task;
    log::Info("Received a task", "taskID", task.task_id(), "type", TaskTypeName(task.type()));
    controlrpc::Status outcome = controlrpc::COMPLETED;
    // The error stays out of the pass's result: the task becomes FAILED and the loop carries on,
    // so one bad task doesn't block those behind it.
    if (auto s = Dispatch(ctx, *commander, task); !s.ok()) {
      log::Error("Failed to process task", "error", s);
      outcome = controlrpc::FAILED;
    }
    // A task cut short by the runner's cancellation is left for the commander to hand out again.
    if (ctx.Done()) return ctx.Err();
    // Has to succeed before the next fetch. On failure the pass ends with this task's work done
    // but unreported, so a handler must bear being run again if the commander hands the task out a
    // second time.
    auto done = tasks::CompleteTask(ctx,
                                    {.CommanderHost = *commander,
                                     .AgentID = agentID,
                                     .TaskID = task.task_id(),
                                     .Status = outcome},
                                    *factory);
    if (!done.ok()) {
      return Fail(ctx, done, "Failed to complete C&C task", "taskID", task.task_id(), "error",
                  done);
    }
  }
}

base::Status TaskRunnerState::Dispatch(const base::Context& ctx, const std::string& commander,
                                       const controlrpc::Task& task) {
  switch (task.type()) {
    case controlrpc::BACKUP:
      log::Info("Backup was requested from C&C, resetting last backup time");
      // Only the stored time is cleared; no backup runs in this call. COMPLETED therefore means
      // that the reset was stored, not that a backup was made.
      if (auto s = config->SetLastBackupTime(base::Time()); !s.ok()) {
        return base::Wrap(s, "backup task - failed to set last backup time");
      }
      return base::OkStatus();
    case controlrpc::RESTORE:
      return Restore(ctx, commander, task);
    case controlrpc::TELEMETRY:
      return Telemetry(ctx, task);
    case controlrpc::CONFIG:
      return Config(task);
    case controlrpc::RESTART_AGENT: {
      log::Info("Restart agent task received");
      base::Status s =
          options.restarter
              ? tasks::RestartAgentService(*options.restarter)
              : base::Status::FromKind(base::kUnsupported, "service restart is not available");
      if (!s.ok()) log::Error("Failed to restart service", "error", s);
      return base::OkStatus();
    }
    default:
      // Reached by numbers the enum doesn't define as well as by defined types without a case
      // above.
      return base::Status::Error("unknown task type - " + TaskTypeName(task.type()));
  }
}

base::Status TaskRunnerState::Restore(const base::Context& ctx, const std::string& commander,
                                      const controlrpc::Task& task) {
  auto request = tasks::RestoreRequestFromTask(task, commander, privateKey, encryptionKey);
  if (!request.ok()) return request.status();
  tasks::RestoreRequest& req = *request;
  // True only when the ID in the request is this agent's own.
  req.RestoreOwnership = agentID == req.AgentID;
  // A flag that can't be read doesn't stop the restore; DisableRequesting then keeps the value the
  // request was built with.
  if (auto flag = config->GetDisableRequestingFlag(); flag.ok()) {
    req.DisableRequesting = *flag;
  } else {
    log::Warn("Failed to get disable requesting flag", "error", flag.status());
  }

  log::Info("Starting a restore");
  base::Status s = options.restore ? options.restore(ctx, req, *factory, *notifier, config.get())
                                   : tasks::Restore(ctx, req, *factory, *notifier, config.get());
  // Tested before the general failure check, because a cancellation also arrives as a non-OK
  // status and would otherwise be reported as FAILED instead of COMPLETED.
  if (base::Is(s, tasks::ErrRestoreCancelled)) {
    log::Info("Restore cancelled");
    notifier->SetState(status::StateRestoreCancelled);
    return base::OkStatus();
  }
  if (!s.ok()) return base::Wrap(s, "restore task - failed to restore");
  log::Info("Restore completed");
  notifier->SetState(status::StateRestoreFinished);
  return base::OkStatus();
}

// Fails the task only while the request is being prepared: no payload, or a key that can't be
// unwrapped. Once the upload is tried, its error is just logged and the task counts as COMPLETED.
base::Status TaskRunnerState::Telemetry(const base::Context& ctx, const controlrpc::Task& task) {
  if (!task.has_telemetry()) return base::Status::Error("telemetry task - payload is nil");
  const controlrpc::TelemetryTask& payload = task.telemetry();
  auto key = security::UnwrapEncryptionKey(privateKey, payload.bundle_encryption_key_wrapped());
  if (!key.ok()) {
    return base::Wrap(key.status(), "telemetry task - failed to unwrap encryption key");
  }
  tasks::TelemetryRequest req;
  req.StorageHost = payload.storage_deployment();
  req.AssetId = agentID;
  req.Days = payload.days();
  req.BundleKey = key->str();
  req.AccessToken = payload.access_token();
  req.BundleId = payload.bundle_id();
  log::Info("Bundling agent telemetry information");
  base::Status s = options.telemetry ? options.telemetry(ctx, req, *factory)
                                     : tasks::SendTelemetry(ctx, req, *factory);
  if (!s.ok()) {
    log::Error("Failed to send telemetry information", "error", s);
  } else {
    log::Info("Sent telemetry information successfully");
  }
  return base::OkStatus();
}

base::Status TaskRunnerState::Config(const controlrpc::Task& task) {
  if (!task.has_config()) return base::Status::Error("config task - payload is nil");
  // Copied into a sorted map because the message's own map has no fixed order; the log line then
  // lists the keys the same way each time.
  std::map<std::string, std::string> table(task.config().configurations().begin(),
                                           task.config().configurations().end());
  log::Info("Updating agent configuration", "configuration", ConfigText(table));
  auto entries = tasks::UpdateConfig({.Configurations = table});
  if (!entries.ok()) return base::Wrap(entries.status(), "config task - failed to update config");
  (void)config->InitializeConfig(*entries, data::SettingsSource::kCommander);  // logs its own
  return base::OkStatus();
}

}  // namespace

base::Result<std::unique_ptr<Runner>> CreateTaskRunner(
    const base::Context& ctx, std::shared_ptr<data::AgentConfig> config,
    std::shared_ptr<data::AgentSecrets> secrets,
    std::shared_ptr<tasks::helpers::ServiceClientCreator> factory,
    std::shared_ptr<status::StatusNotifier> notifier, TaskRunnerOptions options) {
  // The three reads come before the pointers are moved into the state, since each failure path
  // still needs the notifier.
  auto agentID = config->GetAgentID();
  if (!agentID.ok()) {
    LogError(*notifier, status::StateExecutionError, "Failed to get agent ID", "error",
             agentID.status());
    return agentID.status();
  }
  auto privateKey = secrets->GetPrivateKey();
  if (!privateKey.ok()) {
    LogError(*notifier, status::StateExecutionError, "Failed to get private key", "error",
             privateKey.status());
    return privateKey.status();
  }
  auto key = secrets->GetEncryptionKey();
  if (!key.ok()) {
    LogError(*notifier, status::StateExecutionError, "Failed to get encryption key", "error",
             key.status());
    return key.status();
  }
  auto state = std::make_shared<TaskRunnerState>();
  state->config = std::move(config);
  state->factory = std::move(factory);
  state->notifier = std::move(notifier);
  state->agentID = std::move(*agentID);
  state->privateKey = std::move(*privateKey);
  // Copied out, as the view refers to memory held by the local key.
  state->encryptionKey = std::string(key->Key.view());
  // Taken out before options is moved as a whole: the loop needs the jitter source, the state
  // needs the rest.
  tasks::helpers::BackoffRandom random = std::move(options.random);
  state->options = std::move(options);
  // The closure holds a share of the state, so the state lives as long as the loop body does. Pass
  // works with the context the loop hands in, and its cancellation checks look at that one.
  return Runner::Start(
      ctx, LoopBody(
               "Task runner started", MIN_TASK_BACKOFF, MAX_TASK_BACKOFF,
               [state](const base::Context& c) { return state->Pass(c); }, std::move(random)));
}

}  // namespace agent
