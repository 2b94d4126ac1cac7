// What the parts of one restore share: the request the task runner fills, the run state with its
// two progress operations, the resume point kept in the agent settings, the cancel error and the
// rule that maps a backed-up path to the place it is restored to.
//
// The download attempt is in restorer.h; the writers and the restore task build on both.
#ifndef ORVEL_PKG_AGENT_TASKS_RESTORE_STATE_H_
#define ORVEL_PKG_AGENT_TASKS_RESTORE_STATE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/agent/data/agent_config.h"
#include "pkg/base/clock.h"
#include "pkg/base/status.h"
#include "pkg/base/time.h"
#include "pkg/controlrpc/control.pb.h"
#include "pkg/datatransport/datatransport.pb.h"
#include "pkg/sinkkit/ticker.h"
#include "pkg/tree/matcher/matcher.h"

namespace agent::tasks {

// The commander cancelled the restore. The task runner tells it apart from other failures.
inline constexpr base::Kind ErrRestoreCancelled{"restore cancelled by server"};
// A path from the storage service that would land outside the restore's target.
inline constexpr base::Kind kErrRestorePathRefused{"restore path refused"};

// The input of a restore. It carries the storage token and the data key: log String(), never
// the record or its JSON.
struct RestoreRequest {
  std::string StorageHost;              // "storage"
  std::string CommanderHost;            // "commander"
  std::string EncryptionKey;            // "key"
  std::string AccessToken;              // "token"
  std::string AgentID;                  // "agentID": the asset whose backup is restored
  std::string BackupID;                 // "backupID"
  std::string RestoreID;                // "restoreID": keys the resume point
  std::optional<std::string> Base;      // "base": target folder; absent restores in place
  std::vector<std::string> Inclusions;  // "inclusions"
  std::vector<std::string> Exclusions;  // "exclusions"
  std::string Conflict;                 // "conflict": carried only
  bool PurgeUnrestored = false;         // "purge"
  bool RestoreOwnership = false;        // "RestoreOwnership"
  bool DisableRequesting = false;       // "disableRequesting"
  base::Time FirstBackupTime;           // "firstBackupTime"
  base::Time LastBackupTime;            // "lastBackupTime"
  controlrpc::RestoreType RestoreType = controlrpc::FILE;  // "restoreType"
  bool ReplaceBasePrefix = false;                          // "replaceBasePrefix"

  // The record's JSON form (times in RFC 3339 with nanoseconds, Base null when absent).
  std::string ToJSON() const;
  // Decodes the JSON form; missing keys keep their zero values. kInvalidArgument for text that
  // is not such an object.
  static base::Result<RestoreRequest> FromJSON(std::string_view text);
  // A description for logs: every field but the token and the key.
  std::string String() const;
};

// The backed-up absolute path of an entry of a restore listing: its folder joined with its name.
std::string backedUpPath(const datatransport::File& file);

// The place on this host where the backed-up `path` is restored:
//   - no Base: the path itself (in place);
//   - ReplaceBasePrefix: Base joined with the rest of the path after the first inclusion that is
//     a prefix of it (compared lower-cased); when none is, as below;
//   - otherwise Base joined with the escaped path.
// Joining cleans the result. Error kErrRestorePathRefused, with nothing to be written, for a path
// that is not absolute, holds a ".." element or NUL, or lies outside every inclusion, and with
// Base for a result that is not Base or below it.
base::Result<std::string> getRestoredFilePath(const RestoreRequest& req, std::string_view path);
// The same for an entry, whose name must also be a single element (no "/", not empty).
base::Result<std::string> getRestoredFilePath(const RestoreRequest& req,
                                              const datatransport::File& file);

// A value replaced as a whole under a lock; readers get a copy.
template <typename T>
class Replaceable {
 public:
  explicit Replaceable(T v = T()) : v_(std::move(v)) {}
  T Load() const {
    std::lock_guard lock(mu_);
    return v_;
  }
  void Store(T v) {
    std::lock_guard lock(mu_);
    v_ = std::move(v);
  }

