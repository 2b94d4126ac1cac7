/*
 * Exercises the backup history provider against a real configuration database in a temporary
 * directory, and the JSON form of its record without one. Provider tests first call
 * UpdateIntervals to date the windows, then feed RecordSync or RecordBackup with explicit times,
 * so results do not depend on the clock of the machine. They check the outcome through
 * GetIntervals and, for the fields it does not return, by decoding the stored text. The provider
 * and its agent settings share one store, so a test can change the sync interval by writing a
 * configuration value.
 */
#include "pkg/agent/tasks/backup_history.h"

#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/agent/data/agent_config.h"
#include "pkg/controldb/jsonfields/schedule/schedule.h"
#include "pkg/sinkkit/config.h"
#include "pkg/sinkkit/log/log.h"
#include "testing/util/captured_log.h"
#include "testing/util/config_db.h"
#include "testing/util/temp_dir.h"

namespace agent::tasks {
namespace {

using controldb::jsonfields::schedule::Schedule;
using ::testing::HasSubstr;
namespace log = sinkkit::log;

// 2024-01-03 is a Wednesday.
base::Time At(int day, int hour, int min = 0, int sec = 0) {
  // All days are in January 2024 and in UTC, so day 4 is a Thursday, 5 a Friday and 6 a Saturday;
  // the schedules below rely on that.
  return base::Time::Date(2024, 1, day, hour, min, sec);
}

Schedule Custom(std::string start, std::string end, controldb::jsonfields::DaysOfTheWeek days,
                std::string interval = "24h") {
  // The default interval of 24h is longer than the windows used with it, so they stay whole; "1h"
  // cuts 9:00 to 12:00 into three.
  return Schedule{"custom", std::move(interval), std::move(start), std::move(end), days};
}

using testing_util::CapturedLog;

// Gives each test its own database and a provider with an empty history. Tests reach the record
// both through the provider and directly through the store.
class BackupHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = testing_util::CreateConfigDatabase(dir_);
    ASSERT_TRUE(db.ok()) << db.status().message();
    store_ = std::move(db).value();
    history_ =
        CreateConfigBackupHistoryProvider(store_, std::make_shared<data::AgentConfig>(store_));
  }

  // Uses EXPECT because a gtest ASSERT cannot be used in a function that returns a value. A failed
  // read yields an empty list, so callers check the size or use at(0) before they rely on an
  // element.
  std::vector<BackupHistoryInterval> Windows() {
    auto got = history_->GetIntervals();
    EXPECT_TRUE(got.ok()) << got.status().message();
    return got.ok() ? *got : std::vector<BackupHistoryInterval>{};
  }

  // Bypasses the provider and its tolerance for damaged records: a missing or undecodable value
  // fails the test here, since FromJSON refuses the empty text that stands in for a missing one.
  backupHistoryProviderState Stored() {
    auto text = store_->GetConfigValue(kKeyBackupHistory);
    EXPECT_TRUE(text.ok());
    auto state = backupHistoryProviderState::FromJSON(text.value_or(""));
    EXPECT_TRUE(state.ok()) << state.status().message();
    return state.ok() ? *state : backupHistoryProviderState{};
  }

  // Declared first and so destroyed last: the provider and the store are released before the
  // directory that holds their database.
  testing_util::TempDir dir_;
  std::shared_ptr<sinkkit::Config> store_;
  std::unique_ptr<BackupHistoryProvider> history_;
};

struct Window {
  base::Time start, end;
};

