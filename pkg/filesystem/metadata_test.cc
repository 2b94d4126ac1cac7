/*
 * Checks the conversions of mode and owner words against fixed values, and metadata reads and
 * writes against real entries in a temporary directory. The fixture roots fs_ at that directory,
 * so one entry has two names: a path relative to the root for fs_, and the full path from Path()
 * for direct system calls and the ACL blob functions. Tests prepare or inspect an entry through
 * one route and verify it through the other, so an error made alike in reading and writing can
 * still show. The fixture's tests need root and are skipped without it. The attribute table test
 * also swaps the log writer, which outlives the test, and sets another before its assertions.
 */
#include "pkg/filesystem/metadata.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "pkg/filesystem/filesystem.h"
#include "pkg/sinkkit/log/log.h"
#include "testing/util/temp_dir.h"

namespace filesystem {
namespace {

TEST(ModeWordTest, FromStatAndBack) {
  // The special bits move to other positions while the nine permission bits stay: 04755 gives
  // 0x00800000 for setuid plus 0x1ED for 0755.
  const std::pair<mode_t, uint32_t> words[] = {
      {S_IFREG | 04755, 0x008001ED},        {S_IFDIR | 01777, 0x801001FF},
      {S_IFLNK | 0777, 0x080001FF},         {S_IFBLK | 0660, 0x04000000 | 0660},
      {S_IFCHR | 0620, 0x04200000 | 0620},  {S_IFIFO | 0600, 0x02000000 | 0600},
      {S_IFSOCK | 0755, 0x01000000 | 0755}, {S_IFREG | 02640, 0x004001A0},
  };
  for (const auto& [st_mode, word] : words) EXPECT_EQ(ModeFromUnix(st_mode), word) << st_mode;

  // Two type bits together (0x88000000) are neither a directory nor a link. 0x00D001FF has setuid,
  // setgid and sticky but no type bit, so it is still a regular file.
  const std::pair<uint32_t, FileType> types[] = {
      {0x00000000, FileType::FILE_FILE},    {0x000001FF, FileType::FILE_FILE},
      {0x08000000, FileType::FILE_SYMLINK}, {0x80000000, FileType::FILE_DIRECTORY},
      {0x88000000, FileType::FILE_OTHER},   {0x04000000, FileType::FILE_OTHER},
      {0x00080000, FileType::FILE_OTHER},   {0x00D001FF, FileType::FILE_FILE},
  };
  for (const auto& [word, type] : types) EXPECT_EQ(FileTypeFromMode(word), type) << word;

  // 0x00C00000 is setuid plus setgid, hence 06000, and 0x1A4 is 0644.
  EXPECT_EQ(toUnixMode(0x00C001A4), static_cast<mode_t>(06644));
  EXPECT_EQ(toUnixMode(0x001001FF), static_cast<mode_t>(01777));
  EXPECT_EQ(MakeAttrs(1000, 100), 0x000003E800000064u);
  EXPECT_EQ(String(FileType::FILE_SYMLINK), "symlink");
}

class MetadataTest : public testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp before fs_ is set; the test body then does not run, so it never
    // meets the null pointer.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (chown, trusted xattrs)";
    fs_ = CreateRelativeFilesystem(dir_.path().string());
  }
  std::string Path(const char* rel) { return dir_.Path(rel); }
  // Gives the ACL as the getfacl tool sees it, independently of the blob code. The header with the
  // file name is left out, so the texts of two files can be compared, and ids stay numeric because
  // 1234 need not have an account. The result is empty when the tool fails.
  std::string Getfacl(const std::string& path) {
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> p(
        ::popen(("getfacl -cpn '" + path + "' 2>/dev/null").c_str(), "r"), ::pclose);
    char buf[256];
    while (p && fgets(buf, sizeof buf, p.get())) out += buf;
    return out;
  }

  testing_util::TempDir dir_;
  std::shared_ptr<Filesystem> fs_;
};

