/*
 * Runs single restore attempts against an in-process storage service and checks both the bytes
 * that end up on disk and the messages that were exchanged on the way. A test stores a backup with
 * Backup, lays out local copies with WriteSparse, builds a RestoreRequest and passes it to Run,
 * which calls restorer once with TestWriters in place of the real writers. The results come back
 * through three channels: the Outcome, the fixture's progress_, and the storage's own record of
 * the download. The local copies must be in place before Run, because their sizes and contents
 * decide which blocks are requested.
 */
#include "pkg/agent/tasks/restorer.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/agent/tasks/helpers/clients.h"
#include "pkg/agent/tasks/helpers/indexed_handle.h"
#include "pkg/filesystem/path.h"
#include "testing/backupservice/storage_test_util.h"
#include "testing/fakeclock/fake_clock.h"

namespace agent::tasks {
namespace {

namespace dt = datatransport;
namespace tb = testing_backupservice;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr uint64_t kBlock = kRestoreBlockSize;
constexpr uint64_t k64MiB = 67108864;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The empty braces are the end-of-stream iterator. A file that cannot be opened reads as an
  // empty string, so a missing target shows up as a content mismatch and not as a crash.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes `data` at the start of `path` and sets its size to `size` (a sparse tail).
void WriteSparse(const std::string& path, const std::string& data, uint64_t size) {
  fs::create_directories(fs::path(path).parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
  }
  // truncate works in both directions: it extends `data` with zeros that take no disk space, which
  // keeps files above 64 MiB cheap, and it would cut `data` if `size` were smaller. The assertion
  // only returns from this helper; the calling test carries on.
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
}

// The writers a restore attempt hands its work to, kept simple: blocks are written at once into
// their target files (opened without following a final link, set to the entry's size); file lists
// are only recorded.
class TestWriters final : public AttemptWriters {
 public:
  // `largest_handover` receives the most bytes of block data handed over in one call.
  TestWriters(RestoreRunState& run, filesystem::Filesystem& fs, uint64_t* largest_handover,
              std::vector<std::string>* refused)
      : run_(run), fs_(fs), largest_handover_(*largest_handover), refused_(*refused) {}
  void flushMetadata(const base::Context&, std::shared_ptr<const FileList> files) override {
    flushed.push_back(files->size());
  }
  // A block names its file by index into `files` (b.syn()), whereas the open handle is keyed by
  // the file's own number (f.syn()); the two must not be swapped. A failed assertion returns at
  // once, leaving the later blocks of the call unwritten and uncounted.
  void restoreBlocks(const base::Context&, std::shared_ptr<const FileList> files,
                     std::vector<dt::Block> blocks, bool) override {
    uint64_t bytes = 0;
    for (const auto& b : blocks) bytes += b.data().size();
    // Keeps the maximum over the whole attempt of the per-call sum, so a single oversized call is
    // enough to break the bound a test checks.
    largest_handover_ = std::max(largest_handover_, bytes);
    for (const auto& b : blocks) {
      const dt::File& f = files->at(b.syn());
      auto target = getRestoredFilePath(run_.request, f);
      ASSERT_TRUE(target.ok()) << "a refused entry reached the writers";
      (void)handle_.OpenHandle(static_cast<int64_t>(f.syn()),
                               [&]() { return Open(*target, f.size()); });
      // Without a handle the write is skipped, yet the block's bytes are still counted as progress
      // below. Such a loss is therefore caught by comparing file contents, not by the progress
      // total.
      if (auto* h = handle_.GetHandle(); h != nullptr) {
        ASSERT_TRUE(h->WriteAt(b.data(), static_cast<int64_t>(b.offset())).ok());
      }
      run_.updateProgress(backedUpPath(f), b.data().size());
    }
  }
  void refuseEntry(const base::Context&, std::shared_ptr<const FileList> files,
                   uint64_t index) override {
    // Records the name on every call without removing duplicates, so a test can tell one refusal
    // of an entry from several.
    refused_.push_back(files->at(index).name());
  }
  void Wait() override {}
  base::Status Close() override { return handle_.Close(); }

  std::vector<size_t> flushed;

