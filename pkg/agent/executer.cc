/*
 * Drives the agent through its phases step by step: a Run call performs at most one of update,
 * register, deploy or sync and answers with a status. State moves from Update through Register and
 * Deploy to Sync, and returns to Register once the service reports the asset deleted. A phase
 * moves State on only after its work is done, so a failed phase is entered again and finds what it
 * already stored in the config or the vault. A Sync pass exchanges policy, settings and tasks with
 * the service when that is due, then decides whether to start a backup runner.
 */
#include "pkg/agent/executer.h"

#include <algorithm>
#include <mutex>
#include <random>
#include <utility>

#include "pkg/agent/tasks/helpers/backoff.h"
#include "pkg/agent/update.h"
#include "pkg/controldb/jsonfields/schedule/schedule.h"
#include "pkg/controlrpc/client.h"
#include "pkg/registerrpc/clients.h"
#include "pkg/security/rsa.h"
#include "pkg/security/secrets/secrets.h"
#include "pkg/sinkkit/config.h"
#include "pkg/sinkkit/hash.h"
#include "pkg/sinkkit/log/log.h"

namespace agent {

namespace log = sinkkit::log;
using tasks::helpers::kErrWantSleep;

namespace {

const status::State kExecutionError("execution_error");

// Set while the clean-up after an asset deletion is unfinished: until it is, the registration
// left in the settings and the vault belongs to a deleted asset.
constexpr std::string_view kKeyAssetDeletionPending = "asset_deletion_pending";

// Marks the ordinary end of a step. A failed sync returns it too, after reporting its error,
// because the retry is then governed by SyncBackoff.
base::Status WantSleep() { return base::Status::FromKind(kErrWantSleep); }

bool IsNoValue(const base::Status& s) { return base::Is(s, sinkkit::kErrConfigNoValue); }

// The registration service's address: the stored one, or the default when none is stored.
base::Result<std::string> RegistrationAddress(data::AgentConfig& config) {
  auto reg = config.GetRegistrationAddress();
  // Only a missing value selects the default. Other read errors are returned, since an address may
  // be stored and enrolling elsewhere would ignore it.
  if (reg.ok() || !IsNoValue(reg.status())) return reg;
  return std::string(data::DefaultRegistrationAddress());
}

// Draws uniformly from lo to hi, both included; lo must not exceed hi. The generator is seeded
// once and shared by all callers, so the mutex guards it, as standard engines are not thread-safe.
int64_t DefaultJitter(int64_t lo, int64_t hi) {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mu);
  return std::uniform_int_distribution<int64_t>(lo, hi)(gen);
}

}  // namespace

// A runner that was never created counts as not running, so callers need no null check of their
// own.
bool RunnerIsRunning(const std::unique_ptr<Runner>& runner) {
  return runner != nullptr && runner->IsRunning();
}

// Fills each of these empty operations with the real task, so a caller can replace single ones.
// The runner factories get no default: where they are used, an empty one means that no runner is
// created. The lambdas capture this and reach the references passed in, so the executer must stay
// at its address and those objects must outlive it.
AgentExecuter::AgentExecuter(tasks::helpers::ServiceClientCreator& creator,
                             data::AgentConfig& config, data::AgentSecrets& secrets,
                             status::StatusNotifier& notifier,
                             tasks::BackupHistoryProvider& history, ExecuterOps ops,
                             SyncJitterRandom random)
    : creator_(creator),
      config_(config),
      secrets_(secrets),
      notifier_(notifier),
      history_(history),
      ops_(std::move(ops)),
      random_(random ? std::move(random) : SyncJitterRandom(DefaultJitter)) {
  if (!ops_.RunUpdate) {
    ops_.RunUpdate = [this](const base::Context& ctx) { agent::RunUpdate(ctx, config_, creator_); };
  }
  if (!ops_.Register) {
    ops_.Register = [this](const base::Context& ctx, const tasks::RegisterRequest& req) {
      return tasks::Register(ctx, req, creator_, &config_);
    };
  }
  if (!ops_.RequestCommander) {
    ops_.RequestCommander = [this](const base::Context& ctx,
                                   const tasks::RequestCommanderRequest& req) {
      return tasks::RequestCommander(ctx, req, creator_);
    };
  }
  if (!ops_.RequestEncryptionKey) {
    ops_.RequestEncryptionKey = [this](const base::Context& ctx,
                                       const tasks::RequestEncryptionKeyRequest& req) {
      return tasks::RequestEncryptionKey(ctx, req, creator_);
    };
  }
  if (!ops_.Sync) {
    ops_.Sync = [this](const base::Context& ctx, const tasks::SyncRequest& req) {
      return tasks::Sync(ctx, req, creator_, config_, secrets_, history_);
    };
  }
  if (!ops_.UpdateAgentInfo) {
    ops_.UpdateAgentInfo = [this](const base::Context& ctx,
                                  const tasks::UpdateAgentInfoRequest& req) {
      return tasks::UpdateAgentInfo(ctx, req, creator_, config_, secrets_);
    };
  }
}

