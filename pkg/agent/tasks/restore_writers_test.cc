/*
 * Runs RestoreWriters against a real temporary folder and checks both what lands on disk and what
 * the run state and record say about it. The fixture gives each test its own request, run state
 * and target view, and a log hook gathers messages so that warnings can be looked up. Tests hand
 * over lists and blocks built by Entry and Block, call Wait(), and check the results after the
 * writers are destroyed, when no work is running any more.
 */
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/agent/tasks/restore.h"
#include "pkg/agent/tasks/restore_target.h"
#include "pkg/filesystem/path.h"
#include "pkg/sinkkit/log/log.h"
#include "testing/util/temp_dir.h"

namespace agent::tasks {
namespace {

namespace dt = datatransport;
namespace fs = std::filesystem;
namespace log = sinkkit::log;

// A file that cannot be opened reads as an empty string, so only a comparison with non-empty
// content shows that it exists.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Entries share the same fixed times, so a file whose metadata was applied can be told from one
// that still has the time of its writing.
dt::File Entry(const std::string& folder, const std::string& name, dt::FileType type, uint64_t size,
               uint64_t syn) {
  dt::File f;
  f.set_path(folder);
  f.set_name(name);
  f.set_type(type);
  f.set_size(size);
  f.set_syn(syn);
  f.set_mtime(1500000000123456000);
  f.set_atime(1500000000123456000);
  f.set_mode(type == dt::DIRECTORY ? 0x800001EDu : 0644u);
  return f;
}

// index is the position in the list handed over, not the file's own syn; the tests here keep the
// two equal.
dt::Block Block(uint32_t index, uint64_t offset, std::string data) {
  dt::Block b;
  b.set_syn(index);
  b.set_offset(offset);
  b.set_data(std::move(data));
  return b;
}

class WritersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    req_.Base = dir_.Path("base");
    req_.Inclusions = {"/data/sel"};
    req_.RestoreID = "r";
    point_ = newResumePoint(nullptr, req_);
    run_ = std::make_unique<RestoreRunState>(req_, *point_, true, nullptr,
                                             base::SystemClock::Default());
    view_ = NewRestoreTargetFilesystem(filesystem::CreateGlobalFilesystem().value(), req_);
    log::SetHook([this](std::string_view msg, const log::Args&) {
      // The hook can run on the writer thread while the test thread reads warnings_.
      std::lock_guard lock(mu_);
      warnings_.emplace_back(msg);
    });
  }
  // The hook captures this, so it has to go before the fixture does.
  void TearDown() override { log::SetHook(nullptr); }

  std::string Target(const std::string& path) {
    return getRestoredFilePath(req_, path).value_or("?");
  }
  bool Warned(std::string_view msg) {
    std::lock_guard lock(mu_);
    return std::find(warnings_.begin(), warnings_.end(), msg) != warnings_.end();
  }

  testing_util::TempDir dir_;
  RestoreRequest req_;
  std::unique_ptr<resumePoint> point_;
  std::unique_ptr<RestoreRunState> run_;
  RestoreWriterRecord record_;
  std::shared_ptr<filesystem::Filesystem> view_;
  std::mutex mu_;
  std::vector<std::string> warnings_;
};

TEST_F(WritersTest, HandOversRunOneAtATimeInOrder) {
  const std::string a(300000, 'a');
  auto files = std::make_shared<const FileList>(FileList{
      Entry("/data/sel", "f", dt::REGULAR, a.size() + 3, 0),
      Entry("/data/sel", "g", dt::REGULAR, 2, 1), Entry("/data", "sel", dt::DIRECTORY, 0, 2)});
  const base::Context ctx;
  {
    RestoreWriters w(*run_, *view_, record_);
    // Many small hand-overs; each one's data lands after the one before.
    for (uint64_t off = 0; off < a.size(); off += 1000) {
      // Makes 300 hand-overs of 1000 bytes; with applyMetadata false, none of them moves the
      // marker.
      w.restoreBlocks(ctx, files, {Block(0, off, a.substr(off, 1000))}, false);
    }
    // The last block belongs to g, so this pass finishes f alone and commits 300003 bytes. The
    // flush then covers g and the folder and adds 2, which makes the 300005 expected below.
    w.restoreBlocks(ctx, files, {Block(0, a.size(), "xyz"), Block(1, 0, "gg")}, true);
    w.flushMetadata(ctx, files);
    w.Wait();
    ASSERT_TRUE(w.Close().ok());
  }
  EXPECT_EQ(ReadAll(Target("/data/sel/f")), a + "xyz");
  EXPECT_EQ(ReadAll(Target("/data/sel/g")), "gg");
  EXPECT_EQ(run_->restoredFiles, 2u);
  EXPECT_EQ(run_->totalProgress, a.size() + 5);
  auto p = point_->Load();
  ASSERT_NE(p, nullptr);
  // The flush ends on the folder, whose size is 0, so the resume point names it with offset 0.
  EXPECT_EQ(p->Path, "/data/sel");
  EXPECT_EQ(p->Offset, 0u);
  EXPECT_EQ(p->Progress, a.size() + 5);
  EXPECT_EQ(p->Files, 2u);
  EXPECT_TRUE(record_.failed.empty());
}

