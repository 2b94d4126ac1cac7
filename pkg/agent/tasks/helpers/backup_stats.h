// Helpers of the backup tasks: the statistics record of a volume's running backup.
// Not here yet: reading and writing the record in the tracking index.
#ifndef ORVEL_PKG_AGENT_TASKS_HELPERS_BACKUP_STATS_H_
#define ORVEL_PKG_AGENT_TASKS_HELPERS_BACKUP_STATS_H_

#include <cstdint>
#include <string>

namespace agent::tasks::helpers {

// The statistics of one volume in the running backup, kept under "backup_stats" in the volume's
// tracking index. The pipeline hands deltas of it to the attempt's statistics writer: only the
// fields a producer sets are added to the stored record.
struct BackupStats {
  std::string BackupID;
  bool Degraded = false;
  uint64_t ElapsedTime = 0;  // nanoseconds
  uint64_t TotalFiles = 0;
  uint64_t ProcessedFiles = 0;
  uint64_t TotalBytes = 0;
  uint64_t ProcessedBytes = 0;
  uint64_t SentBytes = 0;
  uint64_t ErrorCount = 0;
  std::string ActiveFile;

  bool operator==(const BackupStats&) const = default;
};

}  // namespace agent::tasks::helpers

#endif  // ORVEL_PKG_AGENT_TASKS_HELPERS_BACKUP_STATS_H_