// Reports the error through the notifier and hands the same status back, so callers can still test
// its kind.
base::Status AgentExecuter::fail(std::string_view msg, const base::Status& err) {
  LogError(notifier_, kExecutionError, msg, "error", err);
  return err;
}

base::Status AgentExecuter::Run(const base::Context& ctx) {
  // The update phase runs even while a deletion clean-up is pending, as it does not depend on the
  // registration. The phases after it do, so the clean-up takes their place until it has
  // succeeded.
  if (State != AgentState::Update) {
    if (!deletion_pending_) {
      // Read from the config until one read succeeds, then kept in memory. A failed read leaves
      // deletion_pending_ unset, so the next pass asks again instead of assuming that nothing is
      // pending.
      auto mark = config_.Provider->GetConfigValue(kKeyAssetDeletionPending);
      if (!mark.ok() && !IsNoValue(mark.status())) {
        return fail("Failed to get asset deletion state", mark.status());
      }
      // The presence of the value is the mark; its content is not looked at.
      deletion_pending_ = mark.ok();
    }
    if (*deletion_pending_) return finishAssetDeletion();
  }
  switch (State) {
    case AgentState::Update:
      return runUpdate(ctx);
    case AgentState::Register:
      return runRegister(ctx);
    case AgentState::Deploy:
      return runDeploy(ctx);
    case AgentState::Sync:
      return runSync(ctx);
  }
  // Reached only when State holds a number outside the four cases above.
  return fail("unsupported state " + std::to_string(static_cast<int>(State)),
              base::Status::Error("unsupported state " + std::to_string(static_cast<int>(State))));
}

bool AgentExecuter::IsDone() const {
  return !RunnerIsRunning(BackupRunner) && !RunnerIsRunning(TaskRunner) &&
         !RunnerIsRunning(LogRunner);
}

// Blocks until each existing runner has ended but cancels none, so a caller wanting a prompt stop
// must call Cancel first.
void AgentExecuter::close() const {
  for (Runner* runner : {BackupRunner.get(), TaskRunner.get(), LogRunner.get()}) {
    if (runner != nullptr) runner->Wait();
  }
}

// Doubles the interval within base and ceiling, then spreads it by up to a tenth each way so that
// agents which failed together do not retry together. With base and current at 60 s and a ceiling
// of 600 s, next is 120 s, span 12 s, and the draw lies between 108 s and 132 s.
base::Duration AgentExecuter::nextSyncInterval(base::Duration current, base::Duration base) const {
  const base::Duration ceiling = std::max(base, MAX_AGENT_SYNC_BACKOFF);
  // Comparing with half the ceiling first means the doubling cannot overflow for a large current
  // value.
  base::Duration next = current > ceiling / 2 ? ceiling : current * 2;
  next = std::clamp(next, base, ceiling);
  const base::Duration span = next / 10;
  // The spread is cut off at both limits, so the draw stays within base and ceiling. With next at
  // a ceiling of 600 s and base 60 s, it runs from 540 s to 600 s.
  const base::Duration below = std::min(span, next - base);
  const base::Duration above = std::min(span, ceiling - next);
  return base::Duration(random_((next - below).count(), (next + above).count()));
}

