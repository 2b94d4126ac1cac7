/*
 * Builds trees from a small temporary folder and checks the nodes, hashes and reports that come
 * out. The view under the walk forwards to the real one but fails, throws or alters metadata for
 * chosen paths, so a test sets its faults first and then builds. A shared helper drains the
 * reports before it takes the root, and further helpers look up nodes by path and turn reports
 * into comparable text. Two tests first record the intact tree in an SQLite index, then check that
 * comparing a broken walk with it reports no removals. The last test feeds metadata straight to
 * the sanitizing step, without a walk.
 */
#include "pkg/tree/build.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "pkg/filesystem/filesystem.h"
#include "pkg/tree/compare.h"
#include "pkg/tree/index.h"
#include "pkg/tree/update.h"
#include "testing/util/temp_dir.h"

namespace tree {
namespace {

using filesystem::FileInfo;
using filesystem::FileType;

// A real view with faults injected by path.
class FaultyFilesystem : public filesystem::FilesystemWrapper {
 public:
  using FilesystemWrapper::FilesystemWrapper;
  // Matched as exact strings in the form the walk uses: "." for the root, "./alpha" below it. The
  // walk may read on several threads, so tests fill these before they start a build.
  std::set<std::string> unlistable, unreadable, throwing;
  // Changes the device in listings only; metadata read by path keeps the real one.
  std::map<std::string, uint64_t> dev_override;
  // Added only when metadata is read by path, never in a listing.
  std::map<std::string, std::map<std::string, std::string>> extra_xattrs;

  std::set<std::string> vanished;  // listed, gone when read

  // The faults are checked before the real view is asked, so they work whether or not the path
  // exists. A path that is both unreadable and vanished gives EIO.
  base::Result<FileInfo> GetFileMetadata(std::string_view p, filesystem::WhichMetadata w) override {
    if (unreadable.contains(std::string(p))) {
      return base::ErrnoStatus("lstat", p, EIO);
    }
    if (vanished.contains(std::string(p))) return base::ErrnoStatus("lstat", p, ENOENT);
    auto fi = inner_->GetFileMetadata(p, w);
    if (fi.ok()) {
      if (auto it = extra_xattrs.find(std::string(p)); it != extra_xattrs.end()) {
        // insert() leaves an attribute the file really has as it is; only new names are added.
        fi->XAttrs.insert(it->second.begin(), it->second.end());
      }
    }
    return fi;
  }
  base::Status ReadDirectory(std::string_view p, filesystem::WhichMetadata w,
                             std::vector<FileInfo>& entries) override {
    if (unlistable.contains(std::string(p))) return base::ErrnoStatus("open", p, EACCES);
    // An exception instead of a status, to reach the walk's handling of failures that no return
    // value carries.
    if (throwing.contains(std::string(p))) throw std::bad_alloc();
    base::Status s = inner_->ReadDirectory(p, w, entries);
    for (FileInfo& e : entries) {
      // Gives the same form as the keys: "." and "Beta" become "./Beta".
      const std::string child = std::string(p) + "/" + e.Name;
      if (auto it = dev_override.find(child); it != dev_override.end()) e.Dev = it->second;
    }
    return s;
  }
};

struct Outcome {
  std::shared_ptr<Node> root;
  std::vector<base::Status> reports;
};

// Runs a whole build and collects its result. The reports are received until the channel yields
// nothing more, and only then is the root taken, because a walk can be held up by a report that
// nobody reads.
Outcome Build(std::shared_ptr<filesystem::Filesystem> fs,
              std::shared_ptr<const PathFilter> filter = nullptr,
              size_t readers = DefaultFolderReaders()) {
  auto b = BuildTree(base::Context(), std::move(fs), std::move(filter), readers);
  Outcome out;
  while (auto s = b->Errors().Recv()) out.reports.push_back(*s);
  out.root = b->Root();
  return out;
}

// Descends one path component per call: "alpha/one" finds the child "alpha", then looks for "one"
// below it. An empty path gives `n` itself, a missing component nullptr. The result points into
// the tree, so the caller must keep the root alive while using it.
const Node* Find(const Node* n, std::string_view path) {
  if (path.empty()) return n;
  const size_t slash = path.find('/');
  const std::string_view name = path.substr(0, slash);
  for (const Node* c : n->Children) {
    if (c->Name == name)
      return Find(c, slash == std::string_view::npos ? "" : path.substr(slash + 1));
  }
  return nullptr;
}

// Puts the severity in front of the message, so that comparing texts also catches a warning that
// became an error or the reverse.
std::vector<std::string> Texts(const std::vector<base::Status>& v) {
  std::vector<std::string> out;
  for (const auto& s : v) out.push_back((IsBuildTreeWarning(s) ? "W " : "E ") + s.message());
  return out;
}

// Gives each test a fresh folder and a fault-injecting view of it with no faults set. The entries
// cover files, nested folders, an empty folder, a symbolic link, mixed case and a name that is not
// valid UTF-8.
class BuildTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.WriteFile("zeta", "zz");
    dir_.WriteFile("alpha/one", "1");
    dir_.WriteFile("alpha/two", "22");
    dir_.WriteFile("Beta/deep/x", "xxx");
    dir_.WriteFile("skip/y", "y");
    dir_.WriteFile("name\xff\x80", "bytes");
    std::filesystem::create_directory(dir_.path() / "empty");
    std::filesystem::create_symlink("alpha/one", dir_.path() / "link");
    // Needs a temporary folder on a file system with user attributes. A fatal failure here keeps
    // the test body from running.
    ASSERT_EQ(::lsetxattr(dir_.Path("alpha/one").c_str(), "user.k", "v", 1, 0), 0);
    fs_ = std::make_shared<FaultyFilesystem>(
        filesystem::CreateRelativeFilesystem(dir_.path().string()));
  }

