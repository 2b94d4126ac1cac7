// The executer: the agent's heart beat. The agent run calls Run once a pass in its back-off loop;
// each pass does the work of the current phase (self-update once, enrolment, deployment, then
// periodic sync with the commander and the backup scheduling) and starts, skips or cancels the
// backup, task and log runners.
#ifndef ORVEL_PKG_AGENT_EXECUTER_H_
#define ORVEL_PKG_AGENT_EXECUTER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pkg/agent/data/agent_config.h"
#include "pkg/agent/data/agent_secrets.h"
#include "pkg/agent/runner.h"
#include "pkg/agent/status/status.h"
#include "pkg/agent/tasks/backup_history.h"
#include "pkg/agent/tasks/enrolment.h"
#include "pkg/agent/tasks/helpers/clients.h"
#include "pkg/agent/tasks/sync.h"
#include "pkg/base/context.h"
#include "pkg/base/status.h"
#include "pkg/base/time.h"

namespace agent {

enum class AgentState : uint8_t {
  Update = 0,    // check for and install a newer agent, once per process
  Register = 1,  // load the key pair; enrol when there is no agent ID
  Deploy = 2,    // commander address, tenant, log runner, encryption key
  Sync = 3,      // periodic sync and backup scheduling
};

// The ceiling of the sync back-off, unless the sync interval is longer.
inline constexpr base::Duration MAX_AGENT_SYNC_BACKOFF = std::chrono::seconds(1024);

// The operations a pass calls. ExecuterOperations() gives the real ones; tests replace some.
struct ExecuterOps {
  std::function<void(const base::Context&)> RunUpdate;
  std::function<base::Result<tasks::RegisterResult>(const base::Context&,
                                                    const tasks::RegisterRequest&)>
      Register;
  std::function<base::Result<tasks::RequestCommanderResult>(const base::Context&,
                                                            const tasks::RequestCommanderRequest&)>
      RequestCommander;
  std::function<base::Result<tasks::RequestEncryptionKeyResult>(
      const base::Context&, const tasks::RequestEncryptionKeyRequest&)>
      RequestEncryptionKey;
  std::function<base::Result<tasks::SyncResult>(const base::Context&, const tasks::SyncRequest&)>
      Sync;
  std::function<base::Status(const base::Context&, const tasks::UpdateAgentInfoRequest&)>
      UpdateAgentInfo;
  // The runner creators get the pass's context; their runners end when it ends.
  std::function<std::unique_ptr<Runner>(const base::Context&)> CreateLogRunner;
  std::function<base::Result<std::unique_ptr<Runner>>(const base::Context&)> CreateTaskRunner;
  std::function<base::Result<std::unique_ptr<Runner>>(const base::Context&)> CreateBackupRunner;
};

// The random source of the sync back-off's jitter: a number drawn uniformly from lo to hi
// inclusive (lo <= hi), in nanoseconds.
using SyncJitterRandom = std::function<int64_t(int64_t lo, int64_t hi)>;

class AgentExecuter {
 public:
  // Everything given must outlive the executer. Operations left empty in `ops` are filled with
  // the real ones except the runner creators, which stay empty (no runner is started) when not
  // given.
  AgentExecuter(tasks::helpers::ServiceClientCreator& creator, data::AgentConfig& config,
                data::AgentSecrets& secrets, status::StatusNotifier& notifier,
                tasks::BackupHistoryProvider& history, ExecuterOps ops = {},
                SyncJitterRandom random = nullptr);

  // One pass: returns an error wrapping kErrWantSleep when the pass did its work, or the failure
  // (reported with LogError under "execution_error"). Time comes from ctx's clock.
  base::Status Run(const base::Context& ctx);

  // True when none of the three runners exists or runs.
  bool IsDone() const;
  // Waits until IsDone, without a time limit.
  void close() const;

  // The next sync back-off after a failed sync (see the .cc).
  base::Duration nextSyncInterval(base::Duration current, base::Duration base) const;

  AgentState State = AgentState::Update;
  // The last sync attempt on the clock's steady time line, so that a wall clock set back or
  // forward neither holds syncs off nor hurries them; none before the first one.
  std::optional<base::SteadyTime> LastSync;
  base::Duration SyncBackoff{0};  // zero after a successful sync
  // Destroying a handle cancels its runner and waits for it.
  std::unique_ptr<Runner> TaskRunner;
  std::unique_ptr<Runner> BackupRunner;
  std::unique_ptr<Runner> LogRunner;
  bool Paused = false;

 private:
  base::Status runUpdate(const base::Context& ctx);
  base::Status runRegister(const base::Context& ctx);
  base::Status runDeploy(const base::Context& ctx);
  base::Status runSync(const base::Context& ctx);
  base::Status syncOnce(const base::Context& ctx, const std::string& agent_id,
                        base::Duration interval, bool& skip_scheduling);
  base::Status scheduleBackup(const base::Context& ctx, const std::string& agent_id);
  base::Status handleAssetIsDeleted(const base::Context& ctx);
  // Forgets the registration after a deletion (settings, agent ID, keys, a new key pair), then
  // drops the stored mark that a clean-up is pending and moves to Register.
  base::Status finishAssetDeletion();
  // Reports `msg` with "error" and `err` under "execution_error" and returns `err`.
  base::Status fail(std::string_view msg, const base::Status& err);

  tasks::helpers::ServiceClientCreator& creator_;
  data::AgentConfig& config_;
  data::AgentSecrets& secrets_;
  status::StatusNotifier& notifier_;
  tasks::BackupHistoryProvider& history_;
  ExecuterOps ops_;
  SyncJitterRandom random_;
  // An ID enrolled in this run whose storing failed: taken back before enrolling again.
  std::string enrolled_id_;
  // The backup runner was cancelled for a new policy in this pass.
  bool backup_cancelled_ = false;
  // A clean-up after an asset deletion is pending: read from the settings at the first pass after
  // Update (a clean-up that failed before a restart is finished then), set when a deletion is
  // reported, cleared once the clean-up succeeded.
  std::optional<bool> deletion_pending_;
};

// True when the runner exists and runs.
bool RunnerIsRunning(const std::unique_ptr<Runner>& runner);

}  // namespace agent

#endif  // ORVEL_PKG_AGENT_EXECUTER_H_
