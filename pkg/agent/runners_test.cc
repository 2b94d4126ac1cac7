/*
 * Tests the backup, task and log runners against a fake backup service, with the backup and
 * restore work replaced by functions that record their requests. The fixture enrols an agent and
 * stores its identity, and each test then creates runners over that state. The fake clock sets the
 * pace: WaitForSleepers returns when a runner has finished a pass and sleeps in its back-off, so
 * counts and status can be read without a race, and Advance releases the next pass.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/agent/backup_runner.h"
#include "pkg/agent/data/agent_config.h"
#include "pkg/agent/data/agent_secrets.h"
#include "pkg/agent/log_runner.h"
#include "pkg/agent/runner.h"
#include "pkg/agent/status/status.h"
#include "pkg/agent/task_runner.h"
#include "pkg/agent/tasks/backup_approval.h"
#include "pkg/agent/tasks/backup_history.h"
#include "pkg/agent/tasks/helpers/clients.h"
#include "pkg/agent/tasks/service_tasks.h"
#include "pkg/base/context.h"
#include "pkg/common/call_context.h"
#include "pkg/common/timestamp.h"
#include "pkg/security/rsa.h"
#include "pkg/security/secrets/secrets.h"
#include "pkg/sinkkit/config.h"
#include "pkg/sinkkit/linebuffer/linebuffer.h"
#include "pkg/sinkkit/log/log.h"
#include "testing/backupservice/fake_backup_service.h"
#include "testing/backupservice/key_wrap.h"
#include "testing/fakeclock/fake_clock.h"
#include "testing/util/config_db.h"
#include "testing/util/temp_dir.h"

namespace agent {
namespace {

namespace log = sinkkit::log;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::StartsWith;
using testing_backupservice::FakeBackupService;
using testing_backupservice::Side;

// Collects what the log writes.
class StringWriter final : public base::Writer {
 public:
  base::Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_ += data;
    return base::OkStatus();
  }
  // Returns a copy made under the lock, so the caller's text does not change while other tasks go
  // on logging.
  std::string str() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

const security::RsaPrivateKey& AgentKey() {
  // Generated once per process, because making an RSA key is slow, and never freed, so no
  // destructor runs at exit. The tests must share one key: a backup key wrapped with its public
  // half is unwrapped with the private half that SetUp stores.
  static const auto* key = new security::RsaPrivateKey(security::GenerateRsaPrivateKey().value());
  return *key;
}

constexpr char kSchedule[] = R"({"type":"interval","interval":"4h"})";

// The smallest wait the loop's jitter allows: the minimum delay exactly, 15 s for a delay of 16 s.
int64_t NoJitter(int64_t) { return 0; }

// The agent as the executer hands it to the runners: an enrolled, deployed identity with the
// commander address and a policy stored, against the test backup service, on a fake clock.
class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service has to run first, since its addresses and its CA file go into the steps below.
    ASSERT_TRUE(svc_.Start().ok());
    const std::string ca = dir_.Path("ca.pem");
    ASSERT_TRUE(svc_.server().WriteCaFile(ca).ok());
    auto db = testing_util::CreateConfigDatabase(dir_);
    ASSERT_TRUE(db.ok()) << db.status().message();
    store_ = std::move(db).value();
    config_ = std::make_shared<data::AgentConfig>(store_);
    history_ = tasks::CreateConfigBackupHistoryProvider(store_, config_);
    std::shared_ptr<tasks::helpers::ServiceClientCreator> factory =
        tasks::helpers::CreateGRPCServiceClientCreator(
            {tasks::helpers::WithAuth({}), tasks::helpers::WithCACertificates(ca)});
    factory_ = factory;
    factory_->SetPrivateKey(AgentKey());
    // The private key goes to two places, the client factory above and the secret store here. The
    // task runner's creator reads the stored copy and fails without it.
    ASSERT_TRUE(secrets_->Provider
                    ->SetSecret(base::Context(), data::kSecretPrivateKey,
                                std::string(security::EncodeRsaPrivateKey(AgentKey()).view()))
                    .ok());

    // Registration comes before the identity is stored, because the service assigns the asset ID
    // that the factory and the config then carry as the agent's ID.
    auto reg = factory_->CreateRegistrationClient(svc_.Address(Side::kRegistration));
    ASSERT_TRUE(reg.ok()) << reg.status().message();
    registerrpc::RegisterRequest req;
    req.set_public_key(security::EncodeRsaPublicKey(AgentKey().PublicKey()));
    req.set_asset_name("host");
    common::CallContext call(base::Context::Background());
    auto reply = (*reg)->Register(call.get(), req);
    ASSERT_TRUE(reply.ok()) << reply.status().message();
    agent_id_ = reply->asset_id();
    factory_->SetAssetID(agent_id_);
    factory_->SetTenantID("tenant-1");

    ASSERT_TRUE(config_->SetAgentID(agent_id_).ok());
    ASSERT_TRUE(config_->SetCommanderAddress(svc_.Address(Side::kCommander)).ok());
    // The agent's own key. Tests recognise it by this text in backup requests and in restores that
    // bring no wrapped key.
    ASSERT_TRUE(secrets_->SetOrvelEncryptionKey("service-key").ok());
    controlrpc::BackupPolicy policy;
    policy.set_schedule(kSchedule);
    ASSERT_TRUE(config_->SetBackupPolicy(policy).ok());
  }

  // The test body has returned by now, so the runner handles it held have already cancelled and
  // joined their tasks before the service stops.
  void TearDown() override {
    log::SetHook(nullptr);  // the log runner's hook refers to this test's clock
    svc_.Shutdown();
  }

  // Waits for the runner's task to end, as the executer's shutdown does.
  static void Join(Runner& r) {
    // This does not cancel anything. A runner still sleeping on the fake clock would block here
    // for good, so a test first cancels it, or moves the clock past its last delay, unless the
    // runner ends by itself.
    r.Wait();
    EXPECT_FALSE(r.IsRunning());
  }

  std::string Error() { return notifier_->Snapshot().Error; }
  std::string State() { return notifier_->Snapshot().State.name(); }

  // Members are destroyed in reverse order, so the directory is declared first: it must outlast
  // the database and the key vault that keep their files in it.
  testing_util::TempDir dir_;
  FakeBackupService svc_;
  testing_fakeclock::FakeClock clock_{base::Time::Now()};
  // Has to stay below clock_, which its initialiser uses.
  base::Context ctx_ = base::Context::Background(clock_);
  std::shared_ptr<sinkkit::Config> store_;
  std::shared_ptr<data::AgentConfig> config_;
  std::shared_ptr<data::AgentSecrets> secrets_ = std::make_shared<data::AgentSecrets>(
      security::secrets::NewInsecureKeyVault({.InsecurePath = dir_.Path("keychain")}));
  std::shared_ptr<tasks::helpers::ServiceClientCreator> factory_;
  std::shared_ptr<status::ImplStatusNotifier> notifier_ =
      std::make_shared<status::ImplStatusNotifier>();
  std::shared_ptr<tasks::BackupHistoryProvider> history_;
  std::string agent_id_;
};

TEST(LogErrorTest, StatusTextJoinsMessageAndArguments) {
  status::ImplStatusNotifier notifier;
  // The template overload packs the six trailing arguments into log::Args. Keys and values are
  // joined alike, without marks between them: the status becomes its message, 3 becomes "3" and
  // true becomes "true".
  LogError(notifier, status::StateExecutionError, "Failed to get agent ID", "error",
           base::Status::FromKind(sinkkit::kErrConfigNoValue), "count", 3, "ok", true);
  const status::AgentStatus s = notifier.Snapshot();
  EXPECT_EQ(s.State, status::StateExecutionError);
  EXPECT_EQ(s.Error,
            "Failed to get agent ID error value is not presented in the config count 3 ok true");
}

TEST(CaptureLineTest, Forms) {
  const base::Time t = base::Time::Unix(1700000000);
  // Formatted through the same local-time call that the line is expected to use, so the test holds
  // in whatever time zone it runs.
  const std::string stamp = t.Local().FormatRFC3339();
  struct Case {
    log::Args args;
    // What follows the message: a pair reads " key = value", a value with a blank in it gets no
    // quotes, and a last key without a value still gets its " =".
    std::string tail;
  } cases[] = {
      {{}, ""},
      {{"error", base::Status::Error("disk gone")}, " error = disk gone"},
      {{"count", 12, "path", "/a b"}, " count = 12 path = /a b"},
      {{"key", 1, "dangling"}, " key = 1 dangling ="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CaptureLine(t, "Failed to enumerate volumes", c.args),
              "time = " + stamp + " msg = Failed to enumerate volumes" + c.tail + "\n");
  }
}

// --- Backup runner ---

struct BackupCall {
  std::string backup_id;
  std::string storage;
  std::string key;
  std::string agent;
};

// A stand-in for the backup run that records its requests and fails the first `failures` runs.
struct FakeBackup {
  std::mutex mu;
  std::vector<BackupCall> calls;
  int failures = 0;

  BackupFunc Func() {
    // The returned function keeps `this`, so the FakeBackup must outlive the runner that uses it.
    // The tests declare it before the runner's handle, whose destructor joins the task.
    return [this](const base::Context&, const tasks::BackupRequest& req, status::StatusNotifier&,
                  tasks::BackupHistoryProvider&, tasks::helpers::ServiceClientCreator&) {
      std::lock_guard lock(mu);
      // Recorded before the outcome is decided, so failed runs count as well: with `failures` at
      // 2, `calls` holds three entries after the first success.
      calls.push_back({req.BackupID, req.StorageHost, req.EncryptionKey, req.AgentID});
      if (failures > 0) {
        --failures;
        return base::Status::Error("volume gone");
      }
      return base::OkStatus();
    };
  }
  size_t count() {
    std::lock_guard lock(mu);
    return calls.size();
  }
};

TEST_F(RunnerTest, BackupCreatorNeedsAgentIDAndKey) {
  // The creator looks for the agent ID before the key. The test therefore removes the ID first,
  // then puts it back and removes the key to reach the second check.
  ASSERT_TRUE(store_->DeleteConfigValue("agent_id").ok());
  auto r = CreateBackupRunner(ctx_, config_, secrets_, factory_, notifier_, history_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(State(), status::StateExecutionError);
  EXPECT_THAT(Error(), StartsWith("Failed to get agent ID error "));

  ASSERT_TRUE(config_->SetAgentID(agent_id_).ok());
  ASSERT_TRUE(secrets_->Provider->DeleteSecret(ctx_, data::kSecretOrvelEncryptionKey).ok());
  r = CreateBackupRunner(ctx_, config_, secrets_, factory_, notifier_, history_);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(Error(), StartsWith("Failed to get encryption key error "));
  // Both attempts ended inside the creator, before the commander was asked to approve a backup.
  EXPECT_TRUE(svc_.server().Calls(testing_backupservice::kCreateBackupMethod).empty());
}

TEST_F(RunnerTest, BackupSucceedsAfterRetriesAsResumeOfTheSameBackup) {
  FakeBackup backup;
  backup.failures = 2;
  auto r = CreateBackupRunner(ctx_, config_, secrets_, factory_, notifier_, history_,
                              {.backup = backup.Func(), .random = NoJitter});
  ASSERT_TRUE(r.ok()) << r.status().message();
  Runner& runner = **r;
  EXPECT_TRUE(runner.IsRunning());

  // First pass fails; the approved ID stays pending.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  ASSERT_EQ(backup.count(), 1u);
  // The ID is stored before the backup has succeeded. That is what lets a later pass, or a later
  // runner, resume this backup instead of opening another.
  EXPECT_EQ(*config_->GetLastBackupID(), backup.calls[0].backup_id);
  EXPECT_EQ(State(), status::StateBackupError);
  EXPECT_THAT(Error(), StartsWith("Failed to take a backup error volume gone"));
  EXPECT_EQ(backup.calls[0].key, "service-key");
  EXPECT_EQ(backup.calls[0].agent, agent_id_);
  EXPECT_EQ(backup.calls[0].storage, svc_.Address(Side::kStorage));

  // Ends the first delay of 8 s. The second run fails too, which uses up `failures`, and the loop
  // goes back to sleep.
  clock_.Advance(std::chrono::seconds(8));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  ASSERT_EQ(backup.count(), 2u);
  // The delay has doubled to 16 s. The third run succeeds and ends the runner, so Join needs no
  // further clock movement.
  clock_.Advance(std::chrono::seconds(16));
  Join(runner);

  ASSERT_EQ(backup.count(), 3u);
  for (const auto& c : backup.calls) EXPECT_EQ(c.backup_id, backup.calls[0].backup_id);
  // Three runs took one create call and two resume calls: the first pass stored the ID, and the
  // two later passes found it pending.
  EXPECT_EQ(svc_.server().Calls(testing_backupservice::kCreateBackupMethod).size(), 1u);
  const auto resumes = svc_.server().Calls(testing_backupservice::kResumeBackupMethod);
  ASSERT_EQ(resumes.size(), 2u);
  EXPECT_EQ(resumes[0].Request<controlrpc::ResumeBackupRequest>()->backup_id(),
            backup.calls[0].backup_id);

  // The pending ID is cleared to an empty value, not deleted; the last backup time is the one
  // the status record got.
  auto stored = store_->GetConfigValue("last_backup_id");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(*stored, "");
  const status::AgentStatus st = notifier_->Snapshot();
  EXPECT_EQ(st.State, status::StateBackupFinished);
  EXPECT_FALSE(st.LastBackup.IsZero());
  // Compared in whole seconds, so a finer part lost in storing the time would not matter.
  EXPECT_EQ(config_->GetLastBackupTime()->Unix(), st.LastBackup.Unix());
  EXPECT_LE(st.LastBackup.Unix(), clock_.Now().Unix());
}

// A backup finalised without a volume the storage refused ends the runner like a complete one
// (no resume, the schedule carries on from now) and shows the volume's failure.
TEST_F(RunnerTest, BackupFinishedWithoutARefusedVolumeIsNotResumed) {
  FakeBackup backup;
  auto r = CreateBackupRunner(
      ctx_, config_, secrets_, factory_, notifier_, history_,
      {.backup =
           [&](const base::Context& c, const tasks::BackupRequest& req, status::StatusNotifier& n,
               tasks::BackupHistoryProvider& h, tasks::helpers::ServiceClientCreator& f) {
             (void)backup.Func()(c, req, n, h, f);
             // Joins two errors with different roles: the kind marks the backup as finished
             // without some volumes, and the wrapped error carries the text that must show up in
             // the status record.
             return base::Join(
                 {base::Status::FromKind(tasks::ErrBackupVolumesFailed),
                  base::Wrap(base::Status::FromGrpc(7, "quota"), "failed to process volume v1")});
           },
       .random = NoJitter});
  ASSERT_TRUE(r.ok()) << r.status().message();
  // It ends without a back-off (a resume would sleep on the fake clock first).
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls in real time with a limit of 10 s instead of calling Join. A runner that wrongly backed
  // off would sleep on the fake clock, and Wait would hang the test rather than fail it.
  while ((*r)->IsRunning() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_FALSE((*r)->IsRunning()) << "the runner asks to resume the backup";

  EXPECT_EQ(backup.count(), 1u);
  EXPECT_EQ(*store_->GetConfigValue("last_backup_id"), "");
  const status::AgentStatus st = notifier_->Snapshot();
  // The state reports the failed volume although the backup counts as done: the pending ID is
  // cleared and the last backup time moves on.
  EXPECT_EQ(st.State, status::StateBackupError);
  EXPECT_THAT(Error(), StartsWith("Backup finished with failed volumes error "));
  EXPECT_THAT(Error(), ::testing::HasSubstr("failed to process volume v1"));
  EXPECT_FALSE(st.LastBackup.IsZero());
  EXPECT_EQ(config_->GetLastBackupTime()->Unix(), st.LastBackup.Unix());
}

TEST_F(RunnerTest, CancelledBackupStaysPendingAndIsNoFailure) {
  std::atomic<bool> started = false;
  auto r = CreateBackupRunner(
      ctx_, config_, secrets_, factory_, notifier_, history_,
      {.backup = [&](const base::Context& c, const tasks::BackupRequest&, status::StatusNotifier&,
                     tasks::BackupHistoryProvider&, tasks::helpers::ServiceClientCreator&) {
        // Set from inside the backup, so the test cancels a run that is under way and whose ID is
        // already stored, not a runner still asking for approval.
        started = true;
        c.Wait();
        return c.Err();
      }});
  ASSERT_TRUE(r.ok());
  while (!started) std::this_thread::yield();
  (*r)->Cancel();
  Join(**r);
  // Ending by cancellation is no failure of the backup: the error state is not set and the error
  // text stays empty.
  EXPECT_NE(State(), status::StateBackupError);
  EXPECT_EQ(Error(), "");
  EXPECT_FALSE(config_->GetLastBackupID()->empty());  // the next runner resumes it
}

TEST_F(RunnerTest, PausedApprovalShowsPausedAndRetries) {
  svc_.SetPaused(true);
  FakeBackup backup;
  auto r = CreateBackupRunner(ctx_, config_, secrets_, factory_, notifier_, history_,
                              {.backup = backup.Func(), .random = NoJitter});
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // A paused service has a state of its own and leaves the error text empty, yet the pass does not
  // end the runner: the loop backs off and asks again.
  EXPECT_EQ(State(), status::StatePaused);
  EXPECT_EQ(Error(), "");
  clock_.Advance(std::chrono::seconds(8));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // Both attempts are creates rather than resumes, since a paused answer yields no backup ID that
  // could be stored.
  EXPECT_EQ(svc_.server().Calls(testing_backupservice::kCreateBackupMethod).size(), 2u);

  // Resumed backups: the next attempt, 16 s later, is approved and the runner ends.
  svc_.SetPaused(false);
  clock_.Advance(std::chrono::seconds(16));
  Join(**r);
  EXPECT_EQ(backup.count(), 1u);
  EXPECT_EQ(State(), status::StateBackupFinished);
}

TEST_F(RunnerTest, OutOfSyncStoresTheCommandersBackupAndTheNextRunnerResumesIt) {
  // Another run left a backup open at the commander, which the agent does not know of (1004),
  // and then a pending ID the commander does not hold (1003).
  auto open = tasks::RegisterBackup(ctx_,
                                    {.CommanderHost = svc_.Address(Side::kCommander),
                                     .AgentID = agent_id_,
                                     .Policy = *config_->GetBackupPolicy()},
                                    *factory_);
  ASSERT_TRUE(open.ok()) << open.status().message();

  // With an empty ID the runner asks for a new backup, with "stale-backup" it asks to resume one.
  // The two requests are refused for different reasons but must lead to the same result.
  for (const std::string pending : {"", "stale-backup"}) {
    SCOPED_TRACE(pending);
    ASSERT_TRUE(config_->SetLastBackupID(pending).ok());
    FakeBackup backup;
    auto r = CreateBackupRunner(ctx_, config_, secrets_, factory_, notifier_, history_,
                                {.backup = backup.Func(), .random = NoJitter});
    ASSERT_TRUE(r.ok());
    // Returns without clock movement because the runner ends after adopting the commander's ID. It
    // does not start the backup itself, so the count below is 0.
    Join(**r);
    EXPECT_EQ(backup.count(), 0u);
    EXPECT_EQ(*config_->GetLastBackupID(), open->BackupID);
    EXPECT_EQ(State(), status::StateBackupError);
    EXPECT_THAT(Error(), StartsWith("Backup is out of sync with C&C, resynchronizing error "));
  }

  FakeBackup backup;
  auto r = CreateBackupRunner(ctx_, config_, secrets_, factory_, notifier_, history_,
                              {.backup = backup.Func(), .random = NoJitter});
  ASSERT_TRUE(r.ok());
  Join(**r);
  ASSERT_EQ(backup.count(), 1u);
  // The third runner found the adopted ID pending and resumed that backup; success then clears the
  // ID.
  EXPECT_EQ(backup.calls[0].backup_id, open->BackupID);
  EXPECT_EQ(*config_->GetLastBackupID(), "");
}

TEST_F(RunnerTest, PendingBackupTheCommanderNoLongerHoldsIsDroppedForANewOne) {
  // An agent stopped after the commander finalized its backup but before it cleared the pending
  // ID: resuming it is answered NotFound. The runner drops the ID and ends; the next starts anew.
  ASSERT_TRUE(config_->SetLastBackupID("backup-finalized-earlier").ok());
  FakeBackup backup;
  auto r = CreateBackupRunner(ctx_, config_, secrets_, factory_, notifier_, history_,
                              {.backup = backup.Func(), .random = NoJitter});
  ASSERT_TRUE(r.ok());
  // Waits at most 500 x 10 ms = 5 s of real time. A runner that kept retrying would sleep on the
  // fake clock, so Join alone could not report it.
  for (int i = 0; i < 500 && (*r)->IsRunning(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE((*r)->IsRunning()) << "the runner retries a backup it can never resume";
  Join(**r);
  // The first runner only drops the ID. The backup is left to the next one, which finds nothing
  // pending and gets a new ID.
  EXPECT_EQ(backup.count(), 0u);
  EXPECT_EQ(*config_->GetLastBackupID(), "");

  r = CreateBackupRunner(ctx_, config_, secrets_, factory_, notifier_, history_,
                         {.backup = backup.Func(), .random = NoJitter});
  ASSERT_TRUE(r.ok());
  Join(**r);
  ASSERT_EQ(backup.count(), 1u);
  EXPECT_NE(backup.calls[0].backup_id, "backup-finalized-earlier");
  EXPECT_EQ(State(), status::StateBackupFinished);
}

TEST_F(RunnerTest, OutOfSyncWithoutDetailRetries) {
  // The status has the code for a backup in progress but no detail that names the backup, so the
  // runner has no ID to adopt and can only try again. The fault hits the first call; the retry 8 s
  // later gets through.
  svc_.faults().Fail(testing_backupservice::kCreateBackupMethod,
                     grpc::Status(controlrpc::CodeBackupInProgress, "in progress"));
  FakeBackup backup;
  auto r = CreateBackupRunner(ctx_, config_, secrets_, factory_, notifier_, history_,
                              {.backup = backup.Func(), .random = NoJitter});
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_THAT(Error(), StartsWith("Failed to extract current backup details error "));
  // Accepts a missing value as well as an empty one: what matters is that no backup ID was stored
  // from an answer that named none.
  EXPECT_TRUE(config_->GetLastBackupID().status().ok() == false ||
              config_->GetLastBackupID().value().empty());
  clock_.Advance(std::chrono::seconds(8));
  Join(**r);
  EXPECT_EQ(backup.count(), 1u);
}

// --- Task runner ---

TEST_F(RunnerTest, TasksAreDispatchedAndFinalisedInOrder) {
  // Starts from a time other than zero, so that the zero time expected at the end shows the effect
  // of the BACKUP task.
  ASSERT_TRUE(config_->SetLastBackupTime(base::Time::Unix(1600000000)).ok());

  // Guards the records below, which the runner's task writes through the functions in `options`.
  std::mutex mu;
  std::vector<tasks::RestoreRequest> restores;
  std::string stateBeforeForeign;  // what the cancelled restore before it left
  std::vector<tasks::TelemetryRequest> uploads;
  std::atomic<int> restarts = 0;
  // Counts restarts instead of running a command. With ctx_ as parent, the delay before the
  // restart follows the fake clock.
  auto restarter = std::make_shared<tasks::ServiceRestarter>(
      tasks::ServiceRestarter::Options{.runner =
                                           [&](const std::vector<std::string>&) {
                                             ++restarts;
                                             return tasks::CommandResult{};
                                           },
                                       .parent = ctx_});

  TaskRunnerOptions options{
      .restore = [&](const base::Context&, const tasks::RestoreRequest& req,
                     tasks::helpers::ServiceClientCreator&, status::StatusNotifier&,
                     data::AgentConfig* config) -> base::Status {
        EXPECT_EQ(config, config_.get());
        std::lock_guard lock(mu);
        restores.push_back(req);
        // The "cancelled" restore is queued right before this one, so the state seen here is the
        // one it left. Later restores overwrite it, which is why it is caught in passing.
        if (req.BackupID == "foreign") stateBeforeForeign = State();
        // The kind matters for the outcome: a cancelled restore is finalised as COMPLETED, while
        // the plain error below makes its task FAILED.
        if (req.BackupID == "cancelled") return base::Status::FromKind(tasks::ErrRestoreCancelled);
        if (req.BackupID == "broken") return base::Status::Error("no storage");
        return base::OkStatus();
      },
      .telemetry =
          [&](const base::Context&, const tasks::TelemetryRequest& req,
              tasks::helpers::ServiceClientCreator&) {
            std::lock_guard lock(mu);
            uploads.push_back(req);
            return base::Status::Error("storage down");  // only logged
          },
      .restarter = restarter,
      .random = NoJitter};

  // Builds a RESTORE task. A time passed as nullopt is left unset in the message, which differs
  // from sending a zero time.
  auto restore = [](std::string backup, std::string asset, std::optional<int64_t> first,
                    std::optional<int64_t> last) {
    controlrpc::Task t;
    t.set_type(controlrpc::RESTORE);
    auto* p = t.mutable_restore();
    p->set_backup_id(std::move(backup));
    p->set_backup_asset_id(std::move(asset));
    p->add_inclusions("/home");
    if (first) *p->mutable_first_backup_time() = common::ToTimestamp(base::Time::Unix(*first));
    if (last) *p->mutable_last_backup_time() = common::ToTimestamp(base::Time::Unix(*last));
    return t;
  };
  // Takes an int rather than the enum, so that the test can also queue the raw number 99, a type
  // the runner must refuse.
  auto typed = [](int type) {
    controlrpc::Task t;
    t.set_type(static_cast<controlrpc::TaskType>(type));
    return t;
  };
  // Carries one key that the commander may set and one that it may not. The second is passed over
  // without failing the task, so the task is expected to end as COMPLETED.
  controlrpc::Task config = typed(controlrpc::CONFIG);
  (*config.mutable_config()->mutable_configurations())["loop_sync_time"] = "77";
  (*config.mutable_config()->mutable_configurations())["agent_id"] = "hijacked";
  // Here the key is accepted but its value is not a level, and that does fail the task.
  controlrpc::Task badLevel = typed(controlrpc::CONFIG);
  (*badLevel.mutable_config()->mutable_configurations())["log_level"] = "LOUD";

  // Task IDs with their expected outcomes, in queue order. The whole list is compared at the end,
  // so it also proves the order and that a failed task does not stop the ones behind it.
  std::vector<std::pair<std::string, controlrpc::Status>> want;
  auto queue = [&](controlrpc::Task t, controlrpc::Status s) {
    want.emplace_back(svc_.QueueTask(std::move(t)), s);
  };
  queue(typed(controlrpc::BACKUP), controlrpc::COMPLETED);
  queue(restore("mine", agent_id_, 1000, 2000), controlrpc::COMPLETED);
  queue(restore("other", "asset-elsewhere", 1000, std::nullopt), controlrpc::COMPLETED);
  queue(restore("cancelled", agent_id_, std::nullopt, std::nullopt), controlrpc::COMPLETED);
  controlrpc::Task foreignKey = restore("foreign", "asset-elsewhere", std::nullopt, std::nullopt);
  // Wrapped with the agent's public key, so the private key stored by SetUp turns it back into
  // "foreign-key".
  foreignKey.mutable_restore()->set_backup_encryption_key_wrapped(
      testing_backupservice::WrapEncryptionKey(AgentKey().PublicKey(), "foreign-key").value());
  queue(foreignKey, controlrpc::COMPLETED);
  controlrpc::Task badKey = restore("bad-key", agent_id_, std::nullopt, std::nullopt);
  badKey.mutable_restore()->set_backup_encryption_key_wrapped("not a wrapped key");
  queue(badKey, controlrpc::FAILED);
  queue(restore("broken", agent_id_, std::nullopt, std::nullopt), controlrpc::FAILED);
  queue(typed(controlrpc::RESTORE), controlrpc::FAILED);  // no payload
  controlrpc::Task telemetry = typed(controlrpc::TELEMETRY);
  telemetry.mutable_telemetry()->set_days(3);
  queue(telemetry, controlrpc::COMPLETED);
  queue(config, controlrpc::COMPLETED);
  queue(badLevel, controlrpc::FAILED);
  queue(typed(controlrpc::RESTART_AGENT), controlrpc::COMPLETED);
  queue(typed(controlrpc::NOTASKTYPE), controlrpc::FAILED);
  queue(typed(99), controlrpc::FAILED);

  auto r = CreateTaskRunner(ctx_, config_, secrets_, factory_, notifier_, options);
  ASSERT_TRUE(r.ok()) << r.status().message();
  // No cancel is needed: the runner ends by itself once the service has no more tasks to hand out.
  Join(**r);
  EXPECT_EQ(svc_.TaskOutcomes(), want);

  EXPECT_EQ(config_->GetLastBackupTime()->Unix(), base::Time().Unix());  // BACKUP
  EXPECT_EQ(*store_->GetConfigValue("loop_sync_time"), "77");            // CONFIG
  EXPECT_EQ(*config_->GetAgentID(), agent_id_);  // not a key the commander may set
  EXPECT_EQ(State(), status::StateRestoreFinished);

  std::lock_guard lock(mu);
  // Seven RESTORE tasks lead to five calls. The one with a broken key and the one without a
  // payload fail before the restore function is reached.
  ASSERT_EQ(restores.size(), 5u);
  const tasks::RestoreRequest& mine = restores[0];
  // Ownership is restored because the backup's asset is this agent. The restore from
  // "asset-elsewhere" below expects the opposite.
  EXPECT_TRUE(mine.RestoreOwnership);
  EXPECT_EQ(mine.RestoreType, controlrpc::MULTI_VERSION);
  EXPECT_EQ(mine.FirstBackupTime.Unix(), 1000);
  EXPECT_EQ(mine.LastBackupTime.Unix(), 2000);
  // The task's own ID serves as the restore ID; "mine" was queued second, hence index 1.
  EXPECT_EQ(mine.RestoreID, want[1].first);
  EXPECT_EQ(mine.CommanderHost, svc_.Address(Side::kCommander));
  EXPECT_EQ(mine.StorageHost, svc_.Address(Side::kStorage));
  EXPECT_FALSE(mine.AccessToken.empty());
  EXPECT_THAT(mine.Inclusions, ElementsAre("/home"));
  EXPECT_EQ(mine.EncryptionKey, "service-key");  // no wrapped key: the agent's own
  EXPECT_EQ(stateBeforeForeign, status::StateRestoreCancelled);
  EXPECT_EQ(restores[3].BackupID, "foreign");
  EXPECT_EQ(restores[3].EncryptionKey, "foreign-key");
  const tasks::RestoreRequest& other = restores[1];
  EXPECT_FALSE(other.RestoreOwnership);
  // Only the first time was given, 1000 without a last one. Half a range is not enough for
  // MULTI_VERSION, so the type falls back to FILE and both times are zero, the given one included.
  EXPECT_EQ(other.RestoreType, controlrpc::FILE);
  EXPECT_TRUE(other.FirstBackupTime.IsZero());
  EXPECT_TRUE(other.LastBackupTime.IsZero());

  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].AssetId, agent_id_);
  EXPECT_EQ(uploads[0].Days, 3);
  // The fallback "?" makes a bundle ID unknown to the service fail the comparison instead of
  // throwing.
  EXPECT_EQ(uploads[0].BundleKey, svc_.TelemetryKey(uploads[0].BundleId).value_or("?"));

  // The task was already reported as COMPLETED, although the restart itself is still waiting for
  // its delay.
  EXPECT_EQ(restarts.load(), 0);  // 120 s later
  clock_.Advance(tasks::kRestartDelay);
  EXPECT_EQ(restarts.load(), 1);
}

TEST_F(RunnerTest, FailedFetchOrReportIsRetriedAfterBackoff) {
  svc_.faults().Fail(testing_backupservice::kNextTaskMethod,
                     grpc::Status(grpc::UNAVAILABLE, "down"));
  svc_.faults().Fail(testing_backupservice::kFinalizeTaskMethod,
                     grpc::Status(grpc::UNAVAILABLE, "down"));
  controlrpc::Task restart;
  restart.set_type(controlrpc::RESTART_AGENT);
  const std::string id = svc_.QueueTask(restart);
  auto r = CreateTaskRunner(ctx_, config_, secrets_, factory_, notifier_, {.random = NoJitter});
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_THAT(Error(), StartsWith("Failed to get task from C&C service error "));
  clock_.Advance(std::chrono::seconds(8));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // The second pass did fetch the task but could not report it. The failure text names the task
  // ID, and the service still has no outcome for it.
  EXPECT_THAT(Error(), StartsWith("Failed to complete C&C task taskID " + id + " error "));
  EXPECT_TRUE(svc_.TaskOutcomes().empty());
  // The next pass starts with a fetch; the service does not hand a restart out twice.
  clock_.Advance(std::chrono::seconds(16));
  Join(**r);
  // One fetch per pass: the first fails, the second brings the restart whose report fails, and the
  // third finds nothing and ends the runner.
  EXPECT_EQ(svc_.server().Calls(testing_backupservice::kNextTaskMethod).size(), 3u);
}

TEST_F(RunnerTest, TaskCreatorNeedsPrivateKey) {
  // Removes only the copy in the secret store. The factory still holds the key, but the creator
  // does not make do with that.
  ASSERT_TRUE(secrets_->DeletePrivateKey().ok());
  auto r = CreateTaskRunner(ctx_, config_, secrets_, factory_, notifier_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(State(), status::StateExecutionError);
  EXPECT_THAT(Error(), StartsWith("Failed to get private key error "));
}

// --- Log capture and log runner ---

TEST(LogScraperTest, FullBufferDropsNewLinesAndSaysSoOnce) {
  testing_fakeclock::FakeClock clock;
  auto buffer = sinkkit::linebuffer::NewLineBuffer(MAX_BUFFER_LINES);
  logScraper scraper(nullptr, "commander", buffer, clock);
  auto out = std::make_shared<StringWriter>();
  // The notice about the full buffer goes to the log, so the log's output is collected while the
  // lines are added.
  log::SetLogWriter(out);
  for (size_t i = 0; i < MAX_BUFFER_LINES + 5; ++i) {
    scraper.logHookFunc("line", {"n", static_cast<int64_t>(i)});
  }
  // Puts the log back on standard output; without this, later tests would go on writing into
  // `out`.
  log::SetLogWriter(std::make_shared<base::FdWriter>(1));
  const auto lines = buffer->CopyLines(MAX_BUFFER_LINES + 5);
  ASSERT_EQ(lines.size(), MAX_BUFFER_LINES);
  // The oldest lines win: 0 to 9999 stay, and the last five, 10000 to 10004, are dropped rather
  // than pushing older ones out.
  EXPECT_THAT(lines.front(), HasSubstr(" n = 0\n"));
  EXPECT_THAT(lines.back(), HasSubstr(" n = 9999\n"));
  const std::string written = out->str();
  size_t says = 0;
  // Counts the notices by searching on from one position after each hit. Five lines were dropped,
  // but just one notice is expected.
  for (size_t at = written.find("Log buffer is full"); at != std::string::npos;
       at = written.find("Log buffer is full", at + 1)) {
    ++says;
  }
  EXPECT_EQ(says, 1u);
}

TEST_F(RunnerTest, LogRunnerShipsWarningsInBatches) {
  auto r = CreateLogRunner(ctx_, config_, secrets_, factory_, notifier_, {.random = NoJitter});
  // The first send finds nothing; the runner then waits its minute.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_TRUE(svc_.server().Calls(testing_backupservice::kAgentLogMethod).empty());

  log::Info("not shipped");
  log::Debug("not shipped");
  // These 2500 lines, the error logged next and the line that the failed send adds make 2502,
  // which is where the last batch of 502 comes from.
  for (int i = 0; i < 2500; ++i) log::Warn("shipped", "n", i);
  LogError(*notifier_, status::StateExecutionError, "also shipped", "error",
           base::Status::Error("x"));

  // A failed send keeps every line and adds its own.
  svc_.faults().Fail(testing_backupservice::kAgentLogMethod,
                     grpc::Status(grpc::UNAVAILABLE, "down"));
  clock_.Advance(std::chrono::seconds(60));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_TRUE(svc_.AgentLogLines().empty());

  // Then, a minute apart: 1000, 1000, 502.
  for (size_t want : {1000u, 2000u, 2502u}) {
    // A pass sends one batch and then waits its minute, even with more lines in the buffer. The
    // service adds the lines up, so the loop's values are running totals.
    clock_.Advance(std::chrono::seconds(60));
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    EXPECT_EQ(svc_.AgentLogLines().size(), want);
  }
  for (const auto& call : svc_.server().Calls(testing_backupservice::kAgentLogMethod)) {
    ASSERT_NE(call.Request<controlrpc::AgentLogRequest>(), nullptr);
    EXPECT_LE(call.Request<controlrpc::AgentLogRequest>()->log_messages_size(), 1000);
  }
  const auto lines = svc_.AgentLogLines();
  EXPECT_THAT(lines[0], HasSubstr(" msg = shipped n = 0\n"));
  EXPECT_THAT(lines[2499], HasSubstr(" msg = shipped n = 2499\n"));
  EXPECT_THAT(lines[2500], HasSubstr(" msg = also shipped error = x\n"));
  // The runner's own failure line stands behind the lines it could not send, which shows that the
  // failed batch kept its place at the front.
  EXPECT_THAT(lines[2501], HasSubstr(" msg = Failed to send agent logs error = "));
  // The INFO and DEBUG lines above must not reach the service; only the warnings and errors are
  // shipped.
  for (const auto& l : lines) EXPECT_THAT(l, ::testing::Not(HasSubstr("not shipped")));
  // Unlike the task runner, this one does not end when there is nothing left to send, so it has to
  // be cancelled before the join.
  r->Cancel();
  Join(*r);
}

TEST_F(RunnerTest, LogRunnerWithoutCommanderEnds) {
  ASSERT_TRUE(store_->DeleteConfigValue("commander_address").ok());
  // The creator returns a plain handle, not a result to check. A missing address is therefore
  // reported by the runner through the status record, after which it ends by itself.
  auto r = CreateLogRunner(ctx_, config_, secrets_, factory_, notifier_);
  Join(*r);
  EXPECT_THAT(Error(), StartsWith("Failed to get C&C address error "));
}

// --- Shutdown ---

TEST_F(RunnerTest, ShutdownDuringBackoffEndsEveryRunner) {
  auto [ctx, cancel] = base::WithCancel(ctx_);
  svc_.SetPaused(true);
  // The -1 keeps the fault in place for later calls too. Together with the paused service it holds
  // the backup and task runners in their back-off.
  svc_.faults().Fail(testing_backupservice::kNextTaskMethod,
                     grpc::Status(grpc::UNAVAILABLE, "down"), -1);
  auto backup = CreateBackupRunner(ctx, config_, secrets_, factory_, notifier_, history_);
  auto tasks = CreateTaskRunner(ctx, config_, secrets_, factory_, notifier_);
  auto logs = CreateLogRunner(ctx, config_, secrets_, factory_, notifier_);
  ASSERT_TRUE(backup.ok());
  ASSERT_TRUE(tasks.ok());
  // One sleeper per runner: all three must be waiting before the clock moves.
  ASSERT_TRUE(clock_.WaitForSleepers(3));
  // No jitter function is passed here, so the delays are not exact. The step is far above the
  // minimum delays of 8 s and 60 s and sends the runners through another pass.
  clock_.Advance(std::chrono::seconds(100));  // deeper into the back-off
  ASSERT_TRUE(clock_.WaitForSleepers(3));
  EXPECT_TRUE((*backup)->IsRunning() && (*tasks)->IsRunning() && logs->IsRunning());

  cancel();  // no clock movement: the waits end at once
  Join(**backup);
  Join(**tasks);
  Join(*logs);

  // A runner's own Cancel ends only that runner.
  auto again = CreateLogRunner(ctx_, config_, secrets_, factory_, notifier_);
  // Both new runners hang under ctx_, which is still alive: the cancel above ended only the child
  // context made from it.
  auto other = CreateLogRunner(ctx_, config_, secrets_, factory_, notifier_);
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  again->Cancel();
  again->Cancel();
  Join(*again);
  EXPECT_TRUE(other->IsRunning());
}  // `other` is cancelled and joined by its handle

}  // namespace
}  // namespace agent