  testing_util::TempDir dir_;
  std::shared_ptr<FaultyFilesystem> fs_;
};

TEST_F(BuildTreeTest, HashesAndOrderMatchTheMetadata) {
  Outcome o = Build(fs_);
  EXPECT_TRUE(o.reports.empty()) << ::testing::PrintToString(Texts(o.reports));
  const Node* root = o.root.get();
  EXPECT_EQ(root->Name, ".");
  // No index has been consulted yet; CompareTree later replaces the ID if the root is recorded.
  EXPECT_EQ(root->ID, -1);
  EXPECT_EQ(root->Type, FileType::FILE_DIRECTORY);

  std::vector<std::string> names;
  for (const Node* c : root->Children) names.push_back(c->Name.str());
  // Byte order: upper case before lower case, 0xFF after every ASCII letter.
  EXPECT_EQ(names, (std::vector<std::string>{"Beta", "alpha", "empty", "link", "name\xff\x80",
                                             "skip", "zeta"}));

  // Every entry's hashes are those of its full metadata.
  for (const char* path : {"alpha/one", "link", "zeta", "name\xff\x80"}) {
    const Node* n = Find(root, path);
    ASSERT_NE(n, nullptr) << path;
    auto fi = fs_->GetFileMetadata(std::string("./") + path, filesystem::MetadataAll);
    ASSERT_TRUE(fi.ok());
    // Hashing the metadata afresh with the node's own methods shows that the walk passed them
    // complete metadata; it does not test the hash functions themselves.
    Node want;
    want.buildAttrHash(*fi);
    want.buildFileHash(*fi);
    EXPECT_EQ(n->AttrHash, want.AttrHash) << path;
    EXPECT_EQ(n->DataHash, want.DataHash) << path;
    EXPECT_EQ(n->ChangeTime, fi->ModTime) << path;
    EXPECT_EQ(n->Size, fi->Size) << path;
  }
  EXPECT_EQ(Find(root, "link")->Type, FileType::FILE_SYMLINK);
  EXPECT_EQ(Find(root, "alpha/one")->Path(), "./alpha/one");
  // Folders are hashed after everything below them.
  Node alpha_copy = *Find(root, "alpha");
  // The copy shares the child pointers, so this hashes the finished children again. A folder
  // hashed before its children were complete would differ here.
  alpha_copy.buildFolderHash();
  EXPECT_EQ(alpha_copy.DataHash, Find(root, "alpha")->DataHash);
  // An empty folder that was listed has a definite hash, unlike one that could not be listed,
  // which gets InvalidNodeHash.
  EXPECT_EQ(HashHex(Find(root, "empty")->DataHash), "d41d8cd98f00b204e9800998ecf8427e");
  Node root_copy = *root;
  root_copy.buildFolderHash();
  EXPECT_EQ(root_copy.DataHash, root->DataHash);
}

