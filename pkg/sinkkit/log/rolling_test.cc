/*
 * Checks the daily log writer against a real temporary directory, with a fake clock in place of
 * the system one. The fixture gives the writer that clock, an error sink and a hook that records
 * descriptors; a test then plants files, moves the clock, writes lines and looks at what is on
 * disk. File names carry the date as day-month-year. Opening a day's file and removing stale ones
 * both hang on the clock, at creation and at the first write of another day.
 */
#include "pkg/sinkkit/log/rolling.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/util/temp_dir.h"

namespace sinkkit::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class StringWriter final : public base::Writer {
 public:
  base::Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_.append(data);
    return base::OkStatus();
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

class RollingWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }

  // The writer goes on reading clock_ through the pointer, so a test can move time after creation.
  // The hook captures this, so a writer must not outlive the fixture.
  std::vector<RollingWriterModifier> Options() {
    return {WithClock(&clock_), WithErrorWriter(errors_),
            WithChangeFileHook([this](int fd) { hooked_fds_.push_back(fd); })};
  }
  bool Exists(const std::string& name) { return fs::exists(dir_.path() / name); }

  testing_util::TempDir dir_;
  testing_util::FakeClock clock_{base::Time::Date(2024, 5, 3, 10, 0, 0)};
  std::shared_ptr<StringWriter> errors_ = std::make_shared<StringWriter>();
  std::vector<int> hooked_fds_;
};

TEST_F(RollingWriterTest, CreationOpensTodayAndRemovesOnlyOldDatedLogs) {
  // With the clock at 3 May 2024 10:00 the cutoff is 5 April 10:00, so log-06-04-2024.log is
  // recent enough to stay. 31 February is no real date, and the other survivors lack a date or the
  // .log ending.
  for (const char* name :
       {"log-01-01-2020.log", "01-01-2020.log", "log-xx.log", "log-31-02-2020.log",
        "log-01-01-2020.txt", "config.db", "log-06-04-2024.log"}) {
    dir_.WriteFile(name, "old");
  }
  // The name carries a stale date, but cleanup must leave directories alone; Exists() is true for
  // them too.
  fs::create_directory(dir_.path() / "log-02-01-2020.log");

  auto w = CreateRollingWriter(dir_.path(), Options());
  ASSERT_TRUE(w.ok()) << w.status().message();
  EXPECT_FALSE(Exists("log-01-01-2020.log"));
  EXPECT_FALSE(Exists("01-01-2020.log"));  // no prefix: still a dated log
  for (const char* kept : {"log-xx.log", "log-31-02-2020.log", "log-01-01-2020.txt", "config.db",
                           "log-06-04-2024.log", "log-02-01-2020.log"}) {
    EXPECT_TRUE(Exists(kept)) << kept;
  }
  ASSERT_EQ(hooked_fds_.size(), 1u);
  ASSERT_TRUE((*w)->Write("line 1\n").ok());
  ASSERT_TRUE((*w)->Write("line 2\n").ok());
  EXPECT_EQ(testing_util::TempDir::ReadFile(dir_.path() / "log-03-05-2024.log"),
            "line 1\nline 2\n");
  // umask() can only be read by setting it: the call returns the mask that was in force when the
  // file was created. A mask of 022 leaves 0644, one of 077 leaves 0600.
  EXPECT_EQ(fs::status(dir_.path() / "log-03-05-2024.log").permissions() & fs::perms::all,
            fs::perms(0644) & ~fs::perms(umask(022) & 0777));
  EXPECT_EQ(errors_->text(), "");
}

// The cutoff is now minus 28 days at the same time of day; file dates are read as midnight UTC.
TEST_F(RollingWriterTest, CutoffKeepsTheTwentyEighthDay) {
  // The cutoff is 1 March 10:00. Midnight of 1 March lies ten hours before it, so that file goes;
  // midnight of 2 March lies fourteen hours after it, so that one stays.
  clock_.Set(base::Time::Date(2024, 3, 29, 10, 0, 0));
  dir_.WriteFile("log-01-03-2024.log", "");
  dir_.WriteFile("log-02-03-2024.log", "");
  auto w = CreateRollingWriter(dir_.path(), Options());
  ASSERT_TRUE(w.ok());
  EXPECT_FALSE(Exists("log-01-03-2024.log"));
  EXPECT_TRUE(Exists("log-02-03-2024.log"));
}

