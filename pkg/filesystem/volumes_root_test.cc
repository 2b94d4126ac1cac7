// Volume discovery over real loop-mounted file systems (root only).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "pkg/filesystem/volumes.h"
#include "testing/snapshotdriver/snapshotdriver.h"
#include "testing/util/temp_dir.h"

namespace filesystem {
namespace {

using snapshotdriver::LoopVolume;

TEST(VolumesOnLoopDevicesTest, SupportedReadWriteVolumesOnceEach) {
  // A non-empty result becomes the skip reason, so a machine lacking one of these tools skips the
  // test instead of failing it.
  const std::string missing =
      snapshotdriver::MissingFacility({"losetup", "blkid", "mkfs.ext4", "mkfs.ext2", "mkfs.xfs",
                                       "mkfs.btrfs", "mkfs.vfat", "btrfs"});
  if (!missing.empty()) GTEST_SKIP() << missing;
  testing_util::TempDir dir;
  struct Image {
    std::string name, fstype;
    uint64_t mib;
    std::string options;
  };
  // The first four should be listed, while ext2 is not a supported type, ro is mounted read-only
  // and usb is marked removable further down. The usb entry has to stay last, because it is picked
  // up with vols.back().
  const std::vector<Image> images = {{"ext4", "ext4", 64, ""},    {"xfs", "xfs", 320, ""},
                                     {"btrfs", "btrfs", 128, ""}, {"vfat", "vfat", 64, ""},
                                     {"ext2", "ext2", 16, ""},    {"ro", "ext4", 16, "ro"},
                                     {"usb", "ext4", 16, ""}};
  std::vector<std::unique_ptr<LoopVolume>> vols;
  HostPaths host;
  host.byUUID = dir.Path("by-uuid");
  host.sysBlock = dir.Path("sys-block");
  ASSERT_EQ(::mkdir(host.byUUID.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(host.sysBlock.c_str(), 0755), 0);
  for (const Image& s : images) {
    auto v =
        LoopVolume::Create(dir.Path(s.name + ".img"), dir.Path(s.name), s.fstype, s.mib, s.options);
    // Only vfat may drop out, which leaves vols one shorter than images; the expected list below
    // relies on that difference.
    if (!v.ok() && s.fstype == "vfat") continue;  // a kernel without vfat
    ASSERT_TRUE(v.ok()) << s.name << ": " << v.status().message();
    // No udev here: make the link it would.
    auto uuid = (*v)->UUID();
    ASSERT_TRUE(uuid.ok()) << uuid.status().message();
    ASSERT_EQ(::symlink((*v)->device().c_str(), (host.byUUID + "/" + *uuid).c_str()), 0);
    vols.push_back(std::move(*v));
  }
  // The "usb" volume's device reports itself removable.
  const std::string usb = host.sysBlock + "/" + vols.back()->MajMin();
  ASSERT_EQ(::mkdir(usb.c_str(), 0755), 0);
  // WriteFile takes a path relative to the temporary folder, so that folder's prefix and the slash
  // after it are cut off.
  dir.WriteFile(usb.substr(dir.path().string().size() + 1) + "/removable", "1\n");
  // A bind mount of a folder of the ext4 volume does not make a second volume.
  ASSERT_EQ(::mkdir(dir.Path("ext4/sub").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.Path("bind").c_str(), 0755), 0);
  ASSERT_EQ(
      ::mount(dir.Path("ext4/sub").c_str(), dir.Path("bind").c_str(), nullptr, MS_BIND, nullptr),
      0);

  // host.mountinfo keeps its default, so this reads the machine's real mount table. The bind mount
  // is undone straight after the call, ahead of the next assertion, since a failed ASSERT returns
  // at once and would leave it mounted.
  auto found = GetVolumes(host);
  (void)::umount2(dir.Path("bind").c_str(), 0);
  ASSERT_TRUE(found.ok()) << found.status().message();
  std::vector<Volume> ours;
  for (const Volume& v : *found) {
    // The machine's own volumes may be listed too; only those mounted under the temporary folder
    // count here.
    if (v.Mountpoint.starts_with(dir.path().string())) ours.push_back(v);
  }
  std::vector<std::string> names;
  for (const Volume& v : ours) names.push_back(v.Mountpoint.substr(dir.path().string().size() + 1));
  std::vector<std::string> want = {"ext4", "xfs", "btrfs"};
  // Equal sizes mean no image was passed over, so vfat was mounted and must be listed.
  if (vols.size() == images.size()) want.push_back("vfat");
  EXPECT_THAT(names, testing::UnorderedElementsAreArray(want));

  for (const Volume& v : ours) {
    const auto it = std::find_if(vols.begin(), vols.end(),
                                 [&](const auto& l) { return l->mountpoint() == v.Mountpoint; });
    ASSERT_NE(it, vols.end());
    EXPECT_EQ(v.Device, (*it)->device());
    struct statfs st;
    ASSERT_EQ(::statfs(v.Mountpoint.c_str(), &st), 0);
    EXPECT_EQ(v.BlockSize, static_cast<int32_t>(st.f_frsize));
    EXPECT_EQ(v.TotalSize, static_cast<uint64_t>(st.f_frsize) * st.f_blocks) << v.Mountpoint;
    // Used counts the blocks not available to users, so the file system's own structures make it
    // non-zero even with no files written.
    EXPECT_GT(v.UsedSize, 0u);
    EXPECT_LT(v.UsedSize, v.TotalSize);
    auto uuid = (*it)->UUID();
    ASSERT_TRUE(uuid.ok());
    if (v.Filesystem == "ext4" || v.Filesystem == "xfs") {
      EXPECT_EQ(v.GUID, *uuid);
    } else if (v.Filesystem == "vfat") {
      EXPECT_EQ(v.GUID, *vfatSerialToVolumeUUID(*uuid));
    } else {
      // btrfs: the top-level subvolume's UUID, lower-cased.
      auto show = RunProgram({"btrfs", "subvolume", "show", v.Mountpoint});
      ASSERT_TRUE(show.ok());
      EXPECT_EQ(v.GUID, *parseBtrfsSubvolumeUUID(*show));
      // Thirty-two hex digits and four hyphens.
      EXPECT_EQ(v.GUID.size(), 36u);
    }
  }
}

}  // namespace
}  // namespace filesystem

namespace filesystem {
namespace {

TEST(MetadataWithoutXattrSupportTest, ReadsEmptyAndWritesSucceed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (mount)";
  testing_util::TempDir dir;
  const std::string mnt = dir.Path("ram");
  ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
  // ramfs keeps no extended attributes at all.
  if (::mount("none", mnt.c_str(), "ramfs", 0, nullptr) != 0) GTEST_SKIP() << "no ramfs here";
  // Lands inside the ramfs, which is mounted on the ram folder of this same temporary folder.
  dir.WriteFile("ram/f.txt", "x");
  auto fs = CreateRelativeFilesystem(mnt);
  auto info = fs->GetFileMetadata("f.txt", MetadataAll);
  FileMetadata md;
  md.XAttrs = {{"user.k", "v"}};
  // Both results are stored now and checked after the unmount, so a failed assertion on them
  // cannot leave the ramfs mounted. MNT_DETACH lets the unmount go through even while something
  // still holds the mount open.
  base::Status set = fs->SetFileMetadata("f.txt", MetadataXAttrs, md);
  (void)::umount2(mnt.c_str(), MNT_DETACH);
  ASSERT_TRUE(info.ok()) << info.status().message();
  EXPECT_TRUE(info->XAttrs.empty());
  EXPECT_TRUE(info->ACL.empty());
  EXPECT_TRUE(set.ok()) << set.message();
}

}  // namespace
}  // namespace filesystem