 private:
  base::Result<std::unique_ptr<filesystem::FileReadWriter>> Open(const std::string& path,
                                                                 uint64_t size) {
    RETURN_IF_ERROR(fs_.CreateAll(fs::path(path).parent_path().string(), 0755));
    // There is deliberately no O_TRUNC here: in block mode the blocks that already match at the
    // target are not sent again, so the old contents have to survive the open. The Truncate that
    // follows only adjusts the length, for example cutting a target of 64 MiB + 1 down to the
    // entry's size.
    ASSIGN_OR_RETURN(auto f, fs_.OpenFile(path, O_WRONLY | O_CREAT | O_NOFOLLOW, 0644));
    RETURN_IF_ERROR(f->Truncate(static_cast<int64_t>(size)));
    return f;
  }

  RestoreRunState& run_;
  filesystem::Filesystem& fs_;
  helpers::IndexedHandle handle_;
  // This and refused_ refer to variables of the caller, which must outlive the writers. Run passes
  // fields of its Outcome, since the writers object itself is created inside a callback and is not
  // available to the test afterwards.
  uint64_t& largest_handover_;
  std::vector<std::string>& refused_;
};

// Fixture holding the storage service, the client factory and three sibling directories: mount_ is
// the backed-up path, target_ the optional base to restore under, and outside_ a place nothing may
// be written to. target_ is not created here, so a test starts with no copy at the target.
class RestorerTest : public tb::StorageFixture {
 protected:
  void SetUp() override {
    StartStorage();
    const std::string ca = dir_.Path("ca.pem");
    ASSERT_TRUE(svc_.WriteCaFile(ca).ok());
    factory_ = helpers::CreateGRPCServiceClientCreator({helpers::WithCACertificates(ca)});
    mount_ = dir_.Path("vol");
    target_ = dir_.Path("target");
    outside_ = dir_.Path("outside");
    fs::create_directories(mount_);
    fs::create_directories(outside_);
    // Kept in a shared pointer so that a test can replace the view before Run, as the failing-read
    // test does by wrapping it.
    auto view = filesystem::CreateGlobalFilesystem();
    ASSERT_TRUE(view.ok());
    fs_ = *view;
  }
  // Backs up `files` (name -> data) at the root of a volume mounted at mount_.
  void Backup(const std::map<std::string, std::string>& files,
              std::map<std::string, std::string> xattr_values = {}) {
    // The data goes to the storage only; nothing is written below mount_. A local copy at the
    // backed-up path thus exists only if a test creates it, and an in-place restore starts from an
    // empty directory.
    dt::CreateBackupRequest req;
    req.set_asset_uuid(tb::kAsset);
    req.set_backup_uuid(kBackup);
    req.set_key(tb::kKey);
    auto* v = req.add_volumes();
    v->set_guid(tb::kGuid);
    v->set_fstype("ext4");
    v->set_mountpoint(mount_);
    v->set_size(1 << 30);
    v->set_hash("00000000-0000-0000-0000-ffffffffffff");
    dt::CreateBackupReply reply;
    ASSERT_TRUE(stub_->CreateBackup(Ctx(kBackup).get(), req, &reply).ok());
    ASSERT_TRUE(Stamp(kBackup, tb::kGuid, "11111111-1111-1111-1111-111111111111").ok());
    std::vector<Item> items;
    items.push_back({.file = tb::MakeFile(".", dt::DIRECTORY, 4096)});
    // std::map iterates in name order, so the entries are sent sorted whatever order the test
    // wrote them in. The test with files a and b depends on this when it numbers a's blocks before
    // b's.
    for (const auto& [name, data] : files) {
      Item item{.file = tb::MakeFile(name, dt::REGULAR, data.size()), .data = data};
      // The extended attribute travels with the entry and not with the file data, which lets a
      // test make the file list large while the files stay tiny.
      if (auto it = xattr_values.find(name); it != xattr_values.end()) {
        (*item.file.mutable_xattrs())["user.big"] = it->second;
      }
      items.push_back(std::move(item));
    }
    ASSERT_TRUE(SendAll(kBackup, Pack(kBackup, tb::kGuid, items)).ok());
    ASSERT_TRUE(Finalize(kBackup).ok());
  }

  // Selects the whole volume. Without a base the files are restored in place, at their backed-up
  // paths; with one they go below target_.
  RestoreRequest Request(bool with_base) {
    RestoreRequest r;
    r.StorageHost = svc_.Address();
    r.AgentID = tb::kAsset;
    r.BackupID = kBackup;
    r.EncryptionKey = tb::kKey;
    r.AccessToken = tokens_.Mint(tb::kAsset, kBackup, std::chrono::hours(1)).value_or("");
    r.RestoreID = "restore-1";
    r.Inclusions = {mount_};
    if (with_base) r.Base = target_;
    return r;
  }

