#include "pkg/agent/backup_runner.h"

#include <string>
#include <utility>

#include "pkg/agent/tasks/backup.h"
#include "pkg/agent/tasks/backup_approval.h"
#include "pkg/controldb/jsonfields/schedule/schedule.h"
#include "pkg/controlrpc/client.h"
#include "pkg/sinkkit/config.h"
#include "pkg/sinkkit/log/log.h"

namespace agent {

namespace log = sinkkit::log;

namespace {

// What one backup runner keeps for its whole life. The agent ID and the key were read once, at
// creation; a change while the runner lives is not seen by it.
struct BackupRunnerState {
  std::shared_ptr<data::AgentConfig> config;
  std::shared_ptr<tasks::helpers::ServiceClientCreator> factory;
  std::shared_ptr<status::StatusNotifier> notifier;
  std::shared_ptr<tasks::BackupHistoryProvider> history;
  std::string agentID;
  std::string encryptionKey;
  BackupFunc backup;

  // Reports a failure of a pass and returns it. A pass cut short because the runner was
  // cancelled (new policy, pause, shutdown) is no failure to show on the status record.
  base::Status Fail(const base::Context& ctx, std::string_view msg, const base::Status& err) {
    if (ctx.Done()) {
      log::Info("Backup runner cancelled", "step", msg, "error", err);
      return err;
    }
    LogError(*notifier, status::StateBackupError, msg, "error", err);
    return err;
  }

  base::Status Pass(const base::Context& ctx);
};

base::Status BackupRunnerState::Pass(const base::Context& ctx) {
  auto commander = config->GetCommanderAddress();
  if (!commander.ok()) return Fail(ctx, "Failed to get C&C address", commander.status());
  auto policy = config->GetBackupPolicy();
  if (!policy.ok()) return Fail(ctx, "Failed to get backup policy", policy.status());
  std::string pending;
  if (auto id = config->GetLastBackupID(); id.ok()) {
    pending = std::move(*id);
  } else if (!base::Is(id.status(), sinkkit::kErrConfigNoValue)) {
    return Fail(ctx, "Failed to get last backup ID", id.status());
  }

  auto approval = tasks::RegisterBackup(
      ctx,
      {.CommanderHost = *commander, .AgentID = agentID, .BackupID = pending, .Policy = *policy},
      *factory);
  if (!approval.ok()) {
    const base::Status& err = approval.status();
    if (controlrpc::IsPaused(err)) {
      notifier->SetState(status::StatePaused);
      log::Info("Backups are paused by C&C");
      return err;
    }
    if (controlrpc::IsBackupIdMismatch(err) || controlrpc::IsBackupInProgress(err)) {
      LogError(*notifier, status::StateBackupError,
               "Backup is out of sync with C&C, resynchronizing", "error", err);
      auto current = controlrpc::ExtractCurrentBackupDetail(err);
      if (!current.ok())
        return Fail(ctx, "Failed to extract current backup details", current.status());
      if (auto s = config->SetLastBackupID(current->backup_id()); !s.ok()) {
        return Fail(ctx, "Failed to set last backup ID", s);
      }
      return base::OkStatus();
    }
    if (!pending.empty() && common::HasCode(err, grpc::StatusCode::NOT_FOUND)) {
      // The commander holds no backup of this agent to resume: it finalized the pending one (the
      // agent can stop between that and clearing its pending ID) or dropped it. Asking again
      // can never succeed, so the ID is dropped; the next runner starts a new backup when one
      // is due.
      log::Warn("Pending backup is unknown to C&C, dropping it", "backupId", pending, "error", err);
      if (auto s = config->ResetLastBackupID(); !s.ok()) {
        return Fail(ctx, "Failed to reset last backup ID", s);
      }
      return base::OkStatus();
    }
    return Fail(ctx, "Failed to get C&C approval for a backup", err);
  }

  log::Info("Received C&C approval for backup, starting it", "backupId", approval->BackupID,
            "storage", approval->StorageHost);
  if (auto s = config->SetLastBackupID(approval->BackupID); !s.ok()) {
    return Fail(ctx, "Failed to set last backup ID", s);
  }

  tasks::BackupRequest request;
  request.CommanderHost = *commander;
  request.StorageHost = approval->StorageHost;
  request.AccessToken = approval->AccessToken;
  request.AgentID = agentID;
  request.BackupID = approval->BackupID;
  request.EncryptionKey = encryptionKey;
  request.Policy = *policy;
  base::Status run = backup ? backup(ctx, request, *notifier, *history, *factory)
                            : tasks::Backup(ctx, request, *notifier, *history, *factory);
  // A backup finalised without the volumes the storage refused is over all the same: asking to
  // resume it would only meet the same refusal, so the schedule carries on.
  const bool incomplete = base::Is(run, tasks::ErrBackupVolumesFailed);
  if (!run.ok() && !incomplete) return Fail(ctx, "Failed to take a backup", run);

  log::Info("Backup completed, updating agent config");
  if (auto s = config->ResetLastBackupID(); !s.ok())
    return Fail(ctx, "Failed to reset last backup ID", s);
  const base::Time now = ctx.clock().Now();
  if (auto s = config->SetLastBackupTime(now); !s.ok()) {
    return Fail(ctx, "Failed to set last backup time", s);
  }
  auto sched = controldb::jsonfields::schedule::FromString(policy->schedule());
  if (!sched.ok()) return Fail(ctx, "Failed to parse backup schedule", sched.status());
  if (auto s = history->UpdateIntervals(now, *sched); !s.ok()) {
    return Fail(ctx, "Failed to update backup history", s);
  }
  (void)history->RecordBackup(now);  // best effort: the backup itself is done
  if (incomplete) {
    LogError(*notifier, status::StateBackupError, "Backup finished with failed volumes", "error",
             run);
  } else {
    notifier->SetState(status::StateBackupFinished);
  }
  notifier->SetLastBackup(now);
  return base::OkStatus();
}

}  // namespace

base::Result<std::unique_ptr<Runner>> CreateBackupRunner(
    const base::Context& ctx, std::shared_ptr<data::AgentConfig> config,
    std::shared_ptr<data::AgentSecrets> secrets,
    std::shared_ptr<tasks::helpers::ServiceClientCreator> factory,
    std::shared_ptr<status::StatusNotifier> notifier,
    std::shared_ptr<tasks::BackupHistoryProvider> history, BackupRunnerOptions options) {
  auto agentID = config->GetAgentID();
  if (!agentID.ok()) {
    LogError(*notifier, status::StateExecutionError, "Failed to get agent ID", "error",
             agentID.status());
    return agentID.status();
  }
  auto key = secrets->GetEncryptionKey();
  if (!key.ok()) {
    LogError(*notifier, status::StateExecutionError, "Failed to get encryption key", "error",
             key.status());
    return key.status();
  }
  auto state = std::make_shared<BackupRunnerState>();
  state->config = std::move(config);
  state->factory = std::move(factory);
  state->notifier = std::move(notifier);
  state->history = std::move(history);
  state->agentID = std::move(*agentID);
  state->encryptionKey = std::string(key->Key.view());
  state->backup = std::move(options.backup);
  return Runner::Start(ctx, LoopBody(
                                "Backup runner started", MIN_BACKUP_BACKOFF, MAX_BACKUP_BACKOFF,
                                [state](const base::Context& c) { return state->Pass(c); },
                                std::move(options.random)));
}

}  // namespace agent
