/*
 * Runs WalkDir over a small temporary tree and compares the sequence of callbacks with an exact
 * list of paths. SetUp builds the tree, and Walk turns a run into strings, adding "!" where the
 * callback received an error. The cases feed answers back into the walk through Answer, swap in
 * UnlistableDir to make one listing fail, or call WalkDir directly when the callback's arguments
 * matter. Expected lists are in visiting order, so they check sorting and pruning together.
 */
#include "pkg/filesystem/walk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testing/util/temp_dir.h"

namespace filesystem {
namespace {

using testing::ElementsAre;

// A view that cannot list one directory.
class UnlistableDir final : public FilesystemWrapper {
 public:
  UnlistableDir(std::shared_ptr<Filesystem> inner, std::string path)
      : FilesystemWrapper(std::move(inner)), path_(std::move(path)) {}
  base::Status ReadDirectory(std::string_view p, WhichMetadata w,
                             std::vector<FileInfo>& entries) override {
    // Cleared before the failure check, so the failing path cannot hand back entries left over
    // from an earlier read.
    entries.clear();
    // The match is on the exact path string, so "a" fails while "." and "a/x" still reach the
    // inner filesystem.
    if (p == path_) return base::ErrnoStatus("open", p, EACCES);
    return inner_->ReadDirectory(p, w, entries);
  }

 private:
  const std::string path_;
};

class WalkDirTest : public testing::Test {
 protected:
  void SetUp() override {
    // "y" is written before "x" and "b" before "a", so the sorted order the tests expect cannot
    // come from creation order.
    dir_.WriteFile("b", "b");
    dir_.WriteFile("a/y", "y");
    dir_.WriteFile("a/x", "x");
    fs_ = CreateRelativeFilesystem(dir_.path().string());
  }

  // Walks from "." and records "path" or "path!" for a callback that carried an error.
  std::vector<std::string> Walk(int order, std::function<base::Status(const std::string&)> answer,
                                WalkSkipFunc skip = nullptr, Filesystem* fsys = nullptr,
                                base::Status* result = nullptr) {
    std::vector<std::string> seen;
    base::Status s =
        WalkDir(fsys ? *fsys : *fs_, ".", MetadataStat, order, WalkSortByName, skip,
                [&](const std::string& path, const FileInfo&, const base::Status& err) {
                  seen.push_back(err.ok() ? path : path + "!");
                  // A null answer means every callback returns OK, even one that was handed an
                  // error, so the walk goes on past it.
                  return answer ? answer(path) : base::Status();
                });
    // A caller that passes result checks the status itself; for the others a failed walk is a test
    // failure.
    if (result)
      *result = s;
    else
      EXPECT_TRUE(s.ok()) << s.message();
    return seen;
  }

  testing_util::TempDir dir_;
  std::shared_ptr<Filesystem> fs_;
};

base::Status Answer(const std::string& path, const std::string& at, const base::Kind& kind,
                    const std::string& got) {
  // The signal is returned inside a wrap, so a walk that compared only the outermost status would
  // miss it.
  return got == at ? base::Wrap(base::Status::FromKind(kind), "wrapped") : base::Status();
}

TEST_F(WalkDirTest, OrdersAndSignals) {
  EXPECT_THAT(Walk(WalkPreOrder, nullptr), ElementsAre(".", "a", "a/x", "a/y", "b"));
  EXPECT_THAT(Walk(WalkPostOrder, nullptr), ElementsAre("a/x", "a/y", "a", "b", "."));
  // Order 2 produces no callbacks at all, and since no result is passed the walk must also end
  // with OK.
  EXPECT_THAT(Walk(2, nullptr), ElementsAre());

  // Signals are recognised through a wrap.
  auto at = [](std::string where, const base::Kind& kind) {
    // kind is captured by reference, so the Kind object given to at must outlive the walk that
    // uses the lambda.
    return [where, &kind](const std::string& p) { return Answer(p, where, kind, p); };
  };
  // SkipFile on a directory drops its contents but keeps its siblings, so "b" still appears.
  EXPECT_THAT(Walk(WalkPreOrder, at("a", SkipFile)), ElementsAre(".", "a", "b"));
  // SkipDirectory abandons the directory that holds the entry: at "a" that is the root, so "b"
  // goes too. In the post-order case below, at "a/x", it drops "a/y" and the callback for "a"
  // itself, then resumes with "b".
  EXPECT_THAT(Walk(WalkPreOrder, at("a", SkipDirectory)), ElementsAre(".", "a"));
  EXPECT_THAT(Walk(WalkPostOrder, at("a/x", SkipDirectory)), ElementsAre("a/x", "b", "."));
  EXPECT_THAT(Walk(WalkPreOrder, at("a/x", StopWalk)), ElementsAre(".", "a", "a/x"));
  EXPECT_THAT(Walk(WalkPreOrder, at(".", SkipDirectory)), ElementsAre("."));

  // The hook leaves a out entirely.
  EXPECT_THAT(Walk(WalkPreOrder, nullptr,
                   [](const std::string& p, const FileInfo&, const base::Status&) {
                     return p == "a" ? base::Status::FromKind(SkipFile) : base::Status();
                   }),
              ElementsAre(".", "b"));

  // Any other error ends the walk and is returned.
  base::Status result;
  EXPECT_THAT(Walk(
                  WalkPreOrder,
                  [](const std::string& p) {
                    return p == "a/x" ? base::Status::Error("boom") : base::Status();
                  },
                  nullptr, nullptr, &result),
              ElementsAre(".", "a", "a/x"));
  EXPECT_EQ(result.message(), "boom");
}

TEST_F(WalkDirTest, UnlistableDirectoryAndMissingRoot) {
  UnlistableDir fsys(fs_, "a");
  // In pre-order "a" is reported before it is listed, so the failed listing causes a second
  // callback, "a!". In post-order the listing comes first and the single callback for "a" carries
  // the error.
  EXPECT_THAT(Walk(WalkPreOrder, nullptr, nullptr, &fsys), ElementsAre(".", "a", "a!", "b"));
  EXPECT_THAT(Walk(WalkPostOrder, nullptr, nullptr, &fsys), ElementsAre("a!", "b", "."));

  // A missing root: one callback with the failure; its answer is returned unchanged.
  int calls = 0;
  base::Status s = WalkDir(*fs_, "missing", MetadataStat, WalkPreOrder, WalkSortByName, nullptr,
                           [&](const std::string& p, const FileInfo& info, const base::Status& e) {
                             ++calls;
                             EXPECT_TRUE(base::Is(e, base::kNotFound));
                             EXPECT_EQ(info, FileInfo{});
                             return base::Status::FromKind(SkipFile);
                           });
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(base::Is(s, SkipFile));
}

TEST_F(WalkDirTest, LinksAreLeavesAndNamesAreBytes) {
  // The link points at directory "a", yet no "link/x" is expected, because the walk does not
  // follow it.
  ASSERT_EQ(::symlink("a", dir_.Path("link").c_str()), 0);
  dir_.WriteFile("c\xff\xfe/z", "z");  // not valid UTF-8
  // Byte order puts "B" (0x42) before "a" (0x61), and "c" followed by 0xff still before "link",
  // since the first byte decides.
  dir_.WriteFile("B", "upper sorts before lower");
  EXPECT_THAT(Walk(WalkPreOrder, nullptr),
              ElementsAre(".", "B", "a", "a/x", "a/y", "b", "c\xff\xfe", "c\xff\xfe/z", "link"));
}

}  // namespace
}  // namespace filesystem