TEST_F(RollingWriterTest, SwitchesAtMidnightAndCleansUpOnce) {
  clock_.Set(base::Time::Date(2024, 5, 3, 23, 59, 59));
  auto w = CreateRollingWriter(dir_.path(), Options());
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE((*w)->Write("before\n").ok());
  // Planted after creation, so the cleanup done there cannot have taken it; the switch has to.
  dir_.WriteFile("log-05-04-2024.log", "");  // turns 29 days old at midnight
  clock_.Advance(2s);
  ASSERT_TRUE((*w)->Write("after\n").ok());
  // The cutoff is now 6 April 00:00:01, one second past this file's midnight. Its survival shows
  // that cleanup goes with a switch, not with each write.
  dir_.WriteFile("log-06-04-2024.log", "");  // also old, but no switch happens until tomorrow
  ASSERT_TRUE((*w)->Write("again\n").ok());
  EXPECT_EQ(testing_util::TempDir::ReadFile(dir_.path() / "log-03-05-2024.log"), "before\n");
  EXPECT_EQ(testing_util::TempDir::ReadFile(dir_.path() / "log-04-05-2024.log"), "after\nagain\n");
  EXPECT_FALSE(Exists("log-05-04-2024.log"));
  EXPECT_TRUE(Exists("log-06-04-2024.log"));
  EXPECT_EQ(hooked_fds_.size(), 2u);

  // A clock set back switches back to that day's file.
  clock_.Set(base::Time::Date(2024, 5, 3, 12, 0, 0));
  ASSERT_TRUE((*w)->Write("back\n").ok());
  // Reopening a day's file must append; truncating it would lose "before".
  EXPECT_EQ(testing_util::TempDir::ReadFile(dir_.path() / "log-03-05-2024.log"), "before\nback\n");
}

TEST_F(RollingWriterTest, OpenFailures) {
  auto missing = CreateRollingWriter(dir_.path() / "missing", Options());
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.status().message(), StartsWith("failed to open log file: open("));

  // A later failed switch drops that line, and the next write tries again.
  auto w = CreateRollingWriter(dir_.path(), Options());
  ASSERT_TRUE(w.ok());
  // A directory under the next day's name makes opening for writing fail even for root, whom
  // permission bits would not stop.
  fs::create_directory(dir_.path() / "log-04-05-2024.log");
  clock_.Advance(24h);
  EXPECT_THAT((*w)->Write("lost\n").message(), StartsWith("failed to open log file: "));
  fs::remove(dir_.path() / "log-04-05-2024.log");
  // The clock has not moved since the failure, so this passes only if the failed switch was not
  // recorded as done.
  ASSERT_TRUE((*w)->Write("kept\n").ok());
  EXPECT_EQ(testing_util::TempDir::ReadFile(dir_.path() / "log-04-05-2024.log"), "kept\n");
}

// Marks a file immutable for the life of the guard; root on ext4, xfs or btrfs.
class ImmutableFile {
 public:
  explicit ImmutableFile(const fs::path& path) : path_(path) { ok_ = SetFlag(true); }
  // An immutable file cannot be deleted, so the flag must be cleared before the temporary
  // directory can go. The guard is a local of the test and ends before the fixture's members do.
  ~ImmutableFile() {
    if (ok_) SetFlag(false);
  }
  bool ok() const { return ok_; }

 private:
  bool SetFlag(bool on) {
    // Opened read-only because an immutable file refuses to be opened for writing, which would
    // make clearing the flag impossible.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
      // Starts from the current flags so that the file's other attributes survive.
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
  }
  fs::path path_;
  bool ok_ = false;
};

// A stale file that cannot be removed does not stop logging; the failure is reported once.
TEST_F(RollingWriterTest, UnremovableOldFileDoesNotStopLogging) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mark a file immutable";
  const std::string stale = dir_.WriteFile("log-01-01-2020.log", "old");
  ImmutableFile guard(stale);
  if (!guard.ok()) GTEST_SKIP() << "the file system does not support the immutable flag";

  auto w = CreateRollingWriter(dir_.path(), Options());
  ASSERT_TRUE(w.ok()) << w.status().message();
  ASSERT_TRUE((*w)->Write("today\n").ok());
  clock_.Advance(24h);
  ASSERT_TRUE((*w)->Write("tomorrow\n").ok());

  EXPECT_EQ(testing_util::TempDir::ReadFile(dir_.path() / "log-03-05-2024.log"), "today\n");
  EXPECT_EQ(testing_util::TempDir::ReadFile(dir_.path() / "log-04-05-2024.log"), "tomorrow\n");
  EXPECT_EQ(hooked_fds_.size(), 2u);
  const std::string report = errors_->text();
  EXPECT_THAT(report, StartsWith("failed to clean up old log files: failed to remove old log "
                                 "file: remove("));
  EXPECT_THAT(report, HasSubstr("log-01-01-2020.log) - Operation not permitted\n"));
  // Creation and the next day's switch both come upon the stale file, yet just one line may be
  // reported.
  EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1) << report;
}

}  // namespace
}  // namespace sinkkit::log
