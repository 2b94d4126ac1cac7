/*
 * Checks the texts and flags that the tray view derives from a status record, along with the two
 * text helpers beneath them. The helper tests call the functions directly with literal values. The
 * view tests load the embedded message catalogue in the fixture, build a status record, pass it
 * through View and compare the finished English strings, so a changed catalogue text fails here
 * just as a changed rule does.
 */
#include "pkg/agent/tray/view.h"

#include <gtest/gtest.h>

#include "pkg/translator/translator.h"

namespace agent::tray {
namespace {

namespace st = agent::status;

TEST(TrayTextTest, FormatText) {
  struct Case {
    std::string_view text;
    std::initializer_list<TextArg> args;
    std::string want;
  };
  // The number is rounded, so 99.999 with %.2f gives 100.00. In the sixth row no percent sign
  // starts a known placeholder: one is followed by a space, one by d and one ends the text, and
  // all three stay as they are.
  const Case cases[] = {
      {"Backing up %.2f%%", {42.5}, "Backing up 42.50%"},
      {"Sauvegarde en cours : %.2f %%", {99.999}, "Sauvegarde en cours : 100.00 %"},
      {"ID: %s", {std::string("a-1")}, "ID: a-1"},
      {"%s and %s", {std::string("x")}, "x and %!s(MISSING)"},
      {"%.2f", {std::string("x")}, "%!f(BADTYPE)"},
      {"100% sure %d %", {}, "100% sure %d %"},
      {"%f", {1.5}, "1.500000"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatText(c.text, c.args), c.want) << c.text;
}

// The rows cover both ends of the 12-hour clock: 0:05 is 12:05 AM and 12:00 is 12:00 PM, so hour 0
// must not show as 00 and noon must not show as AM.
TEST(TrayTextTest, LastBackupText) {
  EXPECT_EQ(LastBackupText(base::Time::Date(2026, 1, 9, 15, 7)), "03:07 PM 1/9/2026");
  EXPECT_EQ(LastBackupText(base::Time::Date(2026, 12, 31, 0, 5)), "12:05 AM 12/31/2026");
  EXPECT_EQ(LastBackupText(base::Time::Date(2026, 7, 4, 12, 0)), "12:00 PM 7/4/2026");
  // In the offset the record carries: 23:30 UTC is 01:30 the next day two hours east.
  EXPECT_EQ(LastBackupText(base::Time::Date(2026, 2, 28, 23, 30).WithOffset(7200)),
            "01:30 AM 3/1/2026");
}

class TrayViewTest : public ::testing::Test {
 protected:
  // The lookup callback answers nullopt for every name, so nothing from it can influence the texts
  // the tests compare. ASSERT_TRUE ends the setup at once if the catalogue does not load, and the
  // test body is then not run.
  void SetUp() override {
    ASSERT_TRUE(
        catalogue_
            .Load(translator::EmbeddedLocales(), [](std::string_view) { return std::nullopt; })
            .ok());
  }
  TrayView View(const st::AgentStatus& s) {
    return MakeView(s, [this](std::string_view key) { return catalogue_.T(key); });
  }
  translator::Bundle catalogue_;
};

TEST_F(TrayViewTest, StateTextIconAndItemsByState) {
  // The defaults describe a quiet state in which a backup may be started, so a row names just the
  // fields that differ from that.
  struct Case {
    std::string_view state;
    bool metered = false;
    float progress = 0;
    uint64_t speed = 0;
    std::string want_text;
    bool warning = false, copy_error = false, backup = true;
  };
  // An unknown state reads as Idle. A metered pause replaces the state text, even that of a backup
  // error, but leaves the warning icon and the copy item on. Speed is in bytes per second: 3145728
  // / 1048576 gives 3.00 MiB/s, and a speed of 0 drops the "at" part.
  const Case cases[] = {
      {.state = "", .want_text = "Idle"},
      {.state = st::StateIdle, .want_text = "Idle"},
      {.state = st::StateBackupFinished, .want_text = "Idle"},
      {.state = st::StateRestoreCancelled, .want_text = "Idle"},
      {.state = "something new", .want_text = "Idle"},
      {.state = st::StateIdle,
       .metered = true,
       .want_text = "Backups are paused due to metered connection.",
       .backup = false},
      {.state = st::StatePaused, .want_text = "Paused"},
      {.state = st::StateStarting, .want_text = "Starting"},
      {.state = st::StateStopped, .want_text = "Stopped", .backup = false},
      {.state = st::StateUnpaired, .want_text = "Unpaired", .backup = false},
      {.state = st::StateBackupScanning, .want_text = "Scanning for changes", .backup = false},
      {.state = st::StateBackupRunning,
       .progress = 42.5f,
       .want_text = "Backing up 42.50%",
       .backup = false},
      {.state = st::StateBackupRunning,
       .progress = 42.5f,
       .speed = 3145728,
       .want_text = "Backing up 42.50% at 3.00 MiB/s",
       .backup = false},
      {.state = st::StateRestoreRunning,
       .progress = 7,
       .speed = 1048576,
       .want_text = "Restoring 7.00% at 1.00 MiB/s"},
      {.state = st::StateBackupError,
       .want_text = "Backup error, retrying",
       .warning = true,
       .copy_error = true,
       .backup = false},
      {.state = st::StateBackupError,
       .metered = true,
       .want_text = "Backups are paused due to metered connection.",
       .warning = true,
       .copy_error = true,
       .backup = false},
      {.state = st::StateRestoreError,
       .want_text = "Restore error, retrying",
       .warning = true,
       .copy_error = true},
      {.state = st::StateExecutionError,
       .want_text = "Execution error, retrying",
       .warning = true,
       .copy_error = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "'" << c.state << "' metered=" << c.metered << " speed=" << c.speed);
    st::AgentStatus s;
    s.State = c.state;
    s.PauseOnMetered = c.metered;
    s.Progress = c.progress;
    s.Speed = c.speed;
    const TrayView v = View(s);
    EXPECT_EQ(v.state_text, c.want_text);
    // The record has no last backup here, so the tooltip is just the product name and the state
    // text.
    EXPECT_EQ(v.tooltip, "Orvel Backup Agent\n" + c.want_text);
    EXPECT_EQ(v.warning_icon, c.warning);
    EXPECT_EQ(v.copy_error_enabled, c.copy_error);
    EXPECT_EQ(v.backup_enabled, c.backup);
    EXPECT_FALSE(v.fda_visible);
  }
}

TEST_F(TrayViewTest, IdentityLastBackupAndFullDiskAccess) {
  // A record with nothing set must give readable placeholder titles instead of a bare "ID: " or
  // "Version: ".
  st::AgentStatus s;
  TrayView v = View(s);
  EXPECT_EQ(v.id_title, "ID is not available");
  EXPECT_EQ(v.id_tooltip, "Agent ID");
  EXPECT_EQ(v.version_title, "Version is not available");

  s.AgentID = "a-1";
  s.Version = "1.15.21";
  s.State = st::StateIdle;
  s.LastBackup = base::Time::Date(2026, 1, 9, 15, 7);
  v = View(s);
  EXPECT_EQ(v.id_title, "ID: a-1");
  EXPECT_EQ(v.id_tooltip, "Click to copy Orvel Agent ID");
  EXPECT_EQ(v.version_title, "Version: 1.15.21");
  EXPECT_EQ(v.tooltip, "Orvel Backup Agent\nIdle\nLast backup: 03:07 PM 1/9/2026");

  // Full disk access: the item, an extra line and the warning icon, whatever the state.
  s.FDARequired = true;
  s.State = st::StateBackupRunning;
  s.Progress = 1;
  v = View(s);
  EXPECT_TRUE(v.fda_visible);
  EXPECT_TRUE(v.warning_icon);
  // LastBackup is still set from the step above, yet its line is absent: it goes with the idle
  // text and not with a running backup.
  EXPECT_EQ(v.state_text,
            "Backing up 1.00%\nFull Disk Access is required for proper operation of the agent.");
}

}  // namespace
}  // namespace agent::tray
