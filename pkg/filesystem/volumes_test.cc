/*
 * Checks volume discovery without root or real devices. The first tests feed literal text to the
 * parsing steps and to the JSON form. The fixture tests build a pretend host in a temporary
 * folder, write a mount table into it and pass its paths to GetVolumes, so parsing, filtering,
 * identifier lookup and measuring run together. Mount points there are plain folders, so every
 * size comes from the file system that holds the temporary folder. Each test writes its own mount
 * table, because the fixture leaves that file absent.
 */
#include "pkg/filesystem/volumes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "testing/util/temp_dir.h"

namespace filesystem {
namespace {

using testing::ElementsAre;

TEST(MountInfoTest, ParsesLinesAndSkipsMalformedOnes) {
  auto e =
      parseMountInfoLine("29 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw,errors=remount-ro");
  ASSERT_TRUE(e.ok());
  // The optional field shared:1 is passed over, and the options kept are those before the
  // separator, not the rw,errors=remount-ro at the end.
  EXPECT_EQ(*e, (mountInfoEntry{"8:2", "/", "/", "rw,relatime", "ext4", "/dev/sda2"}));
  // No optional fields: separator at position 6.
  EXPECT_TRUE(parseMountInfoLine("30 29 0:25 / /sys rw - sysfs sysfs rw").ok());
  // In turn: the options are missing, so the separator comes one position early; the source is
  // missing after the type; there is no separator at all.
  for (const char* bad : {"30 29 0:25 / /sys - sysfs sysfs rw", "30 29 0:25 / /sys rw - ext4",
                          "30 29 0:25 / /sys rw ext4 /dev/x rw"}) {
    EXPECT_EQ(parseMountInfoLine(bad).status().message(), "malformed mountinfo line") << bad;
  }
  // Escaped blanks, tabs and backslashes are decoded as getmntent does.
  e = parseMountInfoLine("31 1 8:3 /a\\134b /mnt/with\\040blank\\011tab rw - xfs /dev/x\\040y rw");
  // Octal 134 is a backslash, 040 a blank and 011 a tab.
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->FSRoot, "/a\\b");
  EXPECT_EQ(e->Target, "/mnt/with blank\ttab");
  EXPECT_EQ(e->Source, "/dev/x y");

