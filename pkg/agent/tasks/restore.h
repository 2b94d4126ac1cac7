// The restore task: the writers that put a download attempt's data, links and metadata on disk,
// and Restore, which runs the attempts in a back-off loop with the resume point, the progress
// tickers, the commander's status updates, the optional purge and the final report.
#ifndef ORVEL_PKG_AGENT_TASKS_RESTORE_H_
#define ORVEL_PKG_AGENT_TASKS_RESTORE_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pkg/agent/data/agent_config.h"
#include "pkg/agent/status/status.h"
#include "pkg/agent/tasks/helpers/clients.h"
#include "pkg/agent/tasks/helpers/indexed_handle.h"
#include "pkg/agent/tasks/restore_state.h"
#include "pkg/agent/tasks/restorer.h"
#include "pkg/base/context.h"
#include "pkg/base/mutex.h"
#include "pkg/base/status.h"
#include "pkg/filesystem/filesystem.h"
#include "pkg/filesystem/volumes.h"

namespace agent::tasks {

// Bounds in seconds of the wait between download attempts.
inline constexpr int64_t MIN_RESTORE_BACKOFF = 8;
inline constexpr int64_t MAX_RESTORE_BACKOFF = 64;
inline constexpr base::Duration kRestoreSpeedInterval = std::chrono::seconds(1);
inline constexpr base::Duration kRestoreStatusInterval = std::chrono::seconds(60);
inline constexpr base::Duration kRestoreCallTimeout = std::chrono::seconds(600);
// After this many attempts that ended because the stream kept breaking the download exchange
// (kErrRestoreProtocol), the restore ends as FAILED instead of trying again.
inline constexpr int kRestoreProtocolAttempts = 3;

// What the writers of one restore keep across its attempts, besides the run state. Touched only
// by writers (one at a time, under the run state's restoreMutex) and, once every attempt ended,
// by the restore's own task.
struct RestoreWriterRecord {
  // Folders the storage listed (when purging), with their backed-up times: the purge keeps them
  // (not what they hold) and sets those times again on a folder it removed entries from.
  std::unordered_map<std::string, filesystem::FileMetadata> restoredDirs;
  // Target paths whose data could not be written in their latest attempt.
  std::unordered_set<std::string> dataFailed;
  // Target paths of entries that failed (folder, creation, data or metadata) and did not succeed
  // later; reported as the restore's error count.
  std::unordered_set<std::string> failed;
  // The backed-up path of the entry counted last in restoredFiles: an attempt that resumes at
  // that entry handles it again without counting it twice.
  std::string lastCounted;
};

// The most block bytes handed to the writers and not yet written. A hand-over that would go past
// it waits for the writer (one hand-over larger than this is taken alone).
inline constexpr uint64_t kRestoreWriterQueue = 16777216;

// The writers of one attempt (see AttemptWriters). Hand-overs go into a queue that one writer
// task, started with the first, runs one at a time in their order while the attempt goes on
// receiving; the queue holds at most kRestoreWriterQueue bytes of blocks. The writer holds
// restoreMutex while it runs each hand-over. Failures are logged per entry and never end the
// attempt. The attempt's task calls every method.
class RestoreWriters final : public AttemptWriters {
 public:
  RestoreWriters(RestoreRunState& run, filesystem::Filesystem& fs, RestoreWriterRecord& record);
  ~RestoreWriters() override;

  void flushMetadata(const base::Context& ctx, std::shared_ptr<const FileList> files) override;
  void restoreBlocks(const base::Context& ctx, std::shared_ptr<const FileList> files,
                     std::vector<datatransport::Block> blocks, bool applyMetadata) override;
  void refuseEntry(const base::Context& ctx, std::shared_ptr<const FileList> files,
                   uint64_t index) override;
  void Wait() override;
  base::Status Close() override;

  // One block into its entry's target file (writers only).
  void restoreBlock(const datatransport::File& file, const datatransport::Block& block);
  // Folders, empty files, links and metadata of the entries whose syn lies in
  // [firstSyn, lastSyn); the sum of their sizes (writers only).
  uint64_t restoreMetadata(const base::Context& ctx, const FileList& files, uint64_t firstSyn,
                           uint64_t lastSyn);

 private:
  // Queues `work`, which holds `bytes` of blocks; waits while the queue is full.
  void HandOver(std::function<void()> work, uint64_t bytes);
  void RunQueue();
  void Stop();
  void Failed(const std::string& target);
  // Makes room for an empty file or a link at `target` (a non-empty folder there is replaced
  // with a warning; every target lies in the selection).
  void ClearFor(const std::string& target);

  RestoreRunState& run_;
  filesystem::Filesystem& fs_;
  RestoreWriterRecord& record_;
  helpers::IndexedHandle handle_;  // writers only
  std::string handlePath_;         // writers only
  std::thread writer_;             // started by the first hand-over

  struct Work {
    std::function<void()> run;
    uint64_t bytes = 0;
  };
  base::Mutex mu_;
  base::CondVar changed_{&mu_};
  std::deque<Work> queue_ ORVEL_GUARDED_BY(mu_);
  uint64_t queuedBytes_ ORVEL_GUARDED_BY(mu_) = 0;  // queued and running
  bool running_ ORVEL_GUARDED_BY(mu_) = false;
  bool stopping_ ORVEL_GUARDED_BY(mu_) = false;
};

struct RestoreOptions {
  // Lists the volumes whose mount points a restore without inclusions selects.
  std::function<base::Result<std::vector<filesystem::Volume>>()> get_volumes = [] {
    return filesystem::GetVolumes();
  };
  // True when the path is the root of a mounted file system (the purge never walks one).
  std::function<bool(const std::string&)> is_mount_point;
};

// Carries out one restore task (see the top of this file). Returns an error only when set-up
// fails (kInvalidArgument for a Base that is not an absolute path, "failed to get storage client
// - ...", "failed to get commander client - ...", "failed to enumerate local asset volumes -
// ...") or ErrRestoreCancelled when the commander cancelled (no purge, no FinalizeRestore, the
// resume point cleared). Every other outcome is reported with FinalizeRestore: FAILED when the
// last attempt failed (the stream broke the exchange in kRestoreProtocolAttempts attempts) or
// every entry handled failed, else COMPLETED, with the per-entry failures in error_count and the
// restored files never above the total. The purge runs only after a successful download; it
// keeps every entry the storage listed, restored or not, and every entry whose name is not
// valid UTF-8, and sets the times of the folders it removed entries from again. When `ctx` ends the
// resume point stays stored for the next run. `config` may be null (the resume point lives in
// memory only). Waits run on ctx's clock. Blocks the calling task.
base::Status Restore(const base::Context& ctx, const RestoreRequest& request,
                     helpers::ServiceClientCreator& creator, status::StatusNotifier& notifier,
                     data::AgentConfig* config, const RestoreOptions& options = {});

}  // namespace agent::tasks

#endif  // ORVEL_PKG_AGENT_TASKS_RESTORE_H_
