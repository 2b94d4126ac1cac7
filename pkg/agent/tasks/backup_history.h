// The backup history: the agent's scheduled backup windows of the last week, and for each whether
// the agent was reachable long enough inside it (online) and whether it backed up inside it
// (success). The sync reports the windows to the commander, which counts them.
//
// The record lives as one JSON text under "backup_history" in the configuration database:
//   {"LastUpdateTime":"...","LastOnlineTime":"...","OnlineSinceTime":"...",
//    "History":[{"Start":"...","End":"...","Online":false,"Success":false},...]}
// with RFC 3339 times (fraction as needed, the time's own offset, a time never set written as
// "0001-01-01T00:00:00Z"). An empty history is written as null; null and [] both read as empty.
#ifndef ORVEL_PKG_AGENT_TASKS_BACKUP_HISTORY_H_
#define ORVEL_PKG_AGENT_TASKS_BACKUP_HISTORY_H_

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/status.h"
#include "pkg/base/time.h"

namespace agent::data {
class AgentConfig;
}  // namespace agent::data
namespace controldb::jsonfields::schedule {
struct Schedule;
}  // namespace controldb::jsonfields::schedule
namespace sinkkit {
class ConfigRepository;
}  // namespace sinkkit

namespace agent::tasks {

inline constexpr std::string_view kKeyBackupHistory = "backup_history";

// Windows are dropped once they ended this long ago.
inline constexpr base::Duration ROLLING_WINDOW_SIZE = std::chrono::hours(24 * 7);
// The reachable stretch inside a window must be longer than this for the window to be online.
inline constexpr base::Duration ONLINE_THRESHOLD = std::chrono::minutes(30);
// A gap between syncs of more than this many sync intervals breaks the reachable stretch.
inline constexpr double kOnlineGapFactor = 1.25;

// One scheduled backup window.
struct BackupHistoryInterval {
  base::Time Start;
  base::Time End;
  bool Online = false;   // reachable for more than ONLINE_THRESHOLD inside the window
  bool Success = false;  // backup data delivered, or a backup finished, strictly inside it

  friend bool operator==(const BackupHistoryInterval&, const BackupHistoryInterval&) = default;
};

// Implementations are thread-safe: the executer, the backup runner and the acknowledge stage of a
// running backup call them from different tasks.
class BackupHistoryProvider {
 public:
  virtual ~BackupHistoryProvider() = default;

  // The stored windows, oldest first.
  virtual base::Result<std::vector<BackupHistoryInterval>> GetIntervals() = 0;
  // Marks every window that contains `now` (strictly after its start, strictly before its end) as
  // successful.
  virtual base::Status RecordBackup(base::Time now) = 0;
  // Records a successful sync at `now`: it continues the reachable stretch when the previous sync
  // was at most 1.25 sync intervals earlier, else starts a new one; windows that overlap the
  // stretch by more than ONLINE_THRESHOLD become online.
  virtual base::Status RecordSync(base::Time now) = 0;
  // Adds the most recent occurrence of every window of the schedule that began after the last
  // update (up to `now`), and drops windows that ended ROLLING_WINDOW_SIZE or longer before `now`.
  virtual base::Status UpdateIntervals(base::Time now,
                                       const controldb::jsonfields::schedule::Schedule& sched) = 0;
};

// The record as stored.
struct backupHistoryProviderState {
  base::Time LastUpdateTime;   // windows that start after it are added by the next update
  base::Time LastOnlineTime;   // the last recorded sync
  base::Time OnlineSinceTime;  // start of the current stretch of continuous reachability
  std::vector<BackupHistoryInterval> History;

  // The JSON form above.
  std::string ToJSON() const;
  // Reads the JSON form (keys matched without regard to case, unknown keys ignored, null leaves a
  // field at its zero value). Fails with kInvalidArgument for any other text.
  static base::Result<backupHistoryProviderState> FromJSON(std::string_view text);

  friend bool operator==(const backupHistoryProviderState&,
                         const backupHistoryProviderState&) = default;
};

// The provider over "backup_history" in `config`, with the sync interval from `agent` (normally
// over the same database). Every method loads, changes and stores the whole record under one
// lock, so concurrent calls lose no update; errors of the store and of the sync interval are
// returned unchanged.
//
// A stored record that cannot be decoded is never an error: it is logged at WARN once (until a
// readable record is seen again) and treated as empty, and the next change stores a good record
// over it. Otherwise one damaged value would fail every later sync.
std::unique_ptr<BackupHistoryProvider> CreateConfigBackupHistoryProvider(
    std::shared_ptr<sinkkit::ConfigRepository> config, std::shared_ptr<data::AgentConfig> agent);

}  // namespace agent::tasks

#endif  // ORVEL_PKG_AGENT_TASKS_BACKUP_HISTORY_H_
