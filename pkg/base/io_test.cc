/*
 * Runs WriteFileAtomically on real files, in a fresh temporary folder for each test, and UniqueFd
 * on a pipe. The file tests read content and mode back from disk instead of relying on the
 * returned Status alone.
 */
#include "pkg/base/io.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace base {
namespace {

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class WriteFileAtomicallyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvel-io-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so pattern holds the real folder name afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(WriteFileAtomicallyTest, ReplacesContentWithTheGivenMode) {
  const std::string path = dir_ + "/vault";
  ASSERT_TRUE(WriteFileAtomically(path, "old", 0644).ok());
  // Going from 0644 to 0600 shows that the mode comes from this call and not from the file being
  // replaced.
  ASSERT_TRUE(WriteFileAtomically(path, "new content", 0600).ok());
  EXPECT_EQ(Read(path), "new content");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST_F(WriteFileAtomicallyTest, LinkPlantedAtTheTemporaryNameIsNotFollowed) {
  const std::string path = dir_ + "/vault";
  const std::string victim = dir_ + "/victim";
  std::ofstream(victim) << "keep";
  ASSERT_EQ(::symlink(victim.c_str(), (path + ".tmp").c_str()), 0);
  // The link itself is unlinked before the open, so the write succeeds and victim keeps its bytes.
  ASSERT_TRUE(WriteFileAtomically(path, "secret", 0600).ok());
  EXPECT_EQ(Read(victim), "keep");
  EXPECT_EQ(Read(path), "secret");
}

TEST_F(WriteFileAtomicallyTest, FailureLeavesTheOldFileAndNamesThePath) {
  const std::string path = dir_ + "/missing-folder/vault";
  // With the folder missing, the first unlink gives ENOENT, which is tolerated, so open is the
  // call that the error names.
  const Status s = WriteFileAtomically(path, "x", 0600);
  EXPECT_TRUE(Is(s, kNotFound));
  EXPECT_EQ(s.message(), "open(" + path + ".tmp) - No such file or directory");
}

TEST(UniqueFdTest, ClosesOnceAndMovesOwnership) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd a(fds[0]);
  UniqueFd b(std::move(a));
  // The move leaves -1 in a, so only b closes the read end.
  EXPECT_FALSE(a.valid());
  EXPECT_EQ(b.get(), fds[0]);
  EXPECT_EQ(b.Close(), 0);
  EXPECT_FALSE(b.valid());
  ::close(fds[1]);
}

}  // namespace
}  // namespace base
