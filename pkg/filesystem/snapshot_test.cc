/*
 * Checks the snapshot code without a real driver or block device. One test compares the request
 * numbers and the set-up record with the kernel's own encoding macros and with expected bytes. The
 * others run the whole flow against a fixture mount table, information file and control file,
 * while a recording control notes each request in order. Their fixture device is an ordinary file,
 * so the flow can get as far as the mount and no further. What they verify is the order of
 * requests, the error texts and the clean-up after each failure.
 */
#include "pkg/filesystem/snapshot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "testing/util/temp_dir.h"

namespace filesystem {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

TEST(DriverInterfaceTest, RequestNumbersAndSetupRecord) {
  // _IOC packs direction, size, type and number into one word. Here write (1) goes to bit 30, 40
  // (0x28) to bit 16, 0x91 to bit 8 and 1 to the lowest byte, giving 0x40289101.
  EXPECT_EQ(ioctlSetup, static_cast<unsigned long>(_IOC(_IOC_WRITE, ioctlMagic, 1, 40)));
  EXPECT_EQ(ioctlDestroy, static_cast<unsigned long>(_IOC(_IOC_WRITE, ioctlMagic, 4, 4)));
  EXPECT_EQ(ioctlGetFree, static_cast<unsigned long>(_IOC(_IOC_READ, ioctlMagic, 9, 4)));

  SetupParams p{.bdev = "/dev/sda1", .cow = "/x/.orvel/snapshot/cow", .minor = 2};
  // The addresses are plain numbers here and are never followed. Bytes 8 to 15, which hold the
  // second address, are not compared.
  const auto r = ioctlSetupParams(0x1122334455667788, 0x99, p);
  const std::vector<uint8_t> bytes(r.begin(), r.end());
  EXPECT_THAT(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 8),
              ElementsAre(0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11));
  // The expected bytes assume a little-endian machine: the default cache size 33554432 is
  // 0x02000000, stored as 0, 0, 0, 2.
  EXPECT_THAT(std::vector<uint8_t>(bytes.begin() + 16, bytes.end()),
              ElementsAre(0, 0, 0, 0, 0, 0, 0, 0,    // preallocated MiB
                          0, 0, 0, 2, 0, 0, 0, 0,    // 32 MiB cache
                          2, 0, 0, 0, 0, 0, 0, 0));  // minor, reserved
}

// Records the requests; GET_FREE answers `free`.
class RecordingControl final : public DriverControl {
 public:
  base::Result<int32_t> GetFree() override {
    calls.push_back("GET_FREE");
    return free;
  }
  base::Status Setup(const SetupParams& p) override {
    // The text has the minor first, then the device and the copy-on-write path; the tests match
    // against this order.
    calls.push_back(fmt::format("SETUP {} {} {}", p.minor, p.bdev, p.cow));
    return setup;
  }
  base::Status Destroy(uint32_t minor) override {
    calls.push_back(fmt::format("DESTROY {}", minor));
    // DESTROY succeeds for any minor, so an error seen by a test comes from another step.
    return base::Status();
  }
  // A negative value makes the driver look exhausted; 0 is a valid minor. The default-constructed
  // status below stands for success.
  int32_t free = 5;
  base::Status setup;
  std::vector<std::string> calls;
};

