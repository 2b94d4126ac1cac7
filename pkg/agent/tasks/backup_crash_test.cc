// Crash test of the backup (root only): a backup process killed with SIGKILL at a pseudo-random
// moment, then run again to completion, leaves the storage's image equal to the volume, data and
// metadata, and the volume's tracking index sound.
//
// The moments come from a seed printed at the start; ORVEL_CRASH_SEED repeats a run and
// ORVEL_CRASH_POINTS sets how many kills it makes (5 by default), for a longer run by hand:
//   ORVEL_CRASH_POINTS=40 ctest -R agent_tasks_backup_crash_test --output-on-failure
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/agent/status/status.h"
#include "pkg/agent/tasks/backup.h"
#include "pkg/agent/tasks/backup_approval.h"
#include "pkg/agent/tasks/backup_volume_testing.h"
#include "pkg/agent/tasks/pipeline_testing.h"
#include "pkg/agent/tasks/restore_state.h"
#include "pkg/security/rsa.h"
#include "pkg/tree/index.h"
#include "testing/util/crash_plan.h"
#include "testing/volumes/volumes.h"

namespace agent::tasks {
namespace {

namespace bs = testing_backupservice;
namespace tv = testing_volumes;
namespace dt = datatransport;

class BackupCrashTest : public testing::BackupVolumeTest {
 protected:
  void SetUp() override {
    BackupVolumeTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    if (!HaveSqliteShell()) GTEST_SKIP() << "no sqlite3 shell";
    keyFile_ = dir_.WriteFile("key.pem", security::EncodeRsaPrivateKey(testing::AgentKey()).view());
  }

  // Starts the backup of `req` in a process of its own.
  pid_t Spawn(const BackupRequest& req) {
    auto json = req.ToJSON();
    EXPECT_TRUE(json.ok());
    if (!json.ok()) return -1;
    return SpawnProgram({ORVEL_BACKUP_RUN_HELPER, dir_.WriteFile("request.json", *json),
                         dir_.Path("ca.pem"), keyFile_, asset_id_, vol_->host().byUUID,
                         vol_->host().sysBlock});
  }
  // Starts the restore of `req` in a process of its own; `config` keeps its resume point.
  pid_t Spawn(const RestoreRequest& req, const std::string& config) {
    return SpawnProgram({ORVEL_RESTORE_RUN_HELPER, dir_.WriteFile("restore.json", req.ToJSON()),
                         dir_.Path("ca.pem"), keyFile_, asset_id_, config});
  }
  pid_t SpawnProgram(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    return pid;
  }

  // Waits for `pid` up to `limit`, then kills it: the wait status, whether it was killed and how
  // long it ran.
  struct Ending {
    int wstatus = 0;
    bool killed = false;
    std::chrono::milliseconds ran{0};
  };
  Ending KillAfter(pid_t pid, std::chrono::milliseconds limit) {
    const auto start = std::chrono::steady_clock::now();
    auto ran = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
    };
    int wstatus = 0;
    while (ran() < limit) {
      if (::waitpid(pid, &wstatus, WNOHANG) == pid) return {wstatus, false, ran()};
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::kill(pid, SIGKILL);
    EXPECT_EQ(::waitpid(pid, &wstatus, 0), pid);
    return {wstatus, WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGKILL, ran()};
  }

  bool CommanderFinalized(const std::string& backup) {
    for (const auto& r : CommanderFinalizes()) {
      if (r.backup_id() == backup) return true;
    }
    return false;
  }

  // Lets the storage finish storing what a killed process had sent.
  void SettleStorage() {
    uint64_t last = storage_->SendFilesStatistics().data_bytes;
    for (int stable = 0, i = 0; stable < 3 && i < 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      const uint64_t now = storage_->SendFilesStatistics().data_bytes;
      stable = now == last ? stable + 1 : 0;
      last = now;
    }
  }

  void ExpectExactImage(const std::string& backup, bool folderTimes) {
    ExpectImageEqualsSource(backup, guid_, {}, folderTimes);
  }

  // Changes the source a little, differently for each `round`.
  void Mutate(std::mt19937& rng, int round) {
    const std::string big = vol_->Path("big.bin");
    ASSERT_TRUE(tv::PatchFile(big, rng() % 2000000, tv::Bytes(70000, rng())).ok());
    ASSERT_TRUE(tv::WriteFile(vol_->Path("docs/round-" + std::to_string(round)),
                              tv::Bytes(rng() % 300000, rng()))
                    .ok());
    if (round > 1) ::unlink(vol_->Path("docs/round-" + std::to_string(round - 1)).c_str());
    ASSERT_TRUE(
        tv::WriteFile(vol_->Path("docs/readme.txt"), "round " + std::to_string(round)).ok());
  }

