/*
 * Drives AgentExecuter pass by pass through enrolment, deployment, sync, back-off, deletion of the
 * asset and backup scheduling. Harness builds real settings and secret storage in a temporary
 * directory, puts fakes behind the executer's operations, and runs on a fake clock that moves when
 * a test moves it. A test arranges the answers of the fakes, calls Pass once per step, and then
 * reads the call counts, the stored values and the status record. A pass that did its work returns
 * an error wrapping kErrWantSleep, so that is the success result here and an OK status is not.
 */
#include "pkg/agent/executer.h"

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/agent/tasks/helpers/backoff.h"
#include "pkg/security/rsa.h"
#include "pkg/security/secrets/secrets.h"
#include "pkg/sinkkit/config.h"
#include "testing/backupservice/key_wrap.h"
#include "testing/fakeclock/fake_clock.h"
#include "testing/util/config_db.h"
#include "testing/util/temp_dir.h"

namespace agent {
namespace {

using tasks::helpers::kErrWantSleep;
namespace schedule = controldb::jsonfields::schedule;

constexpr char kDailySchedule[] = R"({"type":"interval","interval":"24h"})";

// One RSA key for the whole program: generating one takes a while.
const security::RsaPrivateKey& FixtureKey() {
  // The function-local static is built at the first call and then shared, so each Harness stores
  // the same key pair in its vault. Tests that need to see a changed key compare the public half
  // taken before and after.
  static const security::RsaPrivateKey key = security::GenerateRsaPrivateKey().value();
  return key;
}

// Refuses to create a client, which is enough because Harness replaces the operations that would
// talk to a service. What it does keep is what the executer hands on after enrolment and
// deployment: the asset ID, the tenant and the key.
class FakeCreator final : public tasks::helpers::ServiceClientCreator {
 public:
  template <typename T>
  base::Result<std::unique_ptr<T>> None() {
    return base::Status::Error("no clients here");
  }
  base::Result<std::unique_ptr<tasks::helpers::AgentVersionClient>> CreateAgentVersionClient(
      std::string_view) override {
    return None<tasks::helpers::AgentVersionClient>();
  }
  base::Result<std::unique_ptr<tasks::helpers::BrowseClient>> CreateBrowseClient(
      std::string_view) override {
    return None<tasks::helpers::BrowseClient>();
  }
  base::Result<std::unique_ptr<tasks::helpers::CommanderClient>> CreateCommanderClient(
      std::string_view) override {
    return None<tasks::helpers::CommanderClient>();
  }
  base::Result<std::unique_ptr<tasks::helpers::RegistrationClient>> CreateRegistrationClient(
      std::string_view) override {
    return None<tasks::helpers::RegistrationClient>();
  }
  base::Result<std::unique_ptr<tasks::helpers::StorageClient>> CreateStorageClient(
      std::string_view) override {
    return None<tasks::helpers::StorageClient>();
  }
  int64_t GetActiveThrottle() override { return 0; }
  void SetAssetID(std::string_view id) override { asset_id = id; }
  void SetPrivateKey(const security::RsaPrivateKey& key) override {
    // Keeps the public half in encoded form, the same form RegisterRequest carries, so the two can
    // be compared as strings.
    public_pem = security::EncodeRsaPublicKey(key.PublicKey());
  }
  void SetTenantID(std::string_view id) override { tenant_id = id; }

  // The asset ID starts as "unset" so that a creator that was not told an ID can be told apart
  // from one that was given an empty ID.
  std::string asset_id = "unset", tenant_id, public_pem;
};

// A vault whose writes of one name can be made to fail.
class FlakyVault final : public security::secrets::SecretProvider {
 public:
  explicit FlakyVault(std::string path) : vault_({.InsecurePath = std::move(path)}) {}
  base::Status DeleteSecret(const base::Context& ctx, std::string_view name) override {
    if (!fail_delete_once.empty() && name == fail_delete_once) {
      // Cleared before returning, so the next delete of the same name reaches the real vault. That
      // lets a test watch the executer retry and succeed without touching the vault again.
      fail_delete_once.clear();
      return base::Status::Error("no space left on device");
    }
    return vault_.DeleteSecret(ctx, name);
  }
  base::Result<security::SecretString> GetSecret(const base::Context& ctx,
                                                 std::string_view name) override {
    return vault_.GetSecret(ctx, name);
  }
  base::Status SetSecret(const base::Context& ctx, std::string_view name,
                         std::string_view value) override {
    // Unlike fail_delete_once this stays in force until the test clears it, so repeated passes
    // keep failing. Nothing is written on this path, and the vault keeps its earlier value.
    if (name == fail_set) return base::Status::Error("vault is read-only");
    return vault_.SetSecret(ctx, name, value);
  }
  std::string fail_set;
  std::string fail_delete_once;  // the next delete of this name fails