// A volume described by a fixture mount table; the driver's files are fixture files.
class SnapshotFlowTest : public testing::Test {
 protected:
  void SetUp() override {
    // The fixture folders take their owner from the process, so without root the ownership check
    // would reject them before the flow begins.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (the hidden folder must be root's)";
    vol_ = dir_.Path("vol");
    ASSERT_EQ(::mkdir(vol_.c_str(), 0755), 0);
    dir_.WriteFile("dev/sda1", "");
    ASSERT_EQ(::mkdir(dir_.Path("dev/by-label").c_str(), 0755), 0);
    // The mount table names the device through this link, so the tests can tell whether the code
    // passes on and compares the resolved name, dev/sda1.
    ASSERT_EQ(::symlink(dir_.Path("dev/sda1").c_str(), dir_.Path("dev/by-label/data").c_str()), 0);
    opts_.host.mountinfo = dir_.Path("mountinfo");
    // The control file is only named here, not created: to the code the driver is absent until
    // DriverPresent writes it.
    opts_.driver = {.controlDevice = dir_.Path("ctl"),
                    .infoFile = dir_.Path("info"),
                    .devicePrefix = dir_.Path("orvel")};
    opts_.control = control_;
    // Two volumes: an ext4 one at vol_, whose source is the link, and a btrfs one at "bt", which
    // exists in the table alone.
    dir_.WriteFile("mountinfo",
                   fmt::format("1 0 8:1 / {} rw - ext4 {} rw\n2 0 0:9 / {} rw - btrfs /dev/b rw\n",
                               vol_, dir_.Path("dev/by-label/data"), dir_.Path("bt")));
    // A valid but empty device list, meaning that no earlier snapshot has to be released.
    dir_.WriteFile("info", R"({"version":"1","devices":[]})");
  }
  void DriverPresent() { dir_.WriteFile("ctl", ""); }
  std::string Cow() { return vol_ + "/.orvel/snapshot/cow"; }

  testing_util::TempDir dir_;
  std::string vol_;
  std::shared_ptr<RecordingControl> control_ = std::make_shared<RecordingControl>();
  SnapshotOptions opts_;
};

TEST_F(SnapshotFlowTest, UnsupportedWithoutDriverOrForZfsAndBtrfs) {
  EXPECT_FALSE(SnapshottingSupported(vol_, opts_));
  auto s = createVolumeSnapshot(vol_, opts_);
  // This text tells a missing driver from an unsuitable file system, which yields the bare
  // "unsupported operation" below; both are of the same kind.
  EXPECT_EQ(s.status().message(), "orvelbd: unsupported operation");
  EXPECT_TRUE(base::Is(s.status(), base::kUnsupported));

  DriverPresent();
  EXPECT_TRUE(SnapshottingSupported(vol_, opts_));
  EXPECT_FALSE(SnapshottingSupported(dir_.Path("bt"), opts_));
  s = createVolumeSnapshot(dir_.Path("bt"), opts_);
  EXPECT_TRUE(base::Is(s.status(), base::kUnsupported));
  EXPECT_EQ(s.status().message(), "unsupported operation");

  // Not a mount point: supported answers by the driver alone, a snapshot fails.
  EXPECT_TRUE(SnapshottingSupported(dir_.Path("elsewhere"), opts_));
  auto v = CreateSnapshotFilesystem(dir_.Path("elsewhere"), opts_);
  EXPECT_EQ(v.status().message(),
            fmt::format("failed to create {0} snapshot - mountpoint {0} not found in mountinfo",
                        dir_.Path("elsewhere")));
  // None of these refusals may reach the driver, not even to reserve a minor.
  EXPECT_TRUE(control_->calls.empty());
}

TEST_F(SnapshotFlowTest, TrackedSnapshotIsReleasedFirstAndMountFailureReleasesTheNewOne) {
  DriverPresent();
  // The driver still tracks minor 1 for the volume's device, under its resolved name.
  dir_.WriteFile("info", fmt::format(R"({{"devices":[{{"minor":1,"block_device":"{}"}}]}})",
                                     dir_.Path("dev/sda1")));
  // The tracked device is matched by its resolved name, although the mount table lists the link.
  // The run then releases minor 1, reserves 5, sets it up, fails to mount it and gives 5 back.
  auto s = createVolumeSnapshot(vol_, opts_);
  // The fixture device node cannot be mounted.
  EXPECT_THAT(
      s.status().message(),
      HasSubstr(fmt::format("mount {}5 on {}/.orvel/snapshot/mnt: ", dir_.Path("orvel"), vol_)));
  // The driver is given the copy-on-write file through the snapshot folder's handle.
  EXPECT_THAT(control_->calls,
              ElementsAre("DESTROY 1", "GET_FREE",
                          testing::MatchesRegex(fmt::format("SETUP 5 {} /proc/self/fd/[0-9]+/cow",
                                                            dir_.Path("dev/sda1"))),
                          "DESTROY 5"));
  struct stat st;
  EXPECT_NE(::lstat(Cow().c_str(), &st), 0);
}

