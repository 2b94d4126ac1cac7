/*
 * Runs one backup of the included volumes, from the listing to the final report. Backup lists the
 * volumes with the stamp each one's index holds, gets a backup type per volume from the storage,
 * and works through them one after the other with VolumeAttempt, which compares the volume's tree
 * with its index and pushes the differences through a pipeline of stages. BackupRunState carries
 * clients, token, types and carried-over errors from step to step. Statistics travel through the
 * indexes: attempts write them there, and finalizeWithCommander reads them back once the storage
 * has finalized.
 */
#include "pkg/agent/tasks/backup.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "pkg/agent/tasks/backup_approval.h"
#include "pkg/agent/tasks/backup_progress.h"
#include "pkg/agent/tasks/helpers/backup_stats.h"
#include "pkg/agent/tasks/pipeline.h"
#include "pkg/agent/tasks/send_pipe.h"
#include "pkg/base/io.h"
#include "pkg/base/task_group.h"
#include "pkg/common/call_context.h"
#include "pkg/datatransport/status_codes.h"
#include "pkg/filesystem/filesystem.h"
#include "pkg/sinkkit/config.h"
#include "pkg/sinkkit/helpers.h"
#include "pkg/sinkkit/log/log.h"
#include "pkg/tree/build.h"
#include "pkg/tree/compare.h"
#include "pkg/tree/filter.h"
#include "pkg/tree/index.h"
#include "pkg/tree/update.h"

