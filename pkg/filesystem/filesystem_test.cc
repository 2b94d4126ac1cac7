#include "pkg/filesystem/filesystem.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "testing/util/temp_dir.h"

namespace filesystem {
namespace {

TEST(ResolveRelativeTest, Table) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"/mnt/data", ".", "/mnt/data/"},
      {"/mnt/data", "", "/mnt/data/"},
      {"/mnt/data", "a/..", "/mnt/data/"},
      {"/mnt/data", "a//b/", "/mnt/data/a/b"},
      {"/mnt/data", "/etc/passwd", "/mnt/data/etc/passwd"},
      {"/mnt/data", "a/../b", "/mnt/data/b"},
      {"/mnt/data", "../x", "/mnt/x"},
      {"/mnt/data/", ".", "/mnt/data/"},
      {"/", ".", "/"},
      {"/", "etc", "/etc"},
  };
  for (const auto& [prefix, path, want] : cases) {
    EXPECT_EQ(ResolveRelative(prefix, path), want) << prefix << " + " << path;
  }
}

class ViewTest : public testing::Test {
 protected:
  testing_util::TempDir dir_;
  std::shared_ptr<Filesystem> fs_ = CreateRelativeFilesystem(dir_.path().string() + "/data");
  void SetUp() override { dir_.WriteFile("data/f", "hello"); }
};

TEST_F(ViewTest, RootAndListing) {
  auto root = fs_->GetFileMetadata(".", MetadataStat);
  ASSERT_TRUE(root.ok()) << root.status().message();
  EXPECT_EQ(root->Name, "data");
  EXPECT_EQ(root->Type, FileType::FILE_DIRECTORY);

  // The root is examined through a prefix that is a symbolic link.
  ASSERT_EQ(::symlink("data", dir_.Path("alias").c_str()), 0);
  auto alias = CreateRelativeFilesystem(dir_.Path("alias"));
  auto via = alias->GetFileMetadata("", MetadataStat);
  ASSERT_TRUE(via.ok());
  EXPECT_EQ(via->Type, FileType::FILE_DIRECTORY);

  ASSERT_TRUE(fs_->CreateAll("d/e", 0755).ok());
  ASSERT_TRUE(fs_->CreateAll("d/e", 0755).ok());
  EXPECT_FALSE(fs_->CreateAll("f/x", 0755).ok());
  std::vector<FileInfo> entries;
  ASSERT_TRUE(fs_->ReadDirectory(".", MetadataStat, entries).ok());
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.Name);
  EXPECT_THAT(names, testing::UnorderedElementsAre("f", "d"));

  base::Status s = fs_->ReadDirectory("f", MetadataStat, entries);
  EXPECT_FALSE(s.ok());
  EXPECT_TRUE(entries.empty());
}

TEST_F(ViewTest, ReadDirectoryOnANamedPipeFailsWithoutBlocking) {
  // A directory swapped for a named pipe between its lstat and its listing must not hang the walk.
  ASSERT_EQ(::mkfifo(dir_.Path("data/pipe").c_str(), 0600), 0);
  auto listing = std::async(std::launch::async, [&] {
    std::vector<FileInfo> entries;
    return fs_->ReadDirectory("pipe", MetadataStat, entries);
  });
  if (listing.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // Let the blocked open go on, so the test ends.
    const int w = ::open(dir_.Path("data/pipe").c_str(), O_WRONLY | O_CLOEXEC);
    ADD_FAILURE() << "ReadDirectory blocked on a named pipe";
    listing.wait();
    ::close(w);
    return;
  }
  base::Status s = listing.get();
  EXPECT_THAT(s.message(), testing::HasSubstr("Not a directory"));
}

TEST_F(ViewTest, LinksRemovalAndUnsupported) {
  ASSERT_TRUE(fs_->CreateLink("l", "f").ok());
  base::Status s = fs_->CreateLink("l", "other");
  EXPECT_TRUE(base::Is(s, base::kAlreadyExists)) << s.message();
  auto link = fs_->GetFileMetadata("l", MetadataLink);
  ASSERT_TRUE(link.ok());
  EXPECT_EQ(link->Link, "f");
  EXPECT_TRUE(link->IsRemote);

  EXPECT_TRUE(fs_->RemoveAll("missing/deep").ok());
  ASSERT_TRUE(fs_->CreateAll("tree/sub", 0700).ok());
  ASSERT_TRUE(fs_->RemoveAll("tree").ok());
  EXPECT_FALSE(fs_->GetFileMetadata("tree", MetadataStat).ok());

  EXPECT_TRUE(base::Is(fs_->GetSizeInfo().status(), base::kUnsupported));
  EXPECT_TRUE(fs_->IsAvailable());
  EXPECT_TRUE(fs_->Close().ok());
  auto global = CreateGlobalFilesystem();
  ASSERT_TRUE(global.ok());
  EXPECT_TRUE(base::Is((*global)->GetSizeInfo().status(), base::kUnsupported));
  EXPECT_TRUE((*global)->Close().ok());

  FileMetadata md;
  md.Mode = 0644;
  s = fs_->SetFileMetadata("nope", MetadataAll, md);
  EXPECT_TRUE(base::Is(s, base::kNotFound)) << s.message();
}

