// Snapshots taken for real through the stand-in driver on loop-mounted volumes (root only).
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <iterator>
#include <memory>
#include <string>

#include "pkg/filesystem/snapshot.h"
#include "testing/snapshotdriver/snapshotdriver.h"
#include "testing/util/temp_dir.h"

namespace filesystem {
namespace {

using snapshotdriver::LoopVolume;
using snapshotdriver::StandInDriver;
using testing::HasSubstr;

// An open failure comes back as the error text in angle brackets, so a failed comparison shows the
// cause instead of an empty string. A read error ends the loop just as end of data does, and the
// caller then compares the bytes gathered so far.
std::string ReadAll(Filesystem& fs, const std::string& path) {
  auto f = fs.ReadFile(path);
  if (!f.ok()) return "<" + f.status().message() + ">";
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = (*f)->Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

class SnapshotOnLoopTest : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // The skip comes before anything is created or mounted, and gtest does not run the test body
    // after a skip in SetUp.
    const std::string missing =
        snapshotdriver::MissingFacility({"losetup", "findmnt", "mkfs." + GetParam()});
    if (!missing.empty()) GTEST_SKIP() << missing;
    ASSERT_EQ(::mkdir(dir_.Path("driver").c_str(), 0755), 0);
    // XFS gets a larger image than ext4, 320 against 64, since newer mkfs.xfs versions refuse very
    // small volumes.
    auto v = LoopVolume::Create(dir_.Path("vol.img"), dir_.Path("vol"), GetParam(),
                                GetParam() == "xfs" ? 320 : 64);
    ASSERT_TRUE(v.ok()) << v.status().message();
    vol_ = std::move(*v);
    driver_ = std::make_shared<StandInDriver>(dir_.Path("driver"));
    opts_.driver = driver_->Paths();
    // The code under test and the tests share one driver object: a failure armed through driver_
    // hits the next matching request made through opts_, and the requests can be read back
    // afterwards.
    opts_.control = driver_;
    // Written through the mounted volume before a snapshot exists; this is the content a
    // point-in-time copy must keep showing.
    dir_.WriteFile("vol/data/file.txt", "before");
  }

  // Nothing of a snapshot is left: no mount, loop device, device node or copy-on-write file.
  void ExpectNothingLeft() {
    const std::string cow = vol_->mountpoint() + "/.orvel/snapshot/cow";
    EXPECT_FALSE(snapshotdriver::IsMounted(vol_->mountpoint() + "/.orvel/snapshot/mnt"));
    EXPECT_TRUE(driver_->Active().empty());
    // lstat looks at the entry itself, so even a dangling link would count as left behind.
    struct stat st;
    EXPECT_NE(::lstat(cow.c_str(), &st), 0) << "copy-on-write file left";
    for (uint32_t minor = 0; minor < 4; ++minor) {
      const std::string node = fmt::format("{}{}", driver_->Paths().devicePrefix, minor);
      EXPECT_NE(::lstat(node.c_str(), &st), 0) << node;
    }
  }