namespace agent::tasks {
namespace {

namespace log = sinkkit::log;
namespace dt = datatransport;

base::Status Wrapf(const base::Status& cause, std::string context) {
  return base::Wrap(cause, context);
}

// Closes an index on every way out.
struct IndexCloser {
  // Not owned. Declare the closer after the unique_ptr that holds the index: locals are destroyed
  // in reverse order, so Close runs while the object still exists.
  tree::VolumeTreeIndex* index;
  ~IndexCloser() {
    if (index != nullptr) (void)index->Close();
  }
};

// A new random (version 4) UUID in its 36-character lower-case text form.
base::Result<std::string> NewStamp() {
  std::array<uint8_t, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    return base::Status::Error("failed to generate random stamp");
  }
  // The version and variant bits are fixed and the rest stays random: 0xab in byte 6 becomes 0x4b,
  // and 0xff in byte 8 becomes 0xbf.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits; 32 digits and 4
    // hyphens make the 36 characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

// The identity and stamp recorded in a volume's index, storing the discovered identifier in an
// index that has none yet.
base::Result<std::pair<std::string, std::string>> loadVolumeStamp(const filesystem::Volume& v) {
  auto opened = tree::CreateSQLiteVolumeTreeIndex(v.Mountpoint, false);
  if (!opened.ok()) return Wrapf(opened.status(), "failed to create volume tree data provider");
  std::unique_ptr<tree::VolumeTreeIndex> index = std::move(*opened);
  IndexCloser closer{index.get()};
  auto stamp = index->GetTreeStamp();
  if (!stamp.ok()) return Wrapf(stamp.status(), "failed to load volume tree stamp");
  std::string id;
  auto recorded = index->GetVolumeID();
  // A recorded ID wins over the discovered GUID, so a volume keeps the identity its index was
  // given even when the system now reports another.
  if (recorded.ok()) {
    id = *recorded;
  } else if (base::Is(recorded.status(), sinkkit::kErrConfigNoValue)) {
    // Only an index without a value gets the GUID. Any other read error fails below, so an
    // identity that couldn't be read isn't replaced.
    if (base::Status s = index->SetVolumeID(v.GUID); !s.ok()) {
      return Wrapf(s, "failed to store volume id");
    }
    id = v.GUID;
  } else {
    return Wrapf(recorded.status(), "failed to load volume id");
  }
  return std::make_pair(id, *stamp);
}

struct StatsTotals {
  int64_t seconds = 0;
  int64_t files = 0;
  int64_t bytes = 0;
  int64_t sent = 0;
  int64_t errors = 0;
};

// Adds the volume's statistics to totals and one entry to report. Both are touched only after the
// last check, so a failure leaves them as they were. A volume without statistics for this backup
// is left out, with OK.
base::Status collectVolumeStats(const filesystem::Volume& v, const std::string& backupID,
                                StatsTotals& totals,
                                std::vector<controlrpc::FinalizeBackupRequest::Volume>& report) {
  auto opened = tree::CreateSQLiteVolumeTreeIndex(v.Mountpoint, true);
  if (!opened.ok()) return Wrapf(opened.status(), "failed to create volume tree data provider");
  std::unique_ptr<tree::VolumeTreeIndex> index = std::move(*opened);
  IndexCloser closer{index.get()};
  auto [stats, found, err] = helpers::GetBackupStats(backupID, *index);
  if (!err.ok()) return Wrapf(err, "failed to get backup stats");
  if (!found) return base::OkStatus();
  // Nanoseconds are cut to whole seconds per volume before adding: two volumes of 1.9 s each count
  // 1 and 1, so the total is 2 and not 3.
  const int64_t seconds = static_cast<int64_t>(stats.ElapsedTime / 1000000000ULL);
  log::Info("Backup statistics for the volume", "guid", v.GUID, "mountpoint", v.Mountpoint, "files",
            stats.TotalFiles, "bytes", sinkkit::ReadableSize(stats.TotalBytes), "sent",
            sinkkit::ReadableSize(stats.SentBytes), "elapsed", seconds, "errors", stats.ErrorCount);
  totals.seconds += seconds;
  totals.files += static_cast<int64_t>(stats.TotalFiles);
  totals.bytes += static_cast<int64_t>(stats.TotalBytes);
  totals.sent += static_cast<int64_t>(stats.SentBytes);
  totals.errors += static_cast<int64_t>(stats.ErrorCount);
  controlrpc::FinalizeBackupRequest::Volume entry;
  entry.set_name(v.Mountpoint);
  entry.set_id(v.GUID);
  entry.set_selection_size_bytes(static_cast<int64_t>(stats.TotalBytes));
  entry.set_actual_sent_size_bytes(static_cast<int64_t>(stats.SentBytes));
  entry.set_file_count(static_cast<int64_t>(stats.TotalFiles));
  entry.set_error_count(static_cast<int64_t>(stats.ErrorCount));
  entry.set_duration_seconds(static_cast<int32_t>(seconds));
  entry.set_degraded(stats.Degraded);
  report.push_back(std::move(entry));
  return base::OkStatus();
}

// One volume's attempt, over the run's state.
class VolumeAttempt {
 public:
  VolumeAttempt(const BackupRequest& request, BackupRunState& run, const filesystem::Volume& volume,
                int volumeIndex, bool snapshotting, status::StatusNotifier& notifier,
                BackupHistoryProvider& history, helpers::ServiceConnector& connector,
                const BackupHost& host)
      : request_(request),
        run_(run),
        volume_(volume),
        volume_index_(volumeIndex),
        snapshotting_(snapshotting),
        notifier_(notifier),
        history_(history),
        connector_(connector),
        host_(host) {}

  // May be called again on the same object: each call opens its own context, index and companions
  // and clears refused_. What must survive from one call to the next lives in run_.
  base::Status Run(bool useSnapshot);
  // The storage's error when the last Run ended because the storage refused a bundle for good.
  const base::Status& refused() const { return refused_; }

 private:
  base::Status Stamp(const base::Context& ctx, tree::VolumeTreeIndex& index);
  base::Status Report(const base::Context& ctx, VolumeReporter& reporter, base::Status err) {
    return reporter.errs().Send(ctx, std::move(err));
  }