TEST_F(MetadataTest, RoundTripOfEveryPart) {
  dir_.WriteFile("src", "data");
  dir_.WriteFile("dst", "data");
  acl_t acl = acl_from_text("u::rw-,u:1234:r--,u:2345:rw-,g::r--,m::rw-,o::---");
  ASSERT_NE(acl, nullptr);
  ASSERT_EQ(acl_set_file(Path("src").c_str(), ACL_TYPE_ACCESS, acl), 0);
  acl_free(acl);
  // Created with direct calls, so the read below is checked against attributes the layer did not
  // write itself.
  ASSERT_EQ(::lsetxattr(Path("src").c_str(), "user.color", "blue", 4, 0), 0);
  ASSERT_EQ(::lsetxattr(Path("src").c_str(), "trusted.k", "\0\1", 2, 0), 0);

  FileMetadata want;
  want.Attrs = MakeAttrs(1000, 100);
  want.Mode = 0x00C001ED;              // 06755
  want.ModTime = 1700000000123456000;  // whole microseconds survive exactly
  want.AccessTime = -1500000000;       // 1969-12-31T23:59:58.5Z
  // Linux clears setuid and setgid when an executable file changes owner, even for root. The 06755
  // expected below therefore survives only because the owner is applied before the mode.
  ASSERT_TRUE(fs_->SetFileMetadata("src", MetadataTimes | MetadataMode | MetadataAttrs, want).ok());

  auto got = fs_->GetFileMetadata("src", MetadataAll);
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(got->Name, "src");
  EXPECT_EQ(got->Type, FileType::FILE_FILE);
  EXPECT_EQ(got->Size, 4u);
  EXPECT_EQ(got->Attrs, want.Attrs);
  EXPECT_EQ(got->Mode, want.Mode);
  EXPECT_EQ(got->ModTime, want.ModTime);
  EXPECT_EQ(got->AccessTime, want.AccessTime);
  EXPECT_EQ(got->CreateTime, 0);
  EXPECT_FALSE(got->IsRemote);
  // The map sorts by name. The access ACL shows up here as a raw attribute as well as in the ACL
  // blob.
  EXPECT_THAT(got->XAttrs, testing::ElementsAre(testing::Key("system.posix_acl_access"),
                                                testing::Pair("trusted.k", std::string("\0\1", 2)),
                                                testing::Pair("user.color", "blue")));
  const std::string& raw = got->XAttrs.at("system.posix_acl_access");
  // A regular file has no default ACL, so the blob is one entry: 5 bytes of tag and length, then
  // the raw value. Six ACL entries take 4 + 6 * 8 = 52 bytes, which makes a blob of 57.
  ASSERT_EQ(got->ACL.size(), 5 + raw.size());
  EXPECT_EQ(got->ACL[0], 1);
  // Compares only the low byte of the length, which is enough while the value is shorter than 256
  // bytes.
  EXPECT_EQ(static_cast<uint8_t>(got->ACL[1]), raw.size());
  EXPECT_EQ(got->ACL.substr(5), raw);

  // Everything read from src, written to dst, reads back the same.
  ASSERT_TRUE(fs_->SetFileMetadata("dst", MetadataAll, *got).ok());
  auto copy = fs_->GetFileMetadata("dst", MetadataAll);
  ASSERT_TRUE(copy.ok());
  // Compared as FileMetadata because Name, a FileInfo field, differs between the two files.
  EXPECT_EQ(static_cast<const FileMetadata&>(*copy), static_cast<const FileMetadata&>(*got));
  EXPECT_EQ(Getfacl(Path("dst")), Getfacl(Path("src")));
  // Without this, two empty outputs from a missing getfacl would pass as equal.
  EXPECT_THAT(Getfacl(Path("dst")), testing::HasSubstr("user:1234:r--"));

  // Only lstat: nothing beyond it, yet times, owner and mode are there.
  auto stat_only = fs_->GetFileMetadata("src", MetadataStat);
  ASSERT_TRUE(stat_only.ok());
  EXPECT_TRUE(stat_only->XAttrs.empty());
  EXPECT_TRUE(stat_only->ACL.empty());
  EXPECT_EQ(stat_only->Mode, want.Mode);
  EXPECT_EQ(stat_only->Attrs, want.Attrs);
  EXPECT_EQ(stat_only->AccessTime, want.AccessTime);
}

