// Whole backups of real loop-mounted volumes against the test backup service (root only): the
// storage's image of each volume must equal the volume's content.
#include "pkg/agent/tasks/backup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/agent/status/status.h"
#include "pkg/agent/tasks/backup_approval.h"
#include "pkg/agent/tasks/backup_volume_testing.h"
#include "pkg/agent/tasks/fault_testing.h"
#include "pkg/agent/tasks/helpers/backup_stats.h"
#include "pkg/agent/tasks/pipeline_testing.h"
#include "pkg/security/rsa.h"
#include "pkg/tree/index.h"
#include "testing/snapshotdriver/snapshotdriver.h"
#include "testing/volumes/volumes.h"

namespace agent::tasks {
namespace {

using testing::StorageService;
namespace bs = testing_backupservice;
namespace tv = testing_volumes;
namespace dt = datatransport;

// The unit in which changed file data is sent: touching a few bytes of a block sends all of its
// 262144 bytes again.
constexpr uint64_t kBlock = 262144;
// The stamp an index still carries when no backup has managed to stamp it.
constexpr char kNoStamp[] = "00000000-0000-0000-0000-ffffffffffff";

// The real driver calls of the stand-in, with a hook that runs right after a snapshot was set up.
class HookedDriver final : public filesystem::DriverControl {
 public:
  explicit HookedDriver(std::shared_ptr<snapshotdriver::StandInDriver> inner)
      : inner_(std::move(inner)) {}
  base::Result<int32_t> GetFree() override { return inner_->GetFree(); }
  // The hook runs only after a successful setup and before the caller learns of it. A change it
  // makes to the volume is thus later than the snapshot but earlier than any read of it.
  base::Status Setup(const filesystem::SetupParams& p) override {
    base::Status s = inner_->Setup(p);
    if (s.ok() && afterSetup) afterSetup();
    return s;
  }
  base::Status Destroy(uint32_t minor) override { return inner_->Destroy(minor); }
  std::function<void()> afterSetup;

 private:
  std::shared_ptr<snapshotdriver::StandInDriver> inner_;
};

// A view that cannot list one folder and then reports itself unavailable.
class VanishingView final : public filesystem::FilesystemWrapper {
 public:
  using FilesystemWrapper::FilesystemWrapper;
  base::Status ReadDirectory(std::string_view p, filesystem::WhichMetadata w,
                             std::vector<filesystem::FileInfo>& entries) override {
    // Matches on the end of the path, so "docs" fails while "docs/deep" would not. Setting gone_
    // together with the error is what separates a lost device from a folder that merely cannot be
    // listed.
    if (p.ends_with("docs")) {
      gone_ = true;
      return base::Status::Error("device went away");
    }
    return inner_->ReadDirectory(p, w, entries);
  }
  bool IsAvailable() override { return !gone_; }

