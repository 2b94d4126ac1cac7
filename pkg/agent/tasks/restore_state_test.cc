/*
 * Checks how a backed-up path is mapped to its place on the host, how a restore request turns into
 * JSON and log text, how an indexed handle opens files, and how the resume point and run state
 * behave. The path and request tests work on plain values; the handle test opens real files in a
 * temporary folder. The resume point tests share a fixture whose settings store counts writes and
 * whose clock moves only when told to, so saves can be counted tick by tick. The last test follows
 * a stored state into a run and back out as a new resume point.
 */
#include "pkg/agent/tasks/restore_state.h"

#include <fcntl.h>

#include <atomic>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/agent/tasks/helpers/indexed_handle.h"
#include "pkg/sinkkit/config.h"
#include "testing/fakeclock/fake_clock.h"
#include "testing/util/config_db.h"
#include "testing/util/temp_dir.h"

namespace agent::tasks {
namespace {

using data::RestoreState;

TEST(RestoredFilePathTest, Table) {
  struct Case {
    const char* name;
    std::optional<std::string> base;
    bool replace;
    std::vector<std::string> inclusions;
    std::string path;
    std::optional<std::string> want;  // nullopt: refused
  };
  // Two different matches meet here. The selection goes by whole elements, so "/data" refuses
  // "/database/x"; the cut under ReplaceBasePrefix goes by text, in the order of the inclusions.
  // With {"/data", "/database"} the path is selected by the second, but the first is the text
  // prefix that is cut, leaving "base/x" and so "/restore/base/x". The NUL cases pass an explicit
  // length (9 and 4), as a string built from the bare literal would end at the NUL.
  const Case cases[] = {
      {"in place", std::nullopt, false, {"/data"}, "/data/a/b", "/data/a/b"},
      {"in place, no inclusions", std::nullopt, false, {}, "/x/y", "/x/y"},
      {"in place, relative", std::nullopt, false, {}, "data/a", std::nullopt},
      {"in place, dot-dot", std::nullopt, false, {"/data"}, "/data/../etc/passwd", std::nullopt},
      {"in place, relative dot-dot", std::nullopt, false, {}, "../../etc/x", std::nullopt},
      {"in place, outside the selection",
       std::nullopt,
       false,
       {"/data"},
       "/database/x",
       std::nullopt},
      {"in place, selection without regard to case",
       std::nullopt,
       false,
       {"/Data"},
       "/data/x",
       "/data/x"},
      {"in place, NUL", std::nullopt, false, {}, std::string("/data/a\0b", 9), std::nullopt},
      {"base, escaped whole path", "/restore", false, {"/data"}, "/data/a:b*?", "/restore/data/ab"},
      {"base, root", "/restore", false, {"/"}, "/", "/restore"},
      {"base, absolute dot-dot", "/restore", false, {}, "/../../etc/x", std::nullopt},
      {"base, outside the selection", "/restore", false, {"/data"}, "/database/x", std::nullopt},
      {"base, relative dot-dot", "/restore", false, {}, "../../etc/x", std::nullopt},
      {"base, NUL", "/restore", false, {}, std::string("/a\0b", 4), std::nullopt},
      {"prefix cut", "/restore", true, {"/data"}, "/data/a/b", "/restore/a/b"},
      {"prefix cut without regard to case", "/restore", true, {"/DATA"}, "/data/a", "/restore/a"},
      {"prefix is a text prefix",
       "/restore",
       true,
       {"/data", "/database"},
       "/database/x",
       "/restore/base/x"},
      {"dot-dot after the prefix cut", "/restore", true, {"/data"}, "/data/../../x", std::nullopt},
      {"no inclusion is a text prefix", "/restore", true, {"/data/"}, "/data", "/restore/data"},
      {"prefix cut, outside the selection", "/restore", true, {"/other"}, "/data/a", std::nullopt},
      {"first matching inclusion wins",
       "/restore",
       true,
       {"/data/a", "/data"},
       "/data/a/b",
       "/restore/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RestoreRequest req;
    req.Base = c.base;
    req.ReplaceBasePrefix = c.replace;
    req.Inclusions = c.inclusions;
    base::Result<std::string> got = getRestoredFilePath(req, c.path);
    if (!c.want) {
      // The streamed *got is evaluated only when the assertion fails, which is just when there is
      // a value to show. A failed ASSERT also leaves the test, so the later rows do not run.
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_TRUE(base::Is(got.status(), kErrRestorePathRefused)) << got.status().message();
    } else {
      ASSERT_TRUE(got.ok()) << got.status().message();
      EXPECT_EQ(*got, *c.want);
    }
  }
}

TEST(RestoredFilePathTest, EntryNamesAreSingleElements) {
  RestoreRequest req;
  req.Inclusions = {"/data"};
  auto entry = [](std::string folder, std::string name) {
    datatransport::File f;
    f.set_path(std::move(folder));
    f.set_name(std::move(name));
    return f;
  };
  // value_or turns an unexpected refusal into a plain mismatch with "?" instead of reading a value
  // that is not there.
  EXPECT_EQ(getRestoredFilePath(req, entry("/data", "a")).value_or("?"), "/data/a");
  EXPECT_FALSE(getRestoredFilePath(req, entry("/data", "evil/name")).ok());
  EXPECT_FALSE(getRestoredFilePath(req, entry("/data", "")).ok());
  EXPECT_FALSE(getRestoredFilePath(req, entry("/data", "..")).ok());
  // A ".." in the folder is seen before cleaning could hide it.
  EXPECT_FALSE(getRestoredFilePath(req, entry("/data/x/../..", "etc")).ok());
}

TEST(RestoreRequestTest, JSONRoundTripAndLogForm) {
  // Each field gets a value other than its default, so one that is lost in decoding changes the
  // second JSON text.
  RestoreRequest r;
  r.StorageHost = "storage:443";
  r.CommanderHost = "cc:443";
  r.EncryptionKey = "secret-key";
  r.AccessToken = "secret-token";
  r.AgentID = "asset-1";
  r.BackupID = "b-1";
  r.RestoreID = "r-1";
  r.Base = "/restore";
  r.Inclusions = {"/data"};
  r.Exclusions = {"/data/tmp"};
  r.Conflict = "overwrite";
  r.PurgeUnrestored = true;
  r.RestoreOwnership = true;
  r.DisableRequesting = true;
  // The 5 ns make the round trip depend on the fraction of a second being kept.
  r.FirstBackupTime = base::Time::Unix(1700000000, 5);
  r.LastBackupTime = base::Time::Unix(1700000100);
  r.RestoreType = controlrpc::MULTI_VERSION;
  r.ReplaceBasePrefix = true;

  const std::string json = r.ToJSON();
  const auto j = nlohmann::json::parse(json);
  // Comparing the two texts cannot show a field that ToJSON leaves out both times, so the keys are
  // checked by name as well.
  for (const char* key :
       {"storage", "commander", "key", "token", "agentID", "backupID", "restoreID", "base",
        "inclusions", "exclusions", "conflict", "purge", "RestoreOwnership", "disableRequesting",
        "firstBackupTime", "lastBackupTime", "restoreType", "replaceBasePrefix"}) {
    EXPECT_TRUE(j.contains(key)) << key;
  }
  // The type travels as the enum's number, not its name.
  EXPECT_EQ(j["restoreType"], 3);

  auto back = RestoreRequest::FromJSON(json);
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ(back->ToJSON(), json);

  // The key and the token both contain "secret", so one search covers the two; finding "r-1" shows
  // that the text is not simply empty.
  const std::string shown = r.String();
  EXPECT_EQ(shown.find("secret"), std::string::npos) << shown;
  EXPECT_NE(shown.find("r-1"), std::string::npos);

  // A default request has no Base and zero times; both must come back as absent and zero, since an
  // empty Base would no longer mean a restore in place.
  RestoreRequest in_place;
  auto none = RestoreRequest::FromJSON(in_place.ToJSON());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->Base.has_value());
  EXPECT_TRUE(none->FirstBackupTime.IsZero());
  EXPECT_FALSE(RestoreRequest::FromJSON("[1]").ok());
  // A value of the wrong type is an error; it is not converted or left at its default.
  EXPECT_FALSE(RestoreRequest::FromJSON(R"({"purge": "yes"})").ok());
}

TEST(IndexedHandleTest, OpensOncePerEntry) {
  testing_util::TempDir dir;
  auto fs = filesystem::CreateGlobalFilesystem();
  ASSERT_TRUE(fs.ok());
  helpers::IndexedHandle h;
  int opens = 0;
  auto open = [&](const std::string& name) {
    // The name is captured by value because the returned opener outlives the parameter; the
    // counter, the filesystem and the folder live as long as the test.
    return [&, name]() -> base::Result<std::unique_ptr<filesystem::FileReadWriter>> {
      ++opens;
      return (*fs)->OpenFile(dir.Path(name), O_RDWR | O_CREAT, 0644);
    };
  };
  ASSERT_TRUE(h.OpenHandle(3, open("a")).ok());
  filesystem::FileReadWriter* first = h.GetHandle();
  ASSERT_NE(first, nullptr);
  // Index 3 is already open, so the opener is not called: the count stays at 1 and the handle is
  // the same object.
  ASSERT_TRUE(h.OpenHandle(3, open("a")).ok());
  EXPECT_EQ(opens, 1);
  EXPECT_EQ(h.GetHandle(), first);
  ASSERT_TRUE(h.OpenHandle(4, open("b")).ok());
  EXPECT_EQ(opens, 2);

  // A failed open is not retried for the same entry.
  auto failing = [&]() -> base::Result<std::unique_ptr<filesystem::FileReadWriter>> {
    ++opens;
    return base::Status::Error("no");
  };
  EXPECT_FALSE(h.OpenHandle(5, failing).ok());
  // The error is reported once. The second call for index 5 returns OK with no handle, so a caller
  // has to check GetHandle for null as well as the status.
  EXPECT_TRUE(h.OpenHandle(5, failing).ok());
  EXPECT_EQ(h.GetHandle(), nullptr);
  EXPECT_EQ(opens, 3);
  EXPECT_TRUE(h.Close().ok());
  // Closing keeps the index of the last entry.
  EXPECT_EQ(h.syn(), 5);
}

// Counts the writes of the resume point.
class CountingConfig final : public sinkkit::Config {
 public:
  explicit CountingConfig(std::unique_ptr<sinkkit::Config> inner) : inner_(std::move(inner)) {}
  base::Status Close() override { return inner_->Close(); }
  // Forwarded without counting: only calls of SetConfigValue on this object raise the counter.
  base::Status WithTransaction(const sinkkit::ConfigTransactionAction& action,
                               const std::vector<sinkkit::TransactionOption>& options) override {
    return inner_->WithTransaction(action, options);
  }
  base::Status DeleteConfig() override { return inner_->DeleteConfig(); }
  base::Status DeleteConfigValue(std::string_view key) override {
    return inner_->DeleteConfigValue(key);
  }
  base::Result<std::string> GetConfigValue(std::string_view key) override {
    return inner_->GetConfigValue(key);
  }
  base::Status SetConfigValue(std::string_view key, std::string_view value) override {
    // Counted before the call is forwarded, so a write that fails counts too. Other keys are left
    // out.
    if (key == data::kKeyRestoreState) ++writes;
    return inner_->SetConfigValue(key, value);
  }
  // Atomic because the saver may write from its own task while the test reads the count.
  std::atomic<int> writes{0};