  std::string Source(const std::string& name) { return mount_ + "/" + name; }
  // Uses the same path mapping as TestWriters, so both agree on where an entry lands. A path the
  // mapping refuses becomes "?", which makes the later comparison fail instead of stopping the
  // helper.
  std::string Target(const RestoreRequest& r, const std::string& name) {
    return getRestoredFilePath(r, Source(name)).value_or("?");
  }

  struct Outcome {
    base::Status status;
    uint64_t errors = 0;
    uint64_t total_files = 0;
    uint64_t largest_handover = 0;
    std::vector<std::string> refused;  // names of the entries refused to the writers
  };
  // Performs exactly one attempt, with no retry around it, so a test sees the attempt's own status
  // and one download. Each call builds a fresh run state and resume point; only what is on disk,
  // in the storage and in the fixture carries over between calls.
  Outcome Run(const RestoreRequest& r, const base::Context& ctx = base::Context::Background(),
              std::shared_ptr<const data::RestoreState> resume = nullptr) {
    auto point = newResumePoint(nullptr, r);
    // The state is given both to the resume point and to the run state below, so the attempt
    // starts from the same position and the same progress in both.
    if (resume) point->Commit(resume);
    RestoreRunState run(r, *point, false, resume.get(), base::SystemClock::Default());
    auto client = factory_->CreateStorageClient(r.StorageHost);
    EXPECT_TRUE(client.ok());
    status::ImplStatusNotifier notifier;
    RestorerDeps deps{
        .run = run, .storage = **client, .status = notifier, .fs = *fs_, .writers = {}};
    // Declared before the factory callback because the writers keep references into it; it must
    // stay alive until restorer has returned.
    Outcome o;
    deps.writers = [&](RestoreRunState& rs, filesystem::Filesystem& f) {
      return std::make_unique<TestWriters>(rs, f, &o.largest_handover, &o.refused);
    };
    o.status = restorer(ctx, deps);
    o.errors = run.errorCount;
    o.total_files = run.totalRestoreFiles;
    // Includes progress carried in by a resume state, not just the bytes of this attempt. The next
    // Run overwrites it.
    progress_ = run.totalProgress;
    (void)(*client)->Close();
    return o;
  }

  // Gives an empty record when there was no download, so checks on it fail normally instead of
  // reading past the end of the list.
  tb::DownloadRecord LastDownload() {
    auto d = storage_->Downloads();
    return d.empty() ? tb::DownloadRecord{} : d.back();
  }

  // The `block` flag the file request gave the entry called `name`.
  static std::optional<bool> BlockFlag(const tb::DownloadRecord& d, const std::string& name) {
    // Looks only at the first file list and the first request, which is the answer to it; r.file()
    // is an index into that list. No value means the entry was not requested at all. That compares
    // unequal to both true and false, so a missing entry cannot pass for one requested whole.
    if (d.file_replies.empty() || d.requests.empty()) return std::nullopt;
    const auto& files = d.file_replies[0].files();
    for (const auto& r : d.requests[0].file_request().files()) {
      if (files[static_cast<int>(r.file())].name() == name) return r.block();
    }
    return std::nullopt;
  }