 private:
  security::secrets::InsecureKeyVault vault_;
};

class FakeHistory final : public tasks::BackupHistoryProvider {
 public:
  base::Result<std::vector<tasks::BackupHistoryInterval>> GetIntervals() override {
    return std::vector<tasks::BackupHistoryInterval>{};
  }
  base::Status RecordBackup(base::Time) override { return base::OkStatus(); }
  base::Status RecordSync(base::Time t) override {
    syncs.push_back(t);
    return base::OkStatus();
  }
  base::Status UpdateIntervals(base::Time, const schedule::Schedule&) override {
    // Counted before the result is returned, so an update that fails through update_error still
    // shows up in the count.
    ++updates;
    return update_error;
  }
  std::vector<base::Time> syncs;
  int updates = 0;
  base::Status update_error;
};

// Starts runners that run until their context ends and count how many saw it end.
struct FakeRunner {
  // The count is shared with the runner's function rather than owned by this struct alone. Harness
  // declares its FakeRunners after the executer, so they are destroyed first, while runners may
  // still be waiting; the executer's destructor then cancels those runners, and each still
  // increments a live counter.
  std::shared_ptr<std::atomic<int>> cancels = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<Runner> Start(const base::Context& ctx) const {
    return Runner::Start(ctx, [c = cancels](const base::Context& rc) {
      // Blocks until the runner is cancelled or its parent context ends, so a started runner
      // counts as running for as long as the test needs. The increment comes after the wait, and
      // so a non-zero count proves that the runner saw the end.
      rc.Wait();
      ++*c;
    });
  }
};

// Kept apart from the gtest fixture so that table tests can build a new agent for each row, while
// ExecuterTest inherits the same members for single-scenario tests. The operations capture `this`,
// so a Harness must stay at one address for its whole life.
class Harness {
 public:
  explicit Harness(bool high_jitter = false) : high_jitter_(high_jitter) {
    auto db = testing_util::CreateConfigDatabase(dir_);
    store_ = std::move(db).value();
    config_ = std::make_unique<data::AgentConfig>(store_);
    vault_ = std::make_shared<FlakyVault>(dir_.Path("vault.json"));
    secrets_ = std::make_unique<data::AgentSecrets>(vault_);
    // EXPECT is used because the ASSERT macros return from the function on failure and cannot be
    // used in a constructor. The key pair is stored up front since the Register phase loads it and
    // fails when there is none.
    EXPECT_TRUE(vault_
                    ->SetSecret(base::Context::Background(), data::kSecretPrivateKey,
                                security::EncodeRsaPrivateKey(FixtureKey()).view())
                    .ok());
    EXPECT_TRUE(config_->SetRegistrationAddress("registration:443").ok());
    EXPECT_TRUE(config_->SetRegistrationToken("token-1").ok());

    ops_.RunUpdate = [this](const base::Context&) { ++calls_["update"]; };
    ops_.Register = [this](
                        const base::Context&,
                        const tasks::RegisterRequest& req) -> base::Result<tasks::RegisterResult> {
      ++calls_["register"];
      // Recorded before the error check, so the request can be examined even when the enrolment is
      // made to fail.
      last_register_ = req;
      if (!register_error_.ok()) return register_error_;
      // The number is the count of enrolment calls, failed ones included: the first call gives
      // asset-1, a second gives asset-2. A test can therefore tell a new enrolment from a reused
      // ID by the ID itself.
      return tasks::RegisterResult{.AgentID = "asset-" + std::to_string(calls_["register"])};
    };
    ops_.RequestCommander = [this](const base::Context&, const tasks::RequestCommanderRequest& req)
        -> base::Result<tasks::RequestCommanderResult> {
      ++calls_["commander"];
      EXPECT_EQ(req.RegistrationHost, "registration:443");
      if (!commander_error_.ok()) return commander_error_;
      return tasks::RequestCommanderResult{.Commander = "commander:443", .TenantID = "tenant-7"};
    };
    ops_.RequestEncryptionKey = [this](const base::Context&,
                                       const tasks::RequestEncryptionKeyRequest& req)
        -> base::Result<tasks::RequestEncryptionKeyResult> {
      ++calls_["key"];
      EXPECT_EQ(req.CommanderHost, "commander:443");
      if (!key_error_.ok()) return key_error_;
      // A preset value stands in for a reply that cannot be unwrapped. Otherwise the key is
      // wrapped for the key pair in the vault at the time of the call, not for FixtureKey, because
      // the executer makes a new pair after an asset deletion and could not unwrap a key meant for
      // the old one.
      if (!wrapped_key_.empty()) return tasks::RequestEncryptionKeyResult{wrapped_key_};
      auto key = secrets_->GetPrivateKey();
      EXPECT_TRUE(key.ok());
      auto wrapped = testing_backupservice::WrapEncryptionKey(key->PublicKey(), "data-key-1");
      EXPECT_TRUE(wrapped.ok());
      return tasks::RequestEncryptionKeyResult{wrapped.value()};
    };
    ops_.Sync = [this](const base::Context&,
                       const tasks::SyncRequest& req) -> base::Result<tasks::SyncResult> {
      ++calls_["sync"];
      last_sync_ = req;
      // Each call takes one entry from the front; an OK entry, or an empty list, falls through to
      // sync_result_. A failing call leaves sync_result_ as it is, so the prepared result is
      // delivered by the next call that succeeds.
      if (!sync_errors_.empty()) {
        base::Status s = sync_errors_.front();
        sync_errors_.erase(sync_errors_.begin());
        if (!s.ok()) return s;
      }
      tasks::SyncResult r = sync_result_;
      sync_result_ = {};  // a policy or settings arrive once
      return r;
    };
    ops_.UpdateAgentInfo = [this](const base::Context&, const tasks::UpdateAgentInfoRequest&) {
      ++calls_["info"];
      return info_error_;
    };
    ops_.CreateLogRunner = [this](const base::Context& ctx) {
      ++calls_["log_runner"];
      return log_runner_.Start(ctx);
    };
    ops_.CreateTaskRunner =
        [this](const base::Context& ctx) -> base::Result<std::unique_ptr<Runner>> {
      ++calls_["task_runner"];
      // Shared by the task and backup creators. The call is counted first, so a failed creation is
      // counted as an attempt.
      if (!runner_error_.ok()) return runner_error_;
      return task_runner_.Start(ctx);
    };
    ops_.CreateBackupRunner =
        [this](const base::Context& ctx) -> base::Result<std::unique_ptr<Runner>> {
      ++calls_["backup_runner"];
      if (!runner_error_.ok()) return runner_error_;
      return backup_runner_.Start(ctx);
    };
  }