 private:
  // Atomic because the listing and the availability question may come from different threads. It
  // is never reset: once gone, the view stays gone.
  std::atomic<bool> gone_{false};
};

// Runs whole backups on the fixture's mounted volume. A test gets a request from Approve and
// passes it to Run; giving Approve an earlier backup ID resumes that backup instead of starting
// one.
class BackupRunTest : public testing::BackupVolumeTest {
 protected:
  // The counter runs on across the backups of a test, so the tests read it before a run and
  // subtract.
  uint64_t SentDataBytes() { return storage_->SendFilesStatistics().data_bytes; }
  // The volume's tracking index records data of `backupID` that the storage acknowledged (the
  // acknowledgement stage writes its changes before it counts their bytes).
  bool Acknowledged(const std::string& backupID) {
    // Opened anew on each call because callers poll while a backup is running. An index that
    // cannot be opened yet counts as "not acknowledged", and the next poll tries again.
    auto index = tree::CreateSQLiteVolumeTreeIndex(vol_->mountpoint(), true);
    if (!index.ok()) return false;
    auto [stats, found, err] = helpers::GetBackupStats(backupID, **index);
    (void)(*index)->Close();
    return found && stats.SentBytes > 0;
  }
  // Sums the regular files as they are now, which gives the amount a backup would send if nothing
  // had been acknowledged before.
  uint64_t RegularBytes() {
    auto source = tv::ManifestOf(vol_->mountpoint());
    EXPECT_TRUE(source.ok());
    uint64_t total = 0;
    for (const auto& e : source.value_or(std::vector<bs::ManifestEntry>{})) {
      if (e.type == dt::REGULAR) total += e.size;
    }
    return total;
  }
};

TEST_F(BackupRunTest, FullThenIncrementalSendsOnlyTheChanges) {
  ASSERT_TRUE(tv::WriteSampleTree(vol_->mountpoint()).ok());
  const BackupRequest first = Approve();
  base::Status s = Run(first);
  ASSERT_TRUE(s.ok()) << s.message();
  ExpectImageEqualsSource(first.BackupID, guid_);
  auto fin = CommanderFinalizes();
  ASSERT_EQ(fin.size(), 1u);
  ASSERT_EQ(fin[0].volumes_size(), 1);
  EXPECT_EQ(fin[0].volumes(0).id(), guid_);
  EXPECT_EQ(fin[0].volumes(0).name(), vol_->mountpoint());
  EXPECT_FALSE(fin[0].volumes(0).degraded());  // no driver: nothing to degrade from
  EXPECT_EQ(fin[0].error_count(), 0);
  EXPECT_EQ(fin[0].file_count(), 20);  // every entry but lost+found
  // With a single volume, the total of the backup and that of the volume must agree.
  EXPECT_EQ(fin[0].actual_sent_size_bytes(), fin[0].volumes(0).actual_sent_size_bytes());
  // The state still says running after the backup returned, so it cannot serve as a sign of
  // completion.
  EXPECT_TRUE(notifier_.Snapshot().State == status::StateBackupRunning);

  // Edited, added, removed, owner-only, mode-only, and a big file with two changed blocks and a
  // grown tail.
  const std::string edited = "edited content\n";
  const std::string added = tv::Bytes(5000, 9);
  ASSERT_TRUE(tv::WriteFile(vol_->Path("docs/readme.txt"), edited).ok());
  ASSERT_TRUE(tv::WriteFile(vol_->Path("docs/deep/new.bin"), added).ok());
  ASSERT_EQ(::unlink(vol_->Path("-dash").c_str()), 0);
  ASSERT_EQ(::chown(vol_->Path("docs/empty").c_str(), 77, 88), 0);
  ASSERT_EQ(::chmod(vol_->Path("name with blanks.txt").c_str(), 0640), 0);
  // Overwrites exactly block 0. The next patch changes 100 bytes starting 7 bytes into block 5, so
  // that block has to travel whole as well.
  ASSERT_TRUE(tv::PatchFile(vol_->Path("big.bin"), 0, tv::Bytes(kBlock, 21)).ok());
  ASSERT_TRUE(tv::PatchFile(vol_->Path("big.bin"), 5 * kBlock + 7, tv::Bytes(100, 22)).ok());
  // The size is taken before the file grows, because it is both the offset of the appended bytes
  // and the base of the tail computed below.
  struct stat st {};
  ASSERT_EQ(::stat(vol_->Path("big.bin").c_str(), &st), 0);
  ASSERT_TRUE(tv::PatchFile(vol_->Path("big.bin"), st.st_size, tv::Bytes(1000, 23)).ok());
  // Bytes in the last, partly filled block after growing. If the file had 10 blocks and 500 bytes,
  // the tail would be 1500, and that block is sent with its old 500 bytes included. This holds as
  // long as the 1000 new bytes do not cross into another block.
  const uint64_t tail = (static_cast<uint64_t>(st.st_size) + 1000) % kBlock;

  const uint64_t before = SentDataBytes();
  const BackupRequest second = Approve();
  s = Run(second);
  ASSERT_TRUE(s.ok()) << s.message();
  // The removal, the new owner and the new mode add nothing to this sum, as they carry no file
  // data.
  EXPECT_EQ(SentDataBytes() - before, edited.size() + added.size() + 2 * kBlock + tail);
  // Removing "-dash" and adding "new.bin" alter the times of their folders, which this comparison
  // leaves out.
  ExpectImageEqualsSource(second.BackupID, guid_, {}, /*folderTimes=*/false);
}

TEST_F(BackupRunTest, XfsVolumeImageEqualsSource) {
  // Returns what the machine lacks for this file system; an empty answer means the test can run,
  // anything else skips it.
  const std::string missing = tv::MissingFacility("xfs");
  if (!missing.empty()) GTEST_SKIP() << missing;
  auto xfs = tv::TestVolume::Create(dir_.Path("xfs"), "xfs", 320);
  ASSERT_TRUE(xfs.ok()) << xfs.status().message();
  // Replaces the volume the fixture had made. Both host settings on the next line must then point
  // to the new one, or the backup would look for volumes in the old place.
  vol_ = std::move(*xfs);
  host_.volumes = host_.snapshots.host = vol_->host();
  ASSERT_TRUE(tv::WriteSampleTree(vol_->mountpoint()).ok());
  const BackupRequest req = Approve();
  base::Status s = Run(req);
  ASSERT_TRUE(s.ok()) << s.message();
  // guid_ belongs to the fixture's first volume, so the identifier of the XFS one is looked up.
  auto found = filesystem::GetVolumes(vol_->host());
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->size(), 1u);
  ExpectImageEqualsSource(req.BackupID, (*found)[0].GUID);
}

TEST_F(BackupRunTest, NoVolumeIncludedStillFinalizesBothSides) {
  BackupRequest req = Approve();
  // Clearing alone would include everything, since an empty list admits each volume not excluded;
  // the foreign path added next is what shuts this volume out.
  req.Policy.clear_inclusions();
  req.Policy.add_inclusions("/elsewhere/entirely");
  base::Status s = Run(req);
  ASSERT_TRUE(s.ok()) << s.message();
  const auto creates = svc_.server().Calls(StorageService::kCreateBackup);
  ASSERT_EQ(creates.size(), 1u);
  const auto* create = creates[0].Request<dt::CreateBackupRequest>();
  ASSERT_NE(create, nullptr);
  EXPECT_EQ(create->volumes_size(), 0);
  EXPECT_EQ(Calls(StorageService::kFinalizeBackup), 1u);
  auto fin = CommanderFinalizes();
  ASSERT_EQ(fin.size(), 1u);
  EXPECT_EQ(fin[0].volumes_size(), 0);
  // Presence is checked apart from the value: a count of zero has to be sent as zero and not left
  // unset.
  EXPECT_TRUE(fin[0].has_file_count());
  EXPECT_EQ(fin[0].file_count(), 0);
  EXPECT_TRUE(fin[0].has_selection_size_bytes());
  EXPECT_EQ(fin[0].capabilities_size(), 1);  // copied from the storage's reply
  EXPECT_EQ(SentDataBytes(), 0u);
}

TEST_F(BackupRunTest, TimeIncrementalResendsWhatChangedSinceThePreviousStart) {
  ASSERT_TRUE(tv::WriteSampleTree(vol_->mountpoint()).ok());
  const BackupRequest first = Approve();
  base::Status s = Run(first);
  ASSERT_TRUE(s.ok()) << s.message();
  const uint64_t before = SentDataBytes();

  // The big file is rewritten with its own bytes: a plain incremental would find every block
  // unchanged and send none; reset, it travels whole.
  const std::string big = testing_util::TempDir::ReadFile(vol_->Path("big.bin"));
  // An empty file would make the comparison of sent bytes hold without proving anything.
  ASSERT_FALSE(big.empty());
  ASSERT_TRUE(tv::PatchFile(vol_->Path("big.bin"), 0, big).ok());
  // Set after the first run, so that one keeps its normal type; "*" applies the forced type to
  // whatever volume the backup has.
  storage_->UpdateKnobs([](bs::StorageKnobs& k) {
    k.forced_types = {{"*", dt::TIME_INCREMENTAL}};
  });
  const BackupRequest second = Approve();
  s = Run(second);
  ASSERT_TRUE(s.ok()) << s.message();
  // The rest of the tree was written before the first backup started, so the rewritten file is the
  // only data due.
  EXPECT_EQ(SentDataBytes() - before, big.size());
  ExpectImageEqualsSource(second.BackupID, guid_);
}

TEST_F(BackupRunTest, InterruptedBackupResumesWithWhatWasNotAcknowledged) {
  ASSERT_TRUE(tv::WriteSampleTree(vol_->mountpoint()).ok());
  // Captured by reference in the fault below, before the ID is known. It must be filled in before
  // Run, or the condition would look up an empty ID.
  std::string backupID;
  // The stream breaks instead of the second reply, once the agent recorded the first one.
  storage_->UpdateKnobs([&](bs::StorageKnobs& k) {
    // The first reply passes, and the break then waits until the index has recorded it. Without
    // that condition the break could overtake the recording and leave the resumed run with nothing
    // to skip.
    k.send_files_fault = bs::SendFilesFault{
        .kind = bs::SendFilesFault::Kind::kStatus,
        .after_replies = 1,
        .when = [&] { return Acknowledged(backupID); },
        .status = grpc::Status(static_cast<grpc::StatusCode>(1001), "stop for now"),
    };
  });
  const BackupRequest req = Approve();
  backupID = req.BackupID;
  base::Status s = Run(req);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.message(), ::testing::HasSubstr("failed to process volume " + guid_));
  // 1001 lies outside the standard gRPC codes, which end at 16, and must still come through the
  // layers of wrapping unchanged.
  EXPECT_EQ(base::GrpcCode(s), 1001);
  // An interrupted backup must not be finalized with the commander, because it is still to be
  // resumed.
  EXPECT_TRUE(CommanderFinalizes().empty());
  const uint64_t firstRun = SentDataBytes();
  ASSERT_GT(firstRun, 0u);

