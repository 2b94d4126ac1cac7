// Faults while a restore runs (root only): the storage restarts or the connection drops
// mid-download, the target volume fills up, the configuration database that keeps the resume
// point is damaged between runs. Each run ends in a retry or a clear report, and the run after it
// leaves the restored folder equal to the backed-up one.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/agent/config_db.h"
#include "pkg/agent/tasks/fault_testing.h"
#include "pkg/agent/tasks/restore.h"
#include "pkg/sinkkit/config.h"
#include "pkg/sinkkit/sqlite.h"

namespace agent::tasks {
namespace {

namespace bs = testing_backupservice;
namespace tv = testing_volumes;

class RestoreFaultTest : public testing::StorageFaultTest {
 protected:
  void SetUp() override {
    StorageFaultTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(tv::WriteSampleTree(vol_->mountpoint()).ok());
    ASSERT_TRUE(tv::WriteFile(vol_->Path("docs/large.bin"), tv::Bytes(6 * 1048576, 5)).ok());
    backup_ = Approve();
    base::Status s = Run(backup_);
    ASSERT_TRUE(s.ok()) << s.message();
    // Restored below the volume itself, which is mounted without access times: reading the
    // restored files to compare them changes none of their times.
    auto want = tv::ManifestOf(vol_->mountpoint(), {".orvel", "lost+found", "restored"});
    ASSERT_TRUE(want.ok()) << want.status().message();
    want_ = std::move(*want);
    tv::RoundAsRestored(want_);
  }

  RestoreRequest Request(const std::string& id, const std::string& base) {
    RestoreRequest req;
    req.StorageHost = proxy_->Address();
    req.CommanderHost = Address(bs::Side::kCommander);
    req.EncryptionKey = backup_.EncryptionKey;
    req.AccessToken =
        svc_.storage_tokens().Mint(asset_id_, backup_.BackupID, std::chrono::hours(1)).value();
    req.AgentID = asset_id_;
    req.BackupID = backup_.BackupID;
    req.RestoreID = id;
    req.Base = base;
    req.Inclusions = {vol_->mountpoint()};
    req.RestoreOwnership = true;
    return req;
  }

  // The agent's configuration database in `folder`, as the agent opens it.
  std::unique_ptr<data::AgentConfig> OpenConfig(const std::string& folder) {
    auto db = CreateAgentSQLite(folder);
    EXPECT_TRUE(db.ok()) << db.status().message();
    if (!db.ok()) return nullptr;
    return std::make_unique<data::AgentConfig>(sinkkit::CreateSQLConfig(std::move(*db)));
  }

  // Runs the restore on the fast clock; `during` runs on the test's thread meanwhile. `stopWhen`
  // (if set) ends the run's context once it holds, as an agent that stops would. A run still
  // going after 60 s is a hang: it is stopped and reported.
  base::Status RunRestore(const RestoreRequest& req, data::AgentConfig* config,
                          const std::function<void()>& during = nullptr) {
    auto [ctx, cancel] = base::WithCancel(clock_.Context());
    base::Status result;
    std::atomic<bool> ended{false};
    std::thread run([&, c = ctx] {
      result = Restore(c, req, *factory_, notifier_, config);
      ended = true;
    });
    if (during) during();
    const bool finished = testing::WaitFor([&] { return ended.load(); }, std::chrono::seconds(60));
    if (!finished) cancel(base::Status::Error("the test stopped a restore that hung"));
    run.join();
    EXPECT_TRUE(finished) << "restore " << req.RestoreID << " hung";
    return result;
  }

  // The restore was finalised COMPLETED without errors and its folder equals the backed-up one.
  void ExpectExactRestore(const std::string& step, const RestoreRequest& req) {
    SCOPED_TRACE(step);
    const auto fin = svc_.Restores()[req.RestoreID].finalized;
    ASSERT_TRUE(fin.has_value()) << step << ": restore " << req.RestoreID << " was not finalized";
    EXPECT_EQ(fin->status(), controlrpc::FinalizeRestoreRequest::COMPLETED) << step;
    EXPECT_EQ(fin->error_count(), 0) << step;
    auto got = tv::ManifestOf(*req.Base + vol_->mountpoint());
    ASSERT_TRUE(got.ok()) << got.status().message();
    tv::RoundAsRestored(*got);
    EXPECT_TRUE(*got == want_) << step << ": restored folder differs from the source:\n"
                               << testing::ManifestDifference(*got, want_, "restored folder");
  }