TEST_F(BuildTreeTest, FilterAndOtherDevicesLeaveEntriesOutSilently) {
  fs_->dev_override["./Beta"] = 12345;  // a file system mounted below the volume
  auto filter = std::make_shared<PathFilter>();
  // The first pattern names one path, while the second matches at any depth and so takes out
  // alpha/two.
  filter->Exclude = std::make_shared<matcher::PathTrie>(matcher::NewPathTrie({"./skip", "**/two"}));
  // An excluded folder is not even read.
  fs_->unlistable.insert("./skip");
  Outcome o = Build(fs_, filter);
  // Opening ./skip would have met the injected EACCES and left an error here, so an empty list
  // also proves that the folder was not opened.
  EXPECT_TRUE(o.reports.empty()) << ::testing::PrintToString(Texts(o.reports));
  EXPECT_EQ(Find(o.root.get(), "Beta"), nullptr);
  EXPECT_EQ(Find(o.root.get(), "skip"), nullptr);
  EXPECT_EQ(Find(o.root.get(), "alpha/two"), nullptr);
  EXPECT_NE(Find(o.root.get(), "alpha/one"), nullptr);
}

TEST_F(BuildTreeTest, ProblemsAreReportedAndTheWalkGoesOn) {
  fs_->unlistable.insert("./alpha");
  fs_->unreadable.insert("./zeta");
  // One byte over the limit of 65536, so the attribute is dropped with a warning and the file
  // stays.
  fs_->extra_xattrs["./skip/y"] = {{"user.big", std::string(65537, 'b')}};
  Outcome o = Build(fs_);
  std::vector<std::string> texts = Texts(o.reports);
  std::sort(texts.begin(), texts.end());  // the walk follows the system's listing order
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "E cannot stat file - ./zeta - lstat(./zeta) - Input/output error",
                       "E cannot traverse directory - ./alpha - open(./alpha) - Permission denied",
                       "W file xattr value exceeds 64KB - key user.big - path ./skip/y"}));

  // The unlistable folder stays, without children and with an invalid data hash, so that the
  // comparison keeps what is recorded below it.
  const Node* alpha = Find(o.root.get(), "alpha");
  ASSERT_NE(alpha, nullptr);
  EXPECT_TRUE(alpha->ListFailed);
  EXPECT_TRUE(alpha->Children.empty());
  EXPECT_EQ(alpha->DataHash, InvalidNodeHash);
  // A failed stat drops the entry altogether, whereas a failed listing keeps the folder's node.
  EXPECT_EQ(Find(o.root.get(), "zeta"), nullptr);
  const Node* y = Find(o.root.get(), "skip/y");
  ASSERT_NE(y, nullptr);
  Node clean;
  auto fi = fs_->GetFileMetadata("./skip/y", filesystem::MetadataAll);
  // The view adds the oversized attribute here too, so it has to be taken out before the expected
  // hash is computed.
  fi->XAttrs.erase("user.big");
  clean.buildAttrHash(*fi);
  EXPECT_EQ(y->AttrHash, clean.AttrHash);  // hashed without the removed attribute
}

// Compares two trees node by node, in child order; `path` only labels failures. The name and the
// child count are asserted because the loop indexes both child lists with one counter. A failed
// assertion ends just the call it is in, so siblings are still compared. ID and ListFailed are not
// compared.
void ExpectSameTree(const Node* a, const Node* b, const std::string& path) {
  ASSERT_EQ(a->Name, b->Name) << path;
  EXPECT_EQ(a->Type, b->Type) << path;
  EXPECT_EQ(a->Size, b->Size) << path;
  EXPECT_EQ(a->ChangeTime, b->ChangeTime) << path;
  EXPECT_EQ(a->AttrHash, b->AttrHash) << path;
  EXPECT_EQ(a->DataHash, b->DataHash) << path;
  ASSERT_EQ(a->Children.size(), b->Children.size()) << path;
  for (size_t i = 0; i < a->Children.size(); ++i) {
    ExpectSameTree(a->Children[i], b->Children[i], path + "/" + a->Children[i]->Name.str());
  }
}

