/*
 * Tests the read stage of the pipeline, which turns a list of tree changes into a stream of change
 * items and data blocks. RunRead drives createReadPipe over a test volume, drains its channel and
 * folds what arrives into one Seen per path, plus the item order, the reported errors and the
 * cause of the context. The tests take their input from vol.Changes(), with or without an earlier
 * backup, and compare the resulting ReadRun with the types and offsets they expect. Failures come
 * from a view that injects faults or from an index that has lost a table.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "pkg/agent/tasks/pipeline.h"
#include "pkg/agent/tasks/pipeline_testing.h"

namespace agent::tasks {
namespace {

using testing::Bytes;
using testing::Consumers;
using testing::Fault;
using testing::FaultyView;
using testing::Volume;
namespace fs = std::filesystem;

constexpr int64_t B = tree::NODE_BLOCK_SIZE;

// What the read stage queued for one path.
struct Seen {
  // Counted rather than flagged, so that an item sent twice for one path shows up as 2. A
  // withdrawal does not count.
  int change_items = 0;
  tree::ChangeType type = tree::NODE_NO_CHANGE;
  filesystem::FileInfo attr;
  // Start of each block received, in order of arrival, so comparing the vectors checks the order
  // as well.
  std::vector<int64_t> offsets;
  bool withdrawn = false;
};

struct ReadRun {
  std::map<std::string, Seen> seen;
  std::vector<std::string> order;  // paths of the change items, in order
  std::vector<std::string> errors;
  // OK when the stage ran through its list; the reason for giving up when it cancelled the
  // context.
  base::Status cause;
};

ReadRun RunRead(Volume& vol, const std::vector<tree::Change>& changes,
                std::shared_ptr<filesystem::Filesystem> view) {
  ReadRun run;
  Consumers consumers;
  TreeLock lock;
  auto [ctx, cancel] = base::WithCancel(base::Context());
  base::TaskGroup wg;
  auto out = createReadPipe(ctx, wg, vol.index(), view, consumers.errs, cancel, changes, lock);
  std::string last;
  // Recv yields nothing once the channel is closed. The channel is drained before the wait below,
  // since a stage still waiting to send could not end while this thread waited for it.
  while (auto item = out->Recv()) {
    if (auto* c = std::get_if<ChangeEx>(&*item)) {
      last = c->Change.Node->Path();
      Seen& s = run.seen[last];
      if (IsWithdrawal(c->Change.Type)) {
        // Type, attributes and offsets are left alone, so they still show what was sent before the
        // withdrawal.
        s.withdrawn = true;
        continue;
      }
      ++s.change_items;
      s.type = c->Change.Type;
      s.attr = c->Attr;
      run.order.push_back(last);
    } else {
      const ReadBlock& b = std::get<ReadBlock>(*item);
      const std::string path = b.Block.Node->Path();
      EXPECT_EQ(path, last) << "a block must follow its own file's change item";
      EXPECT_EQ(static_cast<size_t>(b.Block.Size), b.Data.size());
      // The hash is computed again from the bytes received, so a block paired with another block's
      // data is noticed.
      EXPECT_EQ(b.Block.Hash, *tree::NodeHashOf(b.Data));
      run.seen[path].offsets.push_back(b.Block.Offset);
    }
  }
  EXPECT_TRUE(wg.Wait().ok());
  consumers.Stop();
  run.errors = consumers.Errors();
  run.cause = ctx.Cause();
  return run;
}

// Gives a rewritten file a time of its own: two writes close together may get the same time, and a
// file of unchanged length would then look untouched by size and time. The seconds count from the
// file clock's epoch, which need not be 1970.
void SetMTime(const std::string& path, int seconds) {
  fs::last_write_time(path, fs::file_time_type(std::chrono::seconds(seconds)));
}

// Counts every call that touches one path, to show that a removal is not looked up.
class WatchingView final : public filesystem::FilesystemWrapper {
 public:
  WatchingView(std::shared_ptr<filesystem::Filesystem> inner, std::string watched)
      : FilesystemWrapper(std::move(inner)), watched_(std::move(watched)) {}
  base::Result<filesystem::FileInfo> GetFileMetadata(std::string_view p,
                                                     filesystem::WhichMetadata w) override {
    if (p == watched_) ++touched;
    return inner_->GetFileMetadata(p, w);
  }
  base::Result<std::unique_ptr<filesystem::FileReader>> ReadFile(std::string_view p) override {
    if (p == watched_) ++touched;
    return inner_->ReadFile(p);
  }
  std::atomic<int> touched = 0;

 private:
  const std::string watched_;
};

TEST(ReadPipe, QueuesEachChangeWithTheBlocksToSend) {
  Volume vol;
  vol.Write("exact", Bytes(B, 'a'));
  vol.Write("over", Bytes(B + 1, 'b'));
  vol.Write("grown", Bytes(300000, 'c'));
  vol.Write("gone", "bye");
  vol.Write("attr", "same");
  testing::RunResult first = testing::RunBackup(vol);
  ASSERT_TRUE(first.errors.empty()) << first.errors.front();
  ASSERT_TRUE(vol.Changes().empty()) << "a full backup must leave nothing to send";

  const std::string root = vol.dir().path().string();
  std::string exact = Bytes(B, 'a');
  exact[B - 1] ^= 1;
  vol.Write("exact", exact);
  std::string over = Bytes(B + 1, 'b');
  over[0] ^= 1;
  vol.Write("over", over);
  // The old end lies inside block 1 and the new end inside block 2. Block 0 stays as it was, block
  // 1 gets more bytes and block 2 is new, which gives the offsets {B, 2 * B}.
  vol.Write("grown", Bytes(300000, 'c') + Bytes(300000, 'd'));
  SetMTime(root + "/exact", 1000);
  SetMTime(root + "/over", 1000);
  SetMTime(root + "/grown", 1000);
  vol.Write("added", Bytes(2 * B + B / 2, 'e'));
  vol.Write("empty", "");
  fs::create_directory(root + "/dir");
  fs::create_symlink("exact", root + "/link");
  fs::remove(root + "/gone");
  // Changes the owner and leaves the bytes alone. Giving a file to another user needs root rights,
  // so the test stops here without them.
  ASSERT_EQ(chown((root + "/attr").c_str(), 1234, 1234), 0);

  const std::vector<tree::Change> changes = vol.Changes();
  // The path has the tree's form with a leading ./ because the view compares it literally; with
  // another spelling the count would stay 0 for the wrong reason.
  auto view = std::make_shared<WatchingView>(vol.view(), "./gone");
  ReadRun run = RunRead(vol, changes, view);
  EXPECT_TRUE(run.errors.empty()) << run.errors.front();
  EXPECT_EQ(view->touched, 0) << "a removal must not touch the file system";

  struct Case {
    std::string path;
    tree::ChangeType type;
    std::vector<int64_t> offsets;
  } cases[] = {
      {"./exact", tree::NODE_DATA_CHANGED, {0}},         // one block or less: sent whole
      {"./over", tree::NODE_DATA_CHANGED, {0}},          // larger: only the block that changed
      {"./grown", tree::NODE_DATA_CHANGED, {B, 2 * B}},  // the changed last block and the new one
      {"./added", tree::NODE_ADDED, {0, B, 2 * B}},      // added: whole
      {"./empty", tree::NODE_ADDED, {}},
      {"./gone", tree::NODE_REMOVED, {}},
      {"./dir", tree::NODE_ADDED, {}},
      {"./link", tree::NODE_ADDED, {}},
      {"./attr", tree::NODE_ATTR_CHANGED, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // A path the stage never sent gets an empty Seen here, so the test fails on a count of 0
    // instead of crashing.
    const Seen& s = run.seen[c.path];
    EXPECT_EQ(s.change_items, 1);
    EXPECT_EQ(s.type, c.type);
    EXPECT_EQ(s.offsets, c.offsets);
    EXPECT_FALSE(s.withdrawn);
  }
  EXPECT_EQ(run.seen["./gone"].attr, filesystem::FileInfo{}) << "a removal carries no metadata";
  EXPECT_EQ(run.seen["./grown"].attr.Size, 600000u) << "metadata is read afresh";
  EXPECT_TRUE(run.seen["./link"].attr.IsRemote);
  EXPECT_EQ(run.order.size(), changes.size());
}

TEST(ReadPipe, EmptyChangeListClosesAtOnce) {
  Volume vol;
  // RunRead returns only after the channel has closed, so a stage that left it open would hang
  // here.
  ReadRun run = RunRead(vol, {}, vol.view());
  EXPECT_TRUE(run.seen.empty());
  EXPECT_TRUE(run.errors.empty());
}

TEST(ReadPipe, FileThatCannotBeReadIsReportedAndLeftOut) {
  struct Case {
    const char* name;
    Fault fault;
    bool goes_away;
    const char* error;
    int change_items;  // of ./big
    std::vector<int64_t> offsets;
    bool withdrawn;
  } cases[] = {
      {"stat",
       Fault::kStat,
       false,
       "E failed to stat file ./big - injected stat fault",
       0,
       {},
       false},
      {"open",
       Fault::kOpen,
       false,
       "E failed to open file ./big - injected open fault",
       0,
       {},
       false},
      // The header is on its way when the read fails: the entry is withdrawn after its blocks.
      {"read", Fault::kRead, false, "E failed to read file ./big - ", 1, {0}, true},
      {"view gone",
       Fault::kStat,
       true,
       "E failed to stat file ./big - injected stat fault",
       0,
       {},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Volume vol;
    vol.Write("big", Bytes(3 * B, 'x'));
    vol.Write("small", "s");
    vol.Write("sub/other", "o");
    const std::vector<tree::Change> changes = vol.Changes();
    auto view = std::make_shared<FaultyView>(vol.view(), "./big", c.fault, c.goes_away);
    ReadRun run = RunRead(vol, changes, view);

    ASSERT_EQ(run.errors.size(), 1u);
    EXPECT_EQ(run.errors[0].rfind(c.error, 0), 0u) << run.errors[0];
    const Seen& big = run.seen["./big"];
    EXPECT_EQ(big.change_items, c.change_items);
    EXPECT_EQ(big.offsets, c.offsets);
    EXPECT_EQ(big.withdrawn, c.withdrawn);
    for (const tree::Change& ch : changes) {
      // The list holds pointers to the nodes, so what the stage wrote into the tree can be read
      // back through it.
      if (ch.Node->Path() != "./big") continue;
      EXPECT_EQ(ch.Node->DataHash, tree::InvalidNodeHash) << "marked changed for the next backup";
      EXPECT_EQ(ch.Node->Parent->DataHash, tree::InvalidNodeHash);
    }
    if (c.goes_away) {
      EXPECT_TRUE(base::Is(run.cause, ErrAttemptFilesystemUnavailable)) << run.cause.message();
      // The stage stops at the next change: nothing after ./big.
      std::vector<std::string> expected;
      for (const tree::Change& ch : changes) {
        if (ch.Node->Path() == "./big") break;
        expected.push_back(ch.Node->Path());
      }
      EXPECT_EQ(run.order, expected);
    } else {
      EXPECT_TRUE(run.cause.ok());
      // With n changes this is n - 1 when ./big was never announced, and n in the read case, where
      // its change item went out before the withdrawal.
      EXPECT_EQ(run.order.size(), changes.size() - 1 + c.change_items);
    }
  }
}

// A block that cannot be compared with the index (here the index lost its block table) leaves its
// file out once the block's hash is known, after the blocks read before it: the file's entry is
// withdrawn and the files after it are read as usual.
TEST(ReadPipe, FileWhoseBlockCannotBeComparedIsWithdrawn) {
  Volume vol;
  vol.Write("big", Bytes(4 * B, 'x'));
  testing::RunResult first = testing::RunBackup(vol);
  ASSERT_TRUE(first.errors.empty()) << first.errors.front();
  const std::string root = vol.dir().path().string();
  std::string big = Bytes(4 * B, 'x');
  big[2 * B] ^= 1;
  vol.Write("big", big);
  SetMTime(root + "/big", 1000);
  vol.Write("later", Bytes(3 * B, 'l'));
  const std::vector<tree::Change> changes = vol.Changes();
  // Done after Changes(), so the list is built with the index intact and the lookup first fails in
  // the read stage.
  vol.ExecSQL("ALTER TABLE blocks RENAME TO lost_blocks");

  ReadRun run = RunRead(vol, changes, vol.view());
  ASSERT_EQ(run.errors.size(), 1u);
  EXPECT_EQ(run.errors[0].rfind("E failed to read file ./big - ", 0), 0u) << run.errors[0];
  const Seen& s = run.seen["./big"];
  EXPECT_EQ(s.change_items, 1);
  // Without the table no block can be shown to have changed, so none is sent, not even the one at
  // 2 * B that did.
  EXPECT_TRUE(s.offsets.empty());
  EXPECT_TRUE(s.withdrawn);
  // A new file is sent whole without a comparison, so the missing table does not affect it.
  EXPECT_EQ(run.seen["./later"].offsets, (std::vector<int64_t>{0, B, 2 * B}));
  EXPECT_FALSE(run.seen["./later"].withdrawn);
  EXPECT_TRUE(run.cause.ok());
}

}  // namespace
}  // namespace agent::tasks
