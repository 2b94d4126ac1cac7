// Several backups in a row of a real loop-mounted volume (root only), through the whole pipeline
// and the test backup service, while entries change between the scan and the read, or while the
// acknowledgement of a removal is lost. After every backup the image holds no file without its
// data and the tracking index no block row that the storage does not hold; after the last one the
// image equals the volume: data, sizes and folder times.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/agent/tasks/backup_volume_testing.h"
#include "pkg/agent/tasks/fault_testing.h"
#include "pkg/sinkkit/sqlite.h"
#include "pkg/tree/index.h"
#include "testing/volumes/volumes.h"

namespace agent::tasks {
namespace {

namespace bs = testing_backupservice;
namespace tv = testing_volumes;

constexpr uint64_t kBlock = 262144;

// A view that changes the volume once, right before the read stage examines the entry at `path`
// (a node path, "./a/b"): after the scan listed it and before it is read.
class BetweenScanAndRead final : public filesystem::FilesystemWrapper {
 public:
  BetweenScanAndRead(std::shared_ptr<filesystem::Filesystem> inner, std::string path,
                     std::function<void()> change)
      : FilesystemWrapper(std::move(inner)), path_(std::move(path)), change_(std::move(change)) {}

  // The scan lists through the view below, so that only the read stage meets the change.
  base::Status ReadDirectoryWith(std::string_view p, filesystem::WhichMetadata w,
                                 const std::function<bool(const filesystem::FileInfo&)>& want,
                                 std::vector<filesystem::ListedEntry>& entries) override {
    return inner_->ReadDirectoryWith(p, w, want, entries);
  }
  base::Result<filesystem::FileInfo> GetFileMetadata(std::string_view p,
                                                     filesystem::WhichMetadata w) override {
    if (p == path_) std::call_once(once_, change_);
    return inner_->GetFileMetadata(p, w);
  }

 private:
  const std::string path_;
  const std::function<void()> change_;
  std::once_flag once_;
};

// How the acknowledgement of a backup's bundles is lost.
enum class Ack {
  kKept,
  // The index cannot record it (a disk full for a moment): the backup reports it and finalises.
  kFails,
  // The agent stops once the storage applied the bundle and before the acknowledgement reached
  // the index; the next step resumes the same backup.
  kStops,
};

struct Step {
  std::function<void()> before;  // changes the volume before the backup
  std::string readPath;          // the entry whose read `between` precedes (relative path)
  std::function<void()> between;
  Ack ack = Ack::kKept;
  std::string failingName;      // kFails: the name of the entry whose removal cannot be recorded
  const char* error = nullptr;  // what the backup reports, if anything
};

class BackupSequenceTest : public testing::StorageFaultTest {
 protected:
  struct Ran {
    std::string id;
    bool stopped = false;  // the agent stopped during the backup
  };
  // Runs the step's backup, or resumes `resume` when given.
  Ran RunStep(const Step& step, const std::string& resume) {
    if (step.before) step.before();
    if (step.between) {
      host_.wrapView = [&](std::shared_ptr<filesystem::Filesystem> view,
                           bool) -> std::shared_ptr<filesystem::Filesystem> {
        return std::make_shared<BetweenScanAndRead>(std::move(view), "./" + step.readPath,
                                                    step.between);
      };
    }
    struct Unwrap {
      BackupHost& host;
      ~Unwrap() { host.wrapView = nullptr; }
    } unwrap{host_};
    const BackupRequest req = Approve(resume);
    switch (step.ack) {
      case Ack::kKept: {
        const base::Status s = RunBounded(req);
        EXPECT_TRUE(s.ok()) << s.message();
        return {req.BackupID};
      }
      case Ack::kFails: {
        ExecIndexSQL("CREATE TRIGGER lost_ack BEFORE DELETE ON tree WHEN old.name = '" +
                     step.failingName +
                     "' BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;");
        const base::Status s = RunBounded(req);
        ExecIndexSQL("DROP TRIGGER lost_ack;");
        EXPECT_TRUE(s.ok()) << s.message();
        return {req.BackupID};
      }
      case Ack::kStops: {
        Storage().UpdateKnobs([](bs::StorageKnobs& k) { k.withhold_replies = true; });
        const uint64_t before = Storage().SendFilesStatistics().request_bytes;
        auto [ctx, cancel] = base::WithCancel(clock_.Context());
        base::Status result;
        std::thread run([&, c = ctx] { result = Run(req, c); });
        const bool applied = testing::WaitFor(
            [&] { return Storage().SendFilesStatistics().request_bytes > before; });
        cancel(base::Status::Error("the agent stops"));
        run.join();
        Storage().UpdateKnobs([](bs::StorageKnobs& k) { k.withhold_replies = false; });
        EXPECT_TRUE(applied) << "the storage never got the bundle";
        EXPECT_FALSE(result.ok()) << "the stopped backup reported success";
        return {req.BackupID, true};
      }
    }
    return {req.BackupID};
  }