  const BackupRequest resumed = Approve(req.BackupID);
  ASSERT_EQ(resumed.BackupID, req.BackupID);
  s = Run(resumed);
  ASSERT_TRUE(s.ok()) << s.message();
  ExpectImageEqualsSource(req.BackupID, guid_);
  // The acknowledged bundle did not travel again.
  const uint64_t total = RegularBytes();
  // Strictly less than a full send. With 10 MiB in the volume and 4 MiB sent by the first run, the
  // second has to stay under 10 MiB, which keeps the sum within the 14 MiB allowed below.
  EXPECT_LT(SentDataBytes() - firstRun, total);
  EXPECT_LE(SentDataBytes(), total + firstRun);
}

TEST_F(BackupRunTest, BackupKilledMidSendResumesWithWhatWasNotAcknowledged) {
  ASSERT_TRUE(tv::WriteSampleTree(vol_->mountpoint()).ok());
  ASSERT_TRUE(tv::WriteFile(vol_->Path("docs/large.bin"), tv::Bytes(6 * 1048576, 5)).ok());
  // Every reply after the first is held until the call ends, so the backup cannot finish.
  storage_->UpdateKnobs([](bs::StorageKnobs& k) {
    // The condition never becomes true, so one acknowledgement is the most this run can get.
    k.send_files_fault = bs::SendFilesFault{.after_replies = 1, .when = [] { return false; }};
  });
  const BackupRequest req = Approve();
  // The helper is another process, so the approved request reaches it as a JSON file.
  auto json = req.ToJSON();
  ASSERT_TRUE(json.ok());
  const std::string reqFile = dir_.WriteFile("request.json", *json);
  // The same key the fixture enrolled, so the helper can act as the agent behind asset_id_.
  const std::string keyFile =
      dir_.WriteFile("key.pem", security::EncodeRsaPrivateKey(testing::AgentKey()).view());
  const std::vector<std::string> args = {ORVEL_BACKUP_RUN_HELPER,
                                         reqFile,
                                         dir_.Path("ca.pem"),
                                         keyFile,
                                         asset_id_,
                                         vol_->host().byUUID,
                                         vol_->host().sysBlock};
  // These pointers borrow from args, which must stay alive and unchanged until the spawn; the null
  // pointer at the end is what marks the end of the list.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns the error number itself, with 0 for success, and does not search PATH.
  ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  // Killed once the backup recorded the storage's acknowledgement of the first bundle.
  const bool acknowledged =
      testing::WaitFor([&] { return Acknowledged(req.BackupID); }, std::chrono::seconds(60));
  ::kill(pid, SIGKILL);
  int wstatus = 0;
  // The child is killed and reaped before the checks that can leave the test, so a failure leaves
  // no process behind holding the volume.
  ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
  ASSERT_TRUE(acknowledged) << "the backup never recorded the first acknowledgement";
  // False when the helper exited by itself, in which case nothing was interrupted and the rest
  // would prove nothing.
  ASSERT_TRUE(WIFSIGNALED(wstatus)) << "the backup ended before it was killed";
  EXPECT_TRUE(CommanderFinalizes().empty());
  // What the killed process sent is counted once its stream has ended.
  ASSERT_TRUE(testing::WaitFor([&] {
    // Waiting for every opened stream to end keeps late bytes of the killed process from being
    // counted to the resumed run.
    const bs::SendFilesStats st = storage_->SendFilesStatistics();
    return st.ended == st.streams;
  }));
  const uint64_t firstRun = SentDataBytes();
  // Exactly one reply went out, so the index can hold one acknowledgement and no more.
  ASSERT_EQ(storage_->SendFilesStatistics().replies, 1);

  const BackupRequest resumed = Approve(req.BackupID);
  base::Status s = Run(resumed);
  ASSERT_TRUE(s.ok()) << s.message();
  ExpectImageEqualsSource(req.BackupID, guid_);
  // At least the acknowledged bundle did not travel again.
  EXPECT_LT(SentDataBytes() - firstRun, RegularBytes());
}