  std::string keyFile_;
};

TEST_F(BackupCrashTest, KilledBackupRerunsToAnExactImageAndASoundIndex) {
  const testing_util::CrashPlan plan = testing_util::CrashPlanFromEnvironment("crash test", 5);
  const uint64_t points = plan.points;
  const uint64_t seed = plan.seed;
  std::mt19937 rng(static_cast<uint32_t>(seed));

  ASSERT_TRUE(tv::WriteSampleTree(vol_->mountpoint()).ok());
  ASSERT_TRUE(tv::WriteFile(vol_->Path("docs/large.bin"), tv::Bytes(4 * 1048576, 5)).ok());
  // Slowed replies spread the backup over a time that the kill points can hit.
  storage_->UpdateKnobs([](bs::StorageKnobs& k) { k.reply_delay = std::chrono::milliseconds(40); });

  // A whole run, uncut, sets the span the kill points are drawn from; an uncut run of either kind
  // later narrows that kind's span to what it took.
  const BackupRequest first = Approve();
  const pid_t pid = Spawn(first);
  ASSERT_GT(pid, 0);
  const Ending whole = KillAfter(pid, std::chrono::seconds(30));
  ASSERT_FALSE(whole.killed) << "the first backup took over 30 s";
  ASSERT_TRUE(WIFEXITED(whole.wstatus) && WEXITSTATUS(whole.wstatus) == 0) << "first backup failed";
  ExpectExactImage(first.BackupID, true);
  ExpectSoundIndex();
  std::printf("crash test: an uncut backup takes %lld ms\n",
              static_cast<long long>(whole.ran.count()));
  std::chrono::milliseconds span[2] = {whole.ran, whole.ran};  // incremental, full

  for (uint64_t i = 1; i <= points && !HasFailure(); ++i) {
    const int round = static_cast<int>(i);
    Mutate(rng, round);
    // Every other backup is a full one: it wipes the index first.
    const bool full = i % 2 == 0;
    storage_->UpdateKnobs([full](bs::StorageKnobs& k) {
      k.forced_types.clear();
      if (full) k.forced_types["*"] = dt::FULL;
    });
    const BackupRequest req = Approve();
    const auto at = std::chrono::milliseconds(rng() % (span[full].count() * 11 / 10 + 1));
    const std::string point = "kill point " + std::to_string(i) + " at " +
                              std::to_string(at.count()) + " ms of " +
                              (full ? "a full" : "an incremental") +
                              " backup (ORVEL_CRASH_SEED=" + std::to_string(seed) + ")";
    SCOPED_TRACE(point);
    const pid_t p = Spawn(req);
    ASSERT_GT(p, 0);
    const Ending end = KillAfter(p, at);
    if (end.killed && CommanderFinalized(req.BackupID)) {
      std::printf("crash test: %s: killed after the commander had it finalized\n", point.c_str());
    } else if (end.killed) {
      std::printf("crash test: %s: killed\n", point.c_str());
      SettleStorage();
      ExpectSoundIndex();  // as the killed process left it
      const BackupRequest resumed = Approve(req.BackupID);
      ASSERT_EQ(resumed.BackupID, req.BackupID);
      base::Status s = Backup(base::Context(), resumed, notifier_, history_, *factory_, host_);
      ASSERT_TRUE(s.ok()) << "rerun failed: " << s.message();
    } else {
      std::printf("crash test: %s: had completed after %lld ms\n", point.c_str(),
                  static_cast<long long>(end.ran.count()));
      ASSERT_TRUE(WIFEXITED(end.wstatus) && WEXITSTATUS(end.wstatus) == 0)
          << "the backup failed on its own";
      span[full] = end.ran;
    }
    ExpectExactImage(req.BackupID, full);
    ExpectSoundIndex();
  }
}

// Kills the restore of a backup at seeded random moments; the rerun resumes from the point the
// killed one stored and the restored folder equals the volume (but for change times, which no
// restore can set, and times finer than a microsecond).
TEST_F(BackupCrashTest, KilledRestoreRerunsToAnExactFolder) {
  const testing_util::CrashPlan plan = testing_util::CrashPlanFromEnvironment("crash test", 5);
  const uint64_t points = plan.points;
  const uint64_t seed = plan.seed;
  std::mt19937 rng(static_cast<uint32_t>(seed));

  ASSERT_TRUE(tv::WriteSampleTree(vol_->mountpoint()).ok());
  ASSERT_TRUE(tv::WriteFile(vol_->Path("docs/large.bin"), tv::Bytes(6 * 1048576, 5)).ok());
  const BackupRequest backup = Approve();
  base::Status s = Backup(base::Context(), backup, notifier_, history_, *factory_, host_);
  ASSERT_TRUE(s.ok()) << s.message();
  // Restored on the volume itself, mounted without access times, so that reading the restored
  // files to compare them changes none of their times.
  auto want = tv::ManifestOf(vol_->mountpoint(), {".orvel", "lost+found", "restored"});
  ASSERT_TRUE(want.ok()) << want.status().message();
  tv::RoundAsRestored(*want);

  std::chrono::milliseconds span{0};
  for (uint64_t i = 0; i <= points && !HasFailure(); ++i) {
    RestoreRequest req;
    req.StorageHost = Address(bs::Side::kStorage);
    req.CommanderHost = Address(bs::Side::kCommander);
    req.EncryptionKey = backup.EncryptionKey;
    req.AccessToken =
        svc_.storage_tokens().Mint(asset_id_, backup.BackupID, std::chrono::hours(1)).value();
    req.AgentID = asset_id_;
    req.BackupID = backup.BackupID;
    req.RestoreID = "restore-" + std::to_string(i);
    req.Base = vol_->Path("restored/" + std::to_string(i));
    req.Inclusions = {vol_->mountpoint()};
    req.RestoreOwnership = true;
    const std::string config = dir_.Path("config-" + std::to_string(i) + ".sqlite");

    // The first restore runs uncut and sets the span the kill points are drawn from.
    const auto at = i == 0 ? std::chrono::milliseconds(30000)
                           : std::chrono::milliseconds(rng() % (span.count() * 11 / 10 + 1));
    const std::string point =
        i == 0 ? std::string("uncut restore")
               : "kill point " + std::to_string(i) + " at " + std::to_string(at.count()) +
                     " ms of a restore (ORVEL_CRASH_SEED=" + std::to_string(seed) + ")";
    SCOPED_TRACE(point);
    const pid_t p = Spawn(req, config);
    ASSERT_GT(p, 0);
    const Ending end = KillAfter(p, at);
    ASSERT_FALSE(i == 0 && end.killed) << "the restore took over 30 s";
    if (i == 0) span = end.ran;
    const bool finalized = svc_.Restores()[req.RestoreID].finalized.has_value();
    if (end.killed && !finalized) {
      std::printf("crash test: %s: killed\n", point.c_str());
      const pid_t again = Spawn(req, config);
      ASSERT_GT(again, 0);
      const Ending rerun = KillAfter(again, std::chrono::seconds(30));
      ASSERT_TRUE(!rerun.killed && WIFEXITED(rerun.wstatus) && WEXITSTATUS(rerun.wstatus) == 0)
          << "rerun failed";
    } else {
      std::printf("crash test: %s: %s after %lld ms\n", point.c_str(),
                  end.killed ? "killed once finalized" : "had completed",
                  static_cast<long long>(end.ran.count()));
      ASSERT_TRUE(end.killed || (WIFEXITED(end.wstatus) && WEXITSTATUS(end.wstatus) == 0))
          << "the restore failed on its own";
    }
    const auto fin = svc_.Restores()[req.RestoreID].finalized;
    ASSERT_TRUE(fin.has_value()) << "the restore was not finalized";
    EXPECT_EQ(fin->status(), controlrpc::FinalizeRestoreRequest::COMPLETED);
    EXPECT_EQ(fin->error_count(), 0);
    auto got = tv::ManifestOf(*req.Base + vol_->mountpoint());
    ASSERT_TRUE(got.ok()) << got.status().message();
    tv::RoundAsRestored(*got);
    EXPECT_TRUE(*got == *want) << "restored folder differs from the source:\n"
                               << testing::ManifestDifference(*got, *want, "restored folder");
    std::filesystem::remove_all(*req.Base);
  }
}

}  // namespace
}  // namespace agent::tasks
