// Faults while a backup of a real loop-mounted volume runs (root only): the storage restarts or the
// connection drops mid-send, the volume that holds the tracking index is full, a file changes or
// vanishes while it is read. Each run ends in a clear error or a retry, and the run after it
// leaves the storage's image equal to the volume and the tracking index sound.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/agent/tasks/backup_volume_testing.h"
#include "pkg/agent/tasks/fault_testing.h"

namespace agent::tasks {
namespace {

namespace bs = testing_backupservice;
namespace tv = testing_volumes;
using ::testing::HasSubstr;

class BackupFaultTest : public testing::StorageFaultTest {
 protected:
  // Runs `req` on a fast clock and, on failure, resumes it once; then checks the image and the
  // index. `step` names the step in every failure.
  void FinishAndCheck(const std::string& step, const BackupRequest& req, base::Status first,
                      bool folderTimes) {
    SCOPED_TRACE(step);
    if (!first.ok()) {
      std::printf("%s: the run failed (%s); resuming\n", step.c_str(), first.message().c_str());
      base::Status again = RunBounded(Approve(req.BackupID));
      ASSERT_TRUE(again.ok()) << step << ": the next run failed: " << again.message();
    }
    ExpectImageEqualsSource(req.BackupID, guid_, {}, folderTimes);
    ExpectSoundIndex();
  }
};

// The storage restarts, or the connection is cut, while bundles are on their way: the send stage
// retries on a new stream and the backup completes (or a resumed run does) with an exact image.
TEST_F(BackupFaultTest, StorageRestartOrDroppedConnectionMidSendEndsInAnExactImage) {
  ASSERT_TRUE(tv::WriteSampleTree(vol_->mountpoint()).ok());
  struct Case {
    const char* name;
    bool restart;
  };
  const Case cases[] = {{"storage restarts mid-send", true},
                        {"connection drops mid-send", false},
                        {"storage restarts mid-send again", true}};
  int round = 0;
  for (const Case& c : cases) {
    const std::string step = std::string(c.name) + " (round " + std::to_string(round) + ")";
    ASSERT_TRUE(tv::WriteFile(vol_->Path("docs/large-" + std::to_string(round) + ".bin"),
                              tv::Bytes(6 * 1048576, 40 + round))
                    .ok());
    ASSERT_TRUE(
        tv::WriteFile(vol_->Path("docs/readme.txt"), "round " + std::to_string(round)).ok());
    restartable_->service().UpdateKnobs(
        [](bs::StorageKnobs& k) { k.reply_delay = std::chrono::milliseconds(100); });
    const int before = Storage().SendFilesStatistics().replies;
    const BackupRequest req = Approve();
    bool midStream = false;
    const base::Status result = RunBounded(req, [&] {
      midStream =
          testing::WaitFor([&] { return Storage().SendFilesStatistics().replies > before; });
      if (c.restart) {
        RestartStorage();
      } else {
        proxy_->Drop();
      }
    });
    ASSERT_TRUE(midStream) << step << ": the backup never got a reply";
    if (c.restart) {
      // The restarted service saw the rest of the send on a new stream.
      EXPECT_GE(restartable_->service().SendFilesStatistics().streams, 1) << step;
    } else {
      EXPECT_EQ(proxy_->drops(), 1) << step;
    }
    FinishAndCheck(step, req, result, round == 0);
    ++round;
  }
}

// The volume that holds the tracking index is full: the run ends with an error that says so, and
// once space is freed the next run is exact. (SQLite maps the index's shared-memory file: on a
// full volume with blocks smaller than a page, storing into it used to kill the process.)
TEST_F(BackupFaultTest, FullIndexVolumeEndsInAClearErrorAndTheNextRunIsExact) {
  ASSERT_TRUE(tv::WriteSampleTree(vol_->mountpoint()).ok());
  base::Status s = RunBounded(Approve());
  ASSERT_TRUE(s.ok()) << s.message();

  struct Case {
    const char* name;
    bool wipeIndex;  // the index is made afresh on the full volume
  };
  const Case cases[] = {{"incremental backup, index on a full volume", false},
                        {"first backup, index made on a full volume", true}};
  int round = 0;
  for (const Case& c : cases) {
    const std::string step = c.name;
    SCOPED_TRACE(step);
    // Many new entries, so the index has to grow.
    ASSERT_EQ(::mkdir(vol_->Path("many-" + std::to_string(round)).c_str(), 0755), 0);
    for (int i = 0; i < 300; ++i) {
      ASSERT_TRUE(
          tv::WriteFile(vol_->Path("many-" + std::to_string(round) + "/f" + std::to_string(i)),
                        "entry " + std::to_string(i))
              .ok());
    }
    if (c.wipeIndex) {
      std::filesystem::remove_all(vol_->Path(".orvel"));
    }
    // Fills what is left of the volume.
    const std::string filler = vol_->Path("filler");
    {
      const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      const std::string chunk(1 << 20, 'f');
      while (::write(fd, chunk.data(), chunk.size()) > 0) {
      }
      while (::write(fd, chunk.data(), 4096) > 0) {
      }
      while (::write(fd, chunk.data(), 1) > 0) {
      }
      ::fsync(fd);
      ::close(fd);
    }
    const BackupRequest req = Approve();
    s = RunBounded(req);
    ASSERT_EQ(::unlink(filler.c_str()), 0);
    ASSERT_FALSE(s.ok()) << step << ": a backup whose index could not grow succeeded";
    EXPECT_THAT(s.message(),
                ::testing::AnyOf(HasSubstr("disk is full"), HasSubstr("No space left")))
        << step << ": the error does not say the disk is full";
    s = RunBounded(Approve(req.BackupID));
    ASSERT_TRUE(s.ok()) << step << ": the run after space was freed failed: " << s.message();
    ExpectImageEqualsSource(req.BackupID, guid_, {}, /*folderTimes=*/false);
    ExpectSoundIndex();
    ++round;
  }
}

// A view that changes one file on disk when the backup opens it, or after its first read.
class ChangingView final : public filesystem::FilesystemWrapper {
 public:
  ChangingView(std::shared_ptr<filesystem::Filesystem> inner, std::string path, bool whileRead,
               std::function<void()> change)
      : FilesystemWrapper(std::move(inner)),
        path_(std::move(path)),
        while_read_(whileRead),
        change_(std::move(change)) {}