TEST_F(BackupRunTest, SnapshotHoldsTheVolumeAsItWasAndAFailedOneFallsBackDegraded) {
  const std::string missing = snapshotdriver::MissingFacility({"losetup", "blkid"});
  if (!missing.empty()) GTEST_SKIP() << missing;
  ASSERT_TRUE(tv::WriteSampleTree(vol_->mountpoint()).ok());
  ASSERT_EQ(::mkdir(dir_.Path("driver").c_str(), 0755), 0);
  auto standIn = std::make_shared<snapshotdriver::StandInDriver>(dir_.Path("driver"));
  auto driver = std::make_shared<HookedDriver>(standIn);
  host_.snapshots.driver = standIn->Paths();
  host_.snapshots.control = driver;
  // The hidden folder exists before the snapshot, as it will during the backup.
  ASSERT_NE(OpenIndex(), nullptr);
  // Taken before the hook edits the volume, so it describes what the snapshot must hold.
  auto atSnapshot = tv::ManifestOf(vol_->mountpoint());
  ASSERT_TRUE(atSnapshot.ok());
  // Edits a file right after the snapshot exists. A backup that read the live volume would store
  // "CHANGED" and differ from the manifest above.
  driver->afterSetup = [&] {
    EXPECT_TRUE(tv::PatchFile(vol_->Path("docs/readme.txt"), 0, "CHANGED").ok());
  };

  const BackupRequest first = Approve();
  base::Status s = Run(first);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(standIn->Setups().size(), 1u);
  EXPECT_TRUE(standIn->Active().empty());  // released
  // Compared with the earlier manifest, since the live volume has moved on by now.
  ExpectImageEqualsSource(first.BackupID, guid_, *atSnapshot);
  auto fin = CommanderFinalizes();
  ASSERT_EQ(fin.size(), 1u);
  ASSERT_EQ(fin[0].volumes_size(), 1);
  EXPECT_FALSE(fin[0].volumes(0).degraded());

  // A snapshot that cannot be made: the live volume is read, marked degraded, with one error.
  driver->afterSetup = nullptr;
  // Fails the next setup request only. The backup has to succeed all the same, by reading the live
  // volume.
  standIn->FailNext(snapshotdriver::StandInDriver::Request::kSetup, EIO);
  const BackupRequest second = Approve();
  s = Run(second);
  ASSERT_TRUE(s.ok()) << s.message();
  // No snapshot this time, so the image must match the volume as it is now, including the text the
  // hook wrote.
  ExpectImageEqualsSource(second.BackupID, guid_);
  fin = CommanderFinalizes();
  ASSERT_EQ(fin.size(), 2u);
  ASSERT_EQ(fin[1].volumes_size(), 1);
  EXPECT_TRUE(fin[1].volumes(0).degraded());
  EXPECT_EQ(fin[1].volumes(0).error_count(), 1);
  auto errors = storage_->store().Errors(second.BackupID, guid_);
  ASSERT_TRUE(errors.ok());
  ASSERT_EQ(errors->size(), 1u);
  EXPECT_THAT((*errors)[0].text(),
              ::testing::HasSubstr("failed to create volume " + guid_ + " snapshot"));
  // Losing the snapshot is reported as a full error, although the backup itself succeeds.
  EXPECT_FALSE((*errors)[0].warning());
}