 private:
  std::unique_ptr<sinkkit::Config> inner_;
};

class ResumePointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = testing_util::CreateConfigDatabase(dir_);
    ASSERT_TRUE(db.ok()) << db.status().message();
    // The store is shared with the AgentConfig, so the tests can count its writes and read the raw
    // value behind its back.
    store_ = std::make_shared<CountingConfig>(std::move(db).value());
    config_ = std::make_unique<data::AgentConfig>(store_);
    req_.RestoreID = "mine";
  }
  // Reads the stored text directly from the store. An absent value and one that does not decode
  // both give nullopt.
  std::optional<RestoreState> Stored() {
    auto raw = store_->GetConfigValue(data::kKeyRestoreState);
    if (!raw.ok()) return std::nullopt;
    auto s = RestoreState::FromJSON(*raw);
    return s.ok() ? std::optional(*s) : std::nullopt;
  }
  static std::shared_ptr<const RestoreState> State(std::string id, std::string path,
                                                   uint64_t offset) {
    // The last three values are fixed: 10 bytes of committed progress, one restored file and no
    // elapsed time. The tests vary only the id, the path and the offset.
    return std::make_shared<const RestoreState>(
        RestoreState{std::move(id), std::move(path), offset, 10, 1, 0});
  }
  // Lets the saver reach its wait, then moves time on.
  void Tick() {
    // If time moved before the saver was waiting, its 10 s could start from the later time and
    // this tick would pass without a save.
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(kResumePointSaveInterval);
  }