TEST_F(MetadataTest, TimesRoundUpToMicroseconds) {
  dir_.WriteFile("f", "");
  // Negative times tell real rounding up from adding 999 and dividing: -2000000000 + 999 divided
  // by 1000 truncates to -1999999, which would move an exact time by one microsecond.
  const std::pair<int64_t, int64_t> cases[] = {
      {1000000001, 1000001000},    // 1 s 1 ns -> 1 s 1 us
      {1000000000, 1000000000},    // exact
      {-1000001, -1000000},        // before 1970: also rounded up
      {-2000000000, -2000000000},  // exact, before 1970
  };
  for (const auto& [set, want] : cases) {
    FileMetadata md;
    md.ModTime = set;
    md.AccessTime = set;
    ASSERT_TRUE(fs_->SetFileMetadata("f", MetadataTimes, md).ok()) << set;
    auto got = fs_->GetFileMetadata("f", MetadataStat);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->ModTime, want) << set;
    EXPECT_EQ(got->AccessTime, want) << set;
  }
}

TEST_F(MetadataTest, SymlinkOwnTimesAndOwner) {
  dir_.WriteFile("target", "t");
  ASSERT_EQ(::symlink("target", Path("link").c_str()), 0);
  struct stat before;
  ASSERT_EQ(::stat(Path("target").c_str(), &before), 0);

  FileMetadata md;
  md.Attrs = MakeAttrs(4242, 4343);
  // The permission bits are 0777, so a chmod that followed the link would show in the target's
  // mode.
  md.Mode = 0x080001FF;  // symlink bit: mode step skipped
  md.ModTime = 1234567890000000;
  md.AccessTime = 1234567891000000;
  ASSERT_TRUE(fs_->SetFileMetadata("link", MetadataTimes | MetadataMode | MetadataAttrs, md).ok());
  auto got = fs_->GetFileMetadata("link", MetadataAll);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Type, FileType::FILE_SYMLINK);
  EXPECT_TRUE(got->IsRemote);
  EXPECT_EQ(got->Link, "target");
  EXPECT_EQ(got->Attrs, md.Attrs);
  EXPECT_EQ(got->ModTime, md.ModTime);

  struct stat after;
  ASSERT_EQ(::stat(Path("target").c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, before.st_uid);
  // Whole seconds suffice: the link's new time is about 1234567 s after the epoch, far from that
  // of a file just created.
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mode, before.st_mode);
}