TEST_F(BackupRunTest, UnavailableSnapshotViewIsRetriedOnceLive) {
  const std::string missing = snapshotdriver::MissingFacility({"losetup", "blkid"});
  if (!missing.empty()) GTEST_SKIP() << missing;
  ASSERT_TRUE(tv::WriteSampleTree(vol_->mountpoint()).ok());
  ASSERT_EQ(::mkdir(dir_.Path("driver").c_str(), 0755), 0);
  auto standIn = std::make_shared<snapshotdriver::StandInDriver>(dir_.Path("driver"));
  host_.snapshots.driver = standIn->Paths();
  host_.snapshots.control = standIn;
  // Notes for each view made whether it came from a snapshot, which gives the number and order of
  // the attempts.
  std::vector<bool> views;
  host_.wrapView = [&](std::shared_ptr<filesystem::Filesystem> view,
                       bool snapshot) -> std::shared_ptr<filesystem::Filesystem> {
    views.push_back(snapshot);
    // The live view is passed through untouched, so the second attempt can succeed.
    if (!snapshot) return view;
    return std::make_shared<VanishingView>(std::move(view));
  };
  const BackupRequest req = Approve();
  base::Status s = Run(req);
  ASSERT_TRUE(s.ok()) << s.message();
  // One try on the snapshot, then one on the live volume, and no third.
  EXPECT_THAT(views, ::testing::ElementsAre(true, false));
  // The snapshot of the abandoned attempt must be released too, not just that of a successful one.
  EXPECT_TRUE(standIn->Active().empty());
  ExpectImageEqualsSource(req.BackupID, guid_);
  auto fin = CommanderFinalizes();
  ASSERT_EQ(fin.size(), 1u);
  ASSERT_EQ(fin[0].volumes_size(), 1);
  EXPECT_TRUE(fin[0].volumes(0).degraded());
  // The retry discarded the first attempt's report and starts its count afresh.
  EXPECT_EQ(fin[0].volumes(0).error_count(), 0);
  auto errors = storage_->store().Errors(req.BackupID, guid_);
  ASSERT_TRUE(errors.ok());
  EXPECT_TRUE(errors->empty());
}