  // Members are destroyed in reverse order, so the volume goes before the temporary folder that
  // holds its image and its mount point.
  testing_util::TempDir dir_;
  std::unique_ptr<LoopVolume> vol_;
  std::shared_ptr<StandInDriver> driver_;
  SnapshotOptions opts_;
};

TEST_P(SnapshotOnLoopTest, ReadsThePointInTimeCopyAndReleasesEverything) {
  EXPECT_TRUE(SnapshottingSupported(vol_->mountpoint(), opts_));
  auto view = CreateSnapshotFilesystem(vol_->mountpoint(), opts_);
  ASSERT_TRUE(view.ok()) << view.status().message();
  // The new text is longer than the old one, so a view that mixed live size with snapshot data, or
  // the reverse, would show in the comparisons below.
  dir_.WriteFile("vol/data/file.txt", "after, and longer");
  dir_.WriteFile("vol/data/new.txt", "new");

  EXPECT_EQ(ReadAll(**view, "data/file.txt"), "before");
  // A leading slash is taken from the view's root, not from the host's, so both spellings reach
  // the same file.
  EXPECT_EQ(ReadAll(**view, "/data/file.txt"), "before");
  EXPECT_FALSE((*view)->GetFileMetadata("data/new.txt", MetadataStat).ok());
  auto root = (*view)->GetFileMetadata(".", MetadataStat);
  ASSERT_TRUE(root.ok());
  // The root's name is the last part of the mount directory's path, not of the volume's mount
  // point.
  EXPECT_EQ(root->Name, "mnt");
  EXPECT_EQ(driver_->Setups().at(0).bdev, vol_->device());
  EXPECT_TRUE(snapshotdriver::IsMounted(vol_->mountpoint() + "/.orvel/snapshot/mnt"));

  // A failed release reaches whoever closes the view; closing again finishes it.
  driver_->FailNext(StandInDriver::Request::kDestroy, EIO);
  // This Close has already unmounted the snapshot and removed the copy-on-write file; only DESTROY
  // failed. The next Close therefore has just that request left to repeat.
  EXPECT_EQ((*view)->Close().message(),
            "failed to release snapshot - ioctl DESTROY: Input/output error");
  EXPECT_TRUE((*view)->Close().ok());
  ExpectNothingLeft();
  // Releasing the snapshot must leave the live volume with its later content.
  EXPECT_EQ(testing_util::TempDir::ReadFile(dir_.Path("vol/data/file.txt")), "after, and longer");
}

TEST_P(SnapshotOnLoopTest, SnapshotLeftByACrashIsReleasedBeforeTheNextOne) {
  // The volume's top folder belongs to a user, and so does the root of the snapshot's file system
  // that the crash left mounted on the mount directory.
  ASSERT_EQ(::chown(vol_->mountpoint().c_str(), 1000, 1000), 0);
  auto first = createVolumeSnapshot(vol_->mountpoint(), opts_);
  ASSERT_TRUE(first.ok()) << first.status().message();
  // Destroying the object without Close releases nothing, which is what makes it usable as a
  // crash: the mount, the minor and the copy-on-write file all stay, as the active count of 1
  // confirms for the driver.
  first->reset();  // the process died: nothing released
  ASSERT_EQ(driver_->Active().size(), 1u);

  dir_.WriteFile("vol/data/file.txt", "second");
  // The leftover mount covers the mount directory with a root owned by uid 1000, so this succeeds
  // only if the ownership check does not mistake that root for the directory underneath.
  auto second = createVolumeSnapshot(vol_->mountpoint(), opts_);
  ASSERT_TRUE(second.ok()) << second.status().message();
  // The leftover snapshot held minor 0 and is destroyed exactly once, before the second one is
  // closed.
  EXPECT_THAT(driver_->Destroys(), testing::ElementsAre(0u));
  EXPECT_EQ(driver_->Setups().size(), 2u);
  auto view = CreateRelativeFilesystem((*second)->GetMountpoint());
  EXPECT_EQ(ReadAll(*view, "data/file.txt"), "second");
  EXPECT_TRUE((*second)->Close().ok());
  ExpectNothingLeft();
}

// All cases run on the same volume and driver, so anything one case left behind would disturb the
// next; hence the full check at the end of each round. They follow the order of the steps: reserve
// a minor, set it up, mount it.
TEST_P(SnapshotOnLoopTest, AFailureAtEachStepReleasesWhatWasSetUp) {
  struct Case {
    const char* name;
    std::function<void()> arm;
    const char* message;
  };
  const Case cases[] = {
      {"GET_FREE fails", [&] { driver_->FailNext(StandInDriver::Request::kGetFree, ENOTTY); },
       "ioctl GET_FREE: Inappropriate ioctl for device"},
      {"no minor free", [&] { driver_->SetExhausted(true); },
       "no orvelbd minor available to reserve"},
      {"SETUP_SNAP fails", [&] { driver_->FailNext(StandInDriver::Request::kSetup, ENOMEM); },
       "ioctl SETUP_SNAP: Cannot allocate memory"},
      {"mount fails", [&] { driver_->CorruptNextCopy(); }, "mount "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arm();
    auto view = CreateSnapshotFilesystem(vol_->mountpoint(), opts_);
    // Exhaustion is a setting that would carry over into the following cases, so it is cleared
    // after each round, whether or not the case set it.
    driver_->SetExhausted(false);
    ASSERT_FALSE(view.ok());
    EXPECT_THAT(view.status().message(),
                HasSubstr(fmt::format("failed to create {} snapshot - ", vol_->mountpoint())));
    EXPECT_THAT(view.status().message(), HasSubstr(c.message));
    ExpectNothingLeft();
  }
}

TEST_P(SnapshotOnLoopTest, ReleaseRunsEveryStepAndRetriesOnlyWhatFailed) {
  auto snap = createVolumeSnapshot(vol_->mountpoint(), opts_);
  ASSERT_TRUE(snap.ok()) << snap.status().message();
  const std::string mnt = (*snap)->GetMountpoint();
  // A busy mount directory is detached lazily.
  const int busy = ::open((mnt + "/data/file.txt").c_str(), O_RDONLY | O_CLOEXEC);
  // The open file keeps the mount in use, so a plain unmount would fail with EBUSY while this
  // descriptor lives.
  ASSERT_GE(busy, 0);
  driver_->FailNext(StandInDriver::Request::kDestroy, EBUSY);
  base::Status s = (*snap)->Close();
  // Only the DESTROY failure is reported, which shows that the unmount counted as a success
  // despite the open file, and that the later removal of the copy-on-write file still ran.
  EXPECT_EQ(s.message(), "ioctl DESTROY: Device or resource busy");
  EXPECT_FALSE(snapshotdriver::IsMounted(mnt));
  struct stat st;
  EXPECT_NE(::lstat((vol_->mountpoint() + "/.orvel/snapshot/cow").c_str(), &st), 0);
  ::close(busy);

  EXPECT_TRUE((*snap)->Close().ok());
  // Two requests for minor 0: the one that failed and its repeat. The third Close below must not
  // add another.
  EXPECT_THAT(driver_->Destroys(), testing::ElementsAre(0u, 0u));
  EXPECT_TRUE((*snap)->Close().ok());  // fully released: only logs
  EXPECT_EQ(driver_->Destroys().size(), 2u);
  ExpectNothingLeft();
}

TEST_P(SnapshotOnLoopTest, ForeignMountOnTheSnapshotFolderIsUnmountedWithoutDestroy) {
  ASSERT_EQ(::mkdir((vol_->mountpoint() + "/.orvel").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((vol_->mountpoint() + "/.orvel/snapshot").c_str(), 0755), 0);
  // Another file system, unknown to the driver, occupies the mount directory. It has to be
  // unmounted to make room, but there is no minor that belongs to it.
  auto other = LoopVolume::Create(dir_.Path("other.img"),
                                  vol_->mountpoint() + "/.orvel/snapshot/mnt", "ext4", 16);
  ASSERT_TRUE(other.ok()) << other.status().message();
  auto snap = createVolumeSnapshot(vol_->mountpoint(), opts_);
  ASSERT_TRUE(snap.ok()) << snap.status().message();
  // Checked before Close, which sends a DESTROY of its own for the new snapshot.
  EXPECT_TRUE(driver_->Destroys().empty());
  auto view = CreateRelativeFilesystem((*snap)->GetMountpoint());
  // The file exists on the tested volume and not on the ext4 one, so reading it proves which of
  // them is mounted here.
  EXPECT_EQ(ReadAll(*view, "data/file.txt"), "before");
  EXPECT_TRUE((*snap)->Close().ok());
  ExpectNothingLeft();
}

// The user who owns the volume's top folder swaps the checked hidden folder for a link to a folder
// of theirs between the check and the use. The snapshot is set up in the folder that was checked,
// and fails since its mount directory's name no longer leads to it; nothing is mounted, written
// or removed in the user's folder, and nothing is left.
TEST_P(SnapshotOnLoopTest, AHiddenFolderSwappedForALinkIsNotFollowed) {
  ASSERT_EQ(::chown(vol_->mountpoint().c_str(), 1000, 1000), 0);
  const std::string hidden = vol_->mountpoint() + "/.orvel";
  const std::string elsewhere = dir_.Path("elsewhere");
  // The user's folder has the same layout as the real one, with both a cow file and a mnt
  // directory, so a followed link would find all it needs and the damage would be visible.
  dir_.WriteFile("elsewhere/snapshot/cow", "keep");
  ASSERT_EQ(::mkdir((elsewhere + "/snapshot/mnt").c_str(), 0755), 0);
  // Runs after the folders passed their check and before they are used. An ASSERT inside the
  // lambda leaves only the lambda, not the test.
  opts_.afterFolderCheck = [&] {
    ASSERT_EQ(::rename(hidden.c_str(), (hidden + "-moved").c_str()), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), hidden.c_str()), 0);
  };
  auto snap = createVolumeSnapshot(vol_->mountpoint(), opts_);
  EXPECT_EQ(snap.status().message(),
            hidden + "/snapshot/mnt no longer leads to the snapshot: its folders were replaced");
  // The set-up did take place: the swap is noticed only once the snapshot is mounted, when the
  // name is compared with what the handle leads to.
  EXPECT_EQ(driver_->Setups().size(), 1u);
  EXPECT_FALSE(snapshotdriver::IsMounted(elsewhere + "/snapshot/mnt"));
  EXPECT_TRUE(testing_util::TempDir::ReadFile(elsewhere + "/snapshot/cow") == "keep");
  // A default-constructed iterator marks the end, so the distance is the number of entries: cow
  // and mnt, with nothing added or removed.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(elsewhere + "/snapshot"), {}), 2);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(elsewhere + "/snapshot/mnt"), {}), 0);
  // The folder that was checked held the snapshot, and nothing of it is left.
  EXPECT_FALSE(snapshotdriver::IsMounted(hidden + "-moved/snapshot/mnt"));
  struct stat st;
  EXPECT_NE(::lstat((hidden + "-moved/snapshot/cow").c_str(), &st), 0);
  EXPECT_TRUE(driver_->Active().empty());
}

// The name generator ends each test's name with its file system, as in ".../ext4", instead of an
// index.
INSTANTIATE_TEST_SUITE_P(FileSystems, SnapshotOnLoopTest, testing::Values("ext4", "xfs"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace filesystem
