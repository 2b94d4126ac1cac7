/*
 * Tests the commander exchange from both ends: the results the agent gets and the requests the
 * fake service recorded. DoSync calls Sync with the fixture's state, and LastSent reads back the
 * newest recorded request, so hashes and history counts are checked as they were sent. Each test
 * first calls Deploy or Enrol, which fills agent_id_ and gives the client factory the identity
 * that authorisation needs.
 */
#include "pkg/agent/tasks/sync.h"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "pkg/agent/tasks/service_testing.h"
#include "pkg/common/protojson.h"
#include "pkg/controlrpc/client.h"
#include "pkg/controlrpc/hashes.h"
#include "testing/fakeclock/fake_clock.h"

namespace agent::tasks {
namespace {

using google::protobuf::util::MessageDifferencer;
using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::StartsWith;
using testing_backupservice::kSyncMethod;

// Windows as the test gives them; nullopt makes GetIntervals fail.
class FixedHistory final : public BackupHistoryProvider {
 public:
  // Starts as an empty list rather than nullopt, so tests that do not care about history get a
  // successful read and zero counts.
  std::optional<std::vector<BackupHistoryInterval>> windows = std::vector<BackupHistoryInterval>{};

  base::Result<std::vector<BackupHistoryInterval>> GetIntervals() override {
    if (!windows) return base::Status::Error("unreadable history");
    return *windows;
  }
  // Sync only reads intervals; this and the next two overrides just complete the interface and
  // leave the windows untouched.
  base::Status RecordBackup(base::Time) override { return base::OkStatus(); }
  base::Status RecordSync(base::Time) override { return base::OkStatus(); }
  base::Status UpdateIntervals(base::Time,
                               const controldb::jsonfields::schedule::Schedule&) override {
    return base::OkStatus();
  }
};

// Adds to the service fixture a history the test controls and shorthands for running a sync and
// inspecting what it sent.
class SyncTest : public testing::ServiceTest {
 protected:
  // A null ctx means the fixture's own context; a test passes another one to control the clock
  // that Sync reads.
  base::Result<SyncResult> DoSync(std::optional<controlrpc::BackupPolicy> policy = std::nullopt,
                                  const base::Context* ctx = nullptr) {
    return Sync(ctx != nullptr ? *ctx : ctx_, {Commander(), agent_id_, std::move(policy)},
                *factory_, *config_, secrets_, history_, host_);
  }
  controlrpc::SyncRequest LastSent() {
    const auto calls = service_.server().Calls(kSyncMethod);
    EXPECT_FALSE(calls.empty());
    // The expectation above does not end the function, and calling back() on an empty list would
    // be undefined.
    if (calls.empty()) return {};
    const auto* req = calls.back().Request<controlrpc::SyncRequest>();
    // Returns a copy, since the recorded calls are a local that ends with this function. A payload
    // of another type gives an empty message.
    return req != nullptr ? *req : controlrpc::SyncRequest();
  }