  void ExecIndexSQL(const std::string& sql) {
    auto db = sinkkit::CreateSQLiteDatabase(tree::GetTrackingIndexPath(vol_->mountpoint()),
                                            tree::TrackingIndexMigrations());
    ASSERT_TRUE(db.ok()) << db.status().message();
    auto r = (*db)->Exec(sql);
    EXPECT_TRUE(r.ok()) << r.status().message();
    EXPECT_TRUE((*db)->Close().ok());
  }

  // What the storage reported for the backup: one error with `want` in it, or none.
  void ExpectErrors(const std::string& backup, const char* want) {
    auto errors = Storage().store().Errors(backup, guid_);
    ASSERT_TRUE(errors.ok()) << errors.status().message();
    if (want == nullptr) {
      for (const auto& e : *errors) ADD_FAILURE() << "unexpected error " << e.text();
      return;
    }
    bool found = false;
    for (const auto& e : *errors) found = found || e.text().find(want) != std::string::npos;
    EXPECT_TRUE(found) << "no error with \"" << want << "\" among " << errors->size();
  }

  // No regular file of the image lacks any of its data.
  void ExpectNoIncompleteFile(const std::string& backup) {
    auto image = Storage().store().ExportManifest(backup, guid_);
    ASSERT_TRUE(image.ok()) << image.status().message();
    for (const bs::ManifestEntry& e : *image) {
      EXPECT_TRUE(e.complete) << "stored without all of its data: " << e;
    }
  }

  // Every block row of the index with a hash (one that is not all zero) names a block that the
  // image of `backup` holds: same file, same offset, same content.
  void ExpectIndexBackedByImage(const std::string& backup) {
    bs::ImageStore& store = Storage().store();
    auto image = store.FinalImage(backup, guid_);
    ASSERT_TRUE(image.ok() && image->has_value()) << "no final image of " << backup;
    std::map<std::string, std::string> keys;  // relative path -> order key
    for (std::string after;;) {
      auto page = store.Entries((*image)->id, after, 256);
      ASSERT_TRUE(page.ok()) << page.status().message();
      if (page->empty()) break;
      after = page->back().key;
      for (const bs::StoredEntry& e : *page) keys[e.relative_path] = e.key;
    }
    auto db = sinkkit::CreateSQLiteDatabase(tree::GetTrackingIndexPath(vol_->mountpoint()),
                                            tree::TrackingIndexMigrations(),
                                            {sinkkit::WithReadOnlyDatabase()});
    ASSERT_TRUE(db.ok()) << db.status().message();
    auto rows = (*db)->Query(R"(
        WITH RECURSIVE p(id, path) AS (
          SELECT id, '' FROM tree WHERE parent_id IS NULL
          UNION ALL
          SELECT t.id, CASE WHEN p.path = '' THEN t.name ELSE p.path || '/' || t.name END
          FROM tree t JOIN p ON t.parent_id = p.id)
        SELECT p.path, b.offset, lower(hex(b.hash)) FROM blocks b JOIN p ON p.id = b.node_id
        WHERE b.hash != zeroblob(16) ORDER BY p.path, b.offset)");
    ASSERT_TRUE(rows.ok()) << rows.status().message();
    while (rows->Next()) {
      std::string path, hash;
      int64_t offset = 0;
      ASSERT_TRUE(rows->Scan(&path, &offset, &hash).ok());
      const std::string row = path + " at " + std::to_string(offset);
      auto key = keys.find(path);
      if (key == keys.end()) {
        ADD_FAILURE() << "the index holds a block of " << row << ", which the image lacks";
        continue;
      }
      auto blocks = store.Blocks((*image)->id, key->second);
      ASSERT_TRUE(blocks.ok()) << blocks.status().message();
      const bs::StoredBlock* stored = nullptr;
      for (const bs::StoredBlock& b : *blocks) {
        if (b.offset == static_cast<uint64_t>(offset)) stored = &b;
      }
      if (stored == nullptr) {
        ADD_FAILURE() << "the index holds a block of " << row << ", which the image lacks";
        continue;
      }
      auto data = store.ReadBlock(*stored);
      ASSERT_TRUE(data.ok()) << data.status().message();
      EXPECT_EQ(bs::Md5HexOf(*data), hash) << "the image holds another block of " << row;
    }
    EXPECT_TRUE(rows->Err().ok()) << rows->Err().message();
    EXPECT_TRUE((*db)->Close().ok());
  }