base::Status AgentExecuter::runUpdate(const base::Context& ctx) {
  ops_.RunUpdate(ctx);
  log::Info("Update phase completed");
  State = AgentState::Register;
  return WantSleep();
}

// Makes sure that the host has an asset ID and gives key and ID to the client creator. The ID
// comes from the config, else from an earlier enrolment in this run, else from the vault, else
// from a new registration. The private key must already be stored; none is generated here.
base::Status AgentExecuter::runRegister(const base::Context& ctx) {
  auto key = secrets_.GetPrivateKey();
  if (!key.ok()) return fail("Failed to get private key", key.status());
  const std::string public_pem = security::EncodeRsaPublicKey(key->PublicKey());
  // The digest of the public key is only logged, so a failure to compute it leaves the field empty
  // and does not stop the phase.
  auto thumbprint = sinkkit::MD5Hex(public_pem);
  log::Info("Loaded agent key-pair", "thumbprint", thumbprint.ok() ? *thumbprint : std::string());

  std::string agent_id;
  auto stored = config_.GetAgentID();
  if (stored.ok()) {
    agent_id = *stored;
  } else if (!IsNoValue(stored.status())) {
    return fail("Failed to get agent ID", stored.status());
  }
  // Set before any request, because Register builds its connection through creator_. The ID may
  // still be empty here and is set again once known.
  creator_.SetPrivateKey(*key);
  creator_.SetAssetID(agent_id);
  notifier_.SetAgentID(agent_id);

  if (agent_id.empty()) {
    // An ID this host already got, from an enrolment whose storing failed or from the vault's
    // copy, is taken back before asking for a new one: one host, one asset.
    std::string recovered;
    if (enrolled_id_.empty()) {
      auto copy = secrets_.GetAgentID();
      if (copy.ok()) recovered = *copy;
    }
    if (!enrolled_id_.empty()) {
      log::Info("Storing the agent ID enrolled earlier in this run", "id", enrolled_id_);
      agent_id = enrolled_id_;
      // Either store may have failed last time, so both are written again.
      if (auto s = secrets_.SetAgentID(agent_id); !s.ok()) {
        return fail("Failed to store agent ID in secrets", s);
      }
      if (auto s = config_.SetAgentID(agent_id); !s.ok()) {
        return fail("Failed to store agent ID in config", s);
      }
    } else if (!recovered.empty()) {
      log::Info("Recovered agent ID from secrets", "id", recovered);
      // The ID was just read from the vault, so only the config lacks it.
      if (auto s = config_.SetAgentID(recovered); !s.ok()) {
        return fail("Failed to store agent ID in config", s);
      }
      agent_id = recovered;
    } else {
      log::Info("Starting agent registration");
      auto reg = RegistrationAddress(config_);
      if (!reg.ok()) return fail("Failed to get registration address", reg.status());
      const std::string& address = *reg;
      std::string token;
      auto tok = config_.GetRegistrationToken();
      if (tok.ok()) {
        token = *tok;
      } else if (!IsNoValue(tok.status())) {
        return fail("Failed to get registration token", tok.status());
      }
      auto result = ops_.Register(
          ctx, {.RegistrationHost = address, .Token = token, .PublicKey = public_pem});
      if (!result.ok()) {
        LogError(notifier_, kExecutionError, "Failed to register the agent", "error",
                 result.status(), "RegistrationHost", address);
        return result.status();
      }
      agent_id = result->AgentID;
      // Kept in memory before either store is tried. If one fails, the next pass takes the branch
      // above and does not enrol the host a second time.
      enrolled_id_ = agent_id;
      log::Info("Agent registered", "id", agent_id);
      if (auto s = secrets_.SetAgentID(agent_id); !s.ok()) {
        return fail("Failed to store agent ID in secrets", s);
      }
      if (auto s = config_.SetAgentID(agent_id); !s.ok()) {
        return fail("Failed to store agent ID in config", s);
      }
    }
    // Reached only after the stores have succeeded, so the config now supplies the ID on later
    // passes.
    enrolled_id_.clear();
    creator_.SetAssetID(agent_id);
    notifier_.SetAgentID(agent_id);
  }
  log::Info("Register phase completed", "agentID", agent_id);
  State = AgentState::Deploy;
  return WantSleep();
}

