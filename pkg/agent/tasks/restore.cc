/*
 * Runs one restore from the request to the final report. Restore() checks the target path, opens
 * the storage and commander clients, fills an empty selection with the local volumes and hands
 * over to RestoreTask. Its Run() repeats Attempt() with backoff while two tickers publish speed
 * and status, then purges what was not restored if asked to, and reports the result to the
 * commander. RestoreRunState carries counters, error and cancel flag between the attempts and the
 * tickers; RestoreWriterRecord carries restored folders and failures from the attempts to the
 * purge and the report.
 */
#include "pkg/agent/tasks/restore.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "pkg/agent/tasks/helpers/backoff.h"
#include "pkg/agent/tasks/restore_target.h"
#include "pkg/common/call_context.h"
#include "pkg/filesystem/path.h"
#include "pkg/filesystem/walk.h"
#include "pkg/sinkkit/helpers.h"
#include "pkg/sinkkit/log/log.h"
#include "pkg/sinkkit/ticker.h"
#include "pkg/sinkkit/utf8.h"

namespace agent::tasks {
namespace {

namespace log = sinkkit::log;
using controlrpc::FinalizeRestoreRequest;

google::protobuf::Timestamp ToTimestamp(const base::Time& t) {
  google::protobuf::Timestamp ts;
  ts.set_seconds(t.Unix());
  ts.set_nanos(t.Nanosecond());
  return ts;
}

// Tells whether a file system is mounted at the path. The statx attribute decides where the mask
// says that it is supported. Otherwise the path counts as a mount root if its device differs from
// its parent's, or if both have the same inode, as with /, whose .. is itself. A path that cannot
// be examined gives false.
bool IsMountRoot(const std::string& path) {
  struct statx stx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &stx) == 0 &&
      (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    return (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
  struct stat self, parent;
  if (::lstat(path.c_str(), &self) != 0) return false;
  if (::stat(filesystem::JoinPath(path, "..").c_str(), &parent) != 0) return false;
  return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

// Closes the clients in the order the restore's way out needs, whatever way it takes.
struct Closer {
  std::function<void()> fn;
  ~Closer() {
    if (fn) fn();
  }
};

class RestoreTask {
 public:
  RestoreTask(const base::Context& ctx, RestoreRequest req, status::StatusNotifier& notifier,
              helpers::CommanderClient& commander, helpers::StorageClient& storage,
              data::AgentConfig* config, const RestoreOptions& options, bool fromVolumes)
      : ctx_(ctx),
        notifier_(notifier),
        commander_(commander),
        storage_(storage),
        options_(options),
        fromVolumes_(fromVolumes),
        global_(filesystem::CreateGlobalFilesystem().value()),
        target_(NewRestoreTargetFilesystem(global_, req)),
        point_(newResumePoint(config, req, ctx.clock())) {
    // Runs after the initialisers, which still need req, and before req is moved into the run
    // state below. A saved state counts as a resume only if it names a path.
    std::shared_ptr<const data::RestoreState> resume = point_->Load();
    const bool resumed = resume != nullptr && !resume->Path.empty();
    // Purge() judges entries by what this task has recorded, and record_ starts empty with each
    // task. A resumed restore would lack the folders finished before it, so it does not purge.
    purging_ = req.PurgeUnrestored && !resumed;
    if (req.PurgeUnrestored && resumed) {
      log::Warn("Not purging unrestored entries as the restore resumed");
    }
    run_ = std::make_unique<RestoreRunState>(std::move(req), *point_, purging_, resume.get(),
                                             ctx.clock());
  }

  base::Status Run();

 private:
  void Speedometer();
  void StatusUpdate();
  base::Status Attempt(const base::Context& c);
  void Purge();
  void Finalize();

  const base::Context ctx_;
  status::StatusNotifier& notifier_;
  helpers::CommanderClient& commander_;
  helpers::StorageClient& storage_;
  // Held by reference, like the clients and the notifier, so the caller must keep them alive until
  // Run() has returned.
  const RestoreOptions& options_;
  const bool fromVolumes_;
  std::shared_ptr<filesystem::Filesystem> global_;
  std::shared_ptr<filesystem::Filesystem> target_;
  // Declared before run_, which is built with a reference to it, so that it is destroyed after
  // run_.
  std::unique_ptr<resumePoint> point_;
  bool purging_ = false;
  RestoreWriterRecord record_;
  std::unique_ptr<RestoreRunState> run_;
  base::CancelFunc cancelRestore_;
  int protocolFailures_ = 0;  // attempts that ended because the stream broke the exchange
};

// The restored-files count as reported: never above the total the storage service gave.
uint64_t ReportedFiles(const RestoreRunState& r) {
  return std::min(r.restoredFiles.load(), r.totalRestoreFiles.load());
}

// Returns an error only when the server cancelled the restore. A restore that failed still returns
// OK here, as its failure goes to the commander through Finalize().
base::Status RestoreTask::Run() {
  auto [restoreCtx, cancel] = base::WithCancel(ctx_);
  // Stored before the tickers start, because StatusUpdate() calls it when the server cancels.
  cancelRestore_ = cancel;
  bool cancelled = false;
  {
    // Way out, in this order: the status update stops, the speedometer stops, the restore
    // context is cancelled (declared in reverse).
    base::CancelOnExit cancelOnExit(cancel);
    auto speed = sinkkit::CreateTicker(
        kRestoreSpeedInterval, [this] { Speedometer(); }, ctx_.clock());
    auto update = sinkkit::CreateTicker(
        kRestoreStatusInterval, [this] { StatusUpdate(); }, ctx_.clock());
    helpers::BackoffLoop(
        restoreCtx, [this](const base::Context& c) { return Attempt(c); }, MIN_RESTORE_BACKOFF,
        MAX_RESTORE_BACKOFF);
    // Both tickers are closed before the purge and the final report, so that status updates do not
    // mix with them. If a ticker could not be created, the restore runs without it.
    if (update.ok()) (*update)->Close();
    if (speed.ok()) (*speed)->Close();

    // The resume point survives only when the caller's context ended, so that a later run can pick
    // it up. A cancel by the server ends just restoreCtx, not ctx_, and so clears it, as do
    // success and giving up.
    if (!ctx_.Done()) point_->Clear();
    cancelled = run_->restoreCancelled.load();
    if (!cancelled) {
      // A failed restore never purges: what it did not get to is not "unrestored".
      if (purging_ && !ctx_.Done() && run_->restoreError.Load().ok()) Purge();
      Finalize();
    }
  }
  point_->Close();
  if (cancelled) return base::Status::FromKind(ErrRestoreCancelled);
  return base::Status();
}

// One pass of the backoff loop. The status it returns steers the loop, while restoreError, which
// the speedometer and Finalize() read, keeps the outcome of the latest attempt.
base::Status RestoreTask::Attempt(const base::Context& c) {
  if (run_->restoreCancelled) {
    log::Info("Restore was cancelled by server, not retrying");
    return base::Status::FromKind(ErrRestoreCancelled);
  }
  RestorerDeps deps{.run = *run_,
                    .storage = storage_,
                    .status = notifier_,
                    .fs = *target_,
                    .writers = [this](RestoreRunState& run, filesystem::Filesystem& fs) {
                      // The writers of all attempts share one record_, so folders and failures
                      // noted in an early attempt are still there for Purge() and Finalize().
                      return std::make_unique<RestoreWriters>(run, fs, record_);
                    }};
  base::Status s = restorer(c, deps);
  // Checked before the status is looked at: a cancel makes the attempt fail too, and that must not
  // be stored as a restore error.
  if (run_->restoreCancelled) return base::Status::FromKind(ErrRestoreCancelled);
  if (s.ok()) {
    // An earlier attempt's failure is over: this one brought everything.
    run_->restoreError.Store(base::Status());
    return s;
  }
  run_->restoreError.Store(s);
  // The count grows only on protocol errors and is never reset, so it covers the whole run: other
  // failures in between do not start it afresh.
  if (base::Is(s, kErrRestoreProtocol) && ++protocolFailures_ >= kRestoreProtocolAttempts) {
    // The storage service keeps breaking the exchange: trying again would loop for ever.
    log::Error("Restore stream keeps breaking the download exchange, giving up", "error", s,
               "attempts", protocolFailures_);
    return base::OkStatus();  // ends the loop; the restore is reported FAILED
  }
  log::Warn("Failed to restore files, going to backoff", "error", s);
  return s;
}

// Publishes progress on each tick. Speed is the number of bytes gained since the previous tick:
// from 700 to 1000 gives 300. A total that went down gives 0, since the unsigned subtraction would
// otherwise wrap to a huge number.
void RestoreTask::Speedometer() {
  RestoreRunState& r = *run_;
  const uint64_t p = r.totalProgress.load();
  const uint64_t speed = p > r.lastProgressBytes ? p - r.lastProgressBytes : 0;
  r.lastProgressBytes = p;
  r.currentSpeed = speed;
  // While an error is stored, it is shown in place of the progress; the byte count above has
  // already been noted, so the next speed is not inflated.
  const base::Status err = r.restoreError.Load();
  if (!err.ok()) {
    notifier_.SetError(status::StateRestoreError, err.message());
    return;
  }
  const uint64_t total = r.totalRestoreSize.load();
  // Stays within 0 to 100: 500 bytes of 400 count as 400, which is 100 %, and an unknown total of
  // 0 divides by 1 and gives 0 %.
  const double done =
      static_cast<double>(std::min(p, total)) / static_cast<double>(total == 0 ? 1 : total) * 100.0;
  notifier_.SetProgressState(status::StateRestoreRunning, static_cast<float>(done), speed, total, p,
                             r.activeFile.Load(), r.request.AgentID);
}

// Sends the counters to the commander and acts on the reply, which can cancel the restore or bring
// a new storage token. A failed call is only logged; the next tick tries again.
void RestoreTask::StatusUpdate() {
  RestoreRunState& r = *run_;
  const uint64_t progress = r.totalProgress.load();
  log::Info("Restore is in progress", "files", r.totalRestoreFiles.load(), "bytes",
            sinkkit::ReadableSize(r.totalRestoreSize.load()), "restored",
            sinkkit::ReadableSize(progress));
  auto [c, cancel] = base::WithTimeout(ctx_, kRestoreCallTimeout);
  base::CancelOnExit release(cancel);
  base::Result<base::Context> authed = commander_.Authorize(c);
  if (!authed.ok()) {
    log::Warn("Failed to authorize commander client", "error", authed.status());
    return;
  }
  controlrpc::UpdateRestoreRequest req;
  req.set_restore_id(r.request.RestoreID);
  req.set_restore_type(r.request.RestoreType);
  req.set_total_size(static_cast<int64_t>(r.totalRestoreSize.load()));
  req.set_processed_size(static_cast<int64_t>(progress));
  req.set_restored_size(static_cast<int64_t>(progress));
  req.set_current_file(r.activeFile.Load());
  req.set_total_files(static_cast<int64_t>(r.totalRestoreFiles.load()));
  req.set_restored_files(static_cast<int64_t>(ReportedFiles(r)));
  *req.mutable_client_time() = ToTimestamp(ctx_.clock().Now());
  req.set_current_speed(static_cast<int64_t>(r.currentSpeed.load()));
  common::CallContext call(*authed);
  base::Result<controlrpc::UpdateRestoreReply> reply = commander_.UpdateRestore(call.get(), req);
  if (!reply.ok()) {
    log::Warn("Restore status update failed", "error", reply.status());
    return;
  }
  if (reply->cancelled()) {
    log::Info("Restore cancelled by server, aborting restore operation");
    // The flag is set before the context is cancelled, so an attempt that ends because of the
    // cancel already finds it and does not take it for a failure.
    r.restoreCancelled = true;
    cancelRestore_();
    return;
  }
  if (!reply->access_token().empty()) r.storageToken.Store(reply->access_token());
}

// Removes entries below the included paths that the restore did not bring. Doubtful cases are left
// in place: whole volumes, paths outside the target, mount roots, entries on another device and
// names that are not valid UTF-8.
void RestoreTask::Purge() {
  if (fromVolumes_) {
    log::Warn("Not purging unrestored entries of whole volumes");
    return;
  }
  const auto isMount = options_.is_mount_point ? options_.is_mount_point : IsMountRoot;
  // Folders the purge removed entries from: their restored times are set again at the end.
  std::set<std::string> touched;
  for (const auto& inc : run_->request.Inclusions) {
    base::Result<std::string> got = getRestoredFilePath(run_->request, inc);
    if (!got.ok()) {
      log::Warn("Not purging a path outside the restore's target", "path", inc, "error",
                got.status());
      continue;
    }
    const std::string root = *got;
    if (root == "/" || isMount(root)) {
      log::Warn("Not purging below the root of a file system", "path", root);
      continue;
    }
    // Listed and removed through the restore's view: beneath the root's handle, no link followed.
    base::Result<filesystem::FileInfo> rootInfo =
        target_->GetFileMetadata(root, filesystem::MetadataStat);
    if (!rootInfo.ok()) {
      if (!base::Is(rootInfo.status(), base::kNotFound)) {
        log::Warn("Not purging an included path that cannot be examined", "path", root, "error",
                  rootInfo.status());
      }
      continue;
    }
    // Device of the selection's root. An entry with another device number belongs to a file system
    // mounted below it, and is skipped with its contents.
    const uint64_t dev = rootInfo->Dev;
    (void)filesystem::WalkDir(
        *target_, root, filesystem::MetadataStat, filesystem::WalkPreOrder,
        filesystem::WalkSortByName, nullptr,
        [&](const std::string& path, const filesystem::FileInfo& info,
            const base::Status& err) -> base::Status {
          if (!err.ok()) {
            log::Warn("Failed to walk included directory", "path", path, "error", err);
            return base::Status();
          }
          if (path == root) return base::Status();  // the selection itself stays
          const bool isDir = info.Type == filesystem::FileType::FILE_DIRECTORY;
          if (info.Dev != dev) return base::Status::FromKind(filesystem::SkipFile);
          if (!sinkkit::IsValidUTF8(info.Name)) {
            // No backup holds such a name as it is (the wire carries a cleaned form), so its
            // absence from the restore says nothing: it stays, with all it holds.
            log::Warn("Not purging an entry whose name is not valid UTF-8", "path", path);
            return isDir ? base::Status::FromKind(filesystem::SkipFile) : base::Status();
          }
          if (run_->restoredPaths.Match(path, true) || record_.restoredDirs.contains(path)) {
            return base::Status();
          }
          log::Trace("Purging unrestored entry", "path", path);
          if (base::Status s = target_->RemoveAll(path); !s.ok()) {
            log::Warn("Failed to purge unrestored entry", "path", path, "error", s);
          }
          // The parent folder, so /a/b/c notes /a/b. Removing an entry changes the modification
          // time of the folder that held it.
          touched.insert(filesystem::CleanPath(path + "/.."));
          // The folder has just been removed as a whole, so the walk must not go down into it.
          if (isDir) return base::Status::FromKind(filesystem::SkipFile);
          return base::Status();
        });
  }
  // Done after all removals, as a later one in the same folder would change its times again.
  // Folders the restore did not bring have no recorded times and are left as they are.
  for (const auto& dir : touched) {
    auto it = record_.restoredDirs.find(dir);
    if (it == record_.restoredDirs.end()) continue;
    if (base::Status s = target_->SetFileMetadata(dir, filesystem::MetadataTimes, it->second);
        !s.ok()) {
      log::Warn("Failed to restore file metadata", "path", dir, "error", s);
    }
  }
}

// Sends the final result in one attempt, within the call timeout. If authorization fails, no
// result is sent.
void RestoreTask::Finalize() {
  RestoreRunState& r = *run_;
  auto [c, cancel] = base::WithTimeout(ctx_, kRestoreCallTimeout);
  base::CancelOnExit release(cancel);
  base::Result<base::Context> authed = commander_.Authorize(c);
  if (!authed.ok()) {
    log::Warn("failed to authorize commander client", "error", authed.status());
    return;
  }
  const uint64_t restored = ReportedFiles(r);
  const uint64_t errors = r.errorCount.load() + record_.failed.size();
  // Single failures do not fail the restore: 3 files restored with 2 errors is COMPLETED with an
  // error count of 2, while 0 restored with 2 errors is FAILED. Nothing restored and no errors is
  // COMPLETED.
  const bool failed = !r.restoreError.Load().ok() || (restored == 0 && errors > 0);
  const uint64_t progress = r.totalProgress.load();
  const int64_t elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(ctx_.clock().Now().Sub(r.startTime)).count();
  // At least one second, so the average speed below never divides by zero: 500 bytes in under a
  // second are reported as 500.
  const int64_t duration = std::max<int64_t>(1, elapsed);
  FinalizeRestoreRequest req;
  req.set_restore_id(r.request.RestoreID);
  req.set_restore_type(r.request.RestoreType);
  req.set_status(failed ? FinalizeRestoreRequest::FAILED : FinalizeRestoreRequest::COMPLETED);
  req.set_total_size(static_cast<int64_t>(r.totalRestoreSize.load()));
  req.set_restored_size(static_cast<int64_t>(progress));
  req.set_total_files(static_cast<int64_t>(r.totalRestoreFiles.load()));
  req.set_restored_files(static_cast<int64_t>(restored));
  req.set_error_count(static_cast<int64_t>(errors));
  req.set_duration_seconds(duration);
  req.set_avg_speed(static_cast<int64_t>(progress) / duration);
  common::CallContext call(*authed);
  base::Result<controlrpc::FinalizeRestoreReply> reply =
      commander_.FinalizeRestore(call.get(), req);
  if (!reply.ok()) log::Error("Finalize restore failed", "error", reply.status());
}

}  // namespace

base::Status Restore(const base::Context& ctx, const RestoreRequest& request,
                     helpers::ServiceClientCreator& creator, status::StatusNotifier& notifier,
                     data::AgentConfig* config, const RestoreOptions& options) {
  if (request.Base && !request.Base->starts_with('/')) {
    // Never resolved against the agent's working folder.
    return base::Status::FromKind(
        base::kInvalidArgument,
        fmt::format("invalid restore location {:?}: not an absolute path", *request.Base));
  }
  auto storage = creator.CreateStorageClient(request.StorageHost);
  if (!storage.ok()) return base::Wrap(storage.status(), "failed to get storage client");
  // Declared before the commander's closer and so run after it: the commander closes first, then
  // storage. It also closes storage when creating the commander client fails.
  Closer closeStorage{[&] { (void)(*storage)->Close(); }};
  auto commander = creator.CreateCommanderClient(request.CommanderHost);
  if (!commander.ok()) return base::Wrap(commander.status(), "failed to get commander client");
  Closer closeCommander{[&] { (void)(*commander)->Close(); }};

  RestoreRequest req = request;
  bool fromVolumes = false;
  // An empty selection means everything: the mount points of the local volumes take its place. The
  // flag makes Purge() refuse, since the user did not name these paths.
  if (req.Inclusions.empty()) {
    auto volumes = options.get_volumes();
    if (!volumes.ok()) {
      return base::Wrap(volumes.status(), "failed to enumerate local asset volumes");
    }
    for (const auto& v : *volumes) req.Inclusions.push_back(v.Mountpoint);
    fromVolumes = true;
  }
  RestoreTask task(ctx, std::move(req), notifier, **commander, **storage, config, options,
                   fromVolumes);
  return task.Run();
}

}  // namespace agent::tasks