  // Holds every download stream after a few replies, until the call ends.
  void StallDownloads(bool stall) {
    restartable_->service().UpdateKnobs([stall](bs::StorageKnobs& k) {
      k.download.batch_size = 4;
      k.download.stall_after_replies = stall ? 6 : -1;
    });
  }
  // True once a download stream after the first `seen` has sent block data.
  bool Downloading(size_t seen) {
    const std::vector<bs::DownloadRecord> records = restartable_->service().Downloads();
    for (size_t i = seen; i < records.size(); ++i) {
      if (records[i].data_replies > 0) return true;
    }
    return false;
  }

  BackupRequest backup_;
  std::vector<bs::ManifestEntry> want_;
};

// The storage restarts, or the connection is cut, while files are downloaded: the restore retries
// and completes with the folder equal to the backed-up one.
TEST_F(RestoreFaultTest, StorageRestartOrDroppedConnectionMidDownloadEndsInAnExactFolder) {
  struct Case {
    const char* name;
    bool restart;
  };
  const Case cases[] = {{"storage restarts mid-download", true},
                        {"connection drops mid-download", false}};
  int round = 0;
  for (const Case& c : cases) {
    const std::string step = c.name;
    SCOPED_TRACE(step);
    const RestoreRequest req = Request("restore-" + std::to_string(round),
                                       vol_->Path("restored/" + std::to_string(round)));
    auto config = OpenConfig(dir_.Path("agent-" + std::to_string(round)));
    ASSERT_NE(config, nullptr);
    StallDownloads(true);
    const size_t seen = restartable_->service().Downloads().size();
    bool midStream = false;
    base::Status s = RunRestore(req, config.get(), [&] {
      midStream = testing::WaitFor([&] { return Downloading(seen); });
      if (c.restart) {
        RestartStorage();  // the new service holds no stall
      } else {
        StallDownloads(false);
        proxy_->Drop();
      }
    });
    EXPECT_TRUE(midStream) << step << ": the download never started";
    ASSERT_TRUE(s.ok()) << step << ": " << s.message();
    if (!c.restart) {
      EXPECT_EQ(proxy_->drops(), 1) << step;
    }
    ExpectExactRestore(step, req);
    ++round;
  }
}

// The configuration database that keeps the resume point is damaged between an interrupted
// restore and its rerun: what its write-ahead log still holds is kept, a file damaged beyond that
// is recreated empty; the rerun's folder is exact and the database is sound afterwards.
TEST_F(RestoreFaultTest, DamagedConfigDatabaseBetweenRunsStillEndsInAnExactFolder) {
  auto truncate = [](const std::string& path) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    ASSERT_EQ(::truncate(path.c_str(), st.st_size / 2 + 100), 0);
  };
  auto garbage = [](const std::string& path) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    ASSERT_TRUE(tv::PatchFile(path, 0, tv::Bytes(st.st_size, 77)).ok());
  };
  // The write-ahead log of the database goes too, as when the disk lost more than one file.
  auto withoutLog = [](std::function<void(const std::string&)> damage) {
    return [damage](const std::string& path) {
      ::unlink((path + "-wal").c_str());
      ::unlink((path + "-shm").c_str());
      damage(path);
    };
  };
  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
    bool kept;  // what the database held survives (its log has it all)
  };
  const Case cases[] = {
      {"truncated, its log intact", truncate, true},
      {"garbage bytes, its log intact", garbage, true},
      {"truncated, its log gone", withoutLog(truncate), false},
      {"garbage bytes, its log gone", withoutLog(garbage), false},
      {"a wrong schema",
       [](const std::string& path) {
         const std::string cmd = "sqlite3 '" + path +
                                 "' 'DROP TABLE config; CREATE TABLE config (name INTEGER "
                                 "PRIMARY KEY, other BLOB)'";
         ASSERT_EQ(std::system(cmd.c_str()), 0);
       },
       false},
  };
  int round = 0;
  for (const Case& c : cases) {
    const std::string step = std::string("configuration database damaged: ") + c.name;
    SCOPED_TRACE(step);
    const std::string folder = dir_.Path("agent-" + std::to_string(round));
    const RestoreRequest req = Request("restore-" + std::to_string(round),
                                       vol_->Path("restored/" + std::to_string(round)));
    {
      auto config = OpenConfig(folder);
      ASSERT_NE(config, nullptr);
      ASSERT_TRUE(config->Provider->SetConfigValue("agent_id", "kept-or-lost").ok());
      StallDownloads(true);
      // Stopped once the resume point is stored, as an agent that shuts down mid-restore.
      auto [ctx, cancel] = base::WithCancel(clock_.Context());
      std::thread run(
          [&, cx = ctx] { (void)Restore(cx, req, *factory_, notifier_, config.get()); });
      const bool stored = testing::WaitFor([&] {
        auto st = config->GetRestoreState(req.RestoreID);
        return st.ok() && st->has_value();
      });
      cancel(base::Status::Error("agent stops"));
      run.join();
      ASSERT_TRUE(stored) << step << ": no resume point was stored";
      ASSERT_FALSE(svc_.Restores()[req.RestoreID].finalized.has_value()) << step;
    }
    c.damage(folder + "/data/config.sqlite");
    if (HasFatalFailure()) return;
    StallDownloads(false);
    auto config = OpenConfig(folder);
    ASSERT_NE(config, nullptr) << step << ": the damaged database was neither opened nor rebuilt";
    const std::string id = config->Provider->GetConfigValue("agent_id").value_or("<lost>");
    std::printf("%s: the agent ID %s\n", step.c_str(), id == "<lost>" ? "was lost" : "was kept");
    if (c.kept) {
      EXPECT_EQ(id, "kept-or-lost") << step << ": lost what its log held";
    }
    base::Status s = RunRestore(req, config.get());
    ASSERT_TRUE(s.ok()) << step << ": " << s.message();
    ExpectExactRestore(step, req);
    // Written again after the rerun: the store works and the file is sound.
    EXPECT_TRUE(config->Provider->SetConfigValue("after", "rerun").ok()) << step;
    config.reset();
    EXPECT_EQ(testing::IntegrityCheck(folder + "/data/config.sqlite"), "ok") << step;
    ++round;
  }
}