TEST_F(BackupRunTest, RetryReportsTheSnapshotErrorOfTheFirstAttemptAgain) {
  const std::string missing = snapshotdriver::MissingFacility({"losetup", "blkid"});
  if (!missing.empty()) GTEST_SKIP() << missing;
  ASSERT_TRUE(tv::WriteSampleTree(vol_->mountpoint()).ok());
  ASSERT_EQ(::mkdir(dir_.Path("driver").c_str(), 0755), 0);
  auto standIn = std::make_shared<snapshotdriver::StandInDriver>(dir_.Path("driver"));
  host_.snapshots.driver = standIn->Paths();
  host_.snapshots.control = standIn;
  // Only one setup is made to fail, so the snapshot error comes from the first attempt.
  standIn->FailNext(snapshotdriver::StandInDriver::Request::kSetup, EIO);
  // The first attempt falls back to the live view, which then vanishes; the retry's does not.
  int views = 0;
  host_.wrapView = [&](std::shared_ptr<filesystem::Filesystem> view,
                       bool) -> std::shared_ptr<filesystem::Filesystem> {
    // The counter is tested before it is raised: the first view sees 0 and gets wrapped, the
    // second sees 1 and is returned as it is.
    if (views++ > 0) return view;
    return std::make_shared<VanishingView>(std::move(view));
  };
  const BackupRequest req = Approve();
  base::Status s = Run(req);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(views, 2);
  ExpectImageEqualsSource(req.BackupID, guid_);
  auto errors = storage_->store().Errors(req.BackupID, guid_);
  ASSERT_TRUE(errors.ok());
  // The retry throws away the first attempt's report, which held this error. It therefore has to
  // be reported again: none would hide why the volume is degraded, two would count one failure
  // twice.
  ASSERT_EQ(errors->size(), 1u);
  EXPECT_THAT((*errors)[0].text(),
              ::testing::HasSubstr("failed to create volume " + guid_ + " snapshot"));
  auto fin = CommanderFinalizes();
  ASSERT_EQ(fin.size(), 1u);
  ASSERT_EQ(fin[0].volumes_size(), 1);
  EXPECT_TRUE(fin[0].volumes(0).degraded());
  EXPECT_EQ(fin[0].volumes(0).error_count(), 1);
}