// Obtains what syncing needs: the commander address, the tenant and an encryption key. Each is
// requested only when not stored, so a pass repeated after a failure resumes at the first missing
// item.
base::Status AgentExecuter::runDeploy(const base::Context& ctx) {
  auto commander = config_.GetCommanderAddress();
  if (!commander.ok() && !IsNoValue(commander.status())) {
    return fail("Failed to get C&C address", commander.status());
  }
  if (!commander.ok()) {
    log::Info("Requesting agent C&C address");
    auto reg = RegistrationAddress(config_);
    if (!reg.ok()) return fail("Failed to get registration address", reg.status());
    const std::string& address = *reg;
    auto result = ops_.RequestCommander(ctx, {.RegistrationHost = address});
    if (!result.ok()) {
      // Not being paired yet is an expected wait: it is shown as a state and not reported as an
      // error. State stays at Deploy, so a later pass asks again.
      if (registerrpc::IsNotPaired(result.status())) {
        log::Info("Agent has not been paired yet");
        notifier_.SetState(status::State("unpaired"));
        return result.status();
      }
      return fail("Failed to request C&C address", result.status());
    }
    // The tenant is stored before the address because a stored address makes later passes skip
    // this request. In the reverse order, a failure between the two would leave no tenant and no
    // further request for one.
    if (auto s = config_.SetTenantID(result->TenantID); !s.ok()) {
      return fail("Failed to store tenant", s);
    }
    log::Info("Received agent C&C address", "address", result->Commander);
    if (auto s = config_.SetCommanderAddress(result->Commander); !s.ok()) {
      return fail("Failed to store C&C address", s);
    }
  }
  // Read back from the config so that a fresh answer and one stored in an earlier run take the
  // same path.
  auto tenant = config_.GetTenantID();
  if (!tenant.ok()) return fail("Failed to get tenant", tenant.status());
  creator_.SetTenantID(*tenant);
  notifier_.SetTenantID(*tenant);

  // A repeated deploy pass, for example after a failed key request, keeps the log runner that it
  // started before.
  if (RunnerIsRunning(LogRunner)) {
    log::Trace("Received C&C deployment, but log runner is already running");
  } else {
    log::Info("Received C&C deployment, creating log runner");
    if (ops_.CreateLogRunner) LogRunner = ops_.CreateLogRunner(ctx);
  }

  // A stored customer key satisfies this too, so the service is asked for a key only when the
  // vault holds neither.
  auto key = secrets_.GetEncryptionKey();
  if (!key.ok() && !base::Is(key.status(), security::secrets::kErrNotExist)) {
    return fail("Failed to get encryption key", key.status());
  }
  if (!key.ok()) {
    log::Info("Requesting agent encryption key");
    auto agent_id = config_.GetAgentID();
    if (!agent_id.ok()) return fail("Failed to get agent ID", agent_id.status());
    auto private_key = secrets_.GetPrivateKey();
    if (!private_key.ok()) return fail("Failed to get private key", private_key.status());
    auto address = config_.GetCommanderAddress();
    if (!address.ok()) return fail("Failed to get C&C address", address.status());
    auto wrapped =
        ops_.RequestEncryptionKey(ctx, {.CommanderHost = *address, .AgentID = *agent_id});
    if (!wrapped.ok()) return fail("Failed to request encryption key", wrapped.status());
    // The service sends the key wrapped, and the agent's private key opens it. Registration sent
    // the matching public key, so replacing the private key without enrolling again would break
    // this step.
    auto unwrapped = security::UnwrapEncryptionKey(*private_key, wrapped->EncryptionKeyWrapped);
    if (!unwrapped.ok()) return fail("Failed to unwrap encryption key", unwrapped.status());
    log::Info("Received agent encryption key");
    if (auto s = secrets_.SetOrvelEncryptionKey(unwrapped->view()); !s.ok()) {
      return fail("Failed to store orvel encryption key", s);
    }
  }
  log::Info("Deployment phase completed", "tenantID", *tenant);
  notifier_.SetState(status::State("idle"));
  State = AgentState::Sync;
  return WantSleep();
}

