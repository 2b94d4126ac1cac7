/*
 * Runs a VolumeReporter against commander and storage test servers, with a clock that the tests
 * move by hand. The fixture registers and creates a backup, opens a volume index and builds the
 * reporter on an attempt context that uses the fake clock. A test feeds the reporter through the
 * stored statistics, errs(), stater() or crashlight(), then looks at the requests the servers
 * recorded, the notifier's snapshot or the record in the index. What the queue consumers write is
 * final once Stop has returned, so their totals are checked after it.
 */
#include "pkg/agent/tasks/backup_progress.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/agent/tasks/backup_approval.h"
#include "pkg/agent/tasks/backup_service_testing.h"
#include "pkg/common/call_context.h"
#include "pkg/common/timestamp.h"
#include "pkg/controlrpc/client.h"
#include "pkg/tree/index.h"
#include "testing/fakeclock/fake_clock.h"

namespace agent::tasks {
namespace {

using testing::BackupServiceTest;
using testing::StorageService;
namespace bs = testing_backupservice;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr char kVolume[] = "vol-1";

class VolumeReporterTest : public BackupServiceTest {
 protected:
  // The order matters: the approval yields the storage address, token and backup ID that the
  // storage client and the CreateBackup call need.
  void SetUp() override {
    BackupServiceTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so this check is what
    // keeps the rest from running on a half-built fixture.
    if (HasFatalFailure()) return;
    auto approval = RegisterBackup(base::Context(),
                                   {.CommanderHost = Address(bs::Side::kCommander)}, *factory_);
    ASSERT_TRUE(approval.ok()) << approval.status().message();
    request_ = {.CommanderHost = Address(bs::Side::kCommander),
                .StorageHost = approval->StorageHost,
                .AccessToken = approval->AccessToken,
                .AgentID = asset_id_,
                .BackupID = approval->BackupID,
                .EncryptionKey = svc_.EncryptionKey(asset_id_).value_or("key")};
    auto commander = factory_->CreateCommanderClient(request_.CommanderHost);
    ASSERT_TRUE(commander.ok());
    commander_ = std::move(*commander);
    auto storage = factory_->CreateStorageClient(request_.StorageHost);
    ASSERT_TRUE(storage.ok());
    storage_client_ = std::move(*storage);

    // The storage knows the backup and its volume.
    datatransport::CreateBackupRequest create;
    create.set_asset_uuid(asset_id_);
    create.set_backup_uuid(request_.BackupID);
    create.set_key(request_.EncryptionKey);
    auto* v = create.add_volumes();
    v->set_guid(kVolume);
    v->set_fstype("ext4");
    v->set_mountpoint("/data");
    v->set_hash("00000000-0000-0000-0000-ffffffffffff");
    common::CallContext call(
        common::AddStorageTokenToContext(base::Context(), request_.AccessToken));
    auto created = storage_client_->CreateBackup(call.get(), create);
    ASSERT_TRUE(created.ok()) << created.status().message();

    auto index = tree::CreateSQLiteVolumeTreeIndex(dir_.Path("vol"), false);
    ASSERT_TRUE(index.ok()) << index.status().message();
    index_ = std::move(*index);

    // The attempt context is a child of the backup context, so cancelling the backup also ends the
    // attempt, and both carry the fake clock that the reporter's tickers run on.
    std::tie(backup_ctx_, backup_cancel_) = base::WithCancel(base::Context::Background(clock_));
    std::tie(attempt_ctx_, attempt_cancel_) = base::WithCancel(backup_ctx_);
    reporter_ =
        std::make_unique<VolumeReporter>(VolumeReportingOptions{.request = &request_,
                                                                .volumeID = kVolume,
                                                                .mountpoint = "/data",
                                                                .volumeIndex = 1,
                                                                .volumeCount = 3,
                                                                .attemptCtx = attempt_ctx_,
                                                                .backupCancel = backup_cancel_,
                                                                .commander = commander_.get(),
                                                                .storage = storage_client_.get(),
                                                                .statusNotifier = &notifier_,
                                                                .index = index_.get()});
  }

  // The reporter stops before the contexts are cancelled and the index is closed, because its
  // consumers write to that index. Tests that have already called Stop reach it a second time
  // here, so Stop has to tolerate repeated calls.
  void TearDown() override {
    if (reporter_) reporter_->Stop();
    attempt_cancel_();
    backup_cancel_();
    if (index_) (void)index_->Close();
    BackupServiceTest::TearDown();
  }

