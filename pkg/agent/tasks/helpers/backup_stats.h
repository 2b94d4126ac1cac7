// Helpers of the backup tasks: the statistics record of a volume's running backup, kept in the
// volume's tracking index, and the functions that read and change it.
#ifndef ORVEL_PKG_AGENT_TASKS_HELPERS_BACKUP_STATS_H_
#define ORVEL_PKG_AGENT_TASKS_HELPERS_BACKUP_STATS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "pkg/base/status.h"

namespace tree {
class VolumeTreeIndex;
class VolumeTreeIndexRepository;
}  // namespace tree

namespace agent::tasks::helpers {

// The statistics of one volume in the running backup, kept under "backup_stats" in the volume's
// tracking index. The pipeline hands deltas of it to the attempt's statistics writer: only the
// fields a producer sets are added to the stored record.
//
// Because the record lives on the volume, a resumed backup (same BackupID) continues its counts
// across attempts and agent restarts. A record of another backup counts as absent.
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

  // {"backup_id":..,"degraded":..,"elapsed_time":..,"total_files":..,"processed_files":..,
  //  "total_bytes":..,"processed_bytes":..,"sent_bytes":..,"error_count":..,"active_file":..}:
  // every key, always, in this order; numbers as plain integers.
  std::string ToJSON() const;
  // Reads that form. A missing key (or null) leaves the zero value, unknown keys are ignored.
  // Fails with kInvalidArgument for text that is not a JSON object, or a value of the wrong type
  // (a negative or fractional count among them).
  static base::Result<BackupStats> FromJSON(std::string_view text);
};

// The record of `backupID` and whether the index holds one. The record is the default
// {BackupID = backupID, all else zero} when the key is absent (no error), when it belongs to
// another backup (no error), or when reading or parsing fails (with that error). Works on an
// index or inside one of its transactions; reads happen outside transactions otherwise.
std::tuple<BackupStats, bool, base::Status> GetBackupStats(
    const std::string& backupID, tree::VolumeTreeIndexRepository& repository);

// Writes `stats` as the record. Errors of the store come back unchanged.
base::Status SetBackupStats(tree::VolumeTreeIndexRepository& repository, const BackupStats& stats);

// In one transaction: continues the stored record of stats.BackupID (from the default when there
// is none or it is another backup's) with Degraded from `stats`, TotalFiles = stored
// ProcessedFiles + stats.TotalFiles and TotalBytes = stored ProcessedBytes + stats.TotalBytes;
// every other field as stored. Returns the record written. On failure (logged at ERROR, nothing
// changed) returns an all-zero record.
BackupStats ResumeBackupStats(tree::VolumeTreeIndex& index, const BackupStats& stats);

// Adds the delta's ElapsedTime, ProcessedFiles, ProcessedBytes, SentBytes and ErrorCount to
// `sum`'s and replaces its ActiveFile when the delta's is not empty; the rest of `sum` stays.
// Applying the sum of several deltas gives the record that applying them in turn gives.
void AddBackupStatsDelta(BackupStats& sum, const BackupStats& delta);

// In one transaction: adds the delta's ElapsedTime, ProcessedFiles, ProcessedBytes, SentBytes and
// ErrorCount to the stored record of delta.BackupID (the default when there is none), replaces
// ActiveFile when the delta's is not empty, and keeps Degraded and the totals. Returns the record
// written, or an all-zero record on failure (logged at ERROR, nothing changed). The figures are
// progress, not a claim about storage: the commit does not wait for the disk.
BackupStats UpdateBackupStats(tree::VolumeTreeIndex& index, const BackupStats& delta);

// In one transaction: sets ErrorCount of the record of `backupID` to `count`. Does nothing (and
// succeeds) when the index holds no record of that backup. Returns the read or write error.
base::Status SetBackupErrorCount(const std::string& backupID, uint64_t count,
                                 tree::VolumeTreeIndex& index);

}  // namespace agent::tasks::helpers

#endif  // ORVEL_PKG_AGENT_TASKS_HELPERS_BACKUP_STATS_H_
