// The backup runner: obtains the commander's approval for one backup, runs it, records its
// completion and ends; retries, as a resume of the same backup, until it succeeds or is cancelled.
#ifndef ORVEL_PKG_AGENT_BACKUP_RUNNER_H_
#define ORVEL_PKG_AGENT_BACKUP_RUNNER_H_

#include <cstdint>
#include <functional>
#include <memory>

#include "pkg/agent/data/agent_config.h"
#include "pkg/agent/data/agent_secrets.h"
#include "pkg/agent/runner.h"
#include "pkg/agent/status/status.h"
#include "pkg/agent/tasks/backup_history.h"
#include "pkg/agent/tasks/backup_request.h"
#include "pkg/agent/tasks/helpers/backoff.h"
#include "pkg/agent/tasks/helpers/clients.h"
#include "pkg/base/context.h"
#include "pkg/base/status.h"

namespace agent {

inline constexpr int64_t MIN_BACKUP_BACKOFF = 8;
inline constexpr int64_t MAX_BACKUP_BACKOFF = 1024;

// One approved backup run (tasks::Backup): OK when the backup is complete; it ends early with
// ctx's error when ctx ends.
using BackupFunc = std::function<base::Status(
    const base::Context& ctx, const tasks::BackupRequest& request, status::StatusNotifier& notifier,
    tasks::BackupHistoryProvider& history, tasks::helpers::ServiceClientCreator& factory)>;

struct BackupRunnerOptions {
  // The backup run; tasks::Backup on this host when empty.
  BackupFunc backup;
  // The back-off loop's jitter source (empty: the loop's own).
  tasks::helpers::BackoffRandom random;
};

// Reads "agent_id" and the encryption key (the customer's when stored, else the service's) once,
// then starts the backup runner ("Backup runner started", back-off 8 s to 1024 s) and returns its
// handle. A failed read is reported with LogError under "execution_error" ("Failed to get agent
// ID" or "Failed to get encryption key", with "error") and returned; nothing is started then.
//
// Each pass, with every failure reported by LogError under "backup_error" with "error":
//   reads "commander_address", the policy and "last_backup_id" (the pending backup; absent is
//   empty); asks the commander's approval (tasks::RegisterBackup), resuming the pending backup
//   when there is one. Paused (1001): state "paused", INFO "Backups are paused by C&C", the pass
//   fails and is retried. Mismatch or in progress (1003, 1004): "Backup is out of sync with C&C,
//   resynchronizing"; the commander's current backup ID becomes "last_backup_id" and the runner
//   ends (the next runner resumes it). Approved: the backup ID is stored as pending, the backup
//   runs; on success "last_backup_id" becomes empty, the last backup time and the backup history
//   are updated, the state becomes "backup_finished" and the runner ends.
//
// The runner keeps every shared object alive while its task runs.
base::Result<std::unique_ptr<Runner>> CreateBackupRunner(
    const base::Context& ctx, std::shared_ptr<data::AgentConfig> config,
    std::shared_ptr<data::AgentSecrets> secrets,
    std::shared_ptr<tasks::helpers::ServiceClientCreator> factory,
    std::shared_ptr<status::StatusNotifier> notifier,
    std::shared_ptr<tasks::BackupHistoryProvider> history, BackupRunnerOptions options = {});

}  // namespace agent

#endif  // ORVEL_PKG_AGENT_BACKUP_RUNNER_H_