// Each case runs its updates in order on an empty record. On Wednesday 3 January at 10:00
// Thursday's window is still ahead, so its latest occurrence is 28 December. A window that ended
// on 4 January at 10:00 is kept on 11 January at 9:00 and dropped at 10:00, exactly seven days on.
// With hourly slices at 10:30, the 11:00 slice has not begun and is therefore last week's.
TEST_F(BackupHistoryTest, UpdateIntervalsDatesWindowsAndForgetsThemAfterAWeek) {
  const controldb::jsonfields::DaysOfTheWeek thu{.Thu = true}, sat{.Sat = true};
  const struct {
    const char* name;
    Schedule schedule;
    std::vector<base::Time> updates;
    std::vector<Window> want;
  } cases[] = {
      {"a window not yet begun this week is last week's",
       Custom("9:00", "10:00", thu),
       {At(3, 10)},
       {{base::Time::Date(2023, 12, 28, 9), base::Time::Date(2023, 12, 28, 10)}}},
      {"a window that has begun this week is this week's",
       Custom("9:00", "10:00", thu),
       {At(4, 9)},
       {{At(4, 9), At(4, 10)}}},
      {"a Saturday window past midnight ends on Sunday",
       Custom("22:00", "3:00", sat),
       {At(6, 23)},
       {{At(6, 22), At(7, 3)}}},
      {"two updates within one window add it once",
       Custom("9:00", "10:00", thu),
       {At(4, 9, 10), At(4, 9, 40)},
       {{At(4, 9), At(4, 10)}}},
      {"a window that ended 6 days 23 hours ago stays",
       Custom("9:00", "10:00", thu),
       {At(4, 9, 30), At(11, 9)},
       {{At(4, 9), At(4, 10)}, {At(11, 9), At(11, 10)}}},
      {"a window that ended 7 days ago is dropped",
       Custom("9:00", "10:00", thu),
       {At(4, 9, 30), At(11, 10)},
       {{At(11, 9), At(11, 10)}}},
      {"slices of a window are windows of their own",
       Custom("9:00", "12:00", thu, "1h"),
       {At(4, 10, 30)},
       {{At(4, 9), At(4, 10)},
        {At(4, 10), At(4, 11)},
        {base::Time::Date(2023, 12, 28, 11), base::Time::Date(2023, 12, 28, 12)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A record left by the previous case would spoil the next: a last update of 6 January 23:00
    // keeps the window of 4 January from being added.
    ASSERT_TRUE(store_->DeleteConfig().ok());
    for (const base::Time& now : c.updates) {
      ASSERT_TRUE(history_->UpdateIntervals(now, c.schedule).ok());
    }
    std::vector<BackupHistoryInterval> got = Windows();
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      // The RFC 3339 text compares the offset as well as the instant, and reads well in a failure
      // message.
      EXPECT_EQ(got[i].Start.FormatRFC3339(), c.want[i].start.FormatRFC3339()) << i;
      EXPECT_EQ(got[i].End.FormatRFC3339(), c.want[i].end.FormatRFC3339()) << i;
      EXPECT_FALSE(got[i].Online || got[i].Success);
    }
    // The last update time moves even when an update adds nothing, as the one at 9:40 does in the
    // case of two updates within one window.
    EXPECT_EQ(Stored().LastUpdateTime, c.updates.back());
  }
}

TEST_F(BackupHistoryTest, UpdateIntervalsKeepsTheLocalOffsetOfNow) {
  // Wednesday 01:00 at +02:00 is still Tuesday in UTC: the week and the window follow the local
  // wall clock.
  const base::Time now = base::Time::Date(2024, 1, 2, 23).WithOffset(7200);
  // Local time is Wednesday 01:00, inside the window from 0:00 to 2:00. Reckoned in UTC it would
  // be Tuesday 23:00, and the latest Wednesday window would be that of 27 December.
  ASSERT_TRUE(history_
                  ->UpdateIntervals(now, Custom("0:00", "2:00",
                                                controldb::jsonfields::DaysOfTheWeek{.Wed = true}))
                  .ok());
  std::vector<BackupHistoryInterval> got = Windows();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Start.FormatRFC3339(), "2024-01-03T00:00:00+02:00");
  EXPECT_EQ(got[0].End.FormatRFC3339(), "2024-01-03T02:00:00+02:00");
}

TEST_F(BackupHistoryTest, UpdateIntervalsRefusesASchedulelessPolicyAndKeepsTheRecord) {
  // Puts a record in place first, so that the comparison below has a text that a failed update
  // could have changed.
  ASSERT_TRUE(history_->RecordSync(At(3, 9)).ok());
  const std::string before = store_->GetConfigValue(kKeyBackupHistory).value_or("");
  // The schedule selects no day of the week, so it has no window to date.
  EXPECT_FALSE(
      history_->UpdateIntervals(At(3, 10), Schedule{"custom", "1h", "9:00", "10:00", {}}).ok());
  EXPECT_EQ(store_->GetConfigValue(kKeyBackupHistory).value_or(""), before);
}

TEST_F(BackupHistoryTest, SyncsMarkAWindowOnlineAfterMoreThanThirtyMinutes) {
  // Sync interval 180 s (nothing configured): a gap up to 225 s continues the stretch.
  auto every = [](base::Time from, base::Time to, int step_s) {
    // The end is included when a step lands on it: 9:00 to 9:30 in steps of 180 s gives 11 syncs,
    // the last at 9:30.
    std::vector<base::Time> out;
    for (base::Time t = from; !t.After(to); t = t.Add(std::chrono::seconds(step_s))) {
      out.push_back(t);
    }
    return out;
  };
  // The gap under test lies between the last time of the first list and the first time of the
  // second, such as 9:27 to 9:31, which is 240 s and over the limit of 225 s.
  auto plus = [](std::vector<base::Time> a, const std::vector<base::Time>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The overlap with the window of 9:00 to 10:00 decides. Syncs from 8:40 to 9:31 overlap it by 31
  // minutes, and those from 9:29 on also by 31, as the part after 10:00 does not count. After the
  // 4 minute gap there are two stretches of 27 minutes each, which are not added together.
  const struct {
    const char* name;
    std::vector<base::Time> syncs;
    bool online;
  } cases[] = {
      {"exactly 30 minutes stays offline", every(At(4, 9), At(4, 9, 30), 180), false},
      {"30 minutes and a second is online",
       plus(every(At(4, 9), At(4, 9, 30), 180), {At(4, 9, 30, 1)}), true},
      {"a stretch that began before the window counts from its start",
       every(At(4, 8, 40), At(4, 9, 31), 180), true},
      {"a 4 minute gap restarts the stretch",
       plus(every(At(4, 9), At(4, 9, 27), 180), every(At(4, 9, 31), At(4, 10), 180)), false},
      {"a 3 minute 45 second gap continues it",
       plus(every(At(4, 9), At(4, 9, 27), 180), every(At(4, 9, 30, 45), At(4, 10), 180)), true},
      {"a stretch beyond the window's end counts up to the end",
       every(At(4, 9, 29), At(4, 11), 180), true},
      {"a stretch that reaches into the window for 30 minutes only",
       every(At(4, 9, 30), At(4, 11), 180), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_->DeleteConfig().ok());
    // The window has to be on record before the syncs, because they mark windows that are already
    // stored.
    ASSERT_TRUE(history_
                    ->UpdateIntervals(
                        At(4, 9),
                        Custom("9:00", "10:00", controldb::jsonfields::DaysOfTheWeek{.Thu = true}))
                    .ok());
    for (const base::Time& t : c.syncs) ASSERT_TRUE(history_->RecordSync(t).ok());
    std::vector<BackupHistoryInterval> got = Windows();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Online, c.online);
    EXPECT_EQ(Stored().LastOnlineTime, c.syncs.back());
  }
}

TEST_F(BackupHistoryTest, OnlineIsNeverClearedAndTheSyncIntervalComesFromTheSettings) {
  // Raises the allowed gap to 750 s, which also covers the 11 minutes from 9:20 to 9:31. With the
  // default limit of 225 s each of these syncs would start a new stretch and the window would stay
  // offline.
  ASSERT_TRUE(store_->SetConfigValue("loop_sync_time", "600").ok());
  ASSERT_TRUE(
      history_
          ->UpdateIntervals(
              At(4, 9), Custom("9:00", "10:00", controldb::jsonfields::DaysOfTheWeek{.Thu = true}))
          .ok());
  // 10 minute steps are within 1.25 x 600 s.
  for (int m : {0, 10, 20, 31}) ASSERT_TRUE(history_->RecordSync(At(4, 9, m)).ok());
  ASSERT_TRUE(Windows().at(0).Online);
  // A sync long after starts a new stretch, which does not take the flag back.
  ASSERT_TRUE(history_->RecordSync(At(4, 12)).ok());
  EXPECT_TRUE(Windows().at(0).Online);
  // Shows that the stretch really was restarted, so the flag above outlived a reset and not merely
  // a continued stretch.
  EXPECT_EQ(Stored().OnlineSinceTime, At(4, 12));
}

TEST_F(BackupHistoryTest, BackupMarksOnlyWindowsThatStrictlyContainIt) {
  // By Friday 12:00 both the Thursday and the Friday window have begun, so one update adds the
  // two.
  ASSERT_TRUE(history_
                  ->UpdateIntervals(At(5, 12), Custom("9:00", "10:00",
                                                      controldb::jsonfields::DaysOfTheWeek{
                                                          .Thu = true, .Fri = true}))
                  .ok());
  // The timetable gives the days in no fixed order.
  auto success = [&](base::Time start) {
    for (const auto& w : Windows()) {
      if (w.Start == start) return w.Success;
    }
    // Without this failure a missing window would return false and satisfy the checks that expect
    // no success.
    ADD_FAILURE() << "no window at " << start.FormatRFC3339();
    return false;
  };
  ASSERT_EQ(Windows().size(), 2u);
  // Probes both bounds of Thursday's window, the end of Friday's and the minute before Friday's
  // start; none lies strictly inside a window.
  for (base::Time t : {At(4, 9), At(4, 10), At(5, 10), At(5, 8, 59)}) {
    ASSERT_TRUE(history_->RecordBackup(t).ok());
  }
  EXPECT_FALSE(success(At(4, 9)));
  EXPECT_FALSE(success(At(5, 9)));
  ASSERT_TRUE(history_->RecordBackup(At(5, 9, 59, 59)).ok());
  EXPECT_FALSE(success(At(4, 9)));
  EXPECT_TRUE(success(At(5, 9)));
  // Success stays when a later backup falls outside.
  ASSERT_TRUE(history_->RecordBackup(At(5, 11)).ok());
  EXPECT_TRUE(success(At(5, 9)));
}

TEST_F(BackupHistoryTest, AnUnreadableRecordIsReportedOnceAndReplacedByTheNextChange) {
  CapturedLog log;
  // Well-formed JSON with the wrong type for History, so the text is stored without trouble and
  // fails only when it is decoded.
  ASSERT_TRUE(store_->SetConfigValue(kKeyBackupHistory, R"({"History":"broken"})").ok());
  for (int i = 0; i < 3; ++i) {
    auto got = history_->GetIntervals();
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_TRUE(got->empty());
  }
  const std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("level=WARN"));
  EXPECT_THAT(text, HasSubstr("key=backup_history"));
  // The first and the last match are at the same position, so the three reads logged exactly one
  // warning.
  EXPECT_EQ(text.find("level=WARN"), text.rfind("level=WARN")) << text;

  // The sync goes on: the next change starts from an empty record and stores a good one.
  ASSERT_TRUE(
      history_
          ->UpdateIntervals(
              At(4, 9), Custom("9:00", "10:00", controldb::jsonfields::DaysOfTheWeek{.Thu = true}))
          .ok());
  // Stored() fails on the damaged text, so this passes only if the update has overwritten it.
  EXPECT_EQ(Stored().History.size(), 1u);
  EXPECT_EQ(Stored().LastUpdateTime, At(4, 9));
}