// The native view lists and reads each entry through the listed folder's handle; a view that only
// forwards (the general way: a listing, then each entry's metadata by path) must see the same.
TEST_F(BuildTreeTest, ReadingThroughFolderHandlesGivesTheSameTree) {
  // Needs the setfacl tool and ACL support. The file gets an access entry and the folder a default
  // one, so that both kinds take part in the comparison.
  ASSERT_EQ(std::system(("setfacl -m u:1234:r '" + dir_.Path("zeta") + "' && setfacl -d -m " +
                         "u:1234:rx '" + dir_.Path("alpha") + "'")
                            .c_str()),
            0);
  ASSERT_EQ(::lsetxattr(dir_.Path("Beta").c_str(), "user.dir", "d", 1, 0), 0);
  auto filter = std::make_shared<PathFilter>();
  filter->Exclude = std::make_shared<matcher::PathTrie>(matcher::NewPathTrie({"**/two"}));
  // Passed to the build without the fault-injecting view, since that is itself a wrapper and would
  // hide the folder handles this test is about.
  auto native = filesystem::CreateRelativeFilesystem(dir_.path().string());
  Outcome fast = Build(native, filter);
  Outcome general = Build(std::make_shared<filesystem::FilesystemWrapper>(native), filter);
  EXPECT_EQ(Texts(fast.reports), Texts(general.reports));
  ExpectSameTree(fast.root.get(), general.root.get(), ".");
  EXPECT_EQ(Find(fast.root.get(), "alpha/two"), nullptr);
  auto zeta = native->GetFileMetadata("./zeta", filesystem::MetadataAll);
  ASSERT_TRUE(zeta.ok());
  // Guards against both ways agreeing merely because neither of them read the ACL.
  EXPECT_FALSE(zeta->ACL.empty());
  Node want;
  want.buildAttrHash(*zeta);
  EXPECT_EQ(Find(fast.root.get(), "zeta")->AttrHash, want.AttrHash);
}

// Folders read ahead on several threads give what a walk that reads each folder itself gives:
// the same tree, hashes, child order, and reports in the same order.
TEST_F(BuildTreeTest, ReadingAheadOnThreadsGivesTheSameTreeAndReports) {
  // Makes 12 * 4 = 48 subfolders with two files each. The size of f is d + e, from 0 to 14 bytes,
  // so mixing up folders would often show as a different size or hash.
  for (int d = 0; d < 12; ++d) {
    for (int e = 0; e < 4; ++e) {
      const std::string sub = "wide/d" + std::to_string(d) + "/e" + std::to_string(e);
      dir_.WriteFile(sub + "/f", std::string(static_cast<size_t>(d + e), 'x'));
      dir_.WriteFile(sub + "/g", "g");
    }
  }
  fs_->unlistable.insert("./wide/d3");
  fs_->unlistable.insert("./wide/d7/e1");
  fs_->unreadable.insert("./wide/d5/e2/f");
  fs_->vanished.insert("./wide/d9/e0/g");
  fs_->vanished.insert("./zeta");
  fs_->extra_xattrs["./wide/d1/e3/f"] = {{"user.big", std::string(65537, 'b')}};
  auto filter = std::make_shared<PathFilter>();
  filter->Exclude = std::make_shared<matcher::PathTrie>(matcher::NewPathTrie({"**/e2/g"}));

  // With no readers the walk reads each folder itself, which makes this the reference for the
  // threaded runs.
  Outcome alone = Build(fs_, filter, 0);
  // Two folders that cannot be listed, one unreadable file, two vanished files and one oversized
  // attribute: 2 + 1 + 2 + 1 = 6. The filtered files add nothing.
  EXPECT_EQ(alone.reports.size(), 6u);
  for (size_t readers : {1, 3, 8}) {
    // Repeated because the timing of the threads can differ from run to run.
    for (int run = 0; run < 3; ++run) {
      Outcome ahead = Build(fs_, filter, readers);
      // Not sorted first, so the order of the reports is checked as well.
      EXPECT_EQ(Texts(ahead.reports), Texts(alone.reports)) << readers;
      ExpectSameTree(ahead.root.get(), alone.root.get(), ".");
    }
  }
  const Node* d3 = Find(alone.root.get(), "wide/d3");
  ASSERT_NE(d3, nullptr);
  EXPECT_TRUE(d3->ListFailed);
  // Missing because it vanished, which was reported; the next one is missing because the filter
  // left it out silently.
  EXPECT_EQ(Find(alone.root.get(), "wide/d9/e0/g"), nullptr);
  EXPECT_EQ(Find(alone.root.get(), "wide/d0/e2/g"), nullptr);
}

