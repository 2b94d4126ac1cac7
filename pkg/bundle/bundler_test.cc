/*
 * Runs the bundler end to end on real files in a temporary directory and lets the unzip and
 * zipinfo tools judge the result. The fixture sends the archive through a pipe into a file, so a
 * test must call Finish before it looks at the zip: until then the central directory is unwritten
 * and the reader may still hold bytes. Smaller tests outside the fixture cover an output that
 * fails and the piece sizes that BufferedWriter passes on.
 */
#include "pkg/bundle/bundler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "testing/util/temp_dir.h"

namespace bundle {
namespace {

using testing::HasSubstr;

// Folds stderr into the returned text, so a tool's warnings take part in the comparisons. `status`
// receives the wait status from pclose, or -1 when the command could not be started.
std::string Shell(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = p ? ::pclose(p) : -1;
  if (status) *status = rc;
  return out;
}

// Output into a pipe whose reader saves the bytes to a file: the archive is never seekable.
class PipeOutput final : public base::Writer {
 public:
  // The path stands in single quotes in the shell command, so it must not contain one itself.
  explicit PipeOutput(const std::string& path)
      : p_(::popen(("cat > '" + path + "'").c_str(), "w")) {}
  ~PipeOutput() override { Finish(); }
  base::Status Write(std::string_view d) override {
    ++writes;
    return fwrite(d.data(), 1, d.size(), p_) == d.size() ? base::Status()
                                                         : base::Status::Error("pipe write");
  }
  // pclose waits for the reader to exit, so the file is complete on return. Clearing p_ makes the
  // destructor's second call do nothing.
  void Finish() {
    if (p_) ::pclose(p_);
    p_ = nullptr;
  }
  // Counts the calls to Write, which shows how well the layer above gathers its output.
  int writes = 0;

 private:
  FILE* p_;
};

class FailingOutput final : public base::Writer {
 public:
  base::Status Write(std::string_view) override { return base::Status::Error("disk full"); }
};

class BundlerTest : public testing::Test {
 protected:
  void SetUp() override {
    fs_ = filesystem::CreateRelativeFilesystem(dir_.Path("src"));
    zip_ = dir_.Path("out.zip");
    out_ = std::make_shared<PipeOutput>(zip_);
    auto b = NewZipBundler(out_);
    ASSERT_TRUE(b.ok());
    bundler_ = std::move(*b);
  }
  // Close has to come first: it pushes the buffered bytes and the central directory into the pipe,
  // and only then may the pipe be closed.
  std::string Finish() {
    EXPECT_TRUE(bundler_->Close().ok());
    out_->Finish();
    return zip_;
  }