TEST_F(ViewTest, ReadFileRefusesLinksAndNonRegularFiles) {
  auto f = fs_->ReadFile("/f");
  ASSERT_TRUE(f.ok()) << f.status().message();
  char buf[16];
  auto n = (*f)->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "hello");
  n = (*f)->ReadAt(buf, 3, 2);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "llo");
  EXPECT_TRUE((*f)->Close().ok());

  // A file swapped for a link after listing: the link is not followed.
  ASSERT_EQ(::symlink(dir_.Path("data/f").c_str(), dir_.Path("data/swapped").c_str()), 0);
  EXPECT_FALSE(fs_->ReadFile("swapped").ok());
  // A named pipe is refused without blocking; so is a directory.
  ASSERT_EQ(::mkfifo(dir_.Path("data/pipe").c_str(), 0600), 0);
  EXPECT_FALSE(fs_->ReadFile("pipe").ok());
  EXPECT_FALSE(fs_->ReadFile(".").ok());

  // A folder on the way swapped for a link after listing: nothing beneath the view's root is
  // reached through a link, so a file the user may not read is not carried into the backup.
  dir_.WriteFile("secret/f", "secret");
  dir_.WriteFile("data/d/f", "mine");
  ASSERT_EQ(::rename(dir_.Path("data/d").c_str(), dir_.Path("data/old").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.Path("secret").c_str(), dir_.Path("data/d").c_str()), 0);
  auto through = fs_->ReadFile("d/f");
  EXPECT_FALSE(through.ok());
  std::vector<FileInfo> entries;
  EXPECT_FALSE(fs_->ReadDirectory("d", MetadataStat, entries).ok());
  EXPECT_TRUE(entries.empty());
  // The root itself may be reached through a link.
  ASSERT_EQ(::symlink("data", dir_.Path("alias").c_str()), 0);
  auto alias = CreateRelativeFilesystem(dir_.Path("alias"));
  EXPECT_TRUE(alias->ReadFile("old/f").ok());
  EXPECT_TRUE(alias->ReadDirectory(".", MetadataStat, entries).ok());
  EXPECT_FALSE(entries.empty());

  // Writing through OpenFile.
  auto w = fs_->OpenFile("new", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE((*w)->Write("abcdef").ok());
  ASSERT_TRUE((*w)->WriteAt("XY", 1).ok());
  ASSERT_TRUE((*w)->Truncate(4).ok());
  ASSERT_TRUE((*w)->Close().ok());
  EXPECT_EQ(testing_util::TempDir::ReadFile(dir_.Path("data/new")), "aXYd");
}

// Metadata comes from one handle of the entry, opened beneath the view's root without following
// a link on the way: a folder swapped for a link between listing and metadata read yields
// nothing of what the link leads to, while listed entries still give their own link targets and
// attributes.
TEST_F(ViewTest, MetadataIsReadThroughTheEntryItself) {
  const bool root = ::geteuid() == 0;  // trusted attributes need root
  dir_.WriteFile("data/d/f", "mine");
  ASSERT_EQ(::symlink("target", dir_.Path("data/d/l").c_str()), 0);
  dir_.WriteFile("secret/f", "root's secret");
  ASSERT_EQ(::symlink("secret-target", dir_.Path("secret/l").c_str()), 0);
  if (root) {
    ASSERT_EQ(::lsetxattr(dir_.Path("data/d/f").c_str(), "trusted.k", "mine", 4, 0), 0);
    ASSERT_EQ(::lsetxattr(dir_.Path("data/d/l").c_str(), "trusted.k", "link", 4, 0), 0);
    ASSERT_EQ(::lsetxattr(dir_.Path("secret/f").c_str(), "trusted.k", "secret", 6, 0), 0);
  }

  std::vector<FileInfo> entries;
  ASSERT_TRUE(fs_->ReadDirectory("d", MetadataAll, entries).ok());
  std::sort(entries.begin(), entries.end(),
            [](const FileInfo& a, const FileInfo& b) { return a.Name < b.Name; });
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Size, 4u);
  EXPECT_EQ(entries[1].Link, "target");
  if (root) {
    EXPECT_EQ(entries[0].XAttrs.at("trusted.k"), "mine");
    EXPECT_EQ(entries[1].XAttrs.at("trusted.k"), "link");  // the link's own, not its target's
  }
  for (const char* name : {"d/f", "d/l"}) {
    auto got = fs_->GetFileMetadata(name, MetadataAll);
    ASSERT_TRUE(got.ok()) << got.status().message();
  }

  ASSERT_EQ(::rename(dir_.Path("data/d").c_str(), dir_.Path("data/old").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.Path("secret").c_str(), dir_.Path("data/d").c_str()), 0);
  for (const char* name : {"d/f", "d/l", "/d/f"}) {
    SCOPED_TRACE(name);
    auto got = fs_->GetFileMetadata(name, MetadataAll);
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.status().message(), testing::StartsWith("lstat("));
  }
  EXPECT_FALSE(fs_->ReadDirectory("d", MetadataAll, entries).ok());
  EXPECT_TRUE(entries.empty());
  // The swapped entry itself is a link, described as such.
  auto link = fs_->GetFileMetadata("d", MetadataAll);
  ASSERT_TRUE(link.ok());
  EXPECT_EQ(link->Type, FileType::FILE_SYMLINK);
  EXPECT_EQ(link->Link, dir_.Path("secret"));
}

}  // namespace
}  // namespace filesystem