  void StoreStats(const helpers::BackupStats& s) {
    ASSERT_TRUE(helpers::SetBackupStats(*index_, s).ok());
  }
  // The found flag is dropped on purpose: the polling in the tests may read before the first
  // record is written and then relies on the counts being zero.
  helpers::BackupStats Stats() {
    auto [s, has, err] = helpers::GetBackupStats(request_.BackupID, *index_);
    EXPECT_TRUE(err.ok()) << err.message();
    return s;
  }
  std::vector<controlrpc::UpdateBackupRequest> Updates() {
    return svc_.server().Requests<controlrpc::UpdateBackupRequest>(bs::kUpdateBackupMethod);
  }
  std::vector<datatransport::SendBackupErrorsRequest> ErrorBatches() {
    return svc_.server().Requests<datatransport::SendBackupErrorsRequest>(
        StorageService::kSendBackupErrors);
  }

  testing_fakeclock::FakeClock clock_{base::Time::Now()};
  BackupRequest request_;
  std::unique_ptr<helpers::CommanderClient> commander_;
  std::unique_ptr<helpers::StorageClient> storage_client_;
  std::unique_ptr<tree::VolumeTreeIndex> index_;
  status::ImplStatusNotifier notifier_;
  base::Context backup_ctx_, attempt_ctx_;
  base::CancelFunc backup_cancel_, attempt_cancel_;
  // Kept last: members are destroyed in reverse order, so the reporter goes while the request,
  // clients, index, notifier and clock it refers to still exist.
  std::unique_ptr<VolumeReporter> reporter_;
};

// The steps share one reporter and build on each other: a speed is the growth of ProcessedBytes
// since the last tick that recorded a figure, so reordering or inserting steps changes the
// expected numbers after them.
TEST_F(VolumeReporterTest, SpeedometerFeedsTheStatusRecordEverySecond) {
  ASSERT_TRUE(reporter_->StartSpeedometer().ok());
  // The ticker must already be sleeping on the fake clock; otherwise the first advance could pass
  // before its deadline is set and every later step would be one tick off.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  const std::string id = request_.BackupID;
  // An empty state means that the notifier has not been given a state yet. Speed and progress are
  // compared only for backup_running, so their zeros in other steps are fillers.
  struct Step {
    const char* name;
    bool scanning;
    helpers::BackupStats stored;
    base::Status held;  // the send stage's last transfer error
    std::string state;
    uint64_t speed;
    float progress;
    std::string error;
  };
  const base::Status broken = base::Status::Error("stream broken");
  // Going from 10 to 20 of 40 MiB gives 10 MiB/s and 50 percent. The record of another backup
  // reads as zero, so the following 50 MiB is a first figure again and shows no speed. Neither a
  // scanning tick nor an error tick records its figure: the 5 MiB seen while scanning is not
  // subtracted from the 10 MiB after it, and after the error at 70 MiB the last step counts from
  // 60 to 80, hence 20 MiB/s.
  const std::vector<Step> steps = {
      {"scanning shows nothing",
       true,
       {.BackupID = id, .TotalBytes = 40 * kMiB, .ProcessedBytes = 5 * kMiB},
       {},
       "",
       0,
       0,
       ""},
      {"the first figure only starts the count",
       false,
       {.BackupID = id, .TotalBytes = 40 * kMiB, .ProcessedBytes = 10 * kMiB},
       {},
       "",
       0,
       0,
       ""},
      {"one tick later: 10 MiB in a second",
       false,
       {.BackupID = id, .TotalBytes = 40 * kMiB, .ProcessedBytes = 20 * kMiB, .ActiveFile = "./f"},
       {},
       "backup_running",
       10 * kMiB,
       50,
       ""},
      {"a steady rate",
       false,
       {.BackupID = id, .TotalBytes = 40 * kMiB, .ProcessedBytes = 30 * kMiB},
       {},
       "backup_running",
       10 * kMiB,
       75,
       ""},
      {"a record reading lower gives no speed rather than a wrapped one",
       false,
       {.BackupID = "another", .ProcessedBytes = 90 * kMiB},
       {},
       "backup_running",
       0,
       0,
       ""},
      {"counting starts again",
       false,
       {.BackupID = id, .TotalBytes = 40 * kMiB, .ProcessedBytes = 50 * kMiB},
       {},
       "backup_running",
       0,
       0,
       ""},
      {"progress is not clamped",
       false,
       {.BackupID = id, .TotalBytes = 40 * kMiB, .ProcessedBytes = 60 * kMiB},
       {},
       "backup_running",
       10 * kMiB,
       150,
       ""},
      {"a held transfer error shows instead",
       false,
       {.BackupID = id, .TotalBytes = 40 * kMiB, .ProcessedBytes = 70 * kMiB},
       broken,
       "backup_error",
       0,
       0,
       "stream broken"},
      {"until it is cleared",
       false,
       {.BackupID = id, .TotalBytes = 40 * kMiB, .ProcessedBytes = 80 * kMiB},
       {},
       "backup_running",
       20 * kMiB,
       200,
       ""},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    reporter_->scanning = s.scanning;
    reporter_->crashlight()(s.held);
    StoreStats(s.stored);
    // All inputs are in place before the clock moves, since the tick reads them. The snapshot
    // follows without a wait, so the test relies on the tick being finished when Advance returns.
    clock_.Advance(std::chrono::seconds(1));
    const status::AgentStatus st = notifier_.Snapshot();
    EXPECT_EQ(st.State.name(), s.state);
    EXPECT_EQ(st.Error, s.error);
    if (s.state == "backup_running") {
      EXPECT_EQ(st.Speed, s.speed);
      EXPECT_FLOAT_EQ(st.Progress, s.progress);
    }
  }
  EXPECT_EQ(reporter_->currentSpeed(), 20 * kMiB);
}

TEST_F(VolumeReporterTest, NoCommanderUpdateWithinTheFirst90Seconds) {
  ASSERT_TRUE(reporter_->StartConsumers().ok());
  ASSERT_TRUE(reporter_->StartUpdater().ok());
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(std::chrono::seconds(89));
  // Stop waits for a tick in progress, so a request sent too early would be on record by the time
  // of the check. It also shows that stopping sends no closing update.
  reporter_->Stop();
  EXPECT_TRUE(Updates().empty());
}

// Three ticks: a plain update, one with a held transfer error, and one that is answered with
// paused.
TEST_F(VolumeReporterTest, UpdaterReportsEvery90SecondsAndThePausedAnswerCancelsTheBackup) {
  StoreStats({.BackupID = request_.BackupID,
              .TotalFiles = 7,
              .TotalBytes = 700,
              .ProcessedBytes = 300,
              .SentBytes = 200,
              .ErrorCount = 2,
              .ActiveFile = "./a"});
  ASSERT_TRUE(reporter_->StartConsumers().ok());
  ASSERT_TRUE(reporter_->StartUpdater().ok());
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(std::chrono::seconds(90));
  auto updates = Updates();
  ASSERT_EQ(updates.size(), 1u);
  const controlrpc::UpdateBackupRequest& u = updates[0];
  EXPECT_EQ(u.backup_id(), request_.BackupID);
  EXPECT_EQ(u.volume_count(), 3);
  // The index counts from 0, so 1 is the second of the three volumes.
  EXPECT_EQ(u.volume_id(), 1);
  EXPECT_EQ(u.volume_name(), "/data");
  EXPECT_EQ(u.total_size(), 700);
  EXPECT_EQ(u.processed_size(), 300);
  EXPECT_EQ(u.sent_size(), 200);
  // Filled from TotalFiles, not from ProcessedFiles.
  EXPECT_EQ(u.changed_files(), 7);
  EXPECT_EQ(u.error_count(), 2);
  EXPECT_EQ(u.current_file(), "./a");
  // No speedometer was started in this test, so there is no measured speed to report.
  EXPECT_EQ(u.current_speed(), 0);
  EXPECT_FALSE(u.has_current_error());
  EXPECT_EQ(common::FromTimestamp(u.agent_time()).Unix(), clock_.Now().Unix());

  // The held transfer error travels with the next update.
  reporter_->crashlight()(base::Status::Error("storage unreachable"));
  clock_.Advance(std::chrono::seconds(90));
  // Updates() returns everything recorded since the start, so the new request is the one at index
  // 1.
  updates = Updates();
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[1].current_error(), "storage unreachable");
  // A transfer error is only passed on; unlike the paused answer below, it leaves the backup
  // running.
  EXPECT_FALSE(backup_ctx_.Done());