  AgentExecuter& Executer() {
    // Built at first use, with a copy of ops_, so replacing an operation later has no effect on a
    // live executer; tests change the fields the operations read instead. After executer_.reset()
    // the next call builds a new executer over the same settings and vault, which is how a restart
    // of the process is played.
    if (!executer_) {
      executer_ = std::make_unique<AgentExecuter>(
          creator_, *config_, *secrets_, notifier_, history_, ops_,
          [high = high_jitter_](int64_t lo, int64_t hi) { return high ? hi : lo; });
    }
    return *executer_;
  }
  base::Status Pass() { return Executer().Run(ctx_); }
  // Runs passes until the executer reaches `state`, each one expected to do its work.
  void PassUntil(AgentState state) {
    // A new agent needs three passes to reach Sync: Update, Register and Deploy take one each. The
    // limit stops a stuck phase from looping forever. The loop ends on reaching the state, without
    // running a pass in it. A failed ASSERT leaves only this helper, and the calling test goes on.
    for (int i = 0; i < 5 && Executer().State != state; ++i) {
      ASSERT_TRUE(base::Is(Pass(), kErrWantSleep)) << "in state " << int(Executer().State);
    }
    ASSERT_EQ(Executer().State, state);
  }
  void StorePolicy(std::string_view schedule_text = kDailySchedule) {
    // Writes the policy straight into the settings, as if an earlier sync had brought it, so the
    // sync operation is not involved. The text is not checked here, which lets tests store a
    // broken schedule.
    controlrpc::BackupPolicy policy;
    policy.set_schedule(std::string(schedule_text));
    ASSERT_TRUE(config_->SetBackupPolicy(policy).ok());
  }
  status::AgentStatus Status() const { return notifier_.Snapshot(); }

  bool high_jitter_;
  testing_util::TempDir dir_;
  testing_fakeclock::FakeClock clock_{base::Time::Date(2026, 6, 10, 12, 0, 0)};
  // Initialised from clock_, so it must stay declared after it. Passes take their time from this
  // context, and moving clock_ is what makes a sync or a backup due.
  base::Context ctx_ = base::Context::Background(clock_);
  std::shared_ptr<sinkkit::Config> store_;
  std::unique_ptr<data::AgentConfig> config_;
  std::shared_ptr<FlakyVault> vault_;
  std::unique_ptr<data::AgentSecrets> secrets_;
  FakeCreator creator_;
  status::ImplStatusNotifier notifier_;
  FakeHistory history_;
  ExecuterOps ops_;
  // Declared after the settings, secrets, creator, notifier and history it refers to. Members are
  // destroyed in reverse order, so the executer goes first and its references stay valid until its
  // runners have ended.
  std::unique_ptr<AgentExecuter> executer_;