TEST_F(SnapshotFlowTest, FailuresBeforeAndAtSetUp) {
  DriverPresent();
  control_->free = -1;
  auto s = createVolumeSnapshot(vol_, opts_);
  EXPECT_EQ(s.status().message(), "no orvelbd minor available to reserve");
  // No minor was reserved, so there is nothing to destroy.
  EXPECT_THAT(control_->calls, ElementsAre("GET_FREE"));

  control_->calls.clear();
  // Minor 0 also proves that zero is not taken for "none".
  control_->free = 0;
  control_->setup = base::Status::Error("Device or resource busy");
  s = createVolumeSnapshot(vol_, opts_);
  // The message names the copy-on-write file by its path on the volume, while the request itself
  // carries the path through the folder's handle.
  EXPECT_EQ(
      s.status().message(),
      fmt::format("orvelbd setup snap on {} (cow {}): ioctl SETUP_SNAP: Device or resource busy",
                  dir_.Path("dev/sda1"), Cow()));
  // DESTROY follows even though the set-up failed, because the minor had been reserved by then.
  EXPECT_THAT(control_->calls,
              ElementsAre("GET_FREE", testing::StartsWith("SETUP 0"), "DESTROY 0"));

  dir_.WriteFile("info", "{not json");
  s = createVolumeSnapshot(vol_, opts_);
  EXPECT_THAT(s.status().message(), testing::StartsWith("parse " + dir_.Path("info") + ": "));
  // 600 nested arrays exceed the limit of 512, so the depth is refused with its own message rather
  // than parsed.
  dir_.WriteFile("info", R"({"devices":)" + std::string(600, '[') + std::string(600, ']') + "}");
  s = createVolumeSnapshot(vol_, opts_);
  EXPECT_EQ(s.status().message(),
            "parse " + dir_.Path("info") + ": JSON nested deeper than 512 levels");
}

TEST_F(SnapshotFlowTest, PlantedLinksInTheHiddenFolderFailSafely) {
  DriverPresent();
  // A user who can write the volume's root plants .orvel as a link to a folder of root's.
  ASSERT_EQ(::mkdir(dir_.Path("victim").c_str(), 0755), 0);
  // The link's target belongs to root, so a check that followed the link would find nothing wrong
  // with the owner. The link itself has to be refused.
  ASSERT_EQ(::symlink(dir_.Path("victim").c_str(), (vol_ + "/.orvel").c_str()), 0);
  auto s = createVolumeSnapshot(vol_, opts_);
  EXPECT_EQ(s.status().message(),
            fmt::format("create snapshot mount dir on {0}: {0}/.orvel is not a directory", vol_));
  EXPECT_TRUE(control_->calls.empty());
  struct stat st;
  // Nothing was created through the link either.
  EXPECT_NE(::lstat(dir_.Path("victim/snapshot").c_str(), &st), 0);

  // A hidden folder owned by someone else is refused too.
  ASSERT_EQ(::unlink((vol_ + "/.orvel").c_str()), 0);
  ASSERT_EQ(::mkdir((vol_ + "/.orvel").c_str(), 0755), 0);
  ASSERT_EQ(::chown((vol_ + "/.orvel").c_str(), 1000, 1000), 0);
  s = createVolumeSnapshot(vol_, opts_);
  EXPECT_THAT(s.status().message(), HasSubstr(".orvel is not owned by root"));

  // A copy-on-write entry left as a link is removed, never followed.
  ASSERT_EQ(::chown((vol_ + "/.orvel").c_str(), 0, 0), 0);
  ASSERT_EQ(::mkdir((vol_ + "/.orvel/snapshot").c_str(), 0755), 0);
  dir_.WriteFile("precious", "keep");
  ASSERT_EQ(::symlink(dir_.Path("precious").c_str(), Cow().c_str()), 0);
  // With no minor available the run stops right after the leftovers are cleared, so the checks
  // below see the removal alone.
  control_->free = -1;
  s = createVolumeSnapshot(vol_, opts_);
  EXPECT_EQ(s.status().message(), "no orvelbd minor available to reserve");
  EXPECT_NE(::lstat(Cow().c_str(), &st), 0);
  EXPECT_EQ(testing_util::TempDir::ReadFile(dir_.Path("precious")), "keep");
}

}  // namespace
}  // namespace filesystem