  FixedHistory history_;
  std::string agent_id_;
};

TEST_F(SyncTest, FirstSyncBringsThePolicySecondSendsEqualHashes) {
  agent_id_ = Deploy();
  controlrpc::BackupPolicy policy;
  // The policy mixes JSON text, repeated fields and a flag, so the trip through the store below
  // has more than defaults to preserve.
  policy.set_schedule(R"({"type":"custom","interval":"24h","start":"01:00","end":"05:00"})");
  policy.add_inclusions("/home");
  policy.add_exclusions("*.tmp");
  policy.set_throttling(R"({"enabled":false})");
  policy.set_pause_while_metered(true);
  controlrpc::ServerConfig server_config;
  server_config.set_sync_interval_seconds(300);
  service_.SetPolicy(policy);
  service_.SetServerConfig(server_config);

  auto first = DoSync();
  ASSERT_TRUE(first.ok()) << first.status().message();
  ASSERT_TRUE(first->Policy.has_value());
  EXPECT_TRUE(MessageDifferencer::Equals(*first->Policy, policy));
  ASSERT_TRUE(first->ServerConfig.has_value());
  EXPECT_EQ(first->ServerConfig->sync_interval_seconds(), 300);
  // No agent information has been uploaded yet, so the hash sent cannot match anything on the
  // service.
  EXPECT_TRUE(first->HasStaleAgentInfo);
  EXPECT_FALSE(first->HasTask);
  EXPECT_FALSE(first->Paused);
  // No policy stored: the hash of the text null.
  EXPECT_EQ(LastSent().backup_policy_hash(), common::MessageHash(nullptr).value());
  // Sync never sets this optional field.
  EXPECT_FALSE(LastSent().has_prev_task_id());

  // What the executer does with it: store both and send the agent information.
  ASSERT_TRUE(config_->SetBackupPolicy(*first->Policy).ok());
  ASSERT_TRUE(config_->SetServerConfig(*first->ServerConfig).ok());
  ASSERT_TRUE(
      UpdateAgentInfo(ctx_, {Commander(), agent_id_}, *factory_, *config_, secrets_, host_).ok());
  auto stored_info = service_.Asset(agent_id_)->agent_info;
  ASSERT_TRUE(stored_info.has_value());
  // These fixture values show that the host_ argument reached the service, not facts about the
  // machine running the test.
  EXPECT_EQ(stored_info->hostname(), "fixture-host");
  EXPECT_EQ(stored_info->os_version(), "Fixture Linux 1.0");

  auto stored = config_->GetBackupPolicy();
  ASSERT_TRUE(stored.ok());
  // The policy comes from the store, not from the first reply. If storing it changed its hash, the
  // service would report a change again and the expectations below would fail.
  auto second = DoSync(*stored);
  ASSERT_TRUE(second.ok()) << second.status().message();
  EXPECT_FALSE(second->Policy.has_value());
  EXPECT_FALSE(second->ServerConfig.has_value());
  EXPECT_FALSE(second->HasStaleAgentInfo);

  // The hashes sent equal those the service side computes from its own copies.
  const controlrpc::SyncRequest sent = LastSent();
  // Sync hashes the message it read from the store, while the expected value is computed from the
  // JSON text of the original; both routes must agree.
  EXPECT_EQ(sent.backup_policy_hash(),
            controlrpc::BackupPolicyHash(common::MarshalJSON(policy).value()).value());
  EXPECT_EQ(sent.server_config_hash(),
            controlrpc::ServerConfigHash(common::MarshalJSON(server_config).value()).value());
  EXPECT_EQ(sent.agent_info_hash(), service_.Asset(agent_id_)->agent_info_hash);

  // The pause flag does not depend on the hashes: it arrives although the stored policy is
  // unchanged.
  service_.SetPaused(true);
  auto paused = DoSync(*stored);
  ASSERT_TRUE(paused.ok());
  EXPECT_TRUE(paused->Paused);
}

TEST_F(SyncTest, HistoryCountsWindowsThatEndedInsideEachSpan) {
  agent_id_ = Deploy();
  // A fixed clock makes the one-second edges exact. With a real clock, time would pass between
  // building a window and syncing, and one that ended exactly 24 h ago would fall outside the
  // span.
  testing_util::FakeClock clock(base::Time::Date(2024, 3, 6, 12));
  const base::Context ctx = base::Context::Background(clock);
  const base::Time now = clock.Now();
  // A negative argument puts the end in the future: -1 s gives 12:00:01. The start is always 4 h
  // before the end and does not affect the counts.
  const auto ending = [&](base::Duration before_now) {
    const base::Time end = now.Add(-before_now);
    return BackupHistoryInterval{end.Add(-std::chrono::hours(4)), end, false, false};
  };
  using std::chrono::hours;
  using std::chrono::seconds;
  // The flags sit beside the window because ending() leaves both false; the loop copies them in.
  struct Case {
    const char* name;
    BackupHistoryInterval window;
    bool online, success;
    std::vector<int> weekly, daily;  // total, opportunity, success
  };
  // Each limit is paired with a near miss. An end at 12:00:00 on 5 March is in both counts, while
  // one second earlier it is in the weekly count only; for the week the limit is 12:00:00 on 28
  // February.
  const Case cases[] = {
      {"ends now", ending(seconds(0)), true, true, {1, 1, 1}, {1, 1, 1}},
      {"still running", ending(-seconds(1)), true, true, {0, 0, 0}, {0, 0, 0}},
      {"ended 24 h ago", ending(hours(24)), true, false, {1, 1, 0}, {1, 1, 0}},
      {"ended 24 h and 1 s ago", ending(hours(24) + seconds(1)), true, false, {1, 1, 0}, {0, 0, 0}},
      {"ended 7 days ago", ending(hours(24 * 7)), false, false, {1, 0, 0}, {0, 0, 0}},
      {"ended 7 days and 1 s ago",
       ending(hours(24 * 7) + seconds(1)),
       true,
       true,
       {0, 0, 0},
       {0, 0, 0}},
      {"successful but not online", ending(hours(1)), false, true, {1, 0, 0}, {1, 0, 0}},
  };
  for (const Case& c : cases) {
    BackupHistoryInterval w = c.window;
    w.Online = c.online;
    w.Success = c.success;
    // One window per pass keeps every count at 0 or 1, so a failure points to a single rule.
    history_.windows = std::vector{w};
    ASSERT_TRUE(DoSync(std::nullopt, &ctx).ok()) << c.name;
    const controlrpc::SyncRequest sent = LastSent();
    EXPECT_EQ((std::vector<int>{sent.weekly_backup_history().total_intervals(),
                                sent.weekly_backup_history().opportunity_intervals(),
                                sent.weekly_backup_history().success_intervals()}),
              c.weekly)
        << c.name;
    EXPECT_EQ((std::vector<int>{sent.daily_backup_history().total_intervals(),
                                sent.daily_backup_history().opportunity_intervals(),
                                sent.daily_backup_history().success_intervals()}),
              c.daily)
        << c.name;
  }

  // Windows that cannot be read count as none; the sync goes on.
  history_.windows = std::nullopt;
  ASSERT_TRUE(DoSync(std::nullopt, &ctx).ok());
  // The last case sent a total of 1, so a zero here comes from the new request and not from an old
  // one.
  EXPECT_EQ(LastSent().weekly_backup_history().total_intervals(), 0);
  EXPECT_EQ(LastSent().daily_backup_history().total_intervals(), 0);
}

TEST_F(SyncTest, TasksAreFetchedUntilNoneIsLeftAndFinalized) {
  agent_id_ = Deploy();
  controlrpc::Task backup;
  backup.set_type(controlrpc::BACKUP);
  backup.mutable_backup()->set_force_full(true);
  controlrpc::Task config;
  config.set_type(controlrpc::CONFIG);
  (*config.mutable_config()->mutable_configurations())["log_level"] = "warn";
  const std::string first = service_.QueueTask(backup);
  const std::string second = service_.QueueTask(config);

  auto synced = DoSync();
  ASSERT_TRUE(synced.ok()) << synced.status().message();
  // Sync only announces that a task is waiting and does not take it: the loop below still receives
  // both.
  EXPECT_TRUE(synced->HasTask);

  std::vector<std::string> seen;
  for (;;) {
    auto next = GetTask(ctx_, {Commander(), agent_id_}, *factory_);
    ASSERT_TRUE(next.ok()) << next.status().message();
    if (!next->Task) break;
    seen.push_back(next->Task->task_id());
    // The status depends on the type, so the outcomes checked below also prove that each one was
    // filed under the right task ID.
    ASSERT_TRUE(CompleteTask(ctx_,
                             {Commander(), agent_id_, next->Task->task_id(),
                              next->Task->type() == controlrpc::BACKUP ? controlrpc::COMPLETED
                                                                       : controlrpc::FAILED},
                             *factory_)
                    .ok());
    // Stops the test if the service keeps handing out tasks; with two queued, the size only
    // reaches 2.
    ASSERT_LT(seen.size(), 5u);
  }
  EXPECT_THAT(seen, ElementsAre(first, second));
  EXPECT_THAT(service_.TaskOutcomes(),
              ElementsAre(Pair(first, controlrpc::COMPLETED), Pair(second, controlrpc::FAILED)));
  synced = DoSync();
  ASSERT_TRUE(synced.ok());
  EXPECT_FALSE(synced->HasTask);
}

TEST_F(SyncTest, FailuresKeepTheServiceCodeReadable) {
  // No encryption key in the vault yet: no agent information, no sync.
  agent_id_ = Enrol();
  // Enrol sets the identity but, unlike Deploy, stores no encryption key, so the failure comes
  // while the agent information is being built.
  EXPECT_EQ(DoSync().status().message(),
            "failed to get agent info - failed to get customer manged key flag - record does not "
            "exist");
  // Any text will do here: with a key present the same sync succeeds, so its absence was the only
  // obstacle.
  ASSERT_TRUE(secrets_.SetOrvelEncryptionKey("service-key").ok());
  ASSERT_TRUE(DoSync().ok());

  // The factory still holds the deleted agent's ID, so the local steps pass and the refusal comes
  // from the call itself, as the "failed to send" prefixes show.
  service_.DeleteAsset(agent_id_);
  auto deleted = DoSync();
  // The service's code has to survive the wrapping, because it lets a caller tell a deleted asset
  // from other failures.
  EXPECT_TRUE(controlrpc::IsAssetDeleted(deleted.status()));
  EXPECT_THAT(deleted.status().message(), StartsWith("failed to send sync request - "));
  auto task = GetTask(ctx_, {Commander(), agent_id_}, *factory_);
  EXPECT_TRUE(controlrpc::IsAssetDeleted(task.status()));
  EXPECT_THAT(task.status().message(), StartsWith("failed to send get task request - "));
  // Only the prefix is compared for this call and the next; it shows which step failed.
  EXPECT_THAT(
      CompleteTask(ctx_, {Commander(), agent_id_, "task-1", controlrpc::COMPLETED}, *factory_)
          .message(),
      StartsWith("failed to send complete task request - "));
  EXPECT_THAT(UpdateAgentInfo(ctx_, {Commander(), agent_id_}, *factory_, *config_, secrets_, host_)
                  .message(),
              StartsWith("failed to send update agent info request - "));
}

}  // namespace
}  // namespace agent::tasks