  base::Result<std::unique_ptr<filesystem::FileReader>> ReadFile(std::string_view p) override {
    if (!p.ends_with(path_) || !Take()) return inner_->ReadFile(p);
    if (!while_read_) {
      change_();
      return inner_->ReadFile(p);
    }
    auto file = inner_->ReadFile(p);
    if (!file.ok()) return file;
    return std::unique_ptr<filesystem::FileReader>(
        std::make_unique<Reader>(std::move(*file), change_));
  }

 private:
  class Reader final : public filesystem::FileReader {
   public:
    Reader(std::unique_ptr<filesystem::FileReader> inner, std::function<void()> change)
        : inner_(std::move(inner)), change_(std::move(change)) {}
    base::Status Close() override { return inner_->Close(); }
    base::Result<size_t> Read(char* buf, size_t n) override {
      auto r = inner_->Read(buf, n);
      if (change_) std::exchange(change_, nullptr)();
      return r;
    }
    base::Result<size_t> ReadAt(char* buf, size_t n, int64_t offset) override {
      return inner_->ReadAt(buf, n, offset);
    }

   private:
    std::unique_ptr<filesystem::FileReader> inner_;
    std::function<void()> change_;
  };

  bool Take() {
    std::lock_guard lock(mu_);
    return !std::exchange(done_, true);
  }

