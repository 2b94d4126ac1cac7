/*
 * Keeps the progress record of a volume's backup as JSON under a single configuration key of the
 * volume's index. Changes run as read, modify and write inside one index transaction, so
 * concurrent updates cannot lose each other's counts. A record with a different backup ID is
 * treated as absent, and the next change that writes then replaces it. Resuming sets new totals,
 * updates add deltas, and the two return the record they wrote so that the caller need not read it
 * again.
 */
#include "pkg/agent/tasks/helpers/backup_stats.h"

#include <nlohmann/json.hpp>

#include <utility>

#include "pkg/sinkkit/config.h"
#include "pkg/sinkkit/gojson.h"
#include "pkg/sinkkit/log/log.h"
#include "pkg/sinkkit/sqlite.h"
#include "pkg/tree/index.h"

namespace agent::tasks::helpers {

namespace {

namespace log = sinkkit::log;

base::Status BadJSON(std::string_view what) {
  return base::Status::FromKind(base::kInvalidArgument,
                                std::string("failed to parse backup stats: ") + std::string(what));
}

// Leaves `out` untouched when the key is missing or null, so the caller's default stands.
base::Status ReadUint(const nlohmann::json& obj, const char* key, uint64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::OkStatus();
  // The parser marks only non-negative integers that fit 64 bits as unsigned, so -1, 1.5 and even
  // 1.0 are refused here instead of being converted silently.
  if (!it->is_number_unsigned()) {
    return BadJSON(std::string("value of \"") + key + "\" is not an unsigned integer");
  }
  out = it->get<uint64_t>();
  return base::OkStatus();
}

base::Status ReadString(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::OkStatus();
  if (!it->is_string()) return BadJSON(std::string("value of \"") + key + "\" is not a string");
  out = it->get<std::string>();
  return base::OkStatus();
}

// The stored record of `backupID` for a change: the default when absent or another backup's; a
// read or parse failure aborts the change.
base::Result<BackupStats> LoadForChange(const std::string& backupID,
                                        tree::VolumeTreeIndexRepository& repo) {
  // `has` can be dropped because the fallback record already carries the requested ID with zero
  // counts, which is the right starting point for a change.
  auto [stats, has, err] = GetBackupStats(backupID, repo);
  if (!err.ok()) return err;
  return stats;
}

}  // namespace

// The key names must match those in FromJSON. A key renamed on one side would raise no error,
// because missing and unknown keys are accepted, and the field would simply read back as its
// default.
std::string BackupStats::ToJSON() const {
  sinkkit::gojson::Writer w;
  w.BeginObject();
  w.StringField("backup_id", BackupID);
  w.BoolField("degraded", Degraded);
  w.UintField("elapsed_time", ElapsedTime);
  w.UintField("total_files", TotalFiles);
  w.UintField("processed_files", ProcessedFiles);
  w.UintField("total_bytes", TotalBytes);
  w.UintField("processed_bytes", ProcessedBytes);
  w.UintField("sent_bytes", SentBytes);
  w.UintField("error_count", ErrorCount);
  w.StringField("active_file", ActiveFile);
  w.EndObject();
  return w.Take();
}

base::Result<BackupStats> BackupStats::FromJSON(std::string_view text) {
  // The last argument turns off exceptions: malformed text gives a discarded value, which the next
  // line turns into a status.
  nlohmann::json obj = nlohmann::json::parse(text, nullptr, false);
  if (obj.is_discarded()) return BadJSON("not JSON");
  if (!obj.is_object()) return BadJSON("not a JSON object");
  BackupStats s;
  RETURN_IF_ERROR(ReadString(obj, "backup_id", s.BackupID));
  if (auto it = obj.find("degraded"); it != obj.end() && !it->is_null()) {
    if (!it->is_boolean()) return BadJSON("value of \"degraded\" is not a boolean");
    s.Degraded = it->get<bool>();
  }
  RETURN_IF_ERROR(ReadUint(obj, "elapsed_time", s.ElapsedTime));
  RETURN_IF_ERROR(ReadUint(obj, "total_files", s.TotalFiles));
  RETURN_IF_ERROR(ReadUint(obj, "processed_files", s.ProcessedFiles));
  RETURN_IF_ERROR(ReadUint(obj, "total_bytes", s.TotalBytes));
  RETURN_IF_ERROR(ReadUint(obj, "processed_bytes", s.ProcessedBytes));
  RETURN_IF_ERROR(ReadUint(obj, "sent_bytes", s.SentBytes));
  RETURN_IF_ERROR(ReadUint(obj, "error_count", s.ErrorCount));
  RETURN_IF_ERROR(ReadString(obj, "active_file", s.ActiveFile));
  return s;
}

std::tuple<BackupStats, bool, base::Status> GetBackupStats(
    const std::string& backupID, tree::VolumeTreeIndexRepository& repository) {
  BackupStats fallback{.BackupID = backupID};
  base::Result<std::string> text = repository.GetConfigValue(tree::kConfigKeyBackupStats);
  if (!text.ok()) {
    // A missing value is the normal state before the first write, so it is reported as no record
    // rather than as an error.
    if (base::Is(text.status(), sinkkit::kErrConfigNoValue)) return {fallback, false, {}};
    return {fallback, false, text.status()};
  }
  base::Result<BackupStats> stored = BackupStats::FromJSON(*text);
  if (!stored.ok()) return {fallback, false, stored.status()};
  // The key holds one record per index, so it may still belong to an earlier backup. Returning the
  // fallback keeps that backup's counts out of this one.
  if (stored->BackupID != backupID) return {fallback, false, {}};
  return {std::move(*stored), true, {}};
}

base::Status SetBackupStats(tree::VolumeTreeIndexRepository& repository, const BackupStats& stats) {
  return repository.SetConfigValue(tree::kConfigKeyBackupStats, stats.ToJSON());
}

BackupStats ResumeBackupStats(tree::VolumeTreeIndex& index, const BackupStats& stats) {
  BackupStats written;
  base::Status s = index.WithTransaction([&](tree::VolumeTreeIndexRepository& repo) {
    ASSIGN_OR_RETURN(BackupStats record, LoadForChange(stats.BackupID, repo));
    record.Degraded = stats.Degraded;
    // What was processed before a resume is no longer among the changes found now.
    record.TotalFiles = record.ProcessedFiles + stats.TotalFiles;
    // With 400 bytes processed earlier and 600 found now, the total becomes 1000 while
    // ProcessedBytes stays 400. The totals are replaced, not added to, so resuming again before
    // more progress does not count the same work twice.
    record.TotalBytes = record.ProcessedBytes + stats.TotalBytes;
    RETURN_IF_ERROR(SetBackupStats(repo, record));
    written = std::move(record);
    return base::OkStatus();
  });
  if (!s.ok()) {
    log::Error("Failed to resume backup stats", "error", s);
    // `written` may already be filled if the commit itself failed, so a fresh record is returned
    // in its place.
    return BackupStats{};
  }
  return written;
}

void AddBackupStatsDelta(BackupStats& sum, const BackupStats& delta) {
  // Unsigned and wrapping on purpose: a delta's processed bytes may be "negative" (see the
  // acknowledge stage); the terms of one file add up to its size.
  sum.ElapsedTime += delta.ElapsedTime;
  sum.ProcessedFiles += delta.ProcessedFiles;
  // Wrapping makes subtraction work: a delta of 0 - 30, stored as 2^64 - 30, turns a sum of 100
  // into 70.
  sum.ProcessedBytes += delta.ProcessedBytes;
  sum.SentBytes += delta.SentBytes;
  sum.ErrorCount += delta.ErrorCount;
  if (!delta.ActiveFile.empty()) sum.ActiveFile = delta.ActiveFile;
}

BackupStats UpdateBackupStats(tree::VolumeTreeIndex& index, const BackupStats& delta) {
  BackupStats written;
  base::Status s = index.WithTransaction(
      [&](tree::VolumeTreeIndexRepository& repo) {
        // A failed read leaves the lambda here, before anything is written, so an unreadable
        // record is not overwritten with zero counts.
        ASSIGN_OR_RETURN(BackupStats record, LoadForChange(delta.BackupID, repo));
        AddBackupStatsDelta(record, delta);
        RETURN_IF_ERROR(SetBackupStats(repo, record));
        written = std::move(record);
        return base::OkStatus();
      },
      {sinkkit::WithRelaxedSyncTransaction()});
  if (!s.ok()) {
    log::Error("Failed to update backup stats", "error", s);
    return BackupStats{};
  }
  return written;
}

base::Status SetBackupErrorCount(const std::string& backupID, uint64_t count,
                                 tree::VolumeTreeIndex& index) {
  return index.WithTransaction([&](tree::VolumeTreeIndexRepository& repo) {
    // Calls GetBackupStats directly because it needs `has`. Unlike the resume and update
    // functions, this one must not create a record, nor replace one that belongs to another
    // backup.
    auto [record, has, err] = GetBackupStats(backupID, repo);
    if (!err.ok()) return err;
    if (!has) return base::OkStatus();
    // The count is absolute, so repeating the call with the same value changes nothing further.
    record.ErrorCount = count;
    return SetBackupStats(repo, record);
  });
}

}  // namespace agent::tasks::helpers