  const auto entries = parseMountInfoData(
      "  29 1 8:2 / / rw - ext4 /dev/sda2 rw\n\n"
      "30 29 0:25 / /sys rw - sysfs sysfs rw\n"
      "garbage\n"
      "31 1 8:3 / /boot rw - ext3 /dev/sda3 rw\n"
      "32 1 8:4 / /data rw - btrfs /dev/sda4 rw\n");
  // Of five non-empty lines, sysfs and ext3 are dropped as unsupported and the garbage line as
  // malformed. The survivors keep table order, and leading blanks do no harm.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Target, "/");
  EXPECT_EQ(entries[1].FSType, "btrfs");
}

TEST(VolumeIdentifierTest, Forms) {
  // The eight hex digits of the serial fill the low end of an otherwise zero UUID, in lower case.
  EXPECT_EQ(*vfatSerialToVolumeUUID("1A2B-3C4D"), "00000000-0000-0000-0000-00001a2b3c4d");
  EXPECT_EQ(*vfatSerialToVolumeUUID(" 1a2b-3c4d\n"), "00000000-0000-0000-0000-00001a2b3c4d");
  // Seven digits are refused for their form, before any number parsing, hence the different
  // message from the next case.
  EXPECT_EQ(vfatSerialToVolumeUUID("1A2B-3C4").status().message(),
            "invalid vfat serial \"1A2B-3C4\"");
  // The number parser's own text comes after the context.
  EXPECT_EQ(vfatSerialToVolumeUUID("1a2b-3c4g").status().message(),
            "parse vfat serial \"1a2b-3c4g\": strconv.ParseUint: parsing \"1A2B3C4G\": invalid "
            "syntax");

  // The decimal guid is 0xab54a98ceb1f0ad2, and its sixteen hex digits fill the last two groups.
  EXPECT_EQ(*zfsGuidToVolumeUUID("12345678901234567890"), "00000000-0000-0000-ab54-a98ceb1f0ad2");
  // This is 2^64, one more than 64 bits can hold. The leading blank is trimmed before the text is
  // quoted in the message.
  EXPECT_EQ(zfsGuidToVolumeUUID(" 18446744073709551616").status().message(),
            "parse ZFS guid \"18446744073709551616\": strconv.ParseUint: parsing "
            "\"18446744073709551616\": value out of range");
  EXPECT_EQ(zfsGuidToVolumeUUID("12x").status().message(),
            "parse ZFS guid \"12x\": strconv.ParseUint: parsing \"12x\": invalid syntax");

  // The Parent and Received lines must not be taken for the UUID line, and a dash stands for no
  // value, so the search carries on to the last line.
  EXPECT_EQ(*parseBtrfsSubvolumeUUID("data\n\tName: <FS_TREE>\n\tParent UUID: 1111\n"
                                     "\tReceived UUID: 2222\n\tUUID: -\n"
                                     "\tUUID:  0A1B2C3D-AAAA-BBBB-CCCC-DDDDEEEEFFFF\n"),
            "0a1b2c3d-aaaa-bbbb-cccc-ddddeeeeffff");
  EXPECT_EQ(parseBtrfsSubvolumeUUID("x\n\tUUID: -\n").status().message(),
            "no subvolume UUID in output");
  EXPECT_EQ(parseBtrfsSubvolumeUUID(" \n").status().message(), "empty btrfs subvolume show output");

  EXPECT_TRUE(isReadOnly("ro,relatime"));
  // An ro that comes after rw does not count, and rox shows that ro must be a whole option.
  EXPECT_FALSE(isReadOnly("rw,ro"));
  EXPECT_FALSE(isReadOnly(""));
  EXPECT_FALSE(isReadOnly("rox"));
}

TEST(VolumeTest, JSONForm) {
  const Volume v{.Mountpoint = "/mnt/<data>",
                 .Filesystem = "ext4",
                 .Device = "/dev/sda2",
                 .GUID = "0a1b",
                 .TotalSize = 18446744073709551615u,
                 .UsedSize = 0,
                 .BlockSize = 4096};
  EXPECT_EQ(v.ToJSON(),
            R"({"mountpoint":"/mnt/\u003cdata\u003e","filesystem":"ext4","device":"/dev/sda2",)"
            R"("guid":"0a1b","total":18446744073709551615,"used":0,"block":4096})");
  auto back = Volume::FromJSON(v.ToJSON());
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ(*back, v);
  auto partial = Volume::FromJSON(R"({"guid":"g","other":1,"block":-1})");
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ(*partial, (Volume{.GUID = "g", .BlockSize = -1}));
  // In turn: not an object, cut short, negative for an unsigned field, 2^32 for a 32-bit field,
  // and a number where a string belongs.
  for (const char* bad :
       {"[]", "{", R"({"total":-1})", R"({"block":4294967296})", R"({"guid":7})"}) {
    EXPECT_FALSE(Volume::FromJSON(bad).ok()) << bad;
  }
}

// A host made of fixture files: mount table, by-UUID links to stand-in device files, sysfs.
class FixtureHostTest : public testing::Test {
 protected:
  void SetUp() override {
    host_.mountinfo = dir_.Path("mountinfo");
    host_.byUUID = dir_.Path("by-uuid");
    host_.sysBlock = dir_.Path("sys/dev/block");
    ASSERT_EQ(::mkdir(host_.byUUID.c_str(), 0755), 0);
    for (const char* d : {"sda1", "sda2", "sdb1", "sdc1", "sdd1"})
      dir_.WriteFile(std::string("dev/") + d, "");
    Link("uuid-a", "sda1");
    Link("uuid-b", "sda2");
    Link("uuid-usb", "sdb1");
    Link("1A2B-3C4D", "sdc1");
    // Not a valid vfat serial, so the badfat mount that uses this device has to be excluded.
    Link("ABC", "sdd1");
    // 8:17 is a partition whose disk is removable.
    dir_.WriteFile("sys/devices/sdb/removable", "1\n");
    dir_.WriteFile("sys/devices/sdb/sdb1/partition", "1");
    // mkdir makes one level at a time; the sys folder itself already exists thanks to the files
    // written above.
    ASSERT_EQ(::mkdir(dir_.Path("sys/dev").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(host_.sysBlock.c_str(), 0755), 0);
    // As in the real sysfs, the device number is a link into the devices tree, so the disk's
    // removable file is found one level above the partition.
    ASSERT_EQ(
        ::symlink(dir_.Path("sys/devices/sdb/sdb1").c_str(), (host_.sysBlock + "/8:17").c_str()),
        0);
    ASSERT_EQ(::mkdir(dir_.Path("mnt").c_str(), 0755), 0);
    // The mount point named gone in a later table is deliberately not created.
    for (const char* m : {"a", "a2", "b", "ro", "usb", "fat", "badfat", "with blank", "z", "bt"}) {
      ASSERT_EQ(::mkdir(dir_.Path(std::string("mnt/") + m).c_str(), 0755), 0);
    }
  }
  void Link(const std::string& name, const std::string& dev) {
    ASSERT_EQ(::symlink(dir_.Path("dev/" + dev).c_str(), (host_.byUUID + "/" + name).c_str()), 0);
  }
  // Builds a mount table line without optional fields. The trailing options are fixed at rw, so
  // only opts can make a mount read-only.
  std::string Line(int id, const std::string& majmin, const std::string& root,
                   const std::string& target, const std::string& opts, const std::string& type,
                   const std::string& dev) {
    return fmt::format("{} 1 {} {} {} {} - {} {} rw\n", id, majmin, root, target, opts, type, dev);
  }

  testing_util::TempDir dir_;
  HostPaths host_;
};

TEST_F(FixtureHostTest, EachVolumeOnceWithItsIdentifier) {
  const std::string m = dir_.Path("mnt/"), d = dir_.Path("dev/");
  std::string esc = m + "with\\040blank";
  // Line order matters: the bind mount of 8:1 and the read-only mount of 8:2 come first and must
  // not use up their device, so a and b are still accepted. The others fail for one reason each,
  // such as a removable disk, a bad serial, no UUID link or an unsupported type.
  std::string table =
      Line(20, "8:1", "/srv/data", m + "a2", "rw", "ext4", d + "sda1") +  // bind mount first
      Line(21, "8:1", "/", m + "a", "rw,relatime", "ext4", d + "sda1") +
      Line(22, "8:2", "/", m + "ro", "ro,relatime", "xfs", d + "sda2") +  // read-only first
      Line(23, "8:2", "/", m + "b", "rw", "xfs", d + "sda2") +
      Line(24, "8:17", "/", m + "usb", "rw", "ext4", d + "sdb1") +
      Line(25, "8:33", "/", m + "fat", "rw", "vfat", d + "sdc1") +
      Line(26, "8:49", "/", m + "badfat", "rw", "vfat", d + "sdd1") +
      Line(27, "8:50", "/", esc, "rw", "ext4", d + "nouuid") +
      Line(28, "8:2", "/", m + "gone", "rw", "xfs", d + "sda2") +
      Line(29, "8:3", "/", "/", "rw", "ext3", d + "sda3");
  dir_.WriteFile("mountinfo", table);

  auto vols = GetVolumes(host_);
  ASSERT_TRUE(vols.ok()) << vols.status().message();
  struct statfs st;
  ASSERT_EQ(::statfs(dir_.path().c_str(), &st), 0);
  std::vector<std::string> seen;
  for (const Volume& v : *vols) {
    seen.push_back(v.Mountpoint.substr(m.size()) + "=" + v.GUID + "/" + v.Filesystem);
    EXPECT_EQ(v.BlockSize, static_cast<int32_t>(st.f_frsize));
    EXPECT_EQ(v.TotalSize, st.f_frsize * st.f_blocks);
    EXPECT_GE(v.UsedSize, 0u);
  }
  // ElementsAre also checks the order in which the volumes are returned.
  EXPECT_THAT(seen, ElementsAre("a=uuid-a/ext4", "b=uuid-b/xfs",
                                "fat=00000000-0000-0000-0000-00001a2b3c4d/vfat"));
  EXPECT_EQ((*vols)[0].Device, d + "sda1");

  // A blank in a mount point is decoded, so the volume is found and measured.
  Link("uuid-blank", "sda3");
  dir_.WriteFile("dev/sda3", "");
  // Replaces the whole table, so this mount is the only candidate.
  dir_.WriteFile("mountinfo", Line(27, "8:50", "/", esc, "rw", "ext4", d + "sda3"));
  vols = GetVolumes(host_);
  ASSERT_TRUE(vols.ok());
  ASSERT_EQ(vols->size(), 1u);
  EXPECT_EQ((*vols)[0].Mountpoint, m + "with blank");
}

TEST_F(FixtureHostTest, ZfsAndBtrfsIdentifiersComeFromTheirTools) {
  // Stand-in tools on the search path answer for the datasets and mount points they know.
  dir_.WriteFile("bin/zfs",
                 "#!/bin/sh\n[ \"$6\" = pool/data ] && echo 12345678901234567890 && exit 0\n"
                 "echo \"cannot open '$6'\"; exit 1\n");
  // Answers the same for any arguments. The short value shows that the UUID is lower-cased without
  // its length being checked.
  dir_.WriteFile("bin/btrfs", "#!/bin/sh\nprintf 'x\\n\\tUUID: ABCD-EF\\n'\n");
  ASSERT_EQ(::chmod(dir_.Path("bin/zfs").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir_.Path("bin/btrfs").c_str(), 0755), 0);
  const std::string old_path = getenv("PATH");
  setenv("PATH", (dir_.Path("bin") + ":" + old_path).c_str(), 1);
  const std::string m = dir_.Path("mnt/");
  dir_.WriteFile("mountinfo", Line(1, "0:40", "/", m + "z", "rw", "zfs", "pool/data") +
                                  Line(2, "0:41", "/", m + "a", "rw", "zfs", "pool/missing") +
                                  Line(3, "0:42", "/", m + "bt", "rw", "btrfs", "/dev/sdx"));
  auto vols = GetVolumes(host_);
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(vols.ok());
  ASSERT_EQ(vols->size(), 2u);
  EXPECT_EQ((*vols)[0].GUID, "00000000-0000-0000-ab54-a98ceb1f0ad2");
  EXPECT_EQ((*vols)[0].Device, "pool/data");
  EXPECT_EQ((*vols)[1].GUID, "abcd-ef");
}

TEST_F(FixtureHostTest, MissingTablesAndFolders) {
  // Has to run before the table is written. Only the start of the message is compared, as the rest
  // depends on the path and the system's error text.
  EXPECT_EQ(GetVolumes(host_).status().message().rfind("failed to read mountinfo: open(", 0), 0u);
  // Without the UUID folder every ext4/xfs/vfat mount is excluded, and the listing goes on.
  dir_.WriteFile("mountinfo",
                 Line(1, "8:1", "/", dir_.Path("mnt/a"), "rw", "ext4", dir_.Path("dev/sda1")));
  HostPaths host = host_;
  host.byUUID = dir_.Path("nowhere");
  auto vols = GetVolumes(host);
  ASSERT_TRUE(vols.ok());
  EXPECT_TRUE(vols->empty());
  EXPECT_TRUE(isRemovable("8:17", host_));
  // A device number with no sysfs entry counts as not removable.
  EXPECT_FALSE(isRemovable("8:99", host_));
}

}  // namespace
}  // namespace filesystem