  std::string Path(const std::string& rel) { return vol_->Path(rel); }
};

// Writes a file, making its folders first.
void WriteFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ASSERT_TRUE(tv::WriteFile(path, content).ok());
}

// Replaces whatever is at `path` by a regular file of `content`.
void ReplaceByFile(const std::string& path, const std::string& content) {
  std::filesystem::remove_all(path);
  ASSERT_TRUE(tv::WriteFile(path, content).ok());
}

void ReplaceByLink(const std::string& path, const std::string& target) {
  std::filesystem::remove_all(path);
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
}

TEST_F(BackupSequenceTest, EntriesChangingBetweenScanAndReadOrLosingTheirAcknowledgement) {
  // Entries of every kind beside the cases', which the read stage examines once, when added.
  ASSERT_TRUE(tv::WriteSampleTree(vol_->mountpoint()).ok());
  const std::string big = tv::Bytes(12 * kBlock, 7);  // 3 MiB
  std::string edited = big;
  edited.replace(0, 1000, tv::Bytes(1000, 8));  // the first block differs, the tail stays
  const std::string oneMiB = edited.substr(0, 4 * kBlock);
  // The file as the scan of a step saw it: content and modification time.
  auto scanned = std::make_shared<struct timespec>();
  auto edit = [&](const std::string& rel) {
    return [this, rel, &edited, scanned] {
      WriteFile(Path(rel), edited);
      struct stat st {};
      ASSERT_EQ(::stat(Path(rel).c_str(), &st), 0);
      *scanned = st.st_mtim;
    };
  };
  // A program truncates the file and has rewritten its first MiB so far.
  auto shrink = [&](const std::string& rel) {
    return [this, rel, &oneMiB] { ASSERT_TRUE(tv::WriteFile(Path(rel), oneMiB).ok()); };
  };
  auto remove = [&](const std::string& rel) {
    return [this, rel] { ASSERT_EQ(::unlink(Path(rel).c_str()), 0); };
  };
  auto write = [&](const std::string& rel, const std::string& content) {
    return [this, rel, content] { WriteFile(Path(rel), content); };
  };

  struct Case {
    const char* name;
    std::function<void()> setup;  // before the first backup of the case
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a file shrinks between the scan and the read",
       write("c1/f", big),
       {{.before = edit("c1/f"), .readPath = "c1/f", .between = shrink("c1/f")}, {}}},
      {"a file shrinks between the scan and the read, then grows back with its old tail",
       write("c2/f", big),
       {{.before = edit("c2/f"), .readPath = "c2/f", .between = shrink("c2/f")},
        {.before = edit("c2/f")}}},
      {"a file shrinks between the scan and the read, then is as the scan saw it, time and all",
       write("c3/f", big),
       {{.before = edit("c3/f"), .readPath = "c3/f", .between = shrink("c3/f")},
        {.before =
             [this, &edited, scanned] {
               ASSERT_TRUE(tv::WriteFile(Path("c3/f"), edited).ok());
               const struct timespec times[2] = {*scanned, *scanned};
               ASSERT_EQ(::utimensat(AT_FDCWD, Path("c3/f").c_str(), times, 0), 0);
             }}}},
      {"a file is deleted, its removal's acknowledgement fails, then it comes back the same",
       write("c4/x", big),
       {{.before = remove("c4/x"),
         .ack = Ack::kFails,
         .failingName = "x",
         .error = "failed to serialize bundle"},
        {.before = write("c4/x", big)}}},
      {"a file is deleted, the agent stops before its removal is acknowledged, then it comes back "
       "the same and the backup resumes",
       write("c5/x", big),
       {{.before = remove("c5/x"), .ack = Ack::kStops}, {.before = write("c5/x", big)}}},
      {"a link becomes a file between the scan and the read, then a link again",
       [this] {
         ASSERT_EQ(::mkdir(Path("c6").c_str(), 0755), 0);
         ReplaceByLink(Path("c6/s"), "target-1");
       },
       {{.before = [this] { ReplaceByLink(Path("c6/s"), "target-2"); },
         .readPath = "c6/s",
         .between = [this, &big] { ReplaceByFile(Path("c6/s"), big.substr(0, 300000)); },
         .error = "failed to read file ./c6/s"},
        {.before = [this] { ReplaceByLink(Path("c6/s"), "target-2"); }}}},
      {"a folder becomes a file between the scan and the read, then a folder again",
       [this] {
         ASSERT_EQ(::mkdir(Path("c7").c_str(), 0755), 0);
         ASSERT_EQ(::mkdir(Path("c7/d").c_str(), 0755), 0);
         ASSERT_TRUE(tv::WriteFile(Path("c7/d/a"), "a").ok());
       },
       {{.before = write("c7/d/b", "b"),
         .readPath = "c7/d/b",
         .between = [this, &big] { ReplaceByFile(Path("c7/d"), big.substr(0, 300000)); },
         .error = "failed to read file ./c7/d"},
        {.before =
             [this] {
               std::filesystem::remove_all(Path("c7/d"));
               ASSERT_EQ(::mkdir(Path("c7/d").c_str(), 0755), 0);
               ASSERT_TRUE(tv::WriteFile(Path("c7/d/a"), "a").ok());
               ASSERT_TRUE(tv::WriteFile(Path("c7/d/b"), "b").ok());
             }}}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    std::string last = RunStep({}, "").id;
    ExpectNoIncompleteFile(last);
    int n = 0;
    std::string resume;
    for (const Step& step : c.steps) {
      SCOPED_TRACE("step " + std::to_string(++n));
      const Ran ran = RunStep(step, resume);
      if (HasFatalFailure()) return;
      resume = ran.stopped ? ran.id : "";
      if (ran.stopped) {
        ExpectSoundIndex();
        continue;
      }
      last = ran.id;
      ExpectErrors(last, step.error);
      ExpectNoIncompleteFile(last);
      ExpectIndexBackedByImage(last);
    }
    ExpectImageEqualsSource(last, guid_);
    ExpectSoundIndex();
  }

  // Nothing changed since: the next backup sends nothing, so nothing above was left marked
  // changed for ever.
  const int requests = Storage().SendFilesStatistics().requests;
  const std::string quiet = RunStep({}, "").id;
  EXPECT_EQ(Storage().SendFilesStatistics().requests, requests) << "a backup without changes sent";
  ExpectImageEqualsSource(quiet, guid_);
}

}  // namespace
}  // namespace agent::tasks