  testing_util::TempDir dir_;
  std::shared_ptr<filesystem::Filesystem> fs_;
  std::string zip_;
  std::shared_ptr<PipeOutput> out_;
  std::unique_ptr<Bundler> bundler_;
  base::Context ctx_;
};

TEST_F(BundlerTest, ArchiveThroughPipeIsValidAndDeflated) {
  // Random bytes hardly compress, so this entry alone overflows the 1 MiB buffer. The fixed seed
  // gives the same bytes on every run.
  std::string noise(1500000, '\0');
  std::mt19937 rng(7);
  for (char& c : noise) c = static_cast<char>(rng());
  dir_.WriteFile("src/var/log/syslog", "line one\nline two\n");
  dir_.WriteFile("src/var/log/big", noise);
  dir_.WriteFile("src/empty", "");
  // An unusual mode, so that the listing below can show it is not carried into the archive.
  ASSERT_EQ(::chmod(dir_.Path("src/var/log/syslog").c_str(), 0600), 0);
  filesystem::FileMetadata times;
  // Nanoseconds, with half a second that the archive's whole-second times drop. The 20 seconds are
  // even, so the two-second MS-DOS field holds them exactly too.
  times.ModTime = 1700000000500000000;  // 2023-11-14T22:13:20.5Z
  times.AccessTime = times.ModTime;
  ASSERT_TRUE(fs_->SetFileMetadata("var/log/syslog", filesystem::MetadataTimes, times).ok());

  std::vector<std::pair<std::string, uint64_t>> completed;
  uint64_t written = 0;
  bundler_->OnFileComplete(
      [&](const std::string& name, uint64_t n) { completed.emplace_back(name, n); });
  bundler_->OnWrite([&](uint64_t n) { written += n; });
  // The same file goes in twice, flattened and with its full path, to give two distinct entry
  // names. The later "logs/" prefix checks that its slash is not doubled.
  ASSERT_TRUE(bundler_->AddFile(ctx_, *fs_, "system", "/var/log/syslog", true).ok());
  ASSERT_TRUE(bundler_->AddFile(ctx_, *fs_, "system", "/var/log/syslog", false).ok());
  ASSERT_TRUE(bundler_->AddFile(ctx_, *fs_, "logs/", "var/log/big", true).ok());
  ASSERT_TRUE(bundler_->AddFile(ctx_, *fs_, "x", "empty", true).ok());
  const std::string zip = Finish();
  // About 1.5 MB of output makes one full 1 MiB piece and a shorter one at Close, so two writes
  // are expected and the limit leaves one spare.
  EXPECT_LE(out_->writes, 3);  // large buffered writes, not one per entry part

  EXPECT_THAT(completed, testing::ElementsAre(testing::Pair("system/syslog", 18),
                                              testing::Pair("system/var/log/syslog", 18),
                                              testing::Pair("logs/big", 1500000),
                                              testing::Pair("x/empty", 0)));
  // OnWrite reports bytes before compression, so the sum equals the file sizes.
  EXPECT_EQ(written, 18u + 18u + 1500000u);

  int rc = 0;
  const std::string test = Shell("unzip -t '" + zip + "'", &rc);
  EXPECT_EQ(rc, 0) << test;
  EXPECT_THAT(test, HasSubstr("No errors detected"));
  const std::string info = Shell("TZ=UTC zipinfo -v '" + zip + "'");
  // Counts matches in zipinfo's verbose text, one per entry; stepping pos by one keeps find from
  // returning the same match again. The column spacing in the patterns must match the tool's
  // output exactly.
  size_t deflated = 0, descriptors = 0, pos = 0;
  while ((pos = info.find("compression method:                             deflated", pos)) !=
         std::string::npos) {
    ++deflated, ++pos;
  }
  pos = 0;
  while ((pos = info.find("extended local header:                          yes", pos)) !=
         std::string::npos) {
    ++descriptors, ++pos;
  }
  EXPECT_EQ(deflated, 4u) << info;
  EXPECT_EQ(descriptors, 4u) << info;
  const std::string listing = Shell("TZ=UTC zipinfo -T '" + zip + "'");
  EXPECT_THAT(listing, HasSubstr("-rw-rw-rw-"));
  EXPECT_THAT(listing, testing::Not(HasSubstr("-rw-------")));
  EXPECT_THAT(listing, HasSubstr("20231114.221320 system/syslog"));
  EXPECT_EQ(Shell("unzip -p '" + zip + "' system/var/log/syslog"), "line one\nline two\n");
  EXPECT_EQ(Shell("unzip -p '" + zip + "' logs/big"), noise);
}

TEST_F(BundlerTest, ErrorsOfAddFile) {
  dir_.WriteFile("src/dir/f", "f");
  // The link leads to a regular file inside the tree, so its refusal below is due to the link
  // itself and not to its target.
  ASSERT_EQ(::symlink("dir/f", dir_.Path("src/link").c_str()), 0);

  base::Status s = bundler_->AddFile(ctx_, *fs_, "p", "", true);
  EXPECT_EQ(ZipErrorCode(s), ErrCodePathIsDirectory);
  EXPECT_EQ(s.message(), "error code 1004: path is a directory");

  s = bundler_->AddFile(ctx_, *fs_, "p", "missing", true);
  // The code is read through an extra wrap, while the message is checked on the unwrapped status.
  EXPECT_EQ(ZipErrorCode(base::Wrap(s, "outer")), ErrCodeFileOpenFailed);
  EXPECT_THAT(s.message(), testing::MatchesRegex("error code 1005: open\\(.*/src/missing\\) - No "
                                                 "such file or directory"));

  for (const char* p : {"dir", "link"}) {
    s = bundler_->AddFile(ctx_, *fs_, "p", p, true);
    EXPECT_EQ(s.message(), std::string("zip: cannot add non-regular file ") + p);
    EXPECT_EQ(ZipErrorCode(s), std::nullopt);
  }
  const std::string zip = Finish();
  // None of the refused files may leave an entry behind, so the archive consists of its end record
  // alone.
  EXPECT_THAT(Shell("unzip -l '" + zip + "'"), HasSubstr("zipfile is empty"));
}

TEST_F(BundlerTest, CancellationMidCopyStopsWithWriteCode) {
  // 600000 bytes need three reads of at most 256 KiB (262144 + 262144 + 75712), so two are still
  // to come after the first callback.
  dir_.WriteFile("src/big", std::string(600000, 'x'));
  auto [ctx, cancel] = base::WithCancel(ctx_);
  int writes = 0;
  // Cancelling from inside the write callback fixes the moment: the check before the second read
  // sees it, which is why exactly one write is counted.
  bundler_->OnWrite([&, cancel = cancel](uint64_t) {
    ++writes;
    cancel();
  });
  base::Status s = bundler_->AddFile(ctx, *fs_, "p", "big", true);
  EXPECT_EQ(ZipErrorCode(s), ErrCodeZipWriteFailed);
  EXPECT_EQ(s.message(), "error code 1006: context canceled");
  EXPECT_EQ(writes, 1);
}

TEST_F(BundlerTest, AddFSWalksInNameOrderWithFilter) {
  dir_.WriteFile("src/logs/b.log", "b");
  // b.log is created before a.log, so creation order cannot produce the expected name order.
  dir_.WriteFile("src/logs/a.log", "a");
  dir_.WriteFile("src/logs/skip/c.log", "c");
  dir_.WriteFile("src/top", "t");
  ASSERT_EQ(::symlink("top", dir_.Path("src/logs/link").c_str()), 0);
  std::vector<std::string> names;
  bundler_->OnFileComplete([&](const std::string& n, uint64_t) { names.push_back(n); });
  tree::PathFilter filter;
  auto exclude = std::make_shared<tree::matcher::PathTrie>();
  // Excludes the whole folder by its path from the root of the file system, without the "pre"
  // prefix. The symlink above is missing from the expected names as well, though no filter names
  // it.
  exclude->Insert("logs/skip");
  filter.Exclude = exclude;
  ASSERT_TRUE(bundler_->AddFS(ctx_, *fs_, "pre", ".", &filter, false).ok());
  EXPECT_THAT(names, testing::ElementsAre("pre/logs/a.log", "pre/logs/b.log", "pre/top"));
  // A folder that cannot be read at all is an error, not an empty success.
  base::Status s = bundler_->AddFS(ctx_, *fs_, "pre", "missing", nullptr, false);
  EXPECT_TRUE(base::Is(s, base::kNotFound)) << s.message();
  int rc = 0;
  // The failed second walk started no entry, so the archive still closes into a valid one.
  Shell("unzip -t '" + Finish() + "'", &rc);
  EXPECT_EQ(rc, 0);
}

TEST(BundlerCloseTest, FailingOutputIsReported) {
  // Creating the bundler succeeds because nothing has reached the output yet. Even an archive
  // without entries has an end record, and flushing it at Close brings out the error.
  auto b = NewZipBundler(std::make_shared<FailingOutput>());
  ASSERT_TRUE(b.ok());
  EXPECT_FALSE((*b)->Close().ok());
}

// The upload stream takes every piece but the last at exactly the buffer's size, whatever the
// sizes of the writes that filled it.
TEST(BufferedWriterTest, PassesOnFullPiecesAndAShortLastOne) {
  class Pieces final : public base::Writer {
   public:
    base::Status Write(std::string_view d) override {
      sizes.push_back(d.size());
      data.append(d);
      return base::Status();
    }
    std::vector<size_t> sizes;
    std::string data;
  };
  auto out = std::make_shared<Pieces>();
  BufferedWriter buf(out, 10);
  std::string sent;
  // With capacity 10: 3 is held, 9 completes a piece and leaves 2, 0 changes nothing, 10 gives a
  // piece and leaves 2, 25 gives two pieces and leaves 7, and 1 makes the 8 that Flush passes on.
  for (size_t n : {3, 9, 0, 10, 25, 1}) {
    // The letter depends on the chunk's offset, so lost or swapped bytes would show in the data
    // comparison.
    const std::string chunk(n, static_cast<char>('a' + sent.size() % 26));
    sent += chunk;
    ASSERT_TRUE(buf.Write(chunk).ok());
  }
  ASSERT_TRUE(buf.Flush().ok());
  ASSERT_TRUE(buf.Flush().ok());  // nothing left: no empty piece
  EXPECT_EQ(out->sizes, (std::vector<size_t>{10, 10, 10, 10, 8}));
  EXPECT_EQ(out->data, sent);
}

}  // namespace
}  // namespace bundle
