/*
 * Keeps a rolling list of scheduled backup windows as one JSON value in the config repository, and
 * notes for each window whether the agent was online and whether a backup was recorded in it. Each
 * call loads the state afresh under the mutex, and the calls that change it store it back whole
 * before returning. UpdateIntervals adds and drops windows, while RecordBackup and RecordSync only
 * set flags on windows already listed, so a window must be added before it can be marked. The JSON
 * code keeps to Go's conventions for field names, null and error texts.
 */
#include "pkg/agent/tasks/backup_history.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/agent/data/agent_config.h"
#include "pkg/controldb/jsonfields/schedule/schedule.h"
#include "pkg/controldb/timetable/timetable.h"
#include "pkg/sinkkit/config.h"
#include "pkg/sinkkit/gojson.h"
#include "pkg/sinkkit/gojson_kind.h"
#include "pkg/sinkkit/json_depth.h"
#include "pkg/sinkkit/log/log.h"

namespace agent::tasks {
namespace {

namespace log = sinkkit::log;
namespace timetable = controldb::timetable;
using controldb::jsonfields::schedule::Schedule;

// Field names match whatever their case, so "history" and "History" reach the same field. The
// sizes are compared first because std::equal reads b for the whole length of a. The casts matter:
// std::tolower is undefined for a negative char.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

base::Status Invalid(std::string message) {
  return base::Status::FromKind(base::kInvalidArgument, std::move(message));
}

// Go's wording for a value of the wrong JSON type; only numbers are quoted (others may be large).
base::Status TypeError(const nlohmann::json& v, std::string_view field, std::string_view type) {
  return Invalid(fmt::format("json: cannot unmarshal {}{} into Go struct field {} of type {}",
                             sinkkit::gojson::KindName(v), v.is_number() ? " " + v.dump() : "",
                             field, type));
}

base::Status ReadTime(const nlohmann::json& v, std::string_view field, base::Time* out) {
  // Null leaves *out as it was, as Go's decoder does, so the caller's default stays.
  if (v.is_null()) return base::OkStatus();
  if (!v.is_string()) return TypeError(v, field, "time.Time");
  ASSIGN_OR_RETURN(*out, base::Time::ParseRFC3339(v.get_ref<const std::string&>()));
  return base::OkStatus();
}

base::Status ReadBool(const nlohmann::json& v, std::string_view field, bool* out) {
  if (v.is_null()) return base::OkStatus();
  if (!v.is_boolean()) return TypeError(v, field, "bool");
  *out = v.get<bool>();
  return base::OkStatus();
}

base::Result<BackupHistoryInterval> ReadInterval(const nlohmann::json& j) {
  BackupHistoryInterval iv;
  // A null element becomes a default interval and is not dropped. Unknown keys inside an object
  // are ignored.
  if (j.is_null()) return iv;
  if (!j.is_object()) {
    return TypeError(j, "backupHistoryProviderState.History", "tasks.BackupHistoryInterval");
  }
  for (const auto& [key, v] : j.items()) {
    if (EqualFold(key, "Start")) {
      RETURN_IF_ERROR(ReadTime(v, "BackupHistoryInterval.Start", &iv.Start));
    } else if (EqualFold(key, "End")) {
      RETURN_IF_ERROR(ReadTime(v, "BackupHistoryInterval.End", &iv.End));
    } else if (EqualFold(key, "Online")) {
      RETURN_IF_ERROR(ReadBool(v, "BackupHistoryInterval.Online", &iv.Online));
    } else if (EqualFold(key, "Success")) {
      RETURN_IF_ERROR(ReadBool(v, "BackupHistoryInterval.Success", &iv.Success));
    }
  }
  return iv;
}

class configBackupHistoryProvider final : public BackupHistoryProvider {
 public:
  configBackupHistoryProvider(std::shared_ptr<sinkkit::ConfigRepository> config,
                              std::shared_ptr<data::AgentConfig> agent)
      : config_(std::move(config)), agent_(std::move(agent)) {}

  base::Result<std::vector<BackupHistoryInterval>> GetIntervals() override {
    std::lock_guard lock(mu_);
    ASSIGN_OR_RETURN(backupHistoryProviderState state, Load());
    return std::move(state.History);
  }