 private:
  mutable std::mutex mu_;
  T v_;
};

// The resume point of one restore. With settings it reads the stored point of this restore at
// creation and writes the current one every 10 s (only when it changed) and at Close; without
// settings, or for a multi-version restore, it keeps the current point in memory only.
//
// Load and Commit are thread-safe; Close and Clear are called by the restore's own task, once
// the writers have finished.
class resumePoint {
 public:
  ~resumePoint();
  resumePoint(const resumePoint&) = delete;
  resumePoint& operator=(const resumePoint&) = delete;

  // The current state, or nullptr. A published state never changes.
  std::shared_ptr<const data::RestoreState> Load() const { return current_.Load(); }
  // Makes `state` the current one.
  void Commit(std::shared_ptr<const data::RestoreState> state) { current_.Store(std::move(state)); }
  // Stops the saver and saves once more. Again does nothing more than save.
  void Close();
  // Drops the current state; with settings stops the saver and deletes the stored point.
  void Clear();

 private:
  friend std::unique_ptr<resumePoint> newResumePoint(data::AgentConfig* config,
                                                     const RestoreRequest& req,
                                                     const base::Clock& clock);
  resumePoint(data::AgentConfig* config, std::string restore_id);
  void save();
  void StopSaver();

  data::AgentConfig* config_ = nullptr;  // none: memory only
  const std::string restoreID;
  Replaceable<std::shared_ptr<const data::RestoreState>> current_;
  std::shared_ptr<const data::RestoreState> stored_;  // the saver's task, or the owner's after it
  std::unique_ptr<sinkkit::Ticker> saver_;
};

// Every 10 s the resume point is written when it changed.
inline constexpr base::Duration kResumePointSaveInterval = std::chrono::seconds(10);

// The resume point of `req`. `config` may be null (memory only); it must outlive the point. A
// read failure is logged and the restore starts from the beginning.
std::unique_ptr<resumePoint> newResumePoint(
    data::AgentConfig* config, const RestoreRequest& req,
    const base::Clock& clock = base::SystemClock::Default());

// The state of one call of the restore, shared by its attempts and writers. The counters and the
// replaceable values may be read and written from any task; the fields marked "writers only"
// are touched by one writer at a time (restoreMutex hands them over).
struct RestoreRunState {
  // Starts from `resume` (the resume point's state, or none): progress and offset, files, path
  // and elapsed time carry on.
  RestoreRunState(RestoreRequest req, resumePoint& point, bool purging,
                  const data::RestoreState* resume, const base::Clock& clock);

  const RestoreRequest request;
  resumePoint& point;
  const bool purging;
  const base::Clock& clock;

  std::atomic<uint64_t> totalProgress{0};
  std::atomic<uint64_t> totalRestoreFiles{0};
  std::atomic<uint64_t> totalRestoreSize{0};
  std::atomic<uint64_t> restoredFiles{0};
  std::atomic<uint64_t> currentSpeed{0};
  // Entries refused because their path left the target, and other per-entry failures.
  std::atomic<uint64_t> errorCount{0};
  Replaceable<std::string> activeFile;
  Replaceable<base::Status> restoreError;  // OK: none
  std::atomic<bool> restoreCancelled{false};
  Replaceable<std::string> storageToken;

  uint64_t committedProgress = 0;  // writers only
  uint64_t lastProgressBytes = 0;  // the speedometer only
  base::Time startTime;
  std::atomic<uint64_t> fileCounter{0};                 // the attempt's task
  std::optional<datatransport::File> lastRestoredFile;  // writers only
  tree::matcher::PathTrie restoredPaths;                // writers only
  std::mutex restoreMutex;

  // Clears restoreError, adds `n` to totalProgress and makes `path` the active file.
  void updateProgress(std::string_view path, uint64_t n);
  // Adds `progress` to committedProgress and publishes a new resume point naming `file` at
  // `offset`. Writers only.
  void commitProgress(const datatransport::File& file, uint64_t offset, uint64_t progress);
};

}  // namespace agent::tasks

#endif  // ORVEL_PKG_AGENT_TASKS_RESTORE_STATE_H_