  const std::string path_;
  const bool while_read_;
  const std::function<void()> change_;
  std::mutex mu_;
  bool done_ = false;
};

// A file that grows, shrinks, is replaced or is deleted between the listing and the read, or while
// it is read: the backup completes; a file that could not be read whole (gone, or shorter than
// when it was examined) is reported as left out and never stored partial; and the next run's
// image equals the volume.
TEST_F(BackupFaultTest, FileChangingOrVanishingWhileReadIsReportedAndTheNextRunIsExact) {
  ASSERT_TRUE(tv::WriteSampleTree(vol_->mountpoint()).ok());
  ASSERT_TRUE(RunBounded(Approve()).ok());
  const std::string rel = "docs/changing.bin";
  const std::string file = vol_->Path(rel);
  const uint64_t kSize = 5 * 262144 + 77;

  auto grow = [file] { ASSERT_TRUE(tv::PatchFile(file, kSize, tv::Bytes(300000, 91)).ok()); };
  auto shrink = [file] { ASSERT_EQ(::truncate(file.c_str(), 1000), 0); };
  auto replace = [file] {
    ASSERT_TRUE(tv::WriteFile(file + ".new", tv::Bytes(2 * 262144 + 5, 92)).ok());
    ASSERT_EQ(::rename((file + ".new").c_str(), file.c_str()), 0);
  };
  auto remove = [file] { ASSERT_EQ(::unlink(file.c_str()), 0); };
  struct Case {
    const char* name;
    bool whileRead;
    std::function<void()> change;
    const char* error;  // the error reported for the file, or null
  };
  const Case cases[] = {
      {"grows before it is read", false, grow, nullptr},
      {"shrinks before it is read", false, shrink, "failed to read file"},
      {"is replaced by a smaller file before it is read", false, replace, "failed to read file"},
      {"is deleted before it is read", false, remove, "failed to open file"},
      {"grows while it is read", true, grow, nullptr},
      {"shrinks while it is read", true, shrink, "failed to read file"},
      {"is replaced while it is read", true, replace, nullptr},
      {"is deleted while it is read", true, remove, nullptr},
  };
  int round = 0;
  for (const Case& c : cases) {
    const std::string step = std::string("a file that ") + c.name;
    SCOPED_TRACE(step);
    ASSERT_TRUE(tv::WriteFile(file, tv::Bytes(kSize, 60 + round)).ok());
    host_.wrapView = [&](std::shared_ptr<filesystem::Filesystem> view,
                         bool) -> std::shared_ptr<filesystem::Filesystem> {
      return std::make_shared<ChangingView>(std::move(view), rel, c.whileRead, c.change);
    };
    const BackupRequest req = Approve();
    base::Status s = RunBounded(req);
    host_.wrapView = nullptr;
    ASSERT_TRUE(s.ok()) << step << ": " << s.message();
    auto errors = Storage().store().Errors(req.BackupID, guid_);
    ASSERT_TRUE(errors.ok());
    if (c.error != nullptr) {
      ASSERT_EQ(errors->size(), 1u) << step;
      EXPECT_THAT((*errors)[0].text(), HasSubstr(std::string(c.error) + " ./" + rel)) << step;
    } else {
      for (const auto& e : *errors) ADD_FAILURE() << step << ": unexpected error " << e.text();
    }
    // The image never holds the file partial: whole as some moment of it was, or not at all.
    auto image = Storage().store().ExportManifest(req.BackupID, guid_);
    ASSERT_TRUE(image.ok()) << image.status().message();
    for (const bs::ManifestEntry& e : *image) {
      if (e.path == rel) {
        EXPECT_TRUE(e.complete) << step << ": partial in the image: " << e;
      }
    }
    ExpectSoundIndex();

    // The next run, with the file as it is now, is exact.
    const BackupRequest next = Approve();
    s = RunBounded(next);
    ASSERT_TRUE(s.ok()) << step << ": the next run failed: " << s.message();
    ExpectImageEqualsSource(next.BackupID, guid_, {}, /*folderTimes=*/false);
    ExpectSoundIndex();
    ++round;
  }
}

// A storage that refuses every bundle of the first volume: with each kind of refusal the backup
// gives that volume up in bounded time, backs up the next volume, finalises with the storage and
// the commander, and ends with the storage's error for the refused volume.
TEST_F(BackupFaultTest, VolumeTheStorageRefusesIsGivenUpAndTheNextOneIsBackedUp) {
  auto second = tv::TestVolume::Create(dir_.Path("vol2"), "ext4", 32);
  ASSERT_TRUE(second.ok()) << second.status().message();
  std::unique_ptr<tv::TestVolume> vol2 = std::move(*second);
  // One host that shows both volumes, ours first (it was mounted first).
  for (const auto& link : std::filesystem::directory_iterator(vol2->host().byUUID)) {
    std::filesystem::create_symlink(std::filesystem::read_symlink(link.path()),
                                    vol_->host().byUUID + "/" + link.path().filename().string());
  }
  auto found = filesystem::GetVolumes(host_.volumes);
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->size(), 2u);
  ASSERT_EQ((*found)[0].GUID, guid_);
  const std::string guid2 = (*found)[1].GUID;
  ASSERT_TRUE(tv::WriteSampleTree(vol_->mountpoint()).ok());
  ASSERT_TRUE(tv::WriteSampleTree(vol2->mountpoint()).ok());

  for (grpc::StatusCode code :
       {grpc::StatusCode::INVALID_ARGUMENT, grpc::StatusCode::PERMISSION_DENIED,
        grpc::StatusCode::RESOURCE_EXHAUSTED, grpc::StatusCode::FAILED_PRECONDITION}) {
    SCOPED_TRACE(base::GrpcCodeName(code));
    ASSERT_TRUE(tv::WriteFile(vol2->Path("docs/readme.txt"), base::GrpcCodeName(code)).ok());
    restartable_->service().UpdateKnobs([&](bs::StorageKnobs& k) {
      k.refuse_volume = guid_;
      k.refuse_status = grpc::Status(code, "refused by test");
    });
    const size_t finalizes = CommanderFinalizes().size();
    BackupRequest req = Approve();
    req.Policy.add_inclusions(vol2->mountpoint());

    const base::Status s = RunBounded(req);
    EXPECT_TRUE(base::Is(s, ErrBackupVolumesFailed)) << s.message();
    EXPECT_EQ(base::GrpcCode(s), code) << s.message();
    EXPECT_THAT(s.message(), HasSubstr("failed to process volume " + guid_));

    auto final2 = Storage().store().FinalImage(req.BackupID, guid2);
    ASSERT_TRUE(final2.ok()) << final2.status().message();
    EXPECT_TRUE(final2->has_value()) << "the storage did not finalise the backup";
    auto want = tv::ManifestOf(vol2->mountpoint());
    ASSERT_TRUE(want.ok());
    ExpectImageEqualsSource(req.BackupID, guid2, *want, false);

    const auto fin = CommanderFinalizes();
    ASSERT_EQ(fin.size(), finalizes + 1);
    bool refusedCounted = false;
    for (const auto& v : fin.back().volumes()) {
      if (v.id() == guid_) refusedCounted = v.error_count() >= 1;
    }
    EXPECT_TRUE(refusedCounted) << "the refused volume carries no error in the commander's report";
  }
}

}  // namespace
}  // namespace agent::tasks