  static constexpr char kBackup[] = "backup-1";
  std::unique_ptr<helpers::ServiceClientCreator> factory_;
  std::shared_ptr<filesystem::Filesystem> fs_;
  std::string mount_, target_, outside_;
  uint64_t progress_ = 0;
};

// Block mode needs a backed-up size above 2 MiB and a local copy above 64 MiB at either path.
// "big" is 2 MiB + 1 byte (2097153) and "edge" is 2 MiB exactly (2097152), one byte apart on the
// two sides of the first limit.
TEST_F(RestorerTest, BlockModeThresholdsAreStrict) {
  const std::string big = tb::Bytes(2097153, 1);
  const std::string edge = tb::Bytes(2097152, 2);
  Backup({{"big", big}, {"edge", edge}});
  const RestoreRequest r = Request(true);
  struct Case {
    const char* name;
    // No value means no file at that path, which differs from an empty file.
    std::optional<uint64_t> at_target, at_source;
    bool want_big;
  };
  const Case cases[] = {
      {"target above 64 MiB", k64MiB + 1, std::nullopt, true},
      {"target exactly 64 MiB", k64MiB, std::nullopt, false},
      {"backed-up path above 64 MiB", std::nullopt, k64MiB + 1, true},
      {"backed-up path exactly 64 MiB", std::nullopt, k64MiB, false},
      {"both above, target smaller", k64MiB - 1, k64MiB + 1, true},
      {"no local copy", std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case left restored files at the target, and they would count as local copies
    // here.
    fs::remove_all(target_);
    // Both names get identical local copies, so only the size in the backup can make their block
    // flags differ.
    for (const char* name : {"big", "edge"}) {
      fs::remove(Source(name));
      if (c.at_target) WriteSparse(Target(r, name), "", *c.at_target);
      if (c.at_source) WriteSparse(Source(name), "", *c.at_source);
    }
    Outcome o = Run(r);
    ASSERT_TRUE(o.status.ok()) << o.status.message();
    const tb::DownloadRecord d = LastDownload();
    EXPECT_EQ(BlockFlag(d, "big"), c.want_big);
    EXPECT_EQ(BlockFlag(d, "edge"), false);  // 2 MiB exactly never qualifies
    // Whatever the mode, the result is the backup.
    EXPECT_TRUE(ReadAll(Target(r, "big")) == big);
    EXPECT_TRUE(ReadAll(Target(r, "edge")) == edge);
  }
}

// Checks the exact list of block indexes requested and the exact number of bytes sent, so a block
// that is fetched needlessly fails the test just like one that is missed.
TEST_F(RestorerTest, BlockComparisonFetchesOnlyWhatDiffers) {
  const std::string odd = tb::Bytes(8 * kBlock + 1, 3);  // 9 blocks, the last of 1 byte
  const std::string even = tb::Bytes(9 * kBlock, 4);     // 9 full blocks
  Backup({{"even", even}, {"odd", odd}});
  const RestoreRequest r = Request(true);
  struct Case {
    const char* name;
    const char* file;
    std::optional<std::string> at_target;  // then padded to `target_size`
    uint64_t target_size;
    std::string at_source;  // padded to just above 64 MiB
    std::vector<uint32_t> want_wanted;
  };
  // Indexes of a 9-block file: after_first is 1 to 8 and from_third is 3 to 8.
  std::vector<uint32_t> after_first, from_third;
  for (uint32_t i = 1; i < 9; ++i) after_first.push_back(i);
  for (uint32_t i = 3; i < 9; ++i) from_third.push_back(i);
  const Case cases[] = {
      // Every block but the short last one matches at the target.
      {"identical target", "odd", odd, odd.size(), "", {8}},
      // The blocks wholly within a shorter target match; from where it ends on, all are fetched.
      {"shorter target", "odd", odd.substr(0, 3 * kBlock + 100), 3 * kBlock + 100, "", from_third},
      // A block equal at the backed-up path is copied from there.
      {"equal at the backed-up path", "odd", std::nullopt, 0, odd.substr(0, kBlock), after_first},
      // All blocks match a longer target: nothing is fetched, and the target is cut.
      {"longer target", "even", even, k64MiB + 1, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(target_);
    // With its copies gone at both paths, the file that is not under test has nothing above 64 MiB
    // and is sent whole.
    for (const char* name : {"even", "odd"}) fs::remove(Source(name));
    if (c.at_target) WriteSparse(Target(r, c.file), *c.at_target, c.target_size);
    // This copy is always one byte above 64 MiB, so block mode is on even when the target is short
    // or absent. With an empty at_source it is all zeros and serves only to switch the mode on.
    WriteSparse(Source(c.file), c.at_source, k64MiB + 1);
    const int before = static_cast<int>(storage_->Downloads().size());

    Outcome o = Run(r);
    ASSERT_TRUE(o.status.ok()) << o.status.message();
    auto downloads = storage_->Downloads();
    // Exactly one more download shows that the attempt used a single stream.
    ASSERT_EQ(static_cast<int>(downloads.size()), before + 1);
    const tb::DownloadRecord& d = downloads.back();
    EXPECT_EQ(BlockFlag(d, c.file), true);
    // Must stop the test on a mismatch, because requests[1] is read next.
    ASSERT_EQ(d.requests.size(), 2u);  // the file request, then one block request
    ASSERT_TRUE(d.requests[1].has_block_request());
    EXPECT_THAT(d.requests[1].block_request().blocks(), ElementsAreArray(c.want_wanted));
    EXPECT_EQ(d.data_bytes, [&] {
      uint64_t n = 0;
      const std::string& data = std::string(c.file) == "odd" ? odd : even;
      // The last block may be short, so its size is what remains of the file. For "shorter
      // target", blocks 3 to 7 are full and block 8 has 1 byte, giving 5 * kBlock + 1; the 9 *
      // kBlock of "even" come on top.
      for (uint32_t i : c.want_wanted) n += std::min<uint64_t>(kBlock, data.size() - i * kBlock);
      // The other file is not in block mode and comes whole.
      return n + (std::string(c.file) == "odd" ? even.size() : odd.size());
    }());
    const std::string& want = std::string(c.file) == "odd" ? odd : even;
    EXPECT_EQ(fs::file_size(Target(r, c.file)), want.size());
    EXPECT_TRUE(ReadAll(Target(r, c.file)) == want);
  }
}

TEST_F(RestorerTest, BlocksCopiedFromTheBackedUpPathGoToTheWritersInBoundedPieces) {
  // One block reply names all 40 blocks, and every one is equal at the backed-up path.
  const std::string data = tb::Bytes(40 * kBlock, 6);
  Backup({{"big", data}});
  const RestoreRequest r = Request(true);
  WriteSparse(Source("big"), data, k64MiB + 1);

  Outcome o = Run(r);
  ASSERT_TRUE(o.status.ok()) << o.status.message();
  const tb::DownloadRecord d = LastDownload();
  // A block request is sent even though no block is wanted: the block reply is answered with an
  // empty list.
  ASSERT_EQ(d.requests.size(), 2u);
  EXPECT_THAT(d.requests[1].block_request().blocks(), IsEmpty());
  EXPECT_EQ(d.data_bytes, 0u);
  // Without this lower bound the next check would also pass if no data had reached the writers at
  // all.
  EXPECT_GT(o.largest_handover, 0u);
  EXPECT_LE(o.largest_handover, kRestoreCopyHandOver);
  // Blocks copied from the local file count as progress like received ones, although no data bytes
  // crossed the stream.
  EXPECT_EQ(progress_, data.size());
  EXPECT_TRUE(ReadAll(Target(r, "big")) == data);
}

// Reads through the view fail at one offset of one file.
class FailingReadAt final : public filesystem::FilesystemWrapper {
 public:
  FailingReadAt(std::shared_ptr<filesystem::Filesystem> inner, std::string path, int64_t offset)
      : FilesystemWrapper(std::move(inner)), path_(std::move(path)), offset_(offset) {}
  // Only the exact path is wrapped; other files are returned as they are. The writers open their
  // targets with OpenFile, so the injected failure hits the comparison reads and not the writes to
  // the same file.
  base::Result<std::unique_ptr<filesystem::FileReader>> ReadFile(std::string_view p) override {
    ASSIGN_OR_RETURN(std::unique_ptr<filesystem::FileReader> f, inner_->ReadFile(p));
    if (p != path_) return f;
    return std::unique_ptr<filesystem::FileReader>(new Reader(std::move(f), offset_));
  }

 private:
  class Reader final : public filesystem::FileReader {
   public:
    Reader(std::unique_ptr<filesystem::FileReader> f, int64_t offset)
        : f_(std::move(f)), offset_(offset) {}
    base::Status Close() override { return f_->Close(); }
    base::Result<size_t> Read(char* buf, size_t n) override { return f_->Read(buf, n); }
    base::Result<size_t> ReadAt(char* buf, size_t n, int64_t offset) override {
      // Matches the start offset of a read, not the range it covers. A read that begins earlier
      // and runs across offset_ succeeds, so the offset has to be one at which the code under test
      // starts reading.
      if (offset == offset_) return base::Status::FromKind(base::kInternal, "injected EIO");
      return f_->ReadAt(buf, n, offset);
    }

   private:
    std::unique_ptr<filesystem::FileReader> f_;
    int64_t offset_;
  };
  std::string path_;
  int64_t offset_;
};

// The block answer uses one numbering across both files, so a result credited to the wrong file or
// out of order changes the expected list. Of the 41 blocks 14 are found locally, 8 of a and 6 of
// b, and 27 are fetched.
TEST_F(RestorerTest, BlocksOfSeveralFilesAreJudgedInOrderAndAFailedReadOnlyStopsItsCopy) {
  // Two block-mode files in one block reply, 41 blocks in all (more than the hashes in flight).
  const std::string a = tb::Bytes(20 * kBlock, 11);
  const std::string b = tb::Bytes(20 * kBlock + 100, 12);  // its last block is short
  Backup({{"a", a}, {"b", b}});
  const RestoreRequest r = Request(true);
  auto block = [](const std::string& data, uint64_t i) { return data.substr(i * kBlock, kBlock); };
  // a at the target: equal but for block 1, longer than the backup, and its read of block 6
  // fails, so from there on only the backed-up path can match.
  std::string at_target = a;
  // Flipping one bit makes block 1 differ at the target while its length stays the same, so it has
  // to be found at the backed-up path.
  at_target[kBlock + 5] ^= 1;
  // This copy is what puts a in block mode; for b the copy at the backed-up path does it.
  WriteSparse(Target(r, "a"), at_target, k64MiB + 1);
  // a at the backed-up path: equal at blocks 1, 8 and 15 (zeros elsewhere), and ends there.
  // b at the backed-up path: equal at blocks 0-4 and 10; no copy at the target.
  std::string at_source(16 * kBlock, '\0');
  // Block 1 covers the one that differs at the target. Blocks 8 and 15 lie after the failed read
  // at block 6 and show that the backed-up path is still compared after the target copy is given
  // up.
  for (uint64_t i : {1, 8, 15}) at_source.replace(i * kBlock, kBlock, block(a, i));
  WriteSparse(Source("a"), at_source, at_source.size());
  // Five equal blocks, five of zeros, then block 10 in its proper place. WriteSparse pads the rest
  // with zeros, so b's blocks 11 to 20 do not match.
  std::string b_source = b.substr(0, 5 * kBlock) + std::string(5 * kBlock, '\0') + block(b, 10);
  WriteSparse(Source("b"), b_source, k64MiB + 1);
  // Has to follow the setup of the files and precede Run, which takes its view from fs_.
  fs_ = std::make_shared<FailingReadAt>(fs_, Target(r, "a"), 6 * kBlock);

  Outcome o = Run(r);
  ASSERT_TRUE(o.status.ok()) << o.status.message();
  const tb::DownloadRecord d = LastDownload();
  ASSERT_EQ(d.requests.size(), 2u);
  std::vector<uint32_t> want;  // the reply lists a's 20 blocks, then b's 21
  // Blocks 0 and 2 to 5 match at the target and block 1 at the backed-up path, so fetching starts
  // at 6. The list is 6, 7, 9 to 14 and 16 to 19; the last four lie past the end of the backed-up
  // copy.
  for (uint32_t i = 6; i < 20; ++i) {
    if (i != 8 && i != 15) want.push_back(i);
  }
  // Shifted by a's 20 blocks: b's blocks 5 to 9 become 25 to 29, and 11 to 20 become 31 to 40.
  for (uint32_t i = 5; i < 21; ++i) {
    if (i != 10) want.push_back(20 + i);
  }
  EXPECT_THAT(d.requests[1].block_request().blocks(), ElementsAreArray(want));
  EXPECT_TRUE(ReadAll(Target(r, "a")) == a);
  EXPECT_TRUE(ReadAll(Target(r, "b")) == b);
  // Blocks left untouched at the target, copied locally and fetched each count once, so the total
  // is the full size of both files.
  EXPECT_EQ(progress_, a.size() + b.size());
}

TEST_F(RestorerTest, RequestingDisabledSendsOnlyTheSelection) {
  const std::string data = tb::Bytes(300000, 5);
  Backup({{"a", data}});
  RestoreRequest r = Request(true);
  r.DisableRequesting = true;
  Outcome o = Run(r);
  ASSERT_TRUE(o.status.ok()) << o.status.message();
  const tb::DownloadRecord d = LastDownload();
  EXPECT_TRUE(d.selection.file_selections().skip_requesting());
  // Neither a file request nor a block request is sent; the storage delivers the data on the
  // strength of the selection alone.
  EXPECT_THAT(d.requests, IsEmpty());
  EXPECT_TRUE(ReadAll(Target(r, "a")) == data);
  // The backup also holds the root directory entry, which is not part of this count.
  EXPECT_EQ(o.total_files, 1u);
  EXPECT_EQ(progress_, data.size());
}

TEST_F(RestorerTest, SelectionCarriesTheRequestBothTimesAndTheResumePoint) {
  Backup({{"a", "x"}, {"b", "y"}});
  RestoreRequest r = Request(false);
  r.Exclusions = {mount_ + "/c"};
  Outcome o = Run(r);
  ASSERT_TRUE(o.status.ok()) << o.status.message();
  dt::DownloadFilesRequest sel = LastDownload().selection;
  EXPECT_EQ(sel.file_selections().asset_id(), tb::kAsset);
  EXPECT_EQ(sel.file_selections().backup_uuid(), kBackup);
  EXPECT_EQ(sel.file_selections().key(), tb::kKey);
  EXPECT_THAT(sel.file_selections().includes(), ElementsAre(mount_));
  EXPECT_THAT(sel.file_selections().excludes(), ElementsAre(mount_ + "/c"));
  EXPECT_FALSE(sel.file_selections().has_last_file());
  ASSERT_TRUE(sel.has_first_backup_time() && sel.has_last_backup_time());
  // Unset times are still sent, as 0001-01-01T00:00:00Z, the earliest moment a protobuf Timestamp
  // can hold. A receiver therefore cannot use the field's presence to tell whether a range was
  // given.
  EXPECT_EQ(sel.first_backup_time().seconds(), -62135596800);
  EXPECT_EQ(sel.last_backup_time().seconds(), -62135596800);
  EXPECT_EQ(ReadAll(mount_ + "/a"), "x");  // in place

  // A range, and a point to resume from.
  r.FirstBackupTime = base::Time::Unix(1000);
  // Above 2147483647, so a value squeezed through a signed 32-bit integer on the way would not
  // come back equal.
  r.LastBackupTime = base::Time::Unix(4000000000);
  // The first field equals the request's RestoreID, and the path names b as the file to resume at.
  // The download then begins with b itself, so b is sent again and a is not.
  auto resume = std::make_shared<const data::RestoreState>(
      data::RestoreState{"restore-1", mount_ + "/b", 0, 1, 1, 0});
  o = Run(r, base::Context::Background(), resume);
  ASSERT_TRUE(o.status.ok()) << o.status.message();
  sel = LastDownload().selection;
  EXPECT_EQ(sel.first_backup_time().seconds(), 1000);
  EXPECT_EQ(sel.last_backup_time().seconds(), 4000000000);
  ASSERT_TRUE(sel.file_selections().has_last_file());
  EXPECT_EQ(sel.file_selections().last_file().path(), mount_ + "/b");
  EXPECT_EQ(progress_, 1u + 1u);  // the resumed progress, then b's byte
}

// Each kind of entry runs both in place and below a base, since the two map paths differently. Two
// outcomes are kept apart: a violation tied to a known entry refuses that entry and leaves the
// error count at 0, while one that fits no entry raises the count.
TEST_F(RestorerTest, HostileEntriesAndBlocksAreRefusedAndTheRestGoesOn) {
  const std::string data = tb::Bytes(2 * kBlock + 10, 6);
  Backup({{"a", data}, {"b", "bravo"}});
  struct Case {
    tb::HostileEntry knob;
    int copies;         // of a hostile block
    uint64_t errors;    // counted by the attempt
    bool refuses_a;     // a block refused entry a
    bool ends_attempt;  // with kErrRestoreProtocol
  };
  // One more than the limit, so the last copy is the one that must end the attempt; a single copy
  // must not.
  const uint64_t many = kRestoreMaxViolations + 1;
  const Case cases[] = {
      {tb::HostileEntry::kDotDotPath, 1, 1, false, false},
      {tb::HostileEntry::kSlashInName, 1, 1, false, false},
      {tb::HostileEntry::kOutsideSelection, 1, 1, false, false},
      {tb::HostileEntry::kFileBelowSymlink, 1, 0, false, false},
      {tb::HostileEntry::kBlockIndexOutsideBatch, 1, 1, false, false},
      {tb::HostileEntry::kBlockOffsetPastSize, 1, 0, true, false},
      {tb::HostileEntry::kDataTooLong, 1, 0, true, false},
      {tb::HostileEntry::kBlockOffsetOffGrid, 1, 0, true, false},
      // A stream that keeps breaking the exchange ends the attempt.
      {tb::HostileEntry::kBlockIndexOutsideBatch, static_cast<int>(many), many, false, true},
      {tb::HostileEntry::kBlockOffsetOffGrid, static_cast<int>(many), 0, true, true},
  };
  for (bool with_base : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "knob " << static_cast<int>(c.knob) << " copies "
                                        << c.copies << " base " << with_base);
      // All three knobs are set for every case, because the storage and its settings live on
      // across the loop.
      storage_->UpdateKnobs([&](tb::StorageKnobs& k) {
        k.download.hostile = c.knob;
        k.download.hostile_blocks = c.copies;
        k.download.hostile_link_target = outside_;
      });
      fs::remove_all(target_);
      for (const char* f : {"a", "b"}) fs::remove(Source(f));
      const RestoreRequest r = Request(with_base);
      Outcome o = Run(r);
      // b is checked only when the attempt runs to its end; after a protocol error it may not have
      // arrived.
      if (c.ends_attempt) {
        EXPECT_TRUE(base::Is(o.status, kErrRestoreProtocol)) << o.status.message();
      } else {
        EXPECT_TRUE(o.status.ok()) << o.status.message();
        EXPECT_EQ(ReadAll(Target(r, "b")), "bravo");
      }
      // The hostile block comes after a's data, which is whole.
      EXPECT_EQ(ReadAll(Target(r, "a")), data);
      EXPECT_EQ(o.errors, c.errors);
      // Even with many bad blocks for a, its name is expected once: later violations on an entry
      // already refused must not refuse it again.
      EXPECT_EQ(o.refused,
                c.refuses_a ? std::vector<std::string>{"a"} : std::vector<std::string>{});
      EXPECT_TRUE(fs::is_empty(outside_));
      // This and the next check look at the places the hostile names would reach if they were
      // joined to a path unchanged.
      EXPECT_FALSE(fs::exists("/outside-selection"));
      EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "etc" / "dotdot-file"));
      // Catches an entry that was written under its last name component somewhere else in the
      // test's directory. The iterator does not descend into symbolic links to directories, but it
      // does report the links themselves.
      for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
        EXPECT_NE(e.path().filename(), "dotdot-file") << e.path();
        EXPECT_NE(e.path().filename(), "name") << e.path();
        EXPECT_NE(e.path().filename(), "outside-file") << e.path();
      }
    }
  }
}

