/*
 * Runs whole restores against test commander and storage services and checks the files on disk,
 * the final message to the commander, the stored resume point and the logged warnings. A test
 * builds a source tree, stores it as a finished backup, describes the restore and runs it, either
 * directly or in a thread on a fake clock when it has to wait out a backoff or cancel. The tree
 * must be stored before the test alters it, as the backup holds what was there at that moment.
 * Expected metadata is mostly read with outside tools such as stat and getfattr, independently of
 * the program's own code. Some trees set owners and trusted attributes, which takes root.
 */
#include "pkg/agent/tasks/restore.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/agent/tasks/backup_service_testing.h"
#include "pkg/datatransport/packing.h"
#include "pkg/filesystem/path.h"
#include "pkg/filesystem/walk.h"
#include "pkg/sinkkit/config.h"
#include "pkg/sinkkit/log/log.h"
#include "testing/backupservice/storage_test_util.h"
#include "testing/fakeclock/fake_clock.h"
#include "testing/util/config_db.h"

namespace agent::tasks {
namespace {

namespace dt = datatransport;
namespace fs = std::filesystem;
namespace log = sinkkit::log;
namespace tb = testing_backupservice;
using ::testing::Contains;
using ::testing::HasSubstr;

// StoreTree stores the backup under this key and Request passes it as EncryptionKey, so both must
// use the same one.
constexpr char kKey[] = "data-key";
constexpr char kGuid[] = "vol-1";

// Standard output of a shell command.
std::string Sh(const std::string& cmd) {
  // Only standard output comes back and the exit status is dropped. Callers that need to know a
  // chain succeeded end it with "&& echo ok" and compare the output. A shell that does not start
  // gives an empty string.
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

// Nothing is escaped, so a path passed here must hold no single quote.
std::string Q(const std::string& s) { return "'" + s + "'"; }

// What the outside tools say of every entry below `root` (paths relative to it): type, mode,
// owner, nanosecond times, extended attributes and ACLs; links with their target. Reads nothing
// of the files' data, so no access time moves.
std::map<std::string, std::string> Describe(const std::string& root) {
  // Keyed by relative path, so two trees at different places compare with == whatever order the
  // iterator yields. The iterator does not enter folders through links, so a link is one entry of
  // its own.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string p = e.path().string();
    // The + 1 skips the slash, so `root` must come without a trailing one: "/t/src/sub/c" below
    // "/t/src" gives "sub/c".
    const std::string rel = p.substr(root.size() + 1);
    std::string d = Sh("stat -c '%F %A %u %g %x %y' " + Q(p));
    if (!e.is_symlink()) {
      // The first line getfattr prints names the absolute path, which differs between source and
      // copy; tail drops it, as --omit-header does for getfacl.
      d += Sh("getfattr -h -d -m - --absolute-names " + Q(p) + " 2>/dev/null | tail -n +2");
      d += Sh("getfacl -p -n --omit-header " + Q(p) + " 2>/dev/null");
    } else {
      d += fs::read_symlink(p).string();
    }
    // Folder sizes are left out because they depend on how the file system lays out entries, not
    // on the restored content. is_regular_file follows links, hence the second check.
    if (e.is_regular_file() && !e.is_symlink()) d += " size=" + std::to_string(e.file_size());
    out[rel] = d;
  }
  return out;
}

void SetTimes(const std::string& path, int64_t atime_ns, int64_t mtime_ns) {
  // Splits nanoseconds into seconds and remainder: 1500000000123456000 becomes 1500000000 s and
  // 123456000 ns. The values must not be negative, as the remainder would then be no valid
  // nanosecond field.
  const struct timespec ts[2] = {{atime_ns / 1000000000, atime_ns % 1000000000},
                                 {mtime_ns / 1000000000, mtime_ns % 1000000000}};
  // Sets the times of a link itself, not of what it leads to. A failed ASSERT in a helper like
  // this returns from the helper only; the test goes on with the failure recorded.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::string ReadAll(const std::string& path) {
  // A file that cannot be opened reads as an empty string, just like an empty file.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Holds the source tree, the restore target and a folder that must stay untouched, together with
// the config database that keeps resume points between runs and the log messages seen so far.
class RestoreTest : public testing::BackupServiceTest {
 protected:
  void SetUp() override {
    BackupServiceTest::SetUp();
    src_ = dir_.Path("src");
    base_ = dir_.Path("base");
    outside_ = dir_.Path("outside");
    fs::create_directories(src_);
    fs::create_directories(outside_);
    auto db = testing_util::CreateConfigDatabase(dir_);
    ASSERT_TRUE(db.ok());
    config_ = std::make_shared<data::AgentConfig>(std::move(*db));
    // The restore may log from a Background thread while the test reads, so both lists are filled
    // under mu_. The message text is kept whole; of the arguments only those of type Other are
    // kept, which is where LoggedError searches.
    log::SetHook([this](std::string_view msg, const log::Args& args) {
      std::lock_guard lock(mu_);
      warnings_.emplace_back(msg);
      for (const auto& a : args) {
        if (const auto* o = std::get_if<log::Arg::Other>(&a.value())) details_.push_back(o->text);
      }
    });
  }
  void TearDown() override {
    // The hook captures this fixture, so it has to go before the fixture does.
    log::SetHook(nullptr);
    BackupServiceTest::TearDown();
  }

  std::vector<std::string> Warnings() {
    // Returns a copy, so the caller searches it without holding the lock.
    std::lock_guard lock(mu_);
    return warnings_;
  }
  bool Warned(std::string_view msg) {
    // Matches the whole message, unlike LoggedError, which looks for a part of the text.
    auto w = Warnings();
    return std::find(w.begin(), w.end(), msg) != w.end();
  }
  // True when an error logged with a warning holds `text`.
  bool LoggedError(std::string_view text) {
    std::lock_guard lock(mu_);
    return std::any_of(details_.begin(), details_.end(),
                       [&](const std::string& d) { return d.find(text) != std::string::npos; });
  }

  // A source tree with owners, modes, extended attributes, ACLs and times to the nanosecond
  // (whole microseconds: the restore sets times with microsecond precision).
  void MakeRichTree() {
    Write("a.txt", "alpha\n");
    fs::create_directories(src_ + "/sub/deeper");
    fs::create_directories(src_ + "/emptydir");
    Write("sub/big.bin", tb::Bytes(600 * 1024 + 17, 3));
    Write("sub/empty", "");
    Write("sub/deeper/c", "gamma");
    fs::create_symlink("../a.txt", src_ + "/sub/link");
    // chown clears the set-user-ID bit, so mode 4750 has to be set after it. The closing echo runs
    // only when each command before it succeeded.
    ASSERT_EQ(
        Sh("chown 1234:5678 " + Q(src_ + "/a.txt") + " && chmod 4750 " + Q(src_ + "/a.txt") +
           " && setfattr -n user.color -v blue " + Q(src_ + "/a.txt") +
           " && setfattr -n trusted.t -v 0x00ff01 " + Q(src_ + "/sub/big.bin") +
           " && setfacl -m u:1234:r-x,g:99:r " + Q(src_ + "/sub/big.bin") +
           " && setfacl -d -m u:1234:rwx " + Q(src_ + "/sub") + " && chmod 0711 " +
           Q(src_ + "/sub/deeper") + " && chown -h 42:43 " + Q(src_ + "/sub/link") + " && echo ok"),
        "ok\n");
    // Access times a day ahead: reading an entry (listing a folder, reading a link) then leaves
    // them alone, so the source stays as it was backed up.
    int64_t t = 1600000000123456000;
    int64_t a = (base::Time::Now().Unix() + 86400) * 1000000000 + 654321000;
    for (const char* rel : {"a.txt", "sub/big.bin", "sub/empty", "sub/deeper/c", "sub/link",
                            "sub/deeper", "emptydir", "sub"}) {
      SetTimes(src_ + "/" + rel, a, t);
      // Gives each entry times of its own, so metadata applied to the wrong entry shows.
      // Modification times lie 1000 s and 1 µs apart (the second is 1600001000123457000), access
      // times 3 µs.
      t += 1000000001000;
      a += 3000;
    }
  }

  void Write(const std::string& rel, const std::string& data) {
    // Creates the folders on the way and truncates an existing file. Writing moves modification
    // times, so SetTimes must come after it.
    fs::create_directories(fs::path(src_ + "/" + rel).parent_path());
    std::ofstream(src_ + "/" + rel, std::ios::binary) << data;
  }

  // Stores `root` as the final image of one volume mounted at `root` in backup `backup`, as a
  // backup run would send it: every entry with its metadata, regular files with their data.
  void StoreTree(const std::string& root, const std::string& backup) {
    auto& store = storage_->store();
    ASSERT_TRUE(store
                    .AddBackup({.backup_uuid = backup,
                                .asset_uuid = asset_id_,
                                .key = kKey,
                                .start = base::Time::Now()})
                    .ok());
    ASSERT_TRUE(store
                    .DecideVolume(backup, {.guid = kGuid,
                                           .fstype = "ext4",
                                           .mountpoint = root,
                                           .size = 1 << 30,
                                           .type = dt::FULL})
                    .ok());
    ASSERT_TRUE(store.StampVolume(backup, kGuid, "stamp-" + backup).ok());
    // The packer hands over its requests through the callback. They are kept in order and applied
    // only after the walk and the flush went through.
    std::vector<dt::SendFilesRequest> reqs;
    dt::SendFilesPacker packer(
        {.backup_uuid = backup, .volume_uuid = kGuid, .key = kKey, .asset_uuid = asset_id_},
        [&](dt::SendFilesRequest r) {
          reqs.push_back(std::move(r));
          return base::OkStatus();
        });
    auto global = filesystem::CreateGlobalFilesystem().value();
    // Post-order yields a folder after its contents, and sorting by name makes the order the same
    // on each run. The resume tests rely on it: a.bin comes before b.bin.
    ASSERT_TRUE(filesystem::WalkDir(
                    *global, root, filesystem::MetadataAll, filesystem::WalkPostOrder,
                    filesystem::WalkSortByName, nullptr,
                    [&](const std::string& path, const filesystem::FileInfo& info,
                        const base::Status& err) -> base::Status {
                      RETURN_IF_ERROR(err);
                      dt::File f;
                      // An entry is stored as parent folder and name, relative to the volume:
                      // "sub/deeper/c" becomes "sub/deeper" and "c", "a.txt" becomes "." and
                      // "a.txt", and the root itself is "." in both.
                      if (path == root) {
                        f.set_path(".");
                        f.set_name(".");
                      } else {
                        const std::string rel = path.substr(root.size() + 1);
                        const auto slash = rel.rfind('/');
                        f.set_path(slash == std::string::npos ? "." : rel.substr(0, slash));
                        f.set_name(slash == std::string::npos ? rel : rel.substr(slash + 1));
                      }
                      switch (info.Type) {
                        case filesystem::FileType::FILE_DIRECTORY:
                          f.set_type(dt::DIRECTORY);
                          break;
                        case filesystem::FileType::FILE_SYMLINK:
                          f.set_type(dt::SYMLINK);
                          f.set_isremote(true);
                          break;
                        // Whatever is neither folder nor link is stored as a regular file and
                        // opened below. A pipe must therefore not be in the tree yet, as that open
                        // would wait for a writer.
                        default:
                          f.set_type(dt::REGULAR);
                      }
                      f.set_size(info.Size);
                      f.set_mode(info.Mode);
                      f.set_mtime(info.ModTime);
                      f.set_atime(info.AccessTime);
                      f.set_attributes(info.Attrs);
                      f.set_acl(info.ACL);
                      f.set_link(info.Link);
                      f.set_isnormalizedpath(true);
                      for (const auto& [k, v] : info.XAttrs) (*f.mutable_xattrs())[k] = v;
                      RETURN_IF_ERROR(packer.AddFile(f));
                      if (f.type() == dt::REGULAR) {
                        // O_NOATIME keeps the access time just recorded true for the source. A
                        // failed open gives -1, pread then returns -1 as well, and the size check
                        // below reports it, also for an empty file.
                        const int fd = ::open(path.c_str(), O_RDONLY | O_NOATIME);
                        std::string data(info.Size, '\0');
                        const ssize_t n = ::pread(fd, data.data(), data.size(), 0);
                        ::close(fd);
                        if (n != static_cast<ssize_t>(data.size())) {
                          return base::Status::Error("short read of " + path);
                        }
                        // substr clips the last block to what is left of the data. An empty file
                        // sends its entry and no block.
                        for (uint64_t off = 0; off < data.size(); off += dt::kBlockSize) {
                          dt::Block b;
                          b.set_offset(off);
                          b.set_data(data.substr(off, dt::kBlockSize));
                          RETURN_IF_ERROR(packer.AddBlock(std::move(b)));
                        }
                      }
                      return base::Status();
                    })
                    .ok());
    // Hands out what the packer still holds; without it the end of the tree would not reach the
    // store.
    ASSERT_TRUE(packer.Flush().ok());
    for (const auto& r : reqs) ASSERT_TRUE(store.ApplyRequest(r).ok());
    ASSERT_TRUE(store.Finalize(backup).ok());
  }

  // With `base` the restore goes below base_, else Base stays unset and it writes in place. The
  // paths are read from src_ and base_ at the time of the call, so a test that changes them must
  // do so first. RestoreID follows from the backup alone: two runs of one backup share their
  // resume point and commander record unless the test appends to the ID.
  RestoreRequest Request(const std::string& backup, bool base) {
    RestoreRequest r;
    r.StorageHost = Address(testing::Side::kStorage);
    r.CommanderHost = Address(testing::Side::kCommander);
    r.EncryptionKey = kKey;
    r.AccessToken = svc_.storage_tokens().Mint(asset_id_, backup, std::chrono::hours(1)).value();
    r.AgentID = asset_id_;
    r.BackupID = backup;
    r.RestoreID = "restore-" + backup;
    if (base) r.Base = base_;
    r.Inclusions = {src_};
    r.RestoreOwnership = true;
    return r;
  }

  // Where a source path lands in a Base restore.
  std::string InBase(const std::string& rel = "") {
    // The full source path is kept below the target: with base_ "/t/base" and src_ "/t/src",
    // "a.txt" lands at "/t/base/t/src/a.txt". An empty `rel` gives the place of src_ itself.
    return filesystem::JoinPath(base_, filesystem::JoinPath(src_, rel));
  }

  std::optional<controlrpc::FinalizeRestoreRequest> Finalized(const RestoreRequest& r) {
    auto all = svc_.Restores();
    auto it = all.find(r.RestoreID);
    // Empty both when the commander has no record of the restore and when it has one without a
    // final message.
    return it == all.end() ? std::nullopt : it->second.finalized;
  }

  bool StoredPoint(const RestoreRequest& r) {
    auto got = config_->GetRestoreState(r.RestoreID);
    return got.ok() && got->has_value();
  }

  base::Status Run(const RestoreRequest& r, const base::Context& ctx = base::Context(),
                   const RestoreOptions& opts = {}) {
    // Blocks until the restore ends. Runs in one test share config_, which is how a later run
    // finds the point an earlier one stored.
    return Restore(ctx, r, *factory_, notifier_, config_.get(), opts);
  }

  // outside_ is where planted links lead; the tests check that nothing in it changes.
  std::string src_, base_, outside_;
  std::shared_ptr<data::AgentConfig> config_;
  status::ImplStatusNotifier notifier_;
  // Guards warnings_ and details_.
  std::mutex mu_;
  // Never cleared during a test, so in a loop over cases Warned tells that a message came at some
  // time, not in which run.
  std::vector<std::string> warnings_;
  std::vector<std::string> details_;
};

TEST_F(RestoreTest, FullRestoreIntoBaseEqualsTheSource) {
  MakeRichTree();
  // Taken before StoreTree reads the tree, so the copy is compared with the source as it was
  // built.
  const auto want = Describe(src_);
  StoreTree(src_, "b1");
  const RestoreRequest r = Request("b1", true);

  ASSERT_TRUE(Run(r).ok());

  const auto got = Describe(InBase());
  EXPECT_EQ(got, want);
  for (const char* f : {"a.txt", "sub/big.bin", "sub/empty", "sub/deeper/c"}) {
    EXPECT_EQ(Sh("cmp " + Q(src_ + "/" + f) + " " + Q(InBase(f)) + " && echo same"), "same\n") << f;
  }
  auto fin = Finalized(r);
  ASSERT_TRUE(fin.has_value());
  EXPECT_EQ(fin->status(), controlrpc::FinalizeRestoreRequest::COMPLETED);
  // The tree holds four regular files and one link; sub, sub/deeper and emptydir are not counted.
  EXPECT_EQ(fin->restored_files(), 5);  // files and links, not folders
  EXPECT_EQ(fin->total_files(), 5);
  EXPECT_EQ(fin->error_count(), 0);
  // A restore this short is expected to report one second, not zero.
  EXPECT_EQ(fin->duration_seconds(), 1);
  EXPECT_FALSE(StoredPoint(r));
}

// Runs a restore on a fake clock in a thread of its own.
class Background {
 public:
  // Starts `fn` at once with a cancellable context that takes its time from clock_. Timers of the
  // restore therefore move only when the test advances the clock. The thread starts in the body,
  // when the members it uses exist.
  Background(RestoreTest* t, std::function<base::Status(const base::Context&)> fn)
      : ctx_(base::WithCancel(base::Context::Background(clock_))) {
    thread_ = std::thread([this, fn = std::move(fn)] {
      result_ = fn(ctx_.first);
      // Set after result_, so a true done_ means the restore has returned. The test still reads
      // result_ only through Join.
      done_ = true;
    });
  }
  // Destroying a thread that was not joined would end the process. The join does not cancel the
  // restore, so one that cannot finish on its own would hang the test here.
  ~Background() { (void)Join(); }  // the test looked at the result, or failed before
  // Moves the clock a second at a time until the restore ended (at most `seconds`).
  bool AdvanceUntilDone(int seconds) {
    // The short real sleep lets the restore's thread react to each step and set its next timer.
    // After the last step it gets up to 200 * 10 ms = 2 s of real time to finish with the clock
    // standing still.
    for (int i = 0; i < seconds && !done_; ++i) {
      clock_.Advance(std::chrono::seconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (int i = 0; i < 200 && !done_; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done_;
  }
  // Ends the restore's context, as a shutdown of the agent would. A cancel by the commander takes
  // another path, through the answer to a progress update.
  void Cancel() { ctx_.second(); }
  base::Status Join() {
    // May be called again, by the destructor for one: the thread is joined once and the same
    // result returned.
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  testing_fakeclock::FakeClock& clock() { return clock_; }

 private:
  // The order of these members matters: ctx_ is built on clock_, so the clock must be declared
  // before it.
  testing_fakeclock::FakeClock clock_;
  std::pair<base::Context, base::CancelFunc> ctx_;
  std::atomic<bool> done_{false};
  base::Status result_;
  std::thread thread_;
};

template <typename F>
bool Eventually(F f) {
  // Polls for up to 1000 * 10 ms = 10 s of real time and leaves the fake clock alone, so `f` must
  // become true without a timer of the restore firing.
  for (int i = 0; i < 1000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Gives the permission bits as well as the modification time, so comparing two results checks
// both.
std::string MTime(const std::string& p) { return Sh("stat -c '%y %a' " + Q(p)); }

TEST_F(RestoreTest, BrokenStreamResumesFromTheCommittedPointAndEndsCompleted) {
  Write("a.bin", tb::Bytes(100 * 1024, 1));
  // The rest of b.bin and all of c.txt come in the first data reply after the break.
  Write("b.bin", tb::Bytes(2 * 1024 * 1024 + 3, 2));
  Write("c.txt", "charlie");
  // An unusual mode, so that the comparison below shows whether b.bin got its own metadata and not
  // just the mode of a new file.
  ASSERT_EQ(::chmod((src_ + "/b.bin").c_str(), 0604), 0);
  for (const char* f : {"a.bin", "b.bin", "c.txt"}) {
    SetTimes(src_ + "/" + f, 1500000000000000000, 1500000000123456000);
  }
  StoreTree(src_, "b2");
  // The first data reply brings a.bin and the start of b.bin, then the stream breaks with b.bin
  // unfinished.
  storage_->UpdateKnobs([](tb::StorageKnobs& k) { k.download.break_after_data_replies = 1; });
  const RestoreRequest r = Request("b2", true);

  Background run(this, [&](const base::Context& ctx) { return Run(r, ctx); });
  ASSERT_TRUE(Eventually([&] { return Warned("Failed to restore files, going to backoff"); }));
  // The backoff waits on the fake clock, which has not moved yet, so the retry cannot start before
  // the knob is set back.
  storage_->UpdateKnobs([](tb::StorageKnobs& k) { k.download.break_after_data_replies = -1; });
  // While it waits to try again, the status record shows the failure.
  ASSERT_TRUE(run.clock().WaitForSleepers(4));
  run.clock().Advance(std::chrono::seconds(1));
  EXPECT_EQ(notifier_.Snapshot().State, status::StateRestoreError);
  ASSERT_TRUE(run.AdvanceUntilDone(30));
  ASSERT_TRUE(run.Join().ok());

  const auto downloads = storage_->Downloads();
  // One broken attempt and one retry. The retry names b.bin as the last file, so the storage goes
  // on from there and a.bin is not asked for again.
  ASSERT_EQ(downloads.size(), 2u);
  EXPECT_EQ(downloads[1].selection.file_selections().last_file().path(), src_ + "/b.bin");
  for (const char* f : {"a.bin", "b.bin", "c.txt"}) {
    EXPECT_EQ(ReadAll(InBase(f)), ReadAll(src_ + "/" + f)) << f;
    // The entry the attempt resumed at gets its metadata too.
    EXPECT_EQ(MTime(InBase(f)), MTime(src_ + "/" + f)) << f;
  }
  auto fin = Finalized(r);
  ASSERT_TRUE(fin.has_value());
  EXPECT_EQ(fin->status(), controlrpc::FinalizeRestoreRequest::COMPLETED);
  EXPECT_EQ(fin->restored_files(), 3);
  EXPECT_EQ(fin->error_count(), 0);
  EXPECT_FALSE(StoredPoint(r));
}

TEST_F(RestoreTest, CommanderCancelEndsWithoutPurgeOrFinalAndClearsThePoint) {
  Write("a.bin", tb::Bytes(3 * 1024 * 1024, 1));
  Write("b.txt", "bravo");
  StoreTree(src_, "b3");
  fs::create_directories(InBase());
  // A purge would remove this file, so finding it afterwards shows that none ran.
  std::ofstream(InBase("extra")) << "not in the backup";
  // The stream stays open but silent after three replies, which keeps the restore unfinished until
  // the cancel arrives.
  storage_->UpdateKnobs([](tb::StorageKnobs& k) { k.download.stall_after_replies = 3; });
  // The commander answers the first progress update with a cancel. Updates wait on the fake clock,
  // so the cancel arrives only once AdvanceUntilDone moves it.
  svc_.CancelRestoreOnUpdate(1);
  RestoreRequest r = Request("b3", true);
  r.PurgeUnrestored = true;

  Background run(this, [&](const base::Context& ctx) { return Run(r, ctx); });
  // Makes sure the restore has begun to write before time moves on.
  ASSERT_TRUE(Eventually([&] { return fs::exists(InBase("a.bin")); }));
  ASSERT_TRUE(run.AdvanceUntilDone(120));
  // A cancel by the commander is returned as an error, while a shutdown, tested next, returns OK.
  EXPECT_TRUE(base::Is(run.Join(), ErrRestoreCancelled));

  EXPECT_FALSE(Finalized(r).has_value());
  EXPECT_EQ(svc_.Restores()[r.RestoreID].updates.size(), 1u);
  EXPECT_FALSE(StoredPoint(r));
  EXPECT_TRUE(fs::exists(InBase("extra")));
}

TEST_F(RestoreTest, ShutdownKeepsThePointAndTheNextRunResumesWithoutPurge) {
  Write("a.bin", tb::Bytes(3 * 1024 * 1024, 1));
  Write("b.txt", "bravo");
  StoreTree(src_, "b4");
  fs::create_directories(InBase());
  std::ofstream(InBase("extra")) << "not in the backup";
  storage_->UpdateKnobs([](tb::StorageKnobs& k) { k.download.stall_after_replies = 3; });
  RestoreRequest r = Request("b4", true);
  r.PurgeUnrestored = true;
  {
    Background run(this, [&](const base::Context& ctx) { return Run(r, ctx); });
    ASSERT_TRUE(Eventually([&] { return fs::exists(InBase("a.bin")); }));
    // Only the context ends here. The commander gets no final message and the point stays stored,
    // since the restore is to go on later.
    run.Cancel();
    EXPECT_TRUE(run.Join().ok());
  }
  EXPECT_FALSE(Finalized(r).has_value());
  auto point = config_->GetRestoreState(r.RestoreID);
  ASSERT_TRUE(point.ok() && point->has_value());
  // The point holds the source path, not the path below base_.
  EXPECT_EQ((*point)->Path, src_ + "/a.bin");

  // The storage must answer in full again, or the second run would stall as the first did.
  storage_->UpdateKnobs([](tb::StorageKnobs& k) { k.download.stall_after_replies = -1; });
  // The same request, and so the same RestoreID, which is what lets this run find the stored
  // point.
  ASSERT_TRUE(Run(r).ok());
  EXPECT_EQ(storage_->Downloads().back().selection.file_selections().last_file().path(),
            src_ + "/a.bin");
  EXPECT_EQ(ReadAll(InBase("a.bin")), ReadAll(src_ + "/a.bin"));
  EXPECT_EQ(ReadAll(InBase("b.txt")), "bravo");
  // A resumed run skips the purge, so the extra file stays although the restore ends COMPLETED.
  EXPECT_TRUE(Warned("Not purging unrestored entries as the restore resumed"));
  EXPECT_TRUE(fs::exists(InBase("extra")));
  EXPECT_FALSE(StoredPoint(r));
  ASSERT_TRUE(Finalized(r).has_value());
  EXPECT_EQ(Finalized(r)->status(), controlrpc::FinalizeRestoreRequest::COMPLETED);
}

TEST_F(RestoreTest, InPlaceWithoutOwnershipChangesOnlyTimesAndPurgesWhatWasNotRestored) {
  Write("a.txt", "alpha");
  Write("sub/c", "charlie");
  fs::create_directories(src_ + "/emptydir");
  SetTimes(src_ + "/a.txt", 1500000000000000000, 1500000000123456000);
  // Set after sub/c was written, because creating an entry moves its folder's modification time.
  SetTimes(src_ + "/sub", 1500000000000000000, 1500000000123456000);
  StoreTree(src_, "b5");
  // The tree changes after the backup.
  Write("a.txt", "changed, longer than before");
  // Owner, mode and attribute now differ from the backup. With RestoreOwnership off the restore
  // must leave them as they are and bring back only data and times.
  ASSERT_EQ(Sh("chown 7:8 " + Q(src_ + "/a.txt") + " && chmod 0600 " + Q(src_ + "/a.txt") +
               " && setfattr -n user.kept -v yes " + Q(src_ + "/a.txt") + " && echo ok"),
            "ok\n");
  Write("extra.txt", "x");
  Write("extradir/deep/x", "x");
  Write("sub/extra", "x");
  std::ofstream(outside_ + "/keep.txt") << "outside";
  // The purge has to remove this link and leave the folder it leads to alone; keep.txt shows
  // whether it did.
  fs::create_symlink(outside_, src_ + "/out");
  RestoreRequest r = Request("b5", false);
  r.RestoreOwnership = false;
  r.PurgeUnrestored = true;

  ASSERT_TRUE(Run(r).ok());

  EXPECT_EQ(ReadAll(src_ + "/a.txt"), "alpha");
  // 1500000000 s is 2017-07-14 02:40:00 UTC. stat prints local time, so the +0000 needs a machine
  // set to UTC.
  EXPECT_EQ(Sh("stat -c '%u:%g %a %y' " + Q(src_ + "/a.txt")),
            "7:8 600 2017-07-14 02:40:00.123456000 +0000\n");
  EXPECT_EQ(Sh("getfattr --only-values -n user.kept " + Q(src_ + "/a.txt")), "yes");
  EXPECT_EQ(ReadAll(src_ + "/sub/c"), "charlie");
  // Its times are those of the backup, also after the purge removed sub/extra from it.
  EXPECT_EQ(Sh("stat -c '%y' " + Q(src_ + "/sub")), "2017-07-14 02:40:00.123456000 +0000\n");
  EXPECT_TRUE(fs::is_directory(src_ + "/emptydir"));  // restored, so not purged
  for (const char* gone : {"extra.txt", "extradir", "sub/extra", "out"}) {
    // symlink_status looks at the entry itself. A plain exists would follow "out" and report on
    // the folder it leads to.
    EXPECT_FALSE(fs::exists(fs::symlink_status(src_ + "/" + gone))) << gone;
  }
  EXPECT_EQ(ReadAll(outside_ + "/keep.txt"), "outside");
  EXPECT_EQ(Finalized(r)->status(), controlrpc::FinalizeRestoreRequest::COMPLETED);
}

TEST_F(RestoreTest, PurgeIsRefusedForWholeVolumesAndFileSystemRoots) {
  Write("a.txt", "alpha");
  StoreTree(src_, "b6");
  struct Case {
    const char* name;
    bool from_volumes;
    bool mount_root;
    const char* warning;
  };
  for (const Case& c :
       {Case{"volumes", true, false, "Not purging unrestored entries of whole volumes"},
        Case{"mount", false, true, "Not purging below the root of a file system"}}) {
    // Written anew for each case, so each has an entry that a purge would remove.
    Write("extra.txt", "x");
    RestoreRequest r = Request("b6", false);
    // A separate ID per case keeps their resume points and commander records apart.
    r.RestoreID += c.name;
    r.PurgeUnrestored = true;
    RestoreOptions opts;
    if (c.from_volumes) {
      // With neither Base nor inclusions the restore takes its roots from the volume list, which
      // here holds just src_.
      r.Inclusions.clear();
      opts.get_volumes = [&]() -> base::Result<std::vector<filesystem::Volume>> {
        return std::vector<filesystem::Volume>{{.Mountpoint = src_}};
      };
    }
    // Replaces the real mount check. It is false for each path in the "volumes" case, so the
    // refusal there comes from restoring whole volumes and not from the mount point.
    opts.is_mount_point = [&](const std::string& p) { return c.mount_root && p == src_; };
    ASSERT_TRUE(Run(r, base::Context(), opts).ok()) << c.name;
    EXPECT_TRUE(fs::exists(src_ + "/extra.txt")) << c.name;
    EXPECT_TRUE(Warned(c.warning)) << c.name;
  }
}

TEST_F(RestoreTest, LinkEntryThenFileBelowItWritesNothingOutsideBase) {
  Write("a.txt", "alpha");
  StoreTree(src_, "b7");
  // The storage adds a link to outside_ and a file below that link to what it sends. Following the
  // restored link would create the file in outside_.
  storage_->UpdateKnobs([&](tb::StorageKnobs& k) {
    k.download.hostile = tb::HostileEntry::kFileBelowSymlink;
    k.download.hostile_link_target = outside_;
  });
  const RestoreRequest r = Request("b7", true);

  ASSERT_TRUE(Run(r).ok());

  EXPECT_TRUE(fs::is_empty(outside_));
  // The link itself is restored with its target unchanged; only writing through it is refused.
  EXPECT_EQ(fs::read_symlink(InBase("hostile-link")), outside_);
  EXPECT_EQ(ReadAll(InBase("a.txt")), "alpha");
  // The link the storage made up is restored, yet not in its statistics.
  auto fin = Finalized(r);
  ASSERT_TRUE(fin.has_value());
  EXPECT_LE(fin->restored_files(), fin->total_files());
}

TEST_F(RestoreTest, FilesWhoseDataCannotBeWrittenAreCountedAsErrors) {
  struct Case {
    const char* name;
    std::vector<const char*> files;
    controlrpc::FinalizeRestoreRequest::RestoreStatus want;
    int restored;
  };
  // One unwritable file among two still ends COMPLETED with one error. When no file could be
  // restored the result is FAILED.
  for (const Case& c :
       {Case{"one of two", {"a.txt", "b.txt"}, controlrpc::FinalizeRestoreRequest::COMPLETED, 1},
        Case{"all", {"a.txt"}, controlrpc::FinalizeRestoreRequest::FAILED, 0}}) {
    // New folders for each case, set before Write, StoreTree and Request read them.
    src_ = dir_.Path(std::string("src-") + c.name);
    base_ = dir_.Path(std::string("base-") + c.name);
    for (const char* f : c.files) Write(f, "data of " + std::string(f));
    const std::string backup = std::string("b8-") + c.name;
    StoreTree(src_, backup);
    // A folder with content stands where a.txt is to go.
    fs::create_directories(InBase("a.txt/inner"));
    const RestoreRequest r = Request(backup, true);

    // The call returns OK even where the commander is told FAILED: what became of the entries is
    // reported only in the final message.
    ASSERT_TRUE(Run(r).ok()) << c.name;

    auto fin = Finalized(r);
    ASSERT_TRUE(fin.has_value()) << c.name;
    EXPECT_EQ(fin->status(), c.want) << c.name;
    EXPECT_EQ(fin->restored_files(), c.restored) << c.name;
    EXPECT_EQ(fin->error_count(), 1) << c.name;
    // A non-empty folder is not removed to make room for a file. A link does replace one, as the
    // next test shows.
    EXPECT_TRUE(fs::is_directory(InBase("a.txt/inner"))) << c.name;
    EXPECT_TRUE(Warned("Failed to open file for restore")) << c.name;
  }
}

TEST_F(RestoreTest, LinkReplacesANonEmptySelectedFolderWithAWarning) {
  Write("a.txt", "alpha");
  fs::create_symlink("a.txt", src_ + "/l");
  StoreTree(src_, "b9");
  // Puts content where the link is to go, so the folder cannot simply be removed as an empty one.
  fs::create_directories(InBase("l/inner"));
  const RestoreRequest r = Request("b9", true);

  ASSERT_TRUE(Run(r).ok());

  EXPECT_EQ(fs::read_symlink(InBase("l")), "a.txt");
  EXPECT_TRUE(Warned("Replacing a non-empty folder"));
  // Counts a.txt and the link.
  EXPECT_EQ(Finalized(r)->restored_files(), 2);
}

// Type, size, modification time and content of every entry below `root` (no access times: a
// listing may move them).
std::map<std::string, std::string> Contents(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string p = e.path().string();
    std::string d = Sh("stat -c '%F %s %y' " + Q(p));
    // Has to come first, as is_regular_file follows links and would read the content of the
    // target.
    if (e.is_symlink()) {
      d += fs::read_symlink(p).string();
    } else if (e.is_regular_file()) {
      d += ReadAll(p);
    }
    out[p.substr(root.size() + 1)] = d;
  }
  return out;
}

TEST_F(RestoreTest, InPlaceLinkPlantedOnOrBelowARootLeadsNothingOutside) {
  struct Case {
    const char* name;
    const char* link;  // below the volume folder; "" is the folder itself
  };
  // The link replaces the volume folder, a folder on the way to the root docs/ssh, the root
  // itself, or a folder below it.
  for (const Case& c : {Case{"volume", ""}, Case{"parent", "docs"}, Case{"root", "docs/ssh"},
                        Case{"below", "docs/ssh/keys"}}) {
    SCOPED_TRACE(c.name);
    src_ = dir_.Path(std::string("src-") + c.name);
    outside_ = dir_.Path(std::string("outside-") + c.name);
    Write("docs/ssh/config", "cfg");
    Write("docs/ssh/keys/id", "key");
    Write("docs/other", "other");
    const std::string backup = std::string("bl-") + c.name;
    StoreTree(src_, backup);
    // Differs from the backup, so "cfg" at the end proves that the file was written again.
    Write("docs/ssh/config", "changed");
    // Where the link leads: a folder of the same shape with other content.
    for (const char* rel :
         {"docs/ssh/config", "docs/ssh/extra", "docs/ssh/keys/id", "docs/ssh/keys/extra"}) {
      fs::create_directories(fs::path(outside_ + "/" + rel).parent_path());
      std::ofstream(outside_ + "/" + rel) << "outside " << rel;
    }
    const auto before = Contents(outside_);
    // With an empty c.link this is src_ itself, and the real folder then moves to a sibling of it.
    const std::string planted = filesystem::JoinPath(src_, c.link);
    fs::rename(planted, planted + ".real");
    // The link leads to the matching place in outside_, so followed paths would exist. In the
    // "parent" case docs leads to outside_/docs, and src_/docs/ssh/config would open
    // outside_/docs/ssh/config.
    fs::create_symlink(filesystem::JoinPath(outside_, c.link), planted);
    RestoreRequest r = Request(backup, false);
    r.Inclusions = {src_ + "/docs/ssh"};
    // With the purge on, following the link would also delete the "extra" files, which the
    // comparison of outside_ would show.
    r.PurgeUnrestored = true;

    ASSERT_TRUE(Run(r).ok());

    EXPECT_EQ(Contents(outside_), before);
    EXPECT_TRUE(fs::is_symlink(planted));
    // Accepts either form of the error: the refusal that calls the planted path a symbolic link,
    // or an error that carries that path in parentheses.
    EXPECT_TRUE(LoggedError(planted + "\" is a symbolic link") || LoggedError("(" + planted + ")"));
    auto fin = Finalized(r);
    ASSERT_TRUE(fin.has_value());
    EXPECT_GE(fin->error_count(), 1);
    if (std::string_view(c.name) == "below") {
      EXPECT_EQ(ReadAll(src_ + "/docs/ssh/config"), "cfg");  // the rest is restored
    }
  }
}

TEST_F(RestoreTest, PipeAtTheBackedUpPathIsNotWaitedForInBlockMode) {
  const std::string data = tb::Bytes(3 * 1024 * 1024 + 5, 9);
  Write("big.bin", data);
  StoreTree(src_, "bf");
  for (bool through_link : {false, true}) {
    SCOPED_TRACE(through_link ? "link to a pipe" : "pipe");
    // A copy at the target large enough for block mode, and a pipe where the backup was taken.
    fs::remove_all(base_);
    fs::create_directories(InBase());
    std::ofstream(InBase("big.bin")) << "old";
    // Growing the file with resize_file brings it above the 64 MiB from which block mode is used,
    // without writing the data.
    fs::resize_file(InBase("big.bin"), 65 * 1024 * 1024);
    const std::string pipe = src_ + (through_link ? "/pipe" : "/big.bin");
    // The first pass leaves a pipe under this name. Both names are cleared before mkfifo, which
    // fails on an existing entry; removing an absent one does nothing.
    fs::remove(src_ + "/big.bin");
    fs::remove(pipe);
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
    if (through_link) fs::create_symlink("pipe", src_ + "/big.bin");
    RestoreRequest r = Request("bf", true);
    r.RestoreID += through_link ? "-link" : "-pipe";

    Background run(this, [&](const base::Context& ctx) { return Run(r, ctx); });
    const bool done = run.AdvanceUntilDone(60);
    if (!done) {
      // Lets an open that waits for a writer go, so that the test can end.
      const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
      // With no reader waiting, a non-blocking open for writing fails and there is nothing to
      // close.
      if (fd >= 0) ::close(fd);
    }
    // Checked only after the pipe was released: a failed ASSERT leaves the test, and the
    // destructor of `run` would then wait for a restore stuck in open.
    ASSERT_TRUE(done);
    ASSERT_TRUE(run.Join().ok());

    const auto downloads = storage_->Downloads();
    ASSERT_FALSE(downloads.empty());
    ASSERT_FALSE(downloads.back().requests.empty());
    // Shows that block mode was really used; without it the pipe might not have been touched and
    // the test would prove nothing.
    EXPECT_TRUE(downloads.back().requests[0].file_request().files(0).block());
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of data.
    EXPECT_TRUE(ReadAll(InBase("big.bin")) == data);
    auto fin = Finalized(r);
    ASSERT_TRUE(fin.has_value());
    EXPECT_EQ(fin->status(), controlrpc::FinalizeRestoreRequest::COMPLETED);
    EXPECT_EQ(fin->error_count(), 0);
    EXPECT_FALSE(Warned("Failed to restore file metadata"));
  }
}

TEST_F(RestoreTest, PurgeKeepsAFileThatCouldNotBeWrittenAndNamesThatAreNotUTF8) {
  Write("a.txt", "alpha");
  Write("bin/server", "the backed-up server");
  StoreTree(src_, "bp");
  // After the backup the server is a running program (no open for writing), and a file whose
  // name is not valid UTF-8 appears.
  const std::string server = src_ + "/bin/server";
  fs::copy_file("/bin/sleep", server, fs::copy_options::overwrite_existing);
  // The byte 0xff occurs nowhere in valid UTF-8.
  const std::string odd = src_ + "/odd-\xff-name";
  std::ofstream(odd) << "kept";
  Write("extra.txt", "x");
  pid_t pid = 0;
  char arg0[] = "sleep";
  char arg1[] = "600";
  char* argv[] = {arg0, arg1, nullptr};
  // While the program runs, Linux refuses to open its file for writing (ETXTBSY), also for root.
  ASSERT_EQ(::posix_spawn(&pid, server.c_str(), nullptr, nullptr, argv, environ), 0);
  RestoreRequest r = Request("bp", false);
  r.PurgeUnrestored = true;

  // The result is checked only after the child is killed and reaped, so a failed ASSERT leaves no
  // process behind.
  const base::Status s = Run(r);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);

  ASSERT_TRUE(s.ok());
  // The file could not be replaced, yet it is part of the backup, so the purge must not take it
  // for an extra one.
  EXPECT_TRUE(ReadAll(server) == ReadAll("/bin/sleep"));
  EXPECT_EQ(ReadAll(odd), "kept");
  EXPECT_EQ(ReadAll(src_ + "/a.txt"), "alpha");
  // Shows that the purge did run, which gives the two kept files their meaning.
  EXPECT_FALSE(fs::exists(src_ + "/extra.txt"));
  EXPECT_TRUE(Warned("Failed to open file for restore"));
  auto fin = Finalized(r);
  ASSERT_TRUE(fin.has_value());
  EXPECT_EQ(fin->status(), controlrpc::FinalizeRestoreRequest::COMPLETED);
  EXPECT_EQ(fin->error_count(), 1);
  EXPECT_EQ(fin->restored_files(), 1);
}

TEST_F(RestoreTest, BadBlockRefusesOnlyItsEntryAndAStreamThatKeepsBreakingEndsFailed) {
  Write("a.bin", tb::Bytes(100 * 1024, 1));  // the entry the service's bad blocks name
  Write("b.txt", "bravo");
  Write("sub/c.txt", "charlie");
  for (const char* f : {"a.bin", "b.txt", "sub/c.txt"}) {
    SetTimes(src_ + "/" + f, 1500000000000000000, 1500000000123456000);
  }
  StoreTree(src_, "bh");
  struct Case {
    tb::HostileEntry knob;
    int copies;
  };
  // One more than the violations a stream may have, so these cases go over the limit while a
  // single bad block stays within it.
  const int many = static_cast<int>(kRestoreMaxViolations) + 1;
  const Case cases[] = {
      {tb::HostileEntry::kBlockIndexOutsideBatch, 1},
      {tb::HostileEntry::kBlockOffsetPastSize, 1},
      {tb::HostileEntry::kDataTooLong, 1},
      {tb::HostileEntry::kBlockOffsetOffGrid, 1},
      {tb::HostileEntry::kBlockIndexOutsideBatch, many},
      {tb::HostileEntry::kBlockOffsetOffGrid, many},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "knob " << static_cast<int>(c.knob) << " copies " << c.copies);
    // The counter gives each case its own target here and its own RestoreID below. base_ must
    // change before InBase and Request use it.
    base_ = dir_.Path("base-" + std::to_string(++n));
    fs::create_directories(InBase());
    std::ofstream(InBase("extra")) << "not in the backup";
    storage_->UpdateKnobs([&](tb::StorageKnobs& k) {
      k.download.hostile = c.knob;
      k.download.hostile_blocks = c.copies;
    });
    RestoreRequest r = Request("bh", true);
    r.RestoreID += std::to_string(n);
    r.PurgeUnrestored = true;
    // The storage keeps its downloads across the cases, so each case looks at the difference.
    const size_t downloads = storage_->Downloads().size();

    Background run(this, [&](const base::Context& ctx) { return Run(r, ctx); });
    // Failed attempts are followed by waits on the fake clock, so the cases that break again and
    // again need many seconds of it.
    ASSERT_TRUE(run.AdvanceUntilDone(300));
    ASSERT_TRUE(run.Join().ok());

    auto fin = Finalized(r);
    ASSERT_TRUE(fin.has_value());
    if (c.copies == many) {
      EXPECT_EQ(fin->status(), controlrpc::FinalizeRestoreRequest::FAILED);
      // The storage sends the bad blocks on each attempt, so the restore uses up its attempts and
      // then gives up.
      EXPECT_EQ(storage_->Downloads().size() - downloads,
                static_cast<size_t>(kRestoreProtocolAttempts));
      EXPECT_TRUE(fs::exists(InBase("extra")));  // a failed restore purges nothing
      continue;
    }
    EXPECT_EQ(fin->status(), controlrpc::FinalizeRestoreRequest::COMPLETED);
    EXPECT_EQ(storage_->Downloads().size() - downloads, 1u);
    // The refused block counts as an error although all three files arrive whole.
    EXPECT_EQ(fin->error_count(), 1);
    // The bad block came after a.bin was complete: nothing of it is written.
    EXPECT_EQ(fin->restored_files(), 3);
    for (const char* f : {"a.bin", "b.txt", "sub/c.txt"}) {
      EXPECT_EQ(ReadAll(InBase(f)), ReadAll(src_ + "/" + f)) << f;
      EXPECT_EQ(MTime(InBase(f)), MTime(src_ + "/" + f)) << f;
    }
    // An error on one entry does not stop the purge as long as the restore ends COMPLETED.
    EXPECT_FALSE(fs::exists(InBase("extra")));
  }
}

TEST_F(RestoreTest, BlockModeFileGetsItsMetadataOnlyOnceItsDataIsWritten) {
  // big.bin compares with its copy at the backed-up path (above 64 MiB), there is none at the
  // target; small.txt comes after it in the list, and its data before big.bin's blocks.
  const std::string data = tb::Bytes(3 * 1024 * 1024 + 5, 4);
  Write("big.bin", data);
  Write("small.txt", "small");
  SetTimes(src_ + "/big.bin", 1500000000000000000, 1500000000123456000);
  StoreTree(src_, "bm");
  // Done after the backup, so only the copy at the backed-up path grows. 65 MiB is above the limit
  // for block mode, while the backup still holds 3 MiB and 5 bytes.
  fs::resize_file(src_ + "/big.bin", 65 * 1024 * 1024);
  const RestoreRequest r = Request("bm", true);

  ASSERT_TRUE(Run(r).ok());

  EXPECT_TRUE(ReadAll(InBase("big.bin")) == data);
  // Writing data moves the modification time. Had the metadata been set when small.txt arrived,
  // the later blocks of big.bin would have replaced this time with the current one.
  EXPECT_EQ(Sh("stat -c '%y' " + Q(InBase("big.bin"))), "2017-07-14 02:40:00.123456000 +0000\n");
  EXPECT_FALSE(Warned("Failed to restore file metadata"));
  auto fin = Finalized(r);
  ASSERT_TRUE(fin.has_value());
  EXPECT_EQ(fin->restored_files(), 2);
  EXPECT_EQ(fin->error_count(), 0);
}

TEST_F(RestoreTest, RelativeRestoreLocationIsRefused) {
  Write("a.txt", "alpha");
  StoreTree(src_, "br");
  // The empty string is refused like the others: a Base that is set but empty does not mean a
  // restore in place.
  for (const char* where : {"../../x", "rel", ""}) {
    SCOPED_TRACE(where);
    RestoreRequest r = Request("br", false);
    r.Base = where;
    r.RestoreID += where;
    const base::Status s = Run(r);
    EXPECT_TRUE(base::Is(s, base::kInvalidArgument)) << s.message();
    EXPECT_THAT(s.message(), HasSubstr("not an absolute path"));
    // The refusal comes before the restore has any effect on the services: no final message is
    // sent, and the check after the loop finds no download.
    EXPECT_FALSE(Finalized(r).has_value());
  }
  EXPECT_TRUE(storage_->Downloads().empty());
}

}  // namespace
}  // namespace agent::tasks