// Syncs when due, then looks at the backup schedule; between syncs a pass does only the latter.
base::Status AgentExecuter::runSync(const base::Context& ctx) {
  auto agent_id = config_.GetAgentID();
  if (!agent_id.ok()) return fail("Failed to get agent ID", agent_id.status());
  auto interval = config_.GetSyncInterval();
  if (!interval.ok()) return fail("Failed to get loop sync time", interval.status());

  // After a success SyncBackoff is zero and the configured interval applies. After a failure the
  // longer backoff applies: with 60 s configured and 130 s drawn, the next sync waits for more
  // than 130 s.
  const base::Duration wait = std::max(SyncBackoff, *interval);
  // The first pass has no LastSync and syncs at once. The steady clock keeps changes to the system
  // time from delaying or hastening a sync.
  if (!LastSync || ctx.clock().SteadyNow() - *LastSync > wait) {
    bool skip_scheduling = false;
    base::Status s = syncOnce(ctx, *agent_id, *interval, skip_scheduling);
    if (skip_scheduling) {
      // The pass ends without reaching scheduleBackup, which would otherwise clear the flag, so it
      // is cleared here and does not hold back a backup in a later pass.
      backup_cancelled_ = false;
      return s;
    }
  }
  return scheduleBackup(ctx, *agent_id);
}