// An index holding everything the view shows now, as after a complete backup.
std::unique_ptr<VolumeTreeIndex> RecordedIndex(const testing_util::TempDir& mount,
                                               std::shared_ptr<filesystem::Filesystem> fs) {
  auto idx = CreateSQLiteVolumeTreeIndex(mount.path().string(), false);
  EXPECT_TRUE(idx.ok()) << idx.status().message();
  if (!idx.ok()) return nullptr;
  // The index is new, so everything comes back as ADDED. The Outcome is a temporary, but the
  // changes share ownership of the tree and keep its nodes alive after this statement.
  auto changes = CompareTree(base::Context(), Build(std::move(fs)).root, **idx);
  EXPECT_TRUE(changes.ok());
  const std::vector<Item> items(changes->begin(), changes->end());
  EXPECT_TRUE((*idx)
                  ->WithTransaction([&](VolumeTreeIndexRepository& r) {
                    // The order matters: invalidating creates the missing rows with invalid
                    // hashes, and serializing then writes the real hashes into them.
                    RETURN_IF_ERROR(InvalidateChanges(base::Context(), items, r));
                    return SerializeChanges(base::Context(), items, r);
                  })
                  .ok());
  return std::move(*idx);
}

// The REMOVED changes that comparing `root` with `idx` gives.
std::vector<std::string> Removals(const std::shared_ptr<Node>& root, VolumeTreeIndex& idx) {
  auto changes = CompareTree(base::Context(), root, idx);
  EXPECT_TRUE(changes.ok());
  std::vector<std::string> out;
  for (const Change& c : *changes) {
    // Tests the flag rather than the whole value, so REMOVED|KEEP_TRACK (2 + 16 = 18) counts too.
    // Path() follows the parent pointers into the current tree, which the change keeps alive.
    if (IsDeleted(c.Type)) out.push_back(c.Node->Path());
  }
  return out;
}

TEST_F(BuildTreeTest, UnreadableRootEndsWithABareRoot) {
  testing_util::TempDir mount;
  // Recorded before the fault is set, so the index holds the full tree and a wrong removal would
  // have something to show.
  auto idx = RecordedIndex(mount, fs_);
  ASSERT_NE(idx, nullptr);

  fs_->unreadable.insert(".");
  Outcome o = Build(fs_);
  // The failure at the root ends the walk, so nothing else can be reported after it.
  ASSERT_EQ(o.reports.size(), 1u);
  EXPECT_EQ(o.reports[0].message(),
            "cannot get info of the root node - lstat(.) - Input/output error");
  EXPECT_TRUE(o.root->Children.empty());
  EXPECT_TRUE(o.root->ListFailed);
  // The bare root says nothing about the volume's content: nothing recorded counts as removed.
  EXPECT_EQ(Removals(o.root, *idx), std::vector<std::string>{});
}

TEST_F(BuildTreeTest, AWalkThatBreaksOffIsReportedAndKeepsWhatIsRecorded) {
  testing_util::TempDir mount;
  auto idx = RecordedIndex(mount, fs_);
  ASSERT_NE(idx, nullptr);

  fs_->throwing.insert("./alpha");
  Outcome o = Build(fs_);
  ASSERT_EQ(o.reports.size(), 1u);
  // Only the fixed part of the message is checked, not how it describes the exception.
  EXPECT_NE(o.reports[0].message().find("tree building stopped"), std::string::npos)
      << o.reports[0].message();
  EXPECT_TRUE(o.root->ListFailed);
  // Siblings of ./alpha are absent as well: a partial child list would make the comparison take
  // the missing entries for removed ones.
  EXPECT_TRUE(o.root->Children.empty());
  EXPECT_EQ(Removals(o.root, *idx), std::vector<std::string>{});
}

// Twenty unreadable files give twenty reports if the walk runs to its end. One is received before
// the cancellation, which would leave 19; fewer than 19, the last of them kCanceled, shows that
// the walk stopped early.
TEST_F(BuildTreeTest, CancelWhileAReportWaits) {
  for (int i = 0; i < 20; ++i) {
    const std::string name = "bad" + std::to_string(i);
    dir_.WriteFile(name, "");
    fs_->unreadable.insert("./" + name);
  }
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto b = BuildTree(ctx, fs_, nullptr);
  ASSERT_TRUE(b->Errors().Recv().has_value());  // the first report
  cancel();
  std::vector<base::Status> rest;
  while (auto s = b->Errors().Recv()) rest.push_back(*s);
  ASSERT_FALSE(rest.empty());
  EXPECT_TRUE(base::Is(rest.back(), base::kCanceled)) << rest.back().message();
  EXPECT_LT(rest.size(), 19u);
}

TEST_F(BuildTreeTest, DroppingAnUnreadBuildDoesNotHang) {
  // Makes sure there is a report that nobody receives. The test has no expectation to fail: a walk
  // that cannot be cancelled would show as a hang.
  fs_->unreadable.insert("./zeta");
  auto b = BuildTree(base::Context(), fs_, nullptr);
  b.reset();  // cancels the walk waiting on its report and joins it
}