  base::Status RecordBackup(base::Time now) override {
    std::lock_guard lock(mu_);
    ASSIGN_OR_RETURN(backupHistoryProviderState state, Load());
    for (BackupHistoryInterval& iv : state.History) {
      // Both ends are exclusive: for a window from 10:00 to 12:00, a backup recorded at exactly
      // 12:00 does not count. Where windows overlap, each one that contains now is marked.
      if (iv.Start < now && now < iv.End) iv.Success = true;
    }
    return Store(state);
  }

  base::Status RecordSync(base::Time now) override {
    std::lock_guard lock(mu_);
    ASSIGN_OR_RETURN(backupHistoryProviderState state, Load());
    ASSIGN_OR_RETURN(base::Duration interval, agent_->GetSyncInterval());
    const auto limit =
        base::Duration(static_cast<base::Duration::rep>(kOnlineGapFactor * interval.count()));
    // A record without a previous sync has a zero LastOnlineTime: the gap saturates and a new
    // stretch begins.
    if (now.Sub(state.LastOnlineTime) > limit) state.OnlineSinceTime = now;
    // Moved only after the gap was measured against the old value. From here OnlineSinceTime to
    // LastOnlineTime is the current unbroken online stretch, ending at now.
    state.LastOnlineTime = now;
    for (BackupHistoryInterval& iv : state.History) {
      // The part of the window that the current stretch covers. A window from 10:00 to 12:00 and a
      // stretch from 11:30 to 13:00 give 11:30 to 12:00, so 30 minutes are compared with the
      // threshold. If the two do not meet, the difference is negative. Separate stretches are not
      // added up, and a flag once set is not cleared here.
      const base::Time from = std::max(iv.Start, state.OnlineSinceTime);
      const base::Time to = std::min(iv.End, state.LastOnlineTime);
      if (to.Sub(from) > ONLINE_THRESHOLD) iv.Online = true;
    }
    return Store(state);
  }

  base::Status UpdateIntervals(base::Time now, const Schedule& sched) override {
    ASSIGN_OR_RETURN(timetable::Timetable table, sched.GetTimetable());
    std::lock_guard lock(mu_);
    ASSIGN_OR_RETURN(backupHistoryProviderState state, Load());
    const int64_t week_now = timetable::GetWeekRelativeTime(now);
    const base::Time week_start = timetable::GetWeekStartTime(now);
    for (timetable::Slice slice : table.GetIntervals()) {
      // A window that has not begun yet this week is taken from last week.
      if (week_now < slice.Start) {
        // With week_now at 200000 s, a slice from 300000 to 307200 becomes -304800 to -297600,
        // which counts back from this week's start. A slice that starts exactly now has begun and
        // stays in this week.
        slice.Start -= timetable::OneWeekSeconds;
        slice.End -= timetable::OneWeekSeconds;
      }
      const base::Time start = week_start.Add(std::chrono::seconds(slice.Start));
      // Every start computed here is at or before now, and LastUpdateTime becomes now below, so a
      // later call does not add the same window twice. Only the latest occurrence of each slice is
      // considered: after a pause of several weeks the older ones are not filled in.
      if (!start.After(state.LastUpdateTime)) continue;
      state.History.push_back({.Start = start,
                               .End = week_start.Add(std::chrono::seconds(slice.End)),
                               .Online = false,
                               .Success = false});
    }
    // Age counts from the window's end, so one still running has a negative age and stays. This
    // runs after the additions, so a window just added is dropped too if it is already too old.
    std::erase_if(state.History, [&](const BackupHistoryInterval& iv) {
      return now.Sub(iv.End) >= ROLLING_WINDOW_SIZE;
    });
    state.LastUpdateTime = now;
    return Store(state);
  }