TEST_F(MetadataTest, StickyDirectoryAndDevices) {
  ASSERT_TRUE(fs_->CreateAll("d", 0755).ok());
  FileMetadata md;
  // Directory bit, sticky bit and 0777; only the last two can reach chmod, which gives 01777.
  md.Mode = 0x801001FF;
  ASSERT_TRUE(fs_->SetFileMetadata("d", MetadataMode, md).ok());
  struct stat st;
  ASSERT_EQ(::lstat(Path("d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  auto dir = fs_->GetFileMetadata("d", MetadataStat);
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(dir->Mode, 0x801001FFu);

  ASSERT_EQ(::mknod(Path("chr").c_str(), S_IFCHR | 0620, makedev(1, 3)), 0);
  // mknod filters its mode through the umask (022 would turn 0620 into 0600), so the exact bits
  // are set again.
  ASSERT_EQ(::chmod(Path("chr").c_str(), 0620), 0);
  auto chr = fs_->GetFileMetadata("chr", MetadataAll);
  ASSERT_TRUE(chr.ok());
  EXPECT_EQ(chr->Mode, 0x04200000u | 0620);
  EXPECT_EQ(chr->Type, FileType::FILE_OTHER);
}

TEST_F(MetadataTest, AclBlobEntriesDecideTheirAttribute) {
  ASSERT_TRUE(fs_->CreateAll("d", 0755).ok());
  const std::string d = Path("d");
  acl_t acl = acl_from_text("u::rwx,u:1234:r-x,g::r-x,m::r-x,o::r-x");
  ASSERT_EQ(acl_set_file(d.c_str(), ACL_TYPE_ACCESS, acl), 0);
  ASSERT_EQ(acl_set_file(d.c_str(), ACL_TYPE_DEFAULT, acl), 0);
  acl_free(acl);
  const std::string blob = getFileACL(d);
  // Five ACL entries make a value of 4 + 5 * 8 = 44 bytes, so each blob entry takes 49 bytes and
  // the two together 98.
  ASSERT_FALSE(blob.empty());
  EXPECT_EQ(blob[0], 1);  // access first
  // Read with the entry's other metadata (the ACL found through its attribute listing).
  for (WhichMetadata which : {WhichMetadata(MetadataACL), MetadataAll}) {
    auto md = fs_->GetFileMetadata("d", which);
    ASSERT_TRUE(md.ok()) << md.status().message();
    EXPECT_EQ(md->ACL, blob);
  }

  // A single default entry of length 0 removes the default ACL only.
  ASSERT_TRUE(setFileACL(d, std::string("\x02\0\0\0\0", 5)).ok());
  // What remains is the first blob entry, 5 + 44 = 49 bytes. The cast keeps a length byte above
  // 127 from turning negative.
  EXPECT_EQ(getFileACL(d), blob.substr(0, 5 + static_cast<uint8_t>(blob[1])));

  // An unknown tag fails after the entries before it were applied.
  ASSERT_TRUE(setFileACL(d, std::string("\x01\0\0\0\0", 5)).ok());
  // Both ACLs must be gone here, so that finding the access ACL after the failed call proves that
  // call applied it.
  ASSERT_TRUE(getFileACL(d).empty());
  const std::string access = blob.substr(0, 5 + static_cast<uint8_t>(blob[1]));
  base::Status s = setFileACL(d, access + std::string("\x03\0\0\0\0", 5));
  EXPECT_EQ(s.message(), "unknown ACL tag: 3");
  EXPECT_EQ(getFileACL(d), access);
  // A blob cut inside a length field fails with an end-of-data error.
  EXPECT_TRUE(base::Is(setFileACL(d, std::string("\x01\0\0", 3)), base::kEndOfStream));
  // An empty blob names no attribute and so changes nothing, unlike an entry of length 0, which
  // removes its attribute.
  EXPECT_TRUE(setFileACL(d, "").ok());
  EXPECT_EQ(getFileACL(d), access);
}

// Collects log output in memory so that a test can search it.
class StringWriter final : public base::Writer {
 public:
  base::Status Write(std::string_view d) override {
    text += d;
    return base::Status();
  }
  std::string text;
};

TEST_F(MetadataTest, AttributeTableReplacesAndSkipsOversizedValues) {
  dir_.WriteFile("f", "");
  const std::string f = Path("f");
  ASSERT_EQ(::lsetxattr(f.c_str(), "user.old", "x", 1, 0), 0);

  // The test keeps its own reference, so the text can still be read after the logger is given
  // another writer.
  auto writer = std::make_shared<StringWriter>();
  sinkkit::log::SetLogWriter(writer);
  FileMetadata md;
  // 70000 bytes exceed the 65536 that Linux allows for one value. The name sorts between the other
  // two, so finding user.z afterwards shows that the write went on past the skipped value.
  md.XAttrs = {{"user.a", "1"}, {"user.big", std::string(70000, 'b')}, {"user.z", "26"}};
  base::Status s = fs_->SetFileMetadata("f", MetadataXAttrs, md);
  // Set before the assertions, since a failing ASSERT leaves the test at once and later tests
  // would log into this buffer.
  sinkkit::log::SetLogWriter(std::make_shared<base::FdWriter>(1));
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_THAT(writer->text, testing::HasSubstr("xattr value too large, skipping"));
  EXPECT_THAT(writer->text, testing::HasSubstr("size=70000"));
  auto got = fs_->GetFileMetadata("f", MetadataXAttrs);
  ASSERT_TRUE(got.ok());
  EXPECT_THAT(got->XAttrs,
              testing::ElementsAre(testing::Pair("user.a", "1"), testing::Pair("user.z", "26")));

  // An empty table is still a replacement: with MetadataXAttrs selected, it removes user.a and
  // user.z.
  ASSERT_TRUE(fs_->SetFileMetadata("f", MetadataXAttrs, FileMetadata{}).ok());
  got = fs_->GetFileMetadata("f", MetadataXAttrs);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->XAttrs.empty());
}

}  // namespace
}  // namespace filesystem