// Performs one exchange with the service and applies its answer. The out-parameter starts as true
// and becomes false only at the very end, so any early return, failed sync or deleted asset also
// ends the caller's pass without scheduling.
base::Status AgentExecuter::syncOnce(const base::Context& ctx, const std::string& agent_id,
                                     base::Duration interval, bool& skip_scheduling) {
  skip_scheduling = true;
  log::Info("Syncing with C&C");
  auto address = config_.GetCommanderAddress();
  if (!address.ok()) return fail("Failed to get C&C address", address.status());

  std::optional<controlrpc::BackupPolicy> policy;
  auto stored = config_.GetBackupPolicy();
  if (stored.ok()) {
    policy = *stored;
  } else if (!IsNoValue(stored.status())) {
    return fail("Failed to get backup policy", stored.status());
  }
  if (policy) {
    // A damaged schedule or history must not keep away the sync that can bring a good policy.
    auto sched = controldb::jsonfields::schedule::FromString(policy->schedule());
    if (!sched.ok()) {
      log::Warn("Failed to parse backup schedule, syncing without updating the backup history",
                "error", sched.status());
    } else if (auto s = history_.UpdateIntervals(ctx.clock().Now(), *sched); !s.ok()) {
      log::Warn("Failed to update backup history, syncing without it", "error", s);
    }
  }

  auto result = ops_.Sync(ctx, {.CommanderHost = *address, .AgentID = agent_id, .Policy = policy});
  // Set before the result is examined, so failed attempts also count towards the wait. The
  // wall-clock time beside it is for the backup history.
  LastSync = ctx.clock().SteadyNow();
  const base::Time synced = ctx.clock().Now();
  if (!result.ok()) {
    if (controlrpc::IsAssetDeleted(result.status())) {
      log::Warn("Asset has been deleted, resetting agent to Register state");
      return handleAssetIsDeleted(ctx);
    }
    // SyncBackoff is zero after a success, so the first failure in a row doubles the configured
    // interval; later ones double the previous draw.
    SyncBackoff = nextSyncInterval(std::max(SyncBackoff, interval), interval);
    LogError(notifier_, kExecutionError, "Failed to sync with C&C service", "error",
             result.status());
    return WantSleep();
  }
  SyncBackoff = base::Duration(0);
  Paused = result->Paused;
  // A sync answered with a pause is not entered in the history, and a failure to record one does
  // not fail the sync.
  if (!Paused) history_.RecordSync(synced).IgnoreError();

  if (result->Policy) {
    log::Info("Received new backup policy");
    // Stored before the runner is cancelled, so the backup that resumes later reads the new policy
    // from the config.
    if (auto s = config_.SetBackupPolicy(*result->Policy); !s.ok()) {
      return fail("Failed to store backup policy", s);
    }
    if (RunnerIsRunning(BackupRunner)) {
      log::Info("Backup policy changed, canceling backup runner");
      BackupRunner->Cancel();
      // It counts as running until the next pass, which resumes its backup.
      backup_cancelled_ = true;
    }
  }
  if (result->ServerConfig) {
    log::Info("Received new server config");
    if (auto s = config_.SetServerConfig(*result->ServerConfig); !s.ok()) {
      return fail("Failed to store server config", s);
    }
  }
  if (result->HasStaleAgentInfo) {
    log::Info("Received agent info update request");
    if (auto s = ops_.UpdateAgentInfo(ctx, {.CommanderHost = *address, .AgentID = agent_id});
        !s.ok()) {
      return fail("Failed to update agent info", s);
    }
  }
  // A task runner still at work is left alone; one that has finished is replaced.
  if (result->HasTask) {
    if (RunnerIsRunning(TaskRunner)) {
      log::Trace("Received C&C tasks acknowledgment, but task runner is already running");
    } else {
      log::Info("Received C&C tasks acknowledgment, creating task runner");
      if (ops_.CreateTaskRunner) {
        auto runner = ops_.CreateTaskRunner(ctx);
        if (!runner.ok()) return fail("Failed to create task runner", runner.status());
        TaskRunner = std::move(runner).value();
      }
    }
  }
  notifier_.SetState(status::State(Paused ? "paused" : "idle"));
  skip_scheduling = false;
  return base::OkStatus();
}

// Starts a backup when the schedule is due or an earlier backup is unfinished, unless one is
// running or the agent is paused. Having no policy is a normal state and ends the pass quietly.
base::Status AgentExecuter::scheduleBackup(const base::Context& ctx, const std::string& agent_id) {
  auto policy = config_.GetBackupPolicy();
  if (!policy.ok()) {
    if (IsNoValue(policy.status())) {
      log::Info("Agent has empty backup policy, no backups will be taken");
      return WantSleep();
    }
    return fail("Failed to get backup policy", policy.status());
  }
  if (notifier_.GetBackupRequestFlag()) {
    log::Info("Backup was request from tray, resetting last backup time");
    // A request by the user becomes a zero last-backup time, so the usual schedule calculation
    // below decides and needs no separate path.
    if (auto s = config_.SetLastBackupTime(base::Time()); !s.ok()) {
      return fail("Failed to reset last backup time", s);
    }
  }
  auto last = config_.GetLastBackupTime();
  if (!last.ok()) return fail("Failed to get last backup time", last.status());
  auto sched = controldb::jsonfields::schedule::FromString(policy->schedule());
  if (!sched.ok()) return fail("Failed to parse backup schedule", sched.status());
  auto next = sched->GetNext(*last, agent_id);
  if (!next.ok()) return fail("Failed to schedule next backup", next.status());
  // A stored backup ID marks an unfinished backup. It makes a run due whatever the schedule says,
  // which is how a cancelled backup gets resumed.
  std::string pending;
  auto pending_id = config_.GetLastBackupID();
  if (pending_id.ok()) {
    pending = *pending_id;
  } else if (!IsNoValue(pending_id.status())) {
    return fail("Failed to get last backup ID", pending_id.status());
  }
  // No metered-network detection and no full-disk-access requirement on this platform.
  notifier_.SetPauseOnMeteredFlag(false);
  notifier_.SetFDARequiredFlag(false);

  // A runner cancelled earlier in this pass may have stopped already. The flag still counts it as
  // running, so its successor is not started at once; exchange clears the flag as it reads it.
  const bool running = RunnerIsRunning(BackupRunner) || std::exchange(backup_cancelled_, false);
  if (running && Paused) {
    log::Info("Pausing current backup due to metered connection");
    // BackupRunner is not null here: it is either running or was cancelled through this same
    // pointer.
    BackupRunner->Cancel();
  }
  const bool due = ctx.clock().Now().After(*next) || !pending.empty();
  if (!due) return WantSleep();
  if (running || Paused) {
    log::Trace("Backup condition reached, but backup runner is already running");
    return WantSleep();
  }
  log::Info("Backup condition reached, creating backup runner");
  if (ops_.CreateBackupRunner) {
    auto runner = ops_.CreateBackupRunner(ctx);
    if (!runner.ok()) return fail("Failed to create backup runner", runner.status());
    // The runner replaced here is no longer running, as the check on running above has returned
    // otherwise.
    BackupRunner = std::move(runner).value();
  }
  return WantSleep();
}