  std::map<std::string, int> calls_;
  tasks::RegisterRequest last_register_;
  tasks::SyncRequest last_sync_;
  base::Status register_error_, commander_error_, key_error_, info_error_, runner_error_;
  std::string wrapped_key_;
  std::vector<base::Status> sync_errors_;
  tasks::SyncResult sync_result_;
  // earlier_ is for runners that a test puts into the executer itself. Its cancel count is
  // separate from that of runners made by CreateBackupRunner.
  FakeRunner log_runner_, task_runner_, backup_runner_, earlier_;
};

class ExecuterTest : public ::testing::Test, public Harness {};

// One agent's life in sequence: each block starts from what the block before it left, and the
// counts in calls_ add up over the whole test. Moving or removing a block changes the numbers
// expected further down.
TEST_F(ExecuterTest, HappyPathThroughEveryPhase) {
  // Update: once, then registration on the next pass.
  EXPECT_TRUE(base::Is(Pass(), kErrWantSleep));
  EXPECT_EQ(calls_["update"], 1);
  EXPECT_EQ(calls_["register"], 0);
  EXPECT_EQ(Executer().State, AgentState::Register);

  // Register: enrols with the stored address, token and the public key; stores the ID twice.
  EXPECT_TRUE(base::Is(Pass(), kErrWantSleep));
  EXPECT_EQ(last_register_.RegistrationHost, "registration:443");
  EXPECT_EQ(last_register_.Token, "token-1");
  EXPECT_EQ(last_register_.PublicKey, security::EncodeRsaPublicKey(FixtureKey().PublicKey()));
  EXPECT_EQ(creator_.public_pem, last_register_.PublicKey);
  EXPECT_EQ(config_->GetAgentID().value(), "asset-1");
  EXPECT_EQ(secrets_->GetAgentID().value(), "asset-1");
  EXPECT_EQ(creator_.asset_id, "asset-1");
  EXPECT_EQ(Status().AgentID, "asset-1");
  EXPECT_EQ(Executer().State, AgentState::Deploy);

  // Deploy, not paired yet: "unpaired" without an error report, the phase stays.
  commander_error_ = base::Wrap(base::Status::FromGrpc(1001, "asset has not been paired"),
                                "failed to send register request");
  // The code 1001 arrives wrapped in another message, so the executer has to find it through the
  // wrapping. The pass still fails, which keeps it apart from a pass that did its work, but the
  // status record shows a state of its own and no error text.
  base::Status unpaired = Pass();
  EXPECT_FALSE(unpaired.ok());
  EXPECT_FALSE(base::Is(unpaired, kErrWantSleep));
  EXPECT_EQ(Status().State.name(), "unpaired");
  EXPECT_EQ(Status().Error, "");
  EXPECT_EQ(Executer().State, AgentState::Deploy);

  // Paired: commander, tenant, log runner, encryption key, "idle".
  commander_error_ = base::OkStatus();
  EXPECT_TRUE(base::Is(Pass(), kErrWantSleep));
  EXPECT_EQ(config_->GetCommanderAddress().value(), "commander:443");
  EXPECT_EQ(config_->GetTenantID().value(), "tenant-7");
  EXPECT_EQ(creator_.tenant_id, "tenant-7");
  EXPECT_EQ(Status().TenantID, "tenant-7");
  EXPECT_EQ(calls_["log_runner"], 1);
  EXPECT_EQ(secrets_->GetOrvelEncryptionKey().value().view(), "data-key-1");
  EXPECT_EQ(Status().State.name(), "idle");
  EXPECT_EQ(Executer().State, AgentState::Sync);

  // Sync at once: the policy arrives, is stored, and the first backup is due.
  controlrpc::BackupPolicy policy;
  policy.set_schedule(kDailySchedule);
  sync_result_.Policy = policy;
  sync_result_.HasStaleAgentInfo = true;
  sync_result_.HasTask = true;
  EXPECT_TRUE(base::Is(Pass(), kErrWantSleep));
  EXPECT_EQ(last_sync_.CommanderHost, "commander:443");
  EXPECT_EQ(last_sync_.AgentID, "asset-1");
  // The request carries the policy that was stored before the pass. There was none yet, and the
  // one checked on the next line came with the reply.
  EXPECT_FALSE(last_sync_.Policy.has_value());
  EXPECT_EQ(config_->GetBackupPolicy().value().schedule(), kDailySchedule);
  EXPECT_EQ(calls_["info"], 1);
  EXPECT_EQ(calls_["task_runner"], 1);
  EXPECT_EQ(calls_["backup_runner"], 1);
  EXPECT_EQ(history_.syncs.size(), 1u);
  EXPECT_EQ(Status().State.name(), "idle");

  // Within the interval no sync; the runners still running are not doubled.
  clock_.Advance(std::chrono::seconds(60));
  EXPECT_TRUE(base::Is(Pass(), kErrWantSleep));
  EXPECT_EQ(calls_["sync"], 1);
  EXPECT_EQ(calls_["backup_runner"], 1);
  // After it, the stored policy goes along and its schedule updates the history first.
  clock_.Advance(std::chrono::seconds(121));
  sync_result_.HasTask = true;
  EXPECT_TRUE(base::Is(Pass(), kErrWantSleep));
  EXPECT_EQ(calls_["sync"], 2);
  ASSERT_TRUE(last_sync_.Policy.has_value());
  // One update after two syncs: at the first there was no stored schedule to update the history
  // with.
  EXPECT_EQ(history_.updates, 1);
  // The second task notice starts nothing, because the runner from the first sync is still waiting
  // on its context.
  EXPECT_EQ(calls_["task_runner"], 1);
  // A second start of the process finds everything stored: no enrolment, no key request.
  executer_.reset();
  PassUntil(AgentState::Sync);
  EXPECT_EQ(calls_["register"], 1);
  // Both requests were made before the restart: the one answered as unpaired and the one that
  // succeeded.
  EXPECT_EQ(calls_["commander"], 2);
  EXPECT_EQ(calls_["key"], 1);
}

// Each failing dependency keeps its phase, fails the pass and reports under "execution_error".
TEST_F(ExecuterTest, FailingDependencies) {
  struct Row {
    const char* name;
    std::function<void(Harness&)> arrange;
    AgentState phase;
    // Compared as a prefix, because some rows end in text from a parser or from the unwrapping,
    // and only the executer's own part of the message is fixed here.
    std::string error;  // the status record's error text
  };
  const base::Status boom = base::Status::Error("boom");
  const std::vector<Row> rows = {
      {"enrolment", [&](Harness& t) { t.register_error_ = boom; }, AgentState::Register,
       "Failed to register the agent error boom RegistrationHost registration:443"},
      {"no private key", [](Harness& t) { ASSERT_TRUE(t.secrets_->DeletePrivateKey().ok()); },
       AgentState::Register, "Failed to get private key error record does not exist"},
      {"storing the ID in the vault",
       [](Harness& t) { t.vault_->fail_set = std::string(data::kSecretAgentID); },
       AgentState::Register, "Failed to store agent ID in secrets error vault is read-only"},
      {"commander request", [&](Harness& t) { t.commander_error_ = boom; }, AgentState::Deploy,
       "Failed to request C&C address error boom"},
      {"commander stored without tenant",
       [](Harness& t) { ASSERT_TRUE(t.config_->SetCommanderAddress("commander:443").ok()); },
       AgentState::Deploy, "Failed to get tenant error value is not presented in the config"},
      {"key request", [&](Harness& t) { t.key_error_ = boom; }, AgentState::Deploy,
       "Failed to request encryption key error boom"},
      {"key that does not unwrap", [](Harness& t) { t.wrapped_key_ = "bm90IGEga2V5"; },
       AgentState::Deploy, "Failed to unwrap encryption key error"},
      {"agent information",
       [&](Harness& t) {
         // Both settings are needed: the stale mark makes the pass call UpdateAgentInfo, and the
         // error makes that call fail.
         t.info_error_ = boom;
         t.sync_result_.HasStaleAgentInfo = true;
       },
       AgentState::Sync, "Failed to update agent info error boom"},
      {"task runner",
       [&](Harness& t) {
         t.runner_error_ = boom;
         t.sync_result_.HasTask = true;
       },
       AgentState::Sync, "Failed to create task runner error boom"},
      {"backup runner",
       [&](Harness& t) {
         t.runner_error_ = boom;
         // A stored policy with no recorded backup makes one due at once, so the pass gets as far
         // as creating the runner.
         t.StorePolicy();
       },
       AgentState::Sync, "Failed to create backup runner error boom"},
      {"unparsable schedule at scheduling time", [](Harness& t) { t.StorePolicy("{not json"); },
       AgentState::Sync, "Failed to parse backup schedule error"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto h = std::make_unique<Harness>();
    row.arrange(*h);
    base::Status failed;
    // Runs until the first pass that ends in something other than kErrWantSleep. A row for the
    // Sync phase fails on the fourth pass at the earliest, after Update, Register and Deploy, so
    // six passes leave room and still end the loop if nothing fails.
    for (int i = 0; i < 6 && failed.ok(); ++i) {
      base::Status s = h->Pass();
      if (!base::Is(s, kErrWantSleep)) failed = s;
    }
    EXPECT_FALSE(failed.ok());
    EXPECT_EQ(h->Executer().State, row.phase);
    EXPECT_EQ(h->Status().State.name(), "execution_error");
    EXPECT_EQ(h->Status().Error.substr(0, row.error.size()), row.error);
  }
}

TEST(SyncBackoffTest, NextSyncInterval) {
  using std::chrono::seconds;
  struct Row {
    seconds current, base;
    bool high;  // the jitter's highest draw instead of its lowest
    // In milliseconds because a tenth of a whole number of seconds need not be whole: 324 s
    // doubles to 648 s, and less 64.8 s that is 583.2 s.
    std::chrono::milliseconds want;
  };
  const Row rows[] = {
      // Default interval 180 s: 360 +- 36, then twice that within a tenth, then at the ceiling.
      {seconds(180), seconds(180), false, std::chrono::milliseconds(324000)},
      {seconds(180), seconds(180), true, std::chrono::milliseconds(396000)},
      {seconds(324), seconds(180), false, std::chrono::milliseconds(583200)},  // 648 - 64.8
      {seconds(396), seconds(180), true, std::chrono::milliseconds(871200)},   // 792 + 79.2
      {seconds(583), seconds(180), false, std::chrono::milliseconds(921600)},  // 1024 - 102.4
      {seconds(1024), seconds(180), true, std::chrono::milliseconds(1024000)},
      // A zero back-off starts from the interval; 600 s goes straight to the ceiling's range.
      {seconds(0), seconds(180), false, std::chrono::milliseconds(180000)},
      {seconds(600), seconds(600), false, std::chrono::milliseconds(921600)},
      // An interval of 1024 s or more is never lengthened.
      {seconds(2000), seconds(2000), true, std::chrono::milliseconds(2000000)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.current.count() << "/" << row.base.count());
    // The jitter choice is fixed when the Harness is built, hence a new one for each row.
    Harness h(row.high);
    const base::Duration got = h.Executer().nextSyncInterval(row.current, row.base);
    EXPECT_EQ(got, row.want);
    EXPECT_GE(got, base::Duration(row.base));
    // The upper bound is the larger of the two values, so for an interval of 2000 s it is 2000 s
    // and not the 1024 s ceiling.
    EXPECT_LE(got, std::max(base::Duration(row.base), MAX_AGENT_SYNC_BACKOFF));
  }
}

TEST_F(ExecuterTest, FailedSyncBacksOffWithoutFailingThePass) {
  PassUntil(AgentState::Sync);
  StorePolicy();
  // Two failures are queued, so the third sync finds the list empty and succeeds.
  sync_errors_ = {base::Status::Error("unreachable"), base::Status::Error("unreachable")};
  // The failed sync reports, ends the pass as done and skips the scheduling.
  EXPECT_TRUE(base::Is(Pass(), kErrWantSleep));
  EXPECT_EQ(Status().Error, "Failed to sync with C&C service error unreachable");
  EXPECT_EQ(calls_["backup_runner"], 0);
  // Jitter draws its lowest value here: 180 s doubles to 360 s, less a tenth gives 324 s.
  EXPECT_EQ(Executer().SyncBackoff, std::chrono::seconds(324));
  // The next sync waits for the back-off, not the interval; the scheduling runs meanwhile.
  clock_.Advance(std::chrono::seconds(200));
  EXPECT_TRUE(base::Is(Pass(), kErrWantSleep));
  EXPECT_EQ(calls_["sync"], 1);
  EXPECT_EQ(calls_["backup_runner"], 1);
  clock_.Advance(std::chrono::seconds(125));
  EXPECT_TRUE(base::Is(Pass(), kErrWantSleep));
  EXPECT_EQ(calls_["sync"], 2);
  EXPECT_EQ(Executer().SyncBackoff, std::chrono::milliseconds(583200));
  // Success returns to the plain interval.
  clock_.Advance(std::chrono::seconds(584));
  EXPECT_TRUE(base::Is(Pass(), kErrWantSleep));
  EXPECT_EQ(Executer().SyncBackoff, base::Duration(0));
  EXPECT_EQ(Status().State.name(), "idle");
}

TEST_F(ExecuterTest, DeletedAssetCancelsRunnersResetsAndEnrolsAgain) {
  PassUntil(AgentState::Sync);
  StorePolicy();
  ASSERT_TRUE(config_->SetLastBackupID("backup-9").ok());
  sync_result_.HasTask = true;
  ASSERT_TRUE(base::Is(Pass(), kErrWantSleep));
  ASSERT_EQ(calls_["backup_runner"], 1);
  ASSERT_EQ(calls_["task_runner"], 1);
  const std::string old_public = creator_.public_pem;

  clock_.Advance(std::chrono::seconds(181));
  sync_errors_ = {base::Wrap(base::Status::FromGrpc(1005, "asset has been deleted"),
                             "failed to send sync request")};
  EXPECT_TRUE(base::Is(Pass(), kErrWantSleep));
  // Read without waiting first. The executer drops its runner handles during the clean-up, and
  // destroying a handle waits for the runner, so the counts are final once the pass returns.
  EXPECT_EQ(*backup_runner_.cancels, 1);
  EXPECT_EQ(*task_runner_.cancels, 1);
  EXPECT_EQ(*log_runner_.cancels, 1);
  EXPECT_TRUE(Executer().IsDone());
  EXPECT_EQ(Executer().State, AgentState::Register);
  // Registration and the pending backup are forgotten; tenant and registration address stay.
  for (const char* key :
       {"agent_id", "commander_address", "registration_token", "last_backup_id", "backup_policy"}) {
    // Reads the store by key, past the AgentConfig getters, to show that the entries themselves
    // are gone.
    EXPECT_TRUE(base::Is(store_->GetConfigValue(key).status(), sinkkit::kErrConfigNoValue)) << key;
  }
  EXPECT_EQ(config_->GetTenantID().value(), "tenant-7");
  EXPECT_EQ(config_->GetRegistrationAddress().value(), "registration:443");
  EXPECT_TRUE(base::Is(secrets_->GetAgentID().status(), security::secrets::kErrNotExist));
  EXPECT_TRUE(
      base::Is(secrets_->GetOrvelEncryptionKey().status(), security::secrets::kErrNotExist));

  // The next pass enrols again with the new key pair and hands the new ID on.
  EXPECT_TRUE(base::Is(Pass(), kErrWantSleep));
  EXPECT_EQ(calls_["register"], 2);
  // The token was forgotten with the rest of the registration, so this enrolment goes out with an
  // empty one and has the new public key to present.
  EXPECT_EQ(last_register_.Token, "");
  EXPECT_NE(last_register_.PublicKey, old_public);
  EXPECT_EQ(creator_.asset_id, "asset-2");
  EXPECT_EQ(config_->GetAgentID().value(), "asset-2");
  PassUntil(AgentState::Sync);
  // The stored encryption key was deleted too, and a new one is requested, wrapped for the new key
  // pair.
  EXPECT_EQ(calls_["key"], 2);
  // The first sync after the new enrolment waits for the interval from the failed one.
  EXPECT_EQ(calls_["sync"], 2);
  clock_.Advance(std::chrono::seconds(181));
  EXPECT_TRUE(base::Is(Pass(), kErrWantSleep));
  EXPECT_EQ(calls_["sync"], 3);
  EXPECT_EQ(last_sync_.AgentID, "asset-2");
}

// The vault fails once while the registration of a deleted asset is being forgotten: a later
// pass finishes the clean-up and enrols again, also when the agent restarted in between (the
// vault's copy of the deleted ID is then not taken back).
TEST(ExecuterDeletionTest, CleanUpCutShortIsFinishedAndTheAgentEnrolsAgain) {
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "restart in between" : "same run");
    Harness h;
    h.PassUntil(AgentState::Sync);
    const std::string old_public = h.creator_.public_pem;
    h.clock_.Advance(std::chrono::seconds(181));
    // Only the first delete of the vault's agent ID fails, which interrupts the clean-up between
    // its steps. The later attempt gets through.
    h.vault_->fail_delete_once = data::kSecretAgentID;
    h.sync_errors_ = {base::Status::FromGrpc(1005, "asset has been deleted")};
    const base::Status failed = h.Pass();
    EXPECT_FALSE(failed.ok() || base::Is(failed, kErrWantSleep)) << failed.message();
    EXPECT_EQ(h.Status().Error,
              "Failed to delete agent ID after asset deletion error no space "
              "left on device");
    // Drops what the executer held in memory, including its state and its note of the pending
    // deletion. The new executer can learn of the unfinished clean-up only from the mark in the
    // settings.
    if (restart) h.executer_.reset();

    for (int i = 0; i < 4 && h.calls_["register"] < 2; ++i) {
      EXPECT_TRUE(base::Is(h.Pass(), kErrWantSleep)) << "pass " << i;
    }
    EXPECT_EQ(h.calls_["register"], 2);
    EXPECT_NE(h.last_register_.PublicKey, old_public);
    EXPECT_EQ(h.creator_.asset_id, "asset-2");
    EXPECT_EQ(h.secrets_->GetAgentID().value(), "asset-2");
    h.PassUntil(AgentState::Sync);
    // The mark must be gone after the clean-up; if it stayed, the next start would treat the new
    // registration as one still to be forgotten.
    EXPECT_TRUE(base::Is(h.store_->GetConfigValue("asset_deletion_pending").status(),
                         sinkkit::kErrConfigNoValue));
  }
}

// Syncs follow the interval on the steady clock: a wall clock set back two hours (or forward)
// neither holds them off nor hurries them.
TEST_F(ExecuterTest, SyncsKeepTheirIntervalWhenTheWallClockIsStepped) {
  PassUntil(AgentState::Sync);
  EXPECT_TRUE(base::Is(Pass(), kErrWantSleep));
  ASSERT_EQ(calls_["sync"], 1);
  // Measured by the wall clock, the time since the last sync would now be negative and syncs would
  // stop for about two hours. On the steady clock 170 s have passed after the next line, still
  // under 180 s, and the 11 s further down bring it to 181 s.
  clock_.Set(clock_.Now().Add(-std::chrono::hours(2)));
  clock_.Advance(std::chrono::seconds(170));
  EXPECT_TRUE(base::Is(Pass(), kErrWantSleep));
  EXPECT_EQ(calls_["sync"], 1);
  clock_.Advance(std::chrono::seconds(11));
  EXPECT_TRUE(base::Is(Pass(), kErrWantSleep));
  EXPECT_EQ(calls_["sync"], 2);
  // The wall clock jumps ahead while no steady time passes, so the sync made just before still
  // counts as recent.
  clock_.Set(clock_.Now().Add(std::chrono::hours(2)));
  EXPECT_TRUE(base::Is(Pass(), kErrWantSleep));
  EXPECT_EQ(calls_["sync"], 2);
}

// The backup scheduling, one row per situation, each on a deployed agent with a daily policy.
TEST(ExecuterSchedulingTest, Triggers) {
  using std::chrono::hours;
  struct Row {
    const char* name;
    std::function<void(Harness&)> arrange;
    int runners;    // backup runners created by the pass
    int cancelled;  // cancels of the runner running before the pass
  };
  const Row rows[] = {
      {"never backed up", [](Harness&) {}, 1, 0},
      {"backed up just now",
       [](Harness& h) { ASSERT_TRUE(h.config_->SetLastBackupTime(h.clock_.Now()).ok()); }, 0, 0},
      {"missed one while off",
       [](Harness& h) {
         // Three days without a backup under a 24 h schedule, so at least one run was missed.
         ASSERT_TRUE(h.config_->SetLastBackupTime(h.clock_.Now().Add(-hours(72))).ok());
       },
       1, 0},
      {"pending backup to resume",
       [](Harness& h) {
         ASSERT_TRUE(h.config_->SetLastBackupTime(h.clock_.Now()).ok());
         ASSERT_TRUE(h.config_->SetLastBackupID("backup-3").ok());
       },
       1, 0},
      {"empty pending backup ID",
       [](Harness& h) {
         ASSERT_TRUE(h.config_->SetLastBackupTime(h.clock_.Now()).ok());
         ASSERT_TRUE(h.config_->SetLastBackupID("").ok());
       },
       0, 0},
      {"tray asks for a backup",
       [](Harness& h) {
         ASSERT_TRUE(h.config_->SetLastBackupTime(h.clock_.Now()).ok());
         ASSERT_TRUE(h.notifier_.HandleRequest(R"({"Id":1})").ok());
       },
       1, 0},
      {"paused by the commander", [](Harness& h) { h.sync_result_.Paused = true; }, 0, 0},
      {"already running", [](Harness& h) { h.Executer().BackupRunner = h.earlier_.Start(h.ctx_); },
       0, 0},
      {"paused while running",
       [](Harness& h) {
         h.sync_result_.Paused = true;
         h.Executer().BackupRunner = h.earlier_.Start(h.ctx_);
       },
       0, 1},
      {"new policy while running",
       [](Harness& h) {
         controlrpc::BackupPolicy policy;
         // Differs from the stored daily schedule, so the reply counts as a change of policy. The
         // running backup is cancelled, and its replacement is not started in the same pass.
         policy.set_schedule(R"({"type":"interval","interval":"4h"})");
         h.sync_result_.Policy = policy;
         h.Executer().BackupRunner = h.earlier_.Start(h.ctx_);
       },
       0, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    h.PassUntil(AgentState::Sync);
    h.StorePolicy();
    // Moves the clock before arrange runs, so rows that store the current time as the last backup
    // store the very time the pass will see.
    h.clock_.Advance(std::chrono::seconds(181));
    const int before = h.calls_["backup_runner"];
    row.arrange(h);
    // This plain pointer is used after the pass, so it relies on the executer keeping the handle.
    // Rows that place an earlier runner expect no new one; a replacement would destroy the runner
    // behind the pointer.
    Runner* earlier = h.Executer().BackupRunner.get();
    EXPECT_TRUE(base::Is(h.Pass(), kErrWantSleep));
    EXPECT_EQ(h.calls_["backup_runner"] - before, row.runners);
    if (earlier != nullptr) {
      // A cancelled runner may still be finishing when the pass returns, so the count is read
      // after waiting. Waiting for one that was not cancelled would block for good, since a
      // FakeRunner ends only with its context.
      if (row.cancelled > 0) earlier->Wait();
      EXPECT_EQ(*h.earlier_.cancels, row.cancelled);
      EXPECT_EQ(earlier->IsRunning(), row.cancelled == 0);
    }
    EXPECT_FALSE(h.notifier_.GetBackupRequestFlag());  // consumed
    EXPECT_EQ(h.Status().State.name(), h.Executer().Paused ? "paused" : "idle");
  }
}

TEST_F(ExecuterTest, NoPolicyMeansNoBackup) {
  PassUntil(AgentState::Sync);
  // The clock stands still, so the first pass syncs and the second goes on to scheduling without
  // one. Neither may start a backup, even though no backup has been recorded.
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(base::Is(Pass(), kErrWantSleep));
  EXPECT_EQ(calls_["backup_runner"], 0);
}

// A damaged stored schedule or history must not stop the sync that can bring a good policy.
TEST_F(ExecuterTest, UnusableScheduleOrHistoryStillSyncs) {
  PassUntil(AgentState::Sync);
  StorePolicy("{not json");
  controlrpc::BackupPolicy good;
  good.set_schedule(kDailySchedule);
  sync_result_.Policy = good;
  EXPECT_TRUE(base::Is(Pass(), kErrWantSleep));
  EXPECT_EQ(calls_["sync"], 1);
  // The stored text cannot be parsed, so there is no schedule to give to the history, and the pass
  // goes on to the sync.
  EXPECT_EQ(history_.updates, 0);
  EXPECT_EQ(calls_["backup_runner"], 1);  // the good policy's first backup

  history_.update_error = base::Status::Error("history store failed");
  clock_.Advance(std::chrono::seconds(181));
  EXPECT_TRUE(base::Is(Pass(), kErrWantSleep));
  EXPECT_EQ(calls_["sync"], 2);
  // The update was tried and failed, yet the sync above still took place and the pass ended as
  // done.
  EXPECT_EQ(history_.updates, 1);
}

// One host never makes two assets: an ID this run or an earlier one already got is used again.
TEST_F(ExecuterTest, EnrolledIDIsTakenBackBeforeEnrollingAgain) {
  PassUntil(AgentState::Register);
  // The vault took the ID but the settings did not (here: the settings copy vanished).
  ASSERT_TRUE(secrets_->SetAgentID("asset-from-vault").ok());
  // With the settings copy empty and the vault copy present, the executer must use the vault's ID
  // and write it back to the settings instead of enrolling.
  ASSERT_TRUE(config_->SetAgentID("").ok());  // stored but empty: absent
  EXPECT_TRUE(base::Is(Pass(), kErrWantSleep));
  EXPECT_EQ(calls_["register"], 0);
  EXPECT_EQ(config_->GetAgentID().value(), "asset-from-vault");
  EXPECT_EQ(creator_.asset_id, "asset-from-vault");

  // Enrolment succeeded, storing failed: the next pass keeps the enrolled ID.
  Harness h;
  h.PassUntil(AgentState::Register);
  h.vault_->fail_set = std::string(data::kSecretAgentID);
  // The enrolment itself succeeds here and gives asset-1; the pass fails afterwards, when the
  // vault refuses the ID. From then on the executer's memory is what keeps a second enrolment from
  // happening.
  EXPECT_FALSE(h.Pass().ok());
  EXPECT_EQ(h.calls_["register"], 1);
  h.vault_->fail_set.clear();
  EXPECT_TRUE(base::Is(h.Pass(), kErrWantSleep));
  EXPECT_EQ(h.calls_["register"], 1);
  EXPECT_EQ(h.config_->GetAgentID().value(), "asset-1");
  EXPECT_EQ(h.secrets_->GetAgentID().value(), "asset-1");
}

TEST_F(ExecuterTest, UnsupportedStateFailsEveryPass) {
  // AgentState has a fixed underlying type, so the cast of 9 is well defined and gives a value
  // that matches no enumerator.
  Executer().State = static_cast<AgentState>(9);
  EXPECT_FALSE(Pass().ok());
  // rfind with start position 0 can match only at the beginning, so this is a prefix test.
  EXPECT_EQ(Status().Error.rfind("unsupported state 9", 0), 0u) << Status().Error;
}

}  // namespace
}  // namespace agent