  // Members are destroyed in reverse order, so the settings go before the folder that holds their
  // database. The resume points are locals of the tests and end before the clock and the settings
  // they use.
  testing_util::TempDir dir_;
  testing_fakeclock::FakeClock clock_;
  std::shared_ptr<CountingConfig> store_;
  std::unique_ptr<data::AgentConfig> config_;
  RestoreRequest req_;
};

TEST_F(ResumePointTest, SavesOnlyWhatChanged) {
  auto point = newResumePoint(config_.get(), req_, clock_);
  EXPECT_EQ(point->Load(), nullptr);
  Tick();
  EXPECT_EQ(store_->writes, 0);
  point->Commit(State("mine", "/a", 5));
  Tick();
  EXPECT_EQ(store_->writes, 1);
  Tick();
  EXPECT_EQ(store_->writes, 1);
  point->Commit(State("mine", "/b", 7));
  point->Close();  // the final save
  EXPECT_EQ(store_->writes, 2);
  EXPECT_EQ(Stored()->Path, "/b");
  // The state is the one just written, so the save in a second Close finds no change and the count
  // stays at 2.
  point->Close();
  EXPECT_EQ(store_->writes, 2);
}

TEST_F(ResumePointTest, AnotherRestoresPointIsIgnoredAndOverwritten) {
  // The settings hold one point under one key. A point with another id is not loaded, but it stays
  // there until the first save replaces it.
  ASSERT_TRUE(config_->SetRestoreState(*State("other", "/x", 1)).ok());
  auto point = newResumePoint(config_.get(), req_, clock_);
  EXPECT_EQ(point->Load(), nullptr);
  point->Commit(State("mine", "/a", 5));
  Tick();
  EXPECT_EQ(Stored()->RestoreID, "mine");
  point->Close();
}