TEST_F(RestorerTest, BrokenStreamFailsTheAttempt) {
  Backup({{"a", tb::Bytes(100, 7)}});
  storage_->UpdateKnobs([](tb::StorageKnobs& k) { k.download.break_after_data_replies = 0; });
  Outcome o = Run(Request(true));
  EXPECT_THAT(o.status.message(), HasSubstr("failed to receive reply from gRPC stream"));
  // The storage's own message has to survive the wrapping, so both texts are looked for in the
  // same status.
  EXPECT_THAT(o.status.message(), HasSubstr("stream broken by test"));
}

// The attempt blocks until its timeout fires, so it runs on a second thread while this one moves
// the fake clock. No real timeout has to elapse.
TEST_F(RestorerTest, StalledStreamTimesOut) {
  Backup({{"a", tb::Bytes(100, 8)}});
  storage_->UpdateKnobs([](tb::StorageKnobs& k) { k.download.stall_after_replies = 1; });
  testing_fakeclock::FakeClock clock;
  const base::Context ctx = base::Context::Background(clock);
  std::atomic<bool> done{false};
  Outcome o;
  std::thread t([&] {
    o = Run(Request(true), ctx);
    done = true;
  });
  // Once the selection is in and the statistics are out, the stream stalls.
  for (int i = 0; i < 1000 && storage_->Downloads().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Real time for the attempt to read what was already sent and start waiting on the stalled
  // stream.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Advancing once might come before the wait has begun, and a timer armed afterwards would never
  // fire. Each round moves the clock by a full timeout, so a wait armed between rounds expires in
  // the next one.
  for (int i = 0; i < 200 && !done; ++i) {
    clock.Advance(kRestoreStreamTimeout);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // `o` is an ordinary variable written by the other thread; it may be read only after the join.
  t.join();
  EXPECT_THAT(o.status.message(), HasSubstr("failed to receive reply from gRPC stream"));
  EXPECT_TRUE(base::Is(o.status, base::kDeadlineExceeded)) << o.status.message();
}

// Six attribute values of 1 MiB each make about 6 MiB of metadata, above gRPC's default receive
// limit of 4 MiB, while the file data is only 6 bytes. The client has to allow larger messages for
// such a list to arrive.
TEST_F(RestorerTest, FileListsAboveFourMiBAreAccepted) {
  std::map<std::string, std::string> files, xattrs;
  for (int i = 0; i < 6; ++i) {
    files["f" + std::to_string(i)] = "x";
    xattrs["f" + std::to_string(i)] = tb::Bytes(1 << 20, 10 + i);
  }
  Backup(files, xattrs);
  Outcome o = Run(Request(true));
  ASSERT_TRUE(o.status.ok()) << o.status.message();
  EXPECT_EQ(o.total_files, 6u);
}

}  // namespace
}  // namespace agent::tasks