TEST_F(BackupHistoryTest, ConcurrentCallsLoseNoUpdate) {
  // Many windows, all of which one thread marks successful while another keeps syncing.
  ASSERT_TRUE(history_
                  ->UpdateIntervals(At(3, 23, 59),
                                    Schedule{"custom", "1h", "0:00", "23:00",
                                             controldb::jsonfields::DaysOfTheWeek{.Wed = true}})
                  .ok());
  const std::vector<BackupHistoryInterval> windows = Windows();
  // Hourly slices from 0:00 to 23:00 make 23 windows, and at 23:59 all of them have begun.
  ASSERT_EQ(windows.size(), 23u);
  std::thread backups([&] {
    for (const auto& w : windows) {
      // Half past the hour lies strictly inside one window only, so each window gets its flag from
      // a single call. If a sync stored an older copy over that call's result, the flag would be
      // missing at the end.
      EXPECT_TRUE(history_->RecordBackup(w.Start.Add(std::chrono::minutes(30))).ok());
    }
  });
  std::thread syncs([&] {
    for (int i = 0; i < 23; ++i) {
      // These syncs are an hour apart and never bring a window online, but each one rewrites the
      // whole record and so competes with the other thread.
      EXPECT_TRUE(history_->RecordSync(At(3, i, 15)).ok());
      EXPECT_TRUE(history_->GetIntervals().ok());
    }
  });
  // Both threads must have ended before the record is read, or the final checks could see it half
  // done.
  backups.join();
  syncs.join();
  const backupHistoryProviderState state = Stored();
  ASSERT_EQ(state.History.size(), 23u);
  for (const auto& w : state.History) EXPECT_TRUE(w.Success) << w.Start.FormatRFC3339();
  // Only the sync thread sets this time, and its last call is at 22:15; an earlier value would
  // mean that a backup had written back an old copy.
  EXPECT_EQ(state.LastOnlineTime, At(3, 22, 15));
}