// A small target volume fills up during the restore: the restore reports the failed files, no
// file is left with the size and time of its source while its data differs, and once space is
// freed a new restore of the same backup makes the folder exact.
TEST_F(RestoreFaultTest, FullTargetVolumeIsReportedAndARerunAfterFreeingSpaceIsExact) {
  auto small = tv::TestVolume::Create(dir_.Path("small"), "ext4", 16);
  ASSERT_TRUE(small.ok()) << small.status().message();
  // Leaves about 2 MiB free: the 6 MiB file cannot fit.
  const std::string filler = (*small)->Path("filler");
  {
    struct statvfs fs {};
    ASSERT_EQ(::statvfs((*small)->mountpoint().c_str(), &fs), 0);
    const uint64_t freeBytes = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    ASSERT_GT(freeBytes, 3u << 20);
    ASSERT_TRUE(tv::WriteFile(filler, std::string(freeBytes - (2u << 20), 'f')).ok());
  }
  const std::string base = (*small)->Path("restored");
  const RestoreRequest req = Request("restore-full", base);
  auto config = OpenConfig(dir_.Path("agent-full"));
  ASSERT_NE(config, nullptr);
  base::Status s = RunRestore(req, config.get());
  ASSERT_TRUE(s.ok()) << s.message();
  const auto fin = svc_.Restores()[req.RestoreID].finalized;
  ASSERT_TRUE(fin.has_value()) << "the restore into a full volume was not finalized";
  EXPECT_TRUE(fin->status() == controlrpc::FinalizeRestoreRequest::FAILED || fin->error_count() > 0)
      << "a restore into a full volume was reported as a clean success";
  std::printf("restore into a full volume: status %d, %d errors\n", static_cast<int>(fin->status()),
              static_cast<int>(fin->error_count()));
  // No file claims to be complete while its data differs.
  auto got = tv::ManifestOf(base + vol_->mountpoint());
  ASSERT_TRUE(got.ok()) << got.status().message();
  tv::RoundAsRestored(*got);
  std::map<std::string, const bs::ManifestEntry*> source;
  for (const auto& e : want_) source[e.path] = &e;
  for (const auto& e : *got) {
    auto it = source.find(e.path);
    if (it == source.end() || e.type != datatransport::REGULAR) continue;
    const bs::ManifestEntry& w = *it->second;
    if (e.md5 != w.md5) {
      EXPECT_FALSE(e.size == w.size && e.mtime == w.mtime)
          << e.path << " has the size and time of its source but other data:\n  restored: " << e
          << "\n  source: " << w;
    }
  }

  ASSERT_EQ(::unlink(filler.c_str()), 0);
  const RestoreRequest again = Request("restore-full-again", base);
  s = RunRestore(again, config.get());
  ASSERT_TRUE(s.ok()) << s.message();
  ExpectExactRestore("rerun after space was freed", again);
  config.reset();
  small->reset();
}

}  // namespace
}  // namespace agent::tasks