 private:
  // Call with mu_ held, since it touches warned_. A missing value gives an empty state, but other
  // read errors go back to the caller, so a failed read does not lead to the stored history being
  // overwritten with an empty one.
  base::Result<backupHistoryProviderState> Load() {
    auto text = config_->GetConfigValue(kKeyBackupHistory);
    if (!text.ok()) {
      if (base::Is(text.status(), sinkkit::kErrConfigNoValue)) return backupHistoryProviderState{};
      return text.status();
    }
    auto state = backupHistoryProviderState::FromJSON(*text);
    if (!state.ok()) {
      // Warns once per run of unreadable loads; a successful parse rearms the warning. The
      // unreadable text stays in the config until the next Store replaces it.
      if (!warned_) {
        log::Warn("Stored backup history is unreadable, starting from an empty one", "key",
                  kKeyBackupHistory, "error", state.status());
        warned_ = true;
      }
      return backupHistoryProviderState{};
    }
    warned_ = false;
    return state;
  }

  base::Status Store(const backupHistoryProviderState& state) {
    return config_->SetConfigValue(kKeyBackupHistory, state.ToJSON());
  }

  const std::shared_ptr<sinkkit::ConfigRepository> config_;
  const std::shared_ptr<data::AgentConfig> agent_;
  // Held across load, change and store, so that two concurrent calls cannot lose each other's
  // update.
  std::mutex mu_;
  bool warned_ = false;  // guarded by mu_: the unreadable record was reported
};

}  // namespace

std::string backupHistoryProviderState::ToJSON() const {
  sinkkit::gojson::Writer w;
  w.BeginObject();
  w.TimeField("LastUpdateTime", LastUpdateTime);
  w.TimeField("LastOnlineTime", LastOnlineTime);
  w.TimeField("OnlineSinceTime", OnlineSinceTime);
  w.Key("History");
  // An empty list is written as null, as Go does for a nil slice; FromJSON reads both null and an
  // empty array as no windows.
  if (History.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const BackupHistoryInterval& iv : History) {
      w.BeginObject();
      w.TimeField("Start", iv.Start);
      w.TimeField("End", iv.End);
      w.BoolField("Online", iv.Online);
      w.BoolField("Success", iv.Success);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

base::Result<backupHistoryProviderState> backupHistoryProviderState::FromJSON(
    std::string_view text) {
  if (base::Status st = sinkkit::gojson::CheckNesting(text); !st.ok()) {
    return base::Wrap(st, "invalid backup history", ": ");
  }
  // The last argument turns exceptions off: malformed text yields a discarded value, tested next.
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return Invalid("invalid backup history: not JSON");
  backupHistoryProviderState s;
  if (j.is_null()) return s;
  if (!j.is_object()) {
    return Invalid(
        fmt::format("json: cannot unmarshal {} into Go value of type "
                    "tasks.backupHistoryProviderState",
                    sinkkit::gojson::KindName(j)));
  }
  for (const auto& [key, v] : j.items()) {
    if (EqualFold(key, "LastUpdateTime")) {
      RETURN_IF_ERROR(ReadTime(v, "backupHistoryProviderState.LastUpdateTime", &s.LastUpdateTime));
    } else if (EqualFold(key, "LastOnlineTime")) {
      RETURN_IF_ERROR(ReadTime(v, "backupHistoryProviderState.LastOnlineTime", &s.LastOnlineTime));
    } else if (EqualFold(key, "OnlineSinceTime")) {
      RETURN_IF_ERROR(
          ReadTime(v, "backupHistoryProviderState.OnlineSinceTime", &s.OnlineSinceTime));
    } else if (EqualFold(key, "History")) {
      // Keys differing only in case can both arrive here; clearing makes the later one replace the
      // earlier list instead of extending it, even when it is null.
      s.History.clear();
      if (v.is_null()) continue;
      if (!v.is_array()) {
        return TypeError(v, "backupHistoryProviderState.History", "[]tasks.BackupHistoryInterval");
      }
      for (const nlohmann::json& item : v) {
        ASSIGN_OR_RETURN(BackupHistoryInterval iv, ReadInterval(item));
        s.History.push_back(iv);
      }
    }
  }
  return s;
}

std::unique_ptr<BackupHistoryProvider> CreateConfigBackupHistoryProvider(
    std::shared_ptr<sinkkit::ConfigRepository> config, std::shared_ptr<data::AgentConfig> agent) {
  return std::make_unique<configBackupHistoryProvider>(std::move(config), std::move(agent));
}

}  // namespace agent::tasks