TEST(BackupHistoryStateTest, JsonRoundTripKeepsZeroTimesOffsetsAndFractions) {
  backupHistoryProviderState s;
  // A fraction of 120000000 ns is written as .12 without trailing zeros, and 09:00 UTC at an
  // offset of five hours west as 04:00. LastUpdateTime is left unset to cover the zero time.
  s.LastOnlineTime = base::Time::Unix(1704272400, 120000000).WithOffset(-5 * 3600);
  s.OnlineSinceTime = base::Time::Unix(1704272400, 123456789);
  s.History.push_back({base::Time::Unix(1704272400).WithOffset(3600),
                       base::Time::Unix(1704276000).WithOffset(3600), true, false});
  const std::string want =
      R"({"LastUpdateTime":"0001-01-01T00:00:00Z",)"
      R"("LastOnlineTime":"2024-01-03T04:00:00.12-05:00",)"
      R"("OnlineSinceTime":"2024-01-03T09:00:00.123456789Z",)"
      R"("History":[{"Start":"2024-01-03T10:00:00+01:00","End":"2024-01-03T11:00:00+01:00",)"
      R"("Online":true,"Success":false}]})";
  EXPECT_EQ(s.ToJSON(), want);
  auto back = backupHistoryProviderState::FromJSON(want);
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ(*back, s);
  EXPECT_TRUE(back->LastUpdateTime.IsZero());
  // Encoding the decoded record again shows that offsets and fractions survive in the text too,
  // not just in the comparison of the two structs.
  EXPECT_EQ(back->ToJSON(), want);

  EXPECT_EQ(backupHistoryProviderState{}.ToJSON(),
            R"({"LastUpdateTime":"0001-01-01T00:00:00Z","LastOnlineTime":)"
            R"("0001-01-01T00:00:00Z","OnlineSinceTime":"0001-01-01T00:00:00Z","History":null})");
}