  const BackupRequest& request_;
  BackupRunState& run_;
  const filesystem::Volume& volume_;
  const int volume_index_;
  // Whether the volume supports snapshots at all, as opposed to Run's useSnapshot, which says
  // whether this run should try one.
  const bool snapshotting_;
  status::StatusNotifier& notifier_;
  BackupHistoryProvider& history_;
  helpers::ServiceConnector& connector_;
  const BackupHost& host_;
  base::Status refused_;
};

// Gives the index a new random stamp and tells the storage the same value. The storage call is
// made inside the transaction, so the index commits the stamp only after the storage has accepted
// it. The next Backup sends the recorded stamp as the volume's hash, which is why the two sides
// have to agree.
base::Status VolumeAttempt::Stamp(const base::Context& ctx, tree::VolumeTreeIndex& index) {
  return index.WithTransaction(ctx, [&](tree::VolumeTreeIndexRepository& repo) -> base::Status {
    auto stamp = NewStamp();
    if (!stamp.ok()) return stamp.status();
    if (base::Status s = repo.SetTreeStamp(*stamp); !s.ok()) {
      return Wrapf(s, "failed to set tree stamp");
    }
    dt::UpdateVolumeHashRequest req;
    req.set_backup_uuid(request_.BackupID);
    auto* v = req.add_volumes();
    v->set_guid(volume_.GUID);
    v->set_hash(*stamp);
    auto token = getStorageToken(ctx, request_.AccessToken, request_.BackupID, *run_.commander);
    if (!token.ok()) return Wrapf(token.status(), "failed to get storage token");
    auto [call_ctx, cancel] =
        base::WithTimeout(common::AddStorageTokenToContext(ctx, *token), kStorageCallTimeout);
    base::CancelOnExit guard(cancel);
    common::CallContext call(call_ctx);
    auto reply = run_.storage->UpdateVolumeHash(call.get(), req);
    if (!reply.ok()) return Wrapf(reply.status(), "failed to send storage update hash request");
    log::Info("Volume stamped", "mountpoint", volume_.Mountpoint, "stamp", *stamp);
    return base::OkStatus();
  });
}

// Takes the volume through one attempt: reset the old error reports, prepare the index for the
// backup type, stamp it, open a view, build and compare the tree, then send the changes. Errors on
// single paths go to the reporter and don't end the attempt. The locals' order of declaration
// matters, since they are torn down in reverse: view, companions, index, and the attempt's context
// last.
base::Status VolumeAttempt::Run(bool useSnapshot) {
  refused_ = base::OkStatus();
  // A child of the backup's context: cancelling it ends this attempt alone, while a cancellation
  // of the whole backup reaches it too.
  auto [ctx, attemptCancel] = base::WithCancel(run_.backupCtx);
  // Runs last on every way out.
  base::CancelOnExit cancelAttempt(attemptCancel);

  const dt::BackupType type = run_.BackupTypeOf(volume_.GUID);
  log::Info("Starting processing volume", "guid", volume_.GUID, "mountpoint", volume_.Mountpoint,
            "backup", dt::BackupType_Name(type));
  // Leaves before the index is opened, so an ignored volume is neither stamped nor scanned.
  if (type == dt::IGNORE) return base::OkStatus();

  notifier_.SetState(status::StateBackupScanning);
  auto opened = tree::CreateSQLiteVolumeTreeIndex(volume_.Mountpoint, false);
  if (!opened.ok()) return Wrapf(opened.status(), "failed to create volume tree data provider");
  std::unique_ptr<tree::VolumeTreeIndex> index = std::move(*opened);
  IndexCloser indexCloser{index.get()};

  // The companions; Stop runs before the index is closed (declared after it).
  VolumeReporter reporter({.request = &request_,
                           .volumeID = volume_.GUID,
                           .mountpoint = volume_.Mountpoint,
                           .volumeIndex = volume_index_,
                           .volumeCount = static_cast<int>(run_.volumes.size()),
                           .attemptCtx = ctx,
                           .backupCancel = run_.backupCancel,
                           .commander = run_.commander.get(),
                           .storage = run_.storage.get(),
                           .statusNotifier = &notifier_,
                           .index = index.get()});
  reporter.scanning = true;
  reporter.degraded = false;
  struct ReporterStopper {
    VolumeReporter& r;
    ~ReporterStopper() { r.Stop(); }
  } reporterStopper{reporter};
  if (base::Status s = reporter.StartSpeedometer(); !s.ok()) return s;

  // Discard the storage's earlier reports for the volume, re-sending the carried-over ones.
  {
    // On a volume's first run the carried-over list is empty, so this only clears what the storage
    // had. On a second run the list can hold the first run's snapshot failure, which would be lost
    // with the discarded reports if it weren't sent again here.
    dt::SendBackupErrorsRequest req;
    req.set_backup_uuid(request_.BackupID);
    req.set_volume_uuid(volume_.GUID);
    req.set_asset_uuid(request_.AgentID);
    req.set_key(request_.EncryptionKey);
    req.set_discard(true);
    for (const base::Status& e : run_.attemptCarryOverErrors) {
      auto* out = req.add_errors();
      out->set_text(e.message());
      out->set_warning(false);
    }
    auto token = getStorageToken(ctx, run_.storageToken, request_.BackupID, *run_.commander);
    if (!token.ok()) return Wrapf(token.status(), "failed to get storage token");
    run_.storageToken = *token;
    auto [call_ctx, cancel] = base::WithTimeout(
        common::AddStorageTokenToContext(ctx, run_.storageToken), kStorageCallTimeout);
    base::CancelOnExit guard(cancel);
    common::CallContext call(call_ctx);
    auto reply = run_.storage->SendBackupErrors(call.get(), req);
    if (!reply.ok()) return Wrapf(reply.status(), "failed to reset backup errors");
  }
  {
    // Keeps the local counter in step with the list just sent: with one snapshot failure carried
    // over, both start at 1.
    const uint64_t count = run_.attemptCarryOverErrors.size();
    base::Status s = helpers::SetBackupErrorCount(request_.BackupID, count, *index);
    if (!s.ok()) return Wrapf(s, "failed to reset backup error count");
  }
  // Started only after both resets, so that errors from this attempt aren't wiped together with
  // the old ones.
  if (base::Status s = reporter.StartConsumers(); !s.ok()) return s;
  if (base::Status s = reporter.StartUpdater(); !s.ok()) return s;

  std::optional<int64_t> resetAfter;
  switch (type) {
    case dt::FULL: {
      base::Status s =
          index->WithTransaction(ctx, [&](tree::VolumeTreeIndexRepository& repo) -> base::Status {
            // Emptying the index and writing the ID again share one transaction, so the index
            // isn't left without its identity in between.
            if (base::Status r = tree::ResetIndex(ctx, repo); !r.ok()) return r;
            return repo.SetVolumeID(volume_.GUID);
          });
      if (!s.ok()) return Wrapf(s, "failed to delete volume tree");
      // The reset is done once per backup. If the attempt has to run again, it goes on from the
      // index as an incremental one instead of emptying it and sending acknowledged files a second
      // time.
      run_.SetBackupType(volume_.GUID, dt::INCREMENTAL);
      break;
    }
    case dt::INCREMENTAL:
      break;
    case dt::TIME_INCREMENTAL: {
      const auto& t = run_.createReply.previous_start_time();
      // Seconds and nanoseconds become one nanosecond count: 5 s and 20 ns give 5000000020.
      // Without a previous start time the value is 0, which still triggers the reset below, unlike
      // an empty resetAfter.
      resetAfter = run_.createReply.has_previous_start_time()
                       ? t.seconds() * 1000000000LL + t.nanos()
                       : int64_t{0};
      break;
    }
    default:
      return base::OkStatus();
  }

  // Comes after a full reset, so the emptied index gets its new stamp, and before any file is
  // sent.
  if (base::Status s = Stamp(ctx, *index); !s.ok()) return Wrapf(s, "failed to stamp volume tree");

  // The view: a snapshot where asked for, else the live volume.
  std::shared_ptr<filesystem::Filesystem> view;
  if (useSnapshot) {
    auto snap = filesystem::CreateSnapshotFilesystem(volume_.Mountpoint, host_.snapshots);
    if (snap.ok()) {
      view = std::move(*snap);
      if (host_.wrapView) view = host_.wrapView(std::move(view), true);
    } else {
      reporter.degraded = true;
      log::Warn("Got snapshotting error, falling back to snapshotless reader", "error",
                snap.status());
      // Reported now and also carried over: a second run makes the storage discard its list, and
      // this failure has to appear in it again.
      base::Status err =
          Wrapf(snap.status(), fmt::format("failed to create volume {} snapshot", volume_.GUID));
      (void)Report(ctx, reporter, err);
      run_.attemptCarryOverErrors.push_back(err);
    }
  } else {
    // Running live is degraded only where a snapshot was possible. The second run of a
    // snapshot-capable volume gets true; a volume that never supports snapshots gets false.
    reporter.degraded = snapshotting_;
  }
  // Reached when no snapshot was asked for and also when creating one failed; the empty pointer
  // marks both.
  if (!view) {
    view = filesystem::CreateRelativeFilesystem(volume_.Mountpoint);
    if (host_.wrapView) view = host_.wrapView(std::move(view), false);
  }
  struct ViewCloser {
    std::shared_ptr<filesystem::Filesystem>& view;
    VolumeReporter& reporter;
    ~ViewCloser() {
      // The view goes first, then the companions (their Stop is idempotent).
      if (base::Status s = view->Close(); !s.ok()) {
        log::Warn("Failed to close volume reader", "error", s);
      }
      reporter.Stop();
    }
  } viewCloser{view, reporter};
  log::Debug("Volume filesystem reader is created", "guid", volume_.GUID);

  const base::Status unavailable = base::Status::FromKind(ErrAttemptFilesystemUnavailable);
  std::shared_ptr<tree::Node> root;
  {
    auto filter =
        std::make_shared<const tree::PathFilter>(request_.CreatePathFilter(volume_.Mountpoint));
    // The loop takes errors until the queue ends, and only then is the root read, so an excluded
    // path is reported before the comparison starts.
    std::unique_ptr<tree::TreeBuild> build = tree::BuildTree(ctx, view, filter);
    while (std::optional<base::Status> e = build->Errors().Recv()) {
      // When the attempt was cancelled because the filesystem went away, that cause is returned
      // instead of the plain cancellation. Backup looks for it to decide on a second run.
      if (base::Is(*e, base::kCanceled) || base::Is(*e, base::kDeadlineExceeded)) {
        base::Status cause = ctx.Cause();
        if (base::Is(cause, ErrAttemptFilesystemUnavailable)) return cause;
        return *e;
      }
      base::Status traversal = Wrapf(*e, fmt::format("failed to traverse volume {}", volume_.GUID));
      if (tree::IsBuildTreeWarning(*e)) {
        log::Warn("Warning while traversing filesystem, path will be excluded", "error", *e);
        (void)Report(ctx, reporter, backupWarning(traversal));
        continue;
      }
      log::Warn("Error while traversing filesystem, path will be excluded", "error", *e);
      (void)Report(ctx, reporter, traversal);
      // An error on one path may mean that the whole view is gone. Cancelling with this cause
      // stops the attempt early; otherwise the files missing from the tree would look like
      // changes. The loop goes on to take the remaining errors.
      if (!view->IsAvailable()) {
        log::Warn("Filesystem is not available, backup attempt will restart");
        attemptCancel(unavailable);
      }
    }
    // Catches the case where the error queue ended without passing on the cancellation itself; the
    // tree would then be incomplete.
    if (ctx.Done() && base::Is(ctx.Cause(), ErrAttemptFilesystemUnavailable)) return ctx.Cause();
    root = build->Root();
  }
  log::Debug("Filesystem tree built", "children", root->Children.size());

  if (resetAfter) {
    // Needs the finished tree, so it can't be done in the switch above. The type changes only
    // after it succeeds, and a second run then skips this step.
    if (base::Status s = tree::ResetTreeAfter(ctx, root, *index, *resetAfter); !s.ok()) {
      return Wrapf(s, "failed to reset filesystem tree");
    }
    log::Info("Volume changes reset", "after", *resetAfter);
    run_.SetBackupType(volume_.GUID, dt::INCREMENTAL);
  }

  auto compared = tree::CompareTree(ctx, root, *index);
  if (!compared.ok()) return Wrapf(compared.status(), "failed to compare filesystem tree");
  std::vector<tree::Change> changes = std::move(*compared);
  log::Debug("Volume changes built", "changes", changes.size());

  // Both totals are taken here because the list is moved into the read stage below.
  const uint64_t totalBytes = tree::ChangedBytes(changes);
  const uint64_t totalFiles = changes.size();
  reporter.scanning = false;
  notifier_.SetState(status::StateBackupRunning);
  (void)helpers::ResumeBackupStats(*index, {.BackupID = request_.BackupID,
                                            .Degraded = reporter.degraded.load(),
                                            .TotalFiles = totalFiles,
                                            .TotalBytes = totalBytes});
  log::Info("Sending volume changes", "guid", volume_.GUID, "mountpoint", volume_.Mountpoint);

  // The pipeline: every stage runs in a task of the group; all of them end before the view, the
  // error queue and the index go.
  TreeLock lock;
  base::TaskGroup wg;
  // Bundles pass through five stages: read, bundle, invalidate, send, acknowledge. The stages run
  // at the same time and share the tree's nodes, so the three that are given the lock use the same
  // one. The index is handed to the stages on both sides of the upload: invalidation before it,
  // acknowledgement after it.
  auto read = createReadPipe(ctx, wg, *index, view, reporter.errs(), attemptCancel,
                             std::move(changes), lock);
  auto bundled = createBundlePipe(ctx, wg, read, request_.AgentID, request_.EncryptionKey,
                                  request_.BackupID, volume_.GUID, totalBytes, reporter.errs());
  auto invalidated = createInvalidatePipe(ctx, wg, bundled, *index, reporter.errs(), lock);
  auto sent = createSendPipe(ctx, run_.backupCancel, wg, invalidated, request_.BackupID,
                             request_.AccessToken, request_.StorageHost, request_.CommanderHost,
                             connector_, reporter.crashlight(), getStorageToken,
                             [this, attemptCancel](const base::Status& err) {
                               // Read after the group's Wait, which orders it after this write.
                               refused_ = err;
                               // The refusal becomes the cause of the cancelled context, which is
                               // how Run comes to return it once the stages have ended.
                               attemptCancel(err);
                             });
  if (!sent.ok()) {
    // The earlier stages are already running with references to the lock, the view and the index.
    // They have to be cancelled and waited for before this return destroys those.
    attemptCancel();
    (void)wg.Wait();
    return Wrapf(sent.status(), "failed to create send pipe");
  }
  createAcknowledgePipe(ctx, wg, *sent, request_.BackupID, *index, history_, reporter.stater(),
                        reporter.errs(), lock);
  (void)wg.Wait();
  // The stages' outcome is read from the context, not from the group: a cancelled attempt returns
  // its cause. Errors on single files went through the error queue and leave the result OK.
  if (ctx.Done()) return ctx.Cause();
  return base::OkStatus();
}

// Counts one error in the volume's statistics of `backupID`, so that the commander's report shows
// the volume's failure. Best effort: a failure is logged.
void countVolumeError(const filesystem::Volume& v, const std::string& backupID) {
  auto opened = tree::CreateSQLiteVolumeTreeIndex(v.Mountpoint, false);
  if (!opened.ok()) {
    log::Warn("Failed to count the volume's failure", "guid", v.GUID, "error", opened.status());
    return;
  }
  std::unique_ptr<tree::VolumeTreeIndex> index = std::move(*opened);
  IndexCloser closer{index.get()};
  (void)helpers::UpdateBackupStats(*index, {.BackupID = backupID, .ErrorCount = 1});
}

// Reports the finished backup to the commander, with each volume's statistics from its index.
base::Status finalizeWithCommander(const BackupRequest& request, BackupRunState& run) {
  StatsTotals totals;
  std::vector<controlrpc::FinalizeBackupRequest::Volume> report;
  for (const filesystem::Volume& v : run.volumes) {
    base::Status s = collectVolumeStats(v, request.BackupID, totals, report);
    // A missing index is passed over silently and other failures are logged; either way the report
    // goes out without that volume.
    if (!s.ok() && !base::Is(s, base::kNotFound)) {
      log::Warn("Failed to load volume stats", "guid", v.GUID, "mountpoint", v.Mountpoint, "error",
                s);
    }
  }
  controlrpc::FinalizeBackupRequest fin;
  fin.set_backup_id(request.BackupID);
  fin.set_selection_size_bytes(totals.bytes);
  fin.set_actual_sent_size_bytes(totals.sent);
  fin.set_file_count(totals.files);
  fin.set_duration_seconds(totals.seconds);
  fin.set_error_count(totals.errors);
  for (auto& e : report) *fin.add_volumes() = std::move(e);
  *fin.mutable_capabilities() = run.createReply.capabilities();

  auto authorized = run.commander->Authorize(run.backupCtx);
  if (!authorized.ok()) return Wrapf(authorized.status(), "failed to authorize commander client");
  common::CallContext call(*authorized);
  auto reply = run.commander->FinalizeBackup(call.get(), fin);
  if (!reply.ok()) return Wrapf(reply.status(), "failed to send commander finalize backup request");
  return base::OkStatus();
}

}  // namespace

// Runs the volumes in order and finalizes with the storage, then with the commander. A volume the
// storage refused is skipped and named in the returned error, although the backup is finalized.
// Other volume failures end the backup at once, without finalizing it. Each volume's index is
// opened before the storage hears of the backup, so one that can't be read stops everything early.
base::Status Backup(const base::Context& ctx, const BackupRequest& request,
                    status::StatusNotifier& statusNotifier, BackupHistoryProvider& backupHistory,
                    helpers::ServiceConnector& serviceCreator, const BackupHost& host) {
  BackupRunState run(ctx);

  auto commander = serviceCreator.CreateCommanderClient(request.CommanderHost);
  if (!commander.ok()) return Wrapf(commander.status(), "failed to get commander client");
  run.commander = std::move(*commander);
  auto storage = serviceCreator.CreateStorageClient(request.StorageHost);
  if (!storage.ok()) return Wrapf(storage.status(), "failed to get storage client");
  run.storage = std::move(*storage);

  dt::CreateBackupRequest create;
  create.set_key(request.EncryptionKey);
  create.set_asset_uuid(request.AgentID);
  create.set_backup_uuid(request.BackupID);

  statusNotifier.SetState(status::StateBackupScanning);
  log::Info("Building list of volumes to backup");
  auto volumes = filesystem::GetVolumes(host.volumes);
  if (!volumes.ok()) return Wrapf(volumes.status(), "failed to enumerate volumes");
  for (filesystem::Volume& v : *volumes) {
    if (!request.IsVolumeIncluded(v.Mountpoint)) {
      log::Info("Volume is excluded from backup", "mountpoint", v.Mountpoint);
      continue;
    }
    auto loaded = loadVolumeStamp(v);
    if (!loaded.ok()) return Wrapf(loaded.status(), "failed to load volume tree stamp");
    auto [id, stamp] = std::move(*loaded);
    log::Info("Adding volume to backup", "guid", v.GUID, "mapped-guid", id, "mountpoint",
              v.Mountpoint, "fstype", v.Filesystem, "size", sinkkit::ReadableSize(v.TotalSize),
              "stamp", stamp);
    // From here on the volume goes by its recorded ID, in the create request, the backup types and
    // the reports. It has to be set before the copy into run.volumes.
    v.GUID = id;
    auto* sv = create.add_volumes();
    sv->set_guid(id);
    sv->set_fstype(v.Filesystem);
    sv->set_mountpoint(v.Mountpoint);
    sv->set_size(v.TotalSize);
    // The stamp left by an earlier backup; the attempt replaces it later with a new one.
    sv->set_hash(stamp);
    run.volumes.push_back(v);
  }

  auto token =
      getStorageToken(run.backupCtx, request.AccessToken, request.BackupID, *run.commander);
  if (!token.ok()) return Wrapf(token.status(), "failed to get storage token");
  run.storageToken = *token;
  {
    auto [call_ctx, cancel] = base::WithTimeout(
        common::AddStorageTokenToContext(run.backupCtx, run.storageToken), kStorageCallTimeout);
    base::CancelOnExit guard(cancel);
    common::CallContext call(call_ctx);
    auto reply = run.storage->CreateBackup(call.get(), create);
    if (!reply.ok() && dt::IsBackupFinalized(reply.status())) {
      // An earlier run of this backup finalized it with the storage and stopped before it told
      // the commander: without this the backup could never be finished nor a new one started.
      log::Warn("Storage already finalized the backup, finalizing it with C&C", "backupId",
                request.BackupID);
      return finalizeWithCommander(request, run);
    }
    if (!reply.ok()) return Wrapf(reply.status(), "failed to send storage create backup request");
    run.createReply = std::move(*reply);
  }
  if (!run.createReply.has_volume_backup_types()) {
    return base::Status::Error("storage hasn't provided backup types");
  }

  std::vector<base::Status> refusedVolumes;
  for (size_t i = 0; i < run.volumes.size(); ++i) {
    const filesystem::Volume& v = run.volumes[i];
    // The list belongs to one volume: it is kept between that volume's two runs and emptied here,
    // so its errors aren't sent under the next volume's ID.
    run.attemptCarryOverErrors.clear();
    const bool snapshotting = filesystem::SnapshottingSupported(v.Mountpoint, host.snapshots);
    VolumeAttempt attempt(request, run, v, static_cast<int>(i), snapshotting, statusNotifier,
                          backupHistory, serviceCreator, host);
    base::Status s = attempt.Run(snapshotting);
    // At most two runs per volume. If a snapshot disappears during the scan, the first run ends
    // with this kind of error and the second reads the live volume. A volume that was read live
    // from the start isn't retried.
    if (!s.ok() && snapshotting && base::Is(s, ErrAttemptFilesystemUnavailable)) {
      s = attempt.Run(false);
    }
    // Applies only when the storage refused the volume and the backup itself goes on. If the whole
    // backup was cancelled, the error is returned below instead.
    if (!s.ok() && !attempt.refused().ok() && !run.backupCtx.Done()) {
      // Resending cannot help this volume: the others still get their backup.
      base::Status failure = Wrapf(s, fmt::format("failed to process volume {}", v.GUID));
      log::Error("Storage refused the volume, going on with the next one", "guid", v.GUID,
                 "mountpoint", v.Mountpoint, "error", failure);
      // Done before the final report, which reads this counter: a refused volume without other
      // errors is then reported with 1 and not 0.
      countVolumeError(v, request.BackupID);
      refusedVolumes.push_back(std::move(failure));
      continue;
    }
    if (!s.ok()) return Wrapf(s, fmt::format("failed to process volume {}", v.GUID));
  }

  {
    auto renewed =
        getStorageToken(run.backupCtx, request.AccessToken, request.BackupID, *run.commander);
    if (!renewed.ok()) return Wrapf(renewed.status(), "failed to get storage token");
    // The storage goes first. If the run stops between the two finalizing calls, the next
    // CreateBackup is answered as already finalized and only the commander's report is made up
    // for. In the opposite order the commander could count a backup as finished that the storage
    // still holds open.
    dt::FinalizeBackupRequest req;
    req.set_backup_uuid(request.BackupID);
    auto [call_ctx, cancel] =
        base::WithTimeout(common::AddStorageTokenToContext(ctx, *renewed), kStorageCallTimeout);
    base::CancelOnExit guard(cancel);
    common::CallContext call(call_ctx);
    auto reply = run.storage->FinalizeBackup(call.get(), req);
    if (!reply.ok()) {
      return Wrapf(reply.status(), "failed to send storage finalize backup request");
    }
  }

  // Sent even when volumes were refused. If this report fails, its error is returned and the
  // refused volumes are named only in the log.
  RETURN_IF_ERROR(finalizeWithCommander(request, run));
  if (refusedVolumes.empty()) return base::OkStatus();
  // The general kind goes first, followed by one error per refused volume: two refused volumes
  // give three joined errors.
  refusedVolumes.insert(refusedVolumes.begin(), base::Status::FromKind(ErrBackupVolumesFailed));
  return base::Join(std::move(refusedVolumes));
}

}  // namespace agent::tasks
