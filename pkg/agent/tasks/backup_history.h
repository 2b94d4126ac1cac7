// The backup history as the backup pipeline sees it.
#ifndef ORVEL_PKG_AGENT_TASKS_BACKUP_HISTORY_H_
#define ORVEL_PKG_AGENT_TASKS_BACKUP_HISTORY_H_

#include "pkg/base/status.h"
#include "pkg/base/time.h"

namespace agent::tasks {

// Keeps the agent's scheduled backup windows and whether each was used. Implementations are
// thread-safe: the executer, the backup runner and the acknowledge stage call it from different
// tasks.
class BackupHistoryProvider {
 public:
  virtual ~BackupHistoryProvider() = default;
  // Marks every window that contains `now` (strictly) as successful.
  virtual base::Status RecordBackup(base::Time now) = 0;
};

}  // namespace agent::tasks

#endif  // ORVEL_PKG_AGENT_TASKS_BACKUP_HISTORY_H_