  svc_.SetPaused(true);
  clock_.Advance(std::chrono::seconds(90));
  EXPECT_TRUE(backup_ctx_.Done());
  EXPECT_TRUE(attempt_ctx_.Done());
  // The commander's answer travels as the cause of the cancellation, which lets later code tell a
  // pause from a plain cancel.
  EXPECT_TRUE(controlrpc::IsPaused(backup_ctx_.Cause())) << backup_ctx_.Cause().message();

  reporter_->Stop();
  // Each tick brought the elapsed time up to date; the figures themselves are untouched.
  const helpers::BackupStats s = Stats();
  // Three ticks of 90 s, in nanoseconds. The clock stands still after the last one, so stopping
  // adds nothing.
  EXPECT_EQ(s.ElapsedTime, 270ull * 1000000000);
  EXPECT_EQ(s.ProcessedBytes, 300u);
  EXPECT_EQ(s.ErrorCount, 2u);
}

// The expected time is 30 s, then nothing for the step back, then 5 s: 35 s in all.
TEST_F(VolumeReporterTest, StatisticsWriterCountsTheWallTimeBetweenDeltas) {
  ASSERT_TRUE(reporter_->StartConsumers().ok());
  // Send returns once the report is taken, before its count is stored. The next clock change must
  // wait for the commit, or the writer would measure this delta against the wrong time. The poll
  // sleeps in real time, as the fake clock does not move by itself, and gives up after about 5 s,
  // leaving the final checks to fail.
  const auto report = [&](uint64_t count_after) {
    ASSERT_TRUE(reporter_->errs().Send(attempt_ctx_, base::Status::Error("e")).ok());
    for (int i = 0; i < 1000 && Stats().ErrorCount < count_after; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  clock_.Advance(std::chrono::seconds(30));
  report(1);
  // A wall clock set back adds no time (rather than a wrapped-around one).
  clock_.Set(clock_.Now().Add(-std::chrono::hours(1)));
  report(2);
  // These 5 s count only if the writer took the earlier time as its new starting point; measured
  // from the old one, the clock would still be almost an hour behind.
  clock_.Advance(std::chrono::seconds(5));
  report(3);
  reporter_->Stop();
  EXPECT_EQ(Stats().ErrorCount, 3u);
  EXPECT_EQ(Stats().ElapsedTime, 35ull * 1000000000);
}

TEST_F(VolumeReporterTest, StatisticsWriterAddsUpEveryDeltaWhateverItCoalesces) {
  ASSERT_TRUE(reporter_->StartConsumers().ok());
  const std::string id = request_.BackupID;
  // Deltas arrive faster than commits: the writer sums what queued, and the record must come out
  // as if each had been written on its own, including the wrapping "negative" bytes of a file that
  // shrank and a record replaced by another backup's delta in between.
  for (uint64_t i = 1; i <= 500; ++i) {
    // The 501 deltas fit in the queue of 1024, so the sends need not wait for a commit and deltas
    // can pile up. Subtracting 3 from an unsigned zero wraps, and adding the result takes 3 off
    // the sum modulo 2^64.
    ASSERT_TRUE(
        reporter_->stater()
            .Send(attempt_ctx_,
                  helpers::BackupStats{.BackupID = id,
                                       .ProcessedFiles = 1,
                                       .ProcessedBytes = i % 7 == 0 ? uint64_t(0) - 3 : 10,
                                       .SentBytes = i,
                                       .ActiveFile = i % 2 ? "./f" + std::to_string(i) : ""})
            .ok());
    // This delta belongs to another backup and so replaces the record, discarding deltas 1 to 250.
    // Delta 251 replaces it in turn, so its 9 files must not appear in the result.
    if (i == 250) {
      ASSERT_TRUE(
          reporter_->stater()
              .Send(attempt_ctx_, helpers::BackupStats{.BackupID = "other", .ProcessedFiles = 9})
              .ok());
    }
  }
  reporter_->Stop();
  // Only deltas 251 to 500 count: 250 files and, with 36 multiples of 7 among them, 214 * 10 - 36
  // * 3 = 2032 processed bytes. The whole record is compared, so the elapsed time must be zero
  // too, as the clock never moves.
  helpers::BackupStats want{.BackupID = id};
  for (uint64_t i = 251; i <= 500; ++i) {
    want.ProcessedFiles += 1;
    want.ProcessedBytes += i % 7 == 0 ? uint64_t(0) - 3 : 10;
    want.SentBytes += i;
  }
  // Delta 500 has an empty file name, which leaves the name from 499 in place.
  want.ActiveFile = "./f499";
  EXPECT_EQ(Stats(), want);
}

TEST_F(VolumeReporterTest, ErrorsGoToTheStorageInBatchesOf512) {
  ASSERT_TRUE(reporter_->StartConsumers().ok());
  // Two full batches and one report over, which goes out only with the final flush in Stop.
  const int kReports = 1025;
  int warnings = 0;
  for (int i = 0; i < kReports; ++i) {
    base::Status err = base::Status::Error("error " + std::to_string(i));
    // A lone 0xFF byte is not valid UTF-8, which a protobuf string field requires; the report must
    // arrive with the byte spelled out instead of spoiling its batch.
    if (i == 7) err = base::Status::Error("bad name \xff");
    if (i % 100 == 0) {
      err = backupWarning(err);
      ++warnings;
    }
    ASSERT_TRUE(reporter_->errs().Send(attempt_ctx_, err).ok());
  }
  reporter_->Stop();

  auto batches = ErrorBatches();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].errors_size(), 512);
  EXPECT_EQ(batches[1].errors_size(), 512);
  EXPECT_EQ(batches[2].errors_size(), 1);
  // Runs on across the batches, so comparing report n with text n also proves that order is kept
  // and nothing is lost at a batch boundary.
  int n = 0;
  for (const auto& b : batches) {
    EXPECT_EQ(b.backup_uuid(), request_.BackupID);
    EXPECT_EQ(b.volume_uuid(), kVolume);
    EXPECT_EQ(b.asset_uuid(), asset_id_);
    EXPECT_EQ(b.key(), request_.EncryptionKey);
    EXPECT_FALSE(b.discard());
    for (const auto& e : b.errors()) {
      EXPECT_EQ(e.warning(), n % 100 == 0) << n;
      if (n == 7) {
        EXPECT_EQ(e.text(), "bad name {0xFF}");
      } else {
        EXPECT_EQ(e.text(), "error " + std::to_string(n));
      }
      ++n;
    }
  }
  EXPECT_EQ(n, kReports);
  // Reports 0, 100 and so on up to 1000 are the 11 warnings, which leaves 1014 counted errors.
  EXPECT_EQ(Stats().ErrorCount, static_cast<uint64_t>(kReports - warnings));
}

// With 512 reports held, the 513th triggers a hand-over, is refused and dropped, and the 514th
// repeats this. The held batch itself stays as it was.
TEST_F(VolumeReporterTest, RefusedBatchIsHeldAndLaterReportsAreDropped) {
  // The storage refuses the two hand-overs that the 513th and 514th reports cause.
  svc_.faults().Fail(StorageService::kSendBackupErrors,
                     grpc::Status(grpc::StatusCode::UNAVAILABLE, "storage busy"), 2);
  ASSERT_TRUE(reporter_->StartConsumers().ok());
  for (int i = 0; i < 514; ++i) {
    // The sends succeed although the storage refuses: producers do not see delivery failures.
    ASSERT_TRUE(reporter_->errs()
                    .Send(attempt_ctx_, base::Status::Error("error " + std::to_string(i)))
                    .ok());
  }
  reporter_->Stop();  // the final flush tries the held batch once more

  // Two refused calls and the flush.
  EXPECT_EQ(svc_.server().Calls(StorageService::kSendBackupErrors).size(), 3u);
  auto batches = ErrorBatches();
  ASSERT_FALSE(batches.empty());
  // The last request is the flush, the one call that the storage accepted.
  const auto& sent = batches.back();
  ASSERT_EQ(sent.errors_size(), 512);
  EXPECT_EQ(sent.errors(0).text(), "error 0");
  EXPECT_EQ(sent.errors(511).text(), "error 511");
  auto stored = storage_->store().Errors(request_.BackupID, kVolume);
  ASSERT_TRUE(stored.ok()) << stored.status().message();
  EXPECT_EQ(stored->size(), 512u);
  // Every report was counted, also those the storage never got.
  EXPECT_EQ(Stats().ErrorCount, 514u);
}

}  // namespace
}  // namespace agent::tasks