TEST_F(WritersTest, HandOversQueueUpToTheBoundWhileTheWriterIsBusy) {
  constexpr uint64_t kPiece = 4194304;
  // Rounds down, so kFits pieces stay within the bound and one more goes past it.
  constexpr int kFits = kRestoreWriterQueue / kPiece;
  auto files = std::make_shared<const FileList>(
      FileList{Entry("/data/sel", "f", dt::REGULAR, (kFits + 1) * kPiece, 0)});
  auto piece = [](int i) { return std::string(kPiece, static_cast<char>('a' + i)); };
  const base::Context ctx;
  std::atomic<bool> last_taken{false};
  {
    RestoreWriters w(*run_, *view_, record_);
    // Taken only after w is built, since the constructor locks the same mutex.
    std::unique_lock busy(run_->restoreMutex);  // the writer cannot start
    // What fits in the queue is taken without waiting for the writer.
    for (int i = 0; i < kFits; ++i) {
      // Even if the writer has popped the first piece, its bytes count until it is done, so no
      // room opens up.
      w.restoreBlocks(ctx, files, {Block(0, i * kPiece, piece(i))}, false);
    }
    // This hand-over blocks, so it gets its own thread; the test thread must stay free to unlock
    // busy.
    std::thread more([&] {
      w.restoreBlocks(ctx, files, {Block(0, kFits * kPiece, piece(kFits))}, true);
      last_taken = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(last_taken) << "the queue went past its bound";
    busy.unlock();
    more.join();
    w.Wait();
    ASSERT_TRUE(w.Close().ok());
  }
  std::string want;
  for (int i = 0; i <= kFits; ++i) want += piece(i);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of text.
  EXPECT_TRUE(ReadAll(Target("/data/sel/f")) == want);
  EXPECT_EQ(run_->totalProgress, want.size());
}

TEST_F(WritersTest, NonEmptyFolderIsReplacedWithAWarning) {
  const std::string target = Target("/data/sel/l");
  // The inner folder gives ClearFor a non-empty listing, which is what brings the warning.
  fs::create_directories(target + "/inner");
  auto link = Entry("/data/sel", "l", dt::SYMLINK, 0, 0);
  link.set_link("elsewhere");
  {
    RestoreWriters w(*run_, *view_, record_);
    w.flushMetadata(base::Context(), std::make_shared<const FileList>(FileList{link}));
    w.Wait();
  }
  EXPECT_EQ(fs::read_symlink(target), "elsewhere");
  EXPECT_FALSE(record_.failed.contains(target));
  EXPECT_TRUE(Warned("Replacing a non-empty folder"));
}

TEST_F(WritersTest, LinksBelowTheTargetAreNeverFollowed) {
  // A link the restore made earlier, then entries that would go through it.
  const std::string outside = dir_.Path("outside");
  fs::create_directories(outside);
  auto link = Entry("/data/sel", "l", dt::SYMLINK, 0, 0);
  link.set_link(outside);
  auto files = std::make_shared<const FileList>(
      FileList{link, Entry("/data/sel/l", "data", dt::REGULAR, 4, 1),
               Entry("/data/sel/l", "empty", dt::REGULAR, 0, 2),
               Entry("/data/sel/l", "d", dt::DIRECTORY, 0, 3),
               Entry("/data/sel/l/deeper/still", "data", dt::REGULAR, 4, 4)});
  {
    RestoreWriters w(*run_, *view_, record_);
    w.flushMetadata(base::Context(), std::make_shared<const FileList>(FileList{link}));
    // The last block is for entry 4, so this pass covers entries 0 to 3 and the flush after it
    // only entry 4. The link is thus handled a second time, but counted once because its path
    // equals lastCounted.
    w.restoreBlocks(base::Context(), files, {Block(1, 0, "evil"), Block(4, 0, "evil")}, true);
    w.flushMetadata(base::Context(), files);
    w.Wait();
  }
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(fs::read_symlink(Target("/data/sel/l")), outside);
  EXPECT_EQ(run_->restoredFiles, 1u);  // the link only
  EXPECT_TRUE(Warned("Failed to open file for restore"));
}

TEST_F(WritersTest, RefusedEntryGetsNothingMoreUnlessItWasComplete) {
  // f0 is complete when a later block names it; f1 is being written when its block is refused.
  auto files = std::make_shared<const FileList>(FileList{
      Entry("/data/sel", "f0", dt::REGULAR, 4, 0), Entry("/data/sel", "f1", dt::REGULAR, 8, 1),
      Entry("/data/sel", "f2", dt::REGULAR, 4, 2)});
  {
    RestoreWriters w(*run_, *view_, record_);
    // The last block is f1's, so only f0 gets its metadata and the marker stops at f1.
    w.restoreBlocks(base::Context(), files, {Block(0, 0, "zero"), Block(1, 0, "one!")}, true);
    // Syn 0 is below the marker's 1, so f0 stays restored and only errorCount goes up.
    w.refuseEntry(base::Context(), files, 0);
    // Syn 1 is not below 1, so f1 goes into dataFailed; the next pass covers just f1 and leaves
    // its metadata alone.
    w.refuseEntry(base::Context(), files, 1);
    w.restoreBlocks(base::Context(), files, {Block(2, 0, "two!")}, true);
    w.flushMetadata(base::Context(), files);
    w.Wait();
  }
  EXPECT_EQ(ReadAll(Target("/data/sel/f0")), "zero");
  EXPECT_EQ(run_->errorCount, 1u);  // the block that named f0
  EXPECT_TRUE(record_.failed.contains(Target("/data/sel/f1")));
  // f0 has the fixed time from Entry, while f1 kept the time it was written.
  EXPECT_NE(fs::last_write_time(Target("/data/sel/f1")),
            fs::last_write_time(Target("/data/sel/f0")));
  EXPECT_EQ(run_->restoredFiles, 2u);                                     // f0 and f2
  // restoreMetadata enters the path before it looks at dataFailed, so a failed file is in the set
  // as well.
  EXPECT_TRUE(run_->restoredPaths.Match(Target("/data/sel/f1"), false));  // the purge keeps it
}

}  // namespace
}  // namespace agent::tasks