TEST(SanitizeMetadataTest, Table) {
  const auto file = [](std::map<std::string, std::string> x) {
    FileInfo fi;
    fi.Type = FileType::FILE_FILE;
    fi.XAttrs = std::move(x);
    return fi;
  };
  // An empty `error` means that the entry is accepted. `kept` lists the attribute names left
  // afterwards, in sorted order, and is not checked for rejected entries.
  struct Case {
    const char* what;
    std::string path;
    FileInfo info;
    std::vector<std::string> warnings;
    std::string error;
    std::vector<std::string> kept;
  };
  FileInfo link;
  link.Type = FileType::FILE_SYMLINK;
  link.Link = "target";
  link.ACL = "acl";
  link.XAttrs = {{"user.a", "1"}, {"user.b", "2"}};
  FileInfo empty_link;
  empty_link.Type = FileType::FILE_SYMLINK;
  std::map<std::string, std::string> exactly_1mib, over_1mib;
  // 16 values of 65536 bytes are exactly 1048576 bytes, each at the limit for a single value, so
  // only the total is under test. No warning is expected, which also means that the names do not
  // count towards the total.
  for (int i = 0; i < 16; ++i)
    exactly_1mib["user." + std::string(1, 'a' + i)] = std::string(65536, 'v');
  over_1mib = exactly_1mib;
  // One byte too many in total. The name sorts after "user.p", and it is the one attribute
  // expected to go.
  over_1mib["user.zz"] = "1";

  // The size limits are tried on both sides: 65536 bytes pass and 65537 do not, 1 MiB in total
  // passes and one byte more does not.
  const Case cases[] = {
      {"value of exactly 64 KiB",
       "./f",
       file({{"user.x", std::string(65536, 'v')}}),
       {},
       "",
       {"user.x"}},
      {"value over 64 KiB",
       "./f",
       file({{"user.x", std::string(65537, 'v')}, {"user.y", "ok"}}),
       {"file xattr value exceeds 64KB - key user.x - path ./f"},
       "",
       {"user.y"}},
      {"total of exactly 1 MiB",
       "./f",
       file(exactly_1mib),
       {},
       "",
       {"user.a", "user.b", "user.c", "user.d", "user.e", "user.f", "user.g", "user.h", "user.i",
        "user.j", "user.k", "user.l", "user.m", "user.n", "user.o", "user.p"}},
      {"total over 1 MiB",
       "./f",
       file(over_1mib),
       {"file xattrs total size exceeds 1MB - key user.zz - path ./f"},
       "",
       {"user.a", "user.b", "user.c", "user.d", "user.e", "user.f", "user.g", "user.h", "user.i",
        "user.j", "user.k", "user.l", "user.m", "user.n", "user.o", "user.p"}},
      {"symbolic link",
       "./l",
       link,
       {"symlink ACL cleared - path ./l",
        "unsupported symlink xattr removed - key user.a - path ./l",
        "unsupported symlink xattr removed - key user.b - path ./l"},
       "",
       {}},
      {"symbolic link without target",
       "./e",
       empty_link,
       {},
       "symlink with empty target skipped - path ./e",
       {}},
      {"component too long",
       "./" + std::string(256, 'n'),
       file({}),
       {},
       "file path exceeds length limits - path too long: component \"" + std::string(256, 'n') +
           "\" is 256 bytes - path ./" + std::string(256, 'n'),
       {}},
  };
  // Copied because SanitizeMetadata edits the metadata in place and the table is const.
  for (Case c : cases) {
    SanitizeResult r = SanitizeMetadata(c.path, c.info);
    std::vector<std::string> warnings;
    for (const auto& w : r.warnings) {
      EXPECT_TRUE(IsBuildTreeWarning(w)) << c.what;
      warnings.push_back(w.message());
    }
    EXPECT_EQ(warnings, c.warnings) << c.what;
    EXPECT_EQ(r.error.message(), c.error) << c.what;
    // A rejected entry is left out of the tree, so what remains of its attributes does not matter.
    if (!r.error.ok()) continue;
    std::vector<std::string> kept;
    for (const auto& [k, v] : c.info.XAttrs) kept.push_back(k);
    EXPECT_EQ(kept, c.kept) << c.what;
    if (c.info.Type == FileType::FILE_SYMLINK) {
      EXPECT_TRUE(c.info.ACL.empty()) << c.what;
    }
  }
}

}  // namespace
}  // namespace tree