TEST_F(ResumePointTest, LoadsItsOwnAndClearRemovesIt) {
  ASSERT_TRUE(config_->SetRestoreState(*State("mine", "/a", 5)).ok());
  // The setup above goes through the counting store as well, so the baseline is taken after it.
  const int before = store_->writes;
  auto point = newResumePoint(config_.get(), req_, clock_);
  ASSERT_NE(point->Load(), nullptr);
  EXPECT_EQ(point->Load()->Path, "/a");
  Tick();  // loaded is stored already: nothing to write
  EXPECT_EQ(store_->writes, before);
  point->Clear();
  EXPECT_EQ(point->Load(), nullptr);
  EXPECT_FALSE(Stored().has_value());
  // Clear also dropped the current state, so the save in Close has nothing to write and cannot
  // bring the deleted point back.
  point->Close();
  EXPECT_FALSE(Stored().has_value());
}

TEST_F(ResumePointTest, MultiVersionKeepsItInMemoryOnly) {
  ASSERT_TRUE(config_->SetRestoreState(*State("mine", "/a", 5)).ok());
  // Set before the point is created, since that is when the type decides whether the settings are
  // used. The stored point has the matching id and is still not loaded.
  req_.RestoreType = controlrpc::MULTI_VERSION;
  auto point = newResumePoint(config_.get(), req_, clock_);
  EXPECT_EQ(point->Load(), nullptr);
  point->Commit(State("mine", "/b", 9));
  EXPECT_EQ(point->Load()->Path, "/b");
  point->Close();
  point->Clear();
  // Neither the Commit and Close of "/b" nor the Clear touched the settings: the earlier "/a" is
  // still there.
  EXPECT_EQ(Stored()->Path, "/a");
}

TEST_F(ResumePointTest, RunStateCarriesOnFromTheResumePoint) {
  auto point = newResumePoint(nullptr, req_, clock_);
  const RestoreState resume{"mine", "/a/f", 100, 1000, 4, 3000000000};
  // The run keeps references to the point and the clock, so both must outlive it.
  RestoreRunState run(req_, *point, false, &resume, clock_);
  // Committed progress plus the offset within the file: 1000 + 100. lastProgressBytes starts at
  // the same number, so the difference between them begins at zero.
  EXPECT_EQ(run.totalProgress, 1100u);
  EXPECT_EQ(run.lastProgressBytes, 1100u);
  EXPECT_EQ(run.restoredFiles, 4u);
  EXPECT_EQ(run.activeFile.Load(), "/a/f");
  // The start time is set back by the 3000000000 ns already spent, so elapsed time carries on from
  // 3 s.
  EXPECT_EQ(clock_.Now().Sub(run.startTime), std::chrono::seconds(3));

  run.restoreError.Store(base::Status::Error("failed"));
  run.updateProgress("/a/g", 50);
  EXPECT_TRUE(run.restoreError.Load().ok());
  EXPECT_EQ(run.totalProgress, 1150u);
  EXPECT_EQ(run.activeFile.Load(), "/a/g");

  clock_.Advance(std::chrono::seconds(2));
  datatransport::File f;
  f.set_path("/a");
  f.set_name("g");
  run.commitProgress(f, 262144, 500);
  auto s = point->Load();
  ASSERT_NE(s, nullptr);
  // Progress is 1000 + 500 = 1500: neither the old offset of 100 nor the 50 from updateProgress is
  // in it. The offset is replaced, not added to, the file count stays at 4, and the time is 3 s +
  // 2 s in nanoseconds.
  EXPECT_EQ(*s, (RestoreState{"mine", "/a/g", 262144, 1500, 4, 5000000000}));
}

}  // namespace
}  // namespace agent::tasks