// Stops all work that uses the old registration, then wipes it. All runners are cancelled before
// any is waited for, so they wind down side by side. The wait must come before the wipe, or a
// runner could still use or write the old identity.
base::Status AgentExecuter::handleAssetIsDeleted(const base::Context& ctx) {
  const std::pair<std::unique_ptr<Runner>*, const char*> runners[] = {
      {&BackupRunner, "Cancelling backup runner due to asset deletion"},
      {&TaskRunner, "Cancelling task runner due to asset deletion"},
      {&LogRunner, "Cancelling log runner due to asset deletion"},
  };
  for (const auto& [runner, line] : runners) {
    if (RunnerIsRunning(*runner)) {
      log::Info(line);
      (*runner)->Cancel();
    }
  }
  close();
  // Remembered first: a clean-up cut short (a full disk, a restart) is finished by a later pass
  // before anything reads the half-forgotten registration.
  if (auto s = config_.Provider->SetConfigValue(kKeyAssetDeletionPending, "1"); !s.ok()) {
    return fail("Failed to remember asset deletion", s);
  }
  deletion_pending_ = true;
  return finishAssetDeletion();
}

// Wipes the old registration and prepares a new key pair. It starts from the top on each attempt,
// so every step must bear being repeated. A customer encryption key stays in the vault, which is
// why the secrets are deleted singly and not through RemoveKeys.
base::Status AgentExecuter::finishAssetDeletion() {
  if (auto s = config_.ResetRegistration(); !s.ok()) {
    return fail("Failed to reset config after asset deletion", s);
  }
  if (auto s = secrets_.DeleteAgentID(); !s.ok()) {
    return fail("Failed to delete agent ID after asset deletion", s);
  }
  if (auto s = secrets_.DeleteOrvelEncryptionKey(); !s.ok()) {
    return fail("Failed to delete encryption key after asset deletion", s);
  }
  if (auto s = secrets_.DeletePrivateKey(); !s.ok()) {
    return fail("Failed to delete private key after asset deletion", s);
  }
  // Register needs a stored key and creates none, so the new one must exist before State changes.
  if (auto s = secrets_.SetPrivateKey(); !s.ok()) {
    return fail("Failed to generate new private key after asset deletion", s.status());
  }
  // Removed last: a failure or restart at any earlier step leaves the mark in place, and Run comes
  // back here before entering Register, Deploy or Sync.
  if (auto s = config_.Provider->DeleteConfigValue(kKeyAssetDeletionPending); !s.ok()) {
    return fail("Failed to clear asset deletion state", s);
  }
  deletion_pending_ = false;
  log::Info("Asset deletion handled, resetting agent to register state");
  State = AgentState::Register;
  return WantSleep();
}

}  // namespace agent