TEST_F(BackupRunTest, BackupFinalizedByTheStorageOnlyIsFinalizedWithTheCommanderOnResume) {
  // A run that stopped between the two finalize calls: the storage refuses to reopen the backup.
  ASSERT_TRUE(tv::WriteSampleTree(vol_->mountpoint()).ok());
  // Makes the commander's finalize call fail once. The storage is finalized before it, so the
  // backup ends up closed on one side and open on the other.
  svc_.faults().Fail(bs::kFinalizeBackupMethod,
                     grpc::Status(grpc::StatusCode::UNAVAILABLE, "commander went away"));
  const BackupRequest req = Approve();
  base::Status s = Run(req);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.message(),
              ::testing::HasSubstr("failed to send commander finalize backup request"));
  ASSERT_EQ(Calls(StorageService::kFinalizeBackup), 1u);
  const uint64_t sent = SentDataBytes();

  s = Run(Approve(req.BackupID));
  ASSERT_TRUE(s.ok()) << s.message();
  // The resumed run sends no data and does not finalize the storage again; what was left to do is
  // the commander's call.
  EXPECT_EQ(SentDataBytes(), sent);
  EXPECT_EQ(Calls(StorageService::kFinalizeBackup), 1u);
  auto fin = CommanderFinalizes();
  ASSERT_EQ(fin.size(), 2u);  // the failed one and the one that went through
  EXPECT_EQ(fin[1].backup_id(), req.BackupID);
  ASSERT_EQ(fin[1].volumes_size(), 1);
  EXPECT_EQ(fin[1].volumes(0).id(), guid_);
  // The figures describe the first run, though this one read and sent nothing, so they have to
  // outlast the run that gathered them.
  EXPECT_EQ(fin[1].file_count(), 20);
  EXPECT_EQ(fin[1].actual_sent_size_bytes(), static_cast<int64_t>(sent));
  ExpectImageEqualsSource(req.BackupID, guid_);
}

TEST_F(BackupRunTest, FailedStampReportLeavesTheIndexStampUnchanged) {
  ASSERT_TRUE(tv::WriteFile(vol_->Path("a.txt"), "a").ok());
  // Refuses the hash report to the storage, which comes before the stamp is written to the index.
  svc_.faults().Fail(StorageService::kUpdateVolumeHash,
                     grpc::Status(grpc::StatusCode::UNAVAILABLE, "hash refused"));
  base::Status s = Run(Approve());
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.message(), ::testing::HasSubstr("failed to stamp volume tree - "
                                                "failed to send storage update hash request"));
  auto index = OpenIndex();
  ASSERT_NE(index, nullptr);
  auto stamp = index->GetTreeStamp();
  ASSERT_TRUE(stamp.ok());
  // The index takes a new stamp only once the storage has accepted it. Written earlier, the two
  // sides would disagree about the state of the tree after this failure.
  EXPECT_EQ(*stamp, kNoStamp);
  // The volume's identifier is recorded independently of the stamp and survives the failed run.
  auto id = index->GetVolumeID();
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, guid_);
  (void)index->Close();
}

TEST_F(BackupRunTest, FullTypeWipesTheIndexAndKeepsTheRecordedVolumeID) {
  ASSERT_TRUE(tv::WriteSampleTree(vol_->mountpoint()).ok());
  // An index that recorded another identifier for this volume keeps it.
  {
    // The block closes this handle before the backup opens the same index.
    auto index = OpenIndex();
    ASSERT_NE(index, nullptr);
    ASSERT_TRUE(index->SetVolumeID("recorded-volume").ok());
    (void)index->Close();
  }
  const BackupRequest first = Approve();
  base::Status s = Run(first);
  ASSERT_TRUE(s.ok()) << s.message();
  // The image is looked up under the recorded identifier and not under guid_: what the index says
  // wins over what the host reports.
  ExpectImageEqualsSource(first.BackupID, "recorded-volume");
  const uint64_t full = SentDataBytes();

  // Set between the runs, so the second backup starts from a filled index that it has to empty.
  storage_->UpdateKnobs([](bs::StorageKnobs& k) { k.forced_types = {{"*", dt::FULL}}; });
  const BackupRequest second = Approve();
  s = Run(second);
  ASSERT_TRUE(s.ok()) << s.message();
  // Everything travelled again.
  EXPECT_EQ(SentDataBytes() - full, full);
  ExpectImageEqualsSource(second.BackupID, "recorded-volume");
  auto index = OpenIndex();
  ASSERT_NE(index, nullptr);
  // The wipe clears the tree but must carry the identifier over, or later backups would store this
  // volume under another name.
  auto id = index->GetVolumeID();
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, "recorded-volume");
  auto stamp = index->GetTreeStamp();
  ASSERT_TRUE(stamp.ok());
  // The length of a UUID in text form; together with the next check it shows that the emptied
  // index was stamped anew.
  EXPECT_EQ(stamp->size(), 36u);
  EXPECT_NE(*stamp, kNoStamp);
  (void)index->Close();
}

}  // namespace
}  // namespace agent::tasks