TEST(BackupHistoryStateTest, ReadsWhatGoWritesAndRefusesTheRest) {
  // The accepted texts cover null at three levels: the whole record, the list and a time inside a
  // window. The refused ones have a wrong type at each level, a time that does not parse, or are
  // cut short or empty.
  const struct {
    const char* text;
    bool ok;
    size_t windows;
  } cases[] = {
      {R"({"History":null})", true, 0},
      {R"({"History":[]})", true, 0},
      {"null", true, 0},
      {R"({"lastupdatetime":"2024-01-03T10:00:00Z","history":[{"start":null,"online":true}],)"
       R"("Other":1})",
       true, 1},
      {R"({"History":{}})", false, 0},
      {R"({"History":[1]})", false, 0},
      {R"({"History":[{"Online":"yes"}]})", false, 0},
      {R"({"LastUpdateTime":"yesterday"})", false, 0},
      {R"({"LastUpdateTime":17})", false, 0},
      {"[]", false, 0},
      {"{", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = backupHistoryProviderState::FromJSON(c.text);
    ASSERT_EQ(got.ok(), c.ok) << got.status().message();
    if (got.ok()) {
      EXPECT_EQ(got->History.size(), c.windows);
    }
  }
}

}  // namespace
}  // namespace agent::tasks
