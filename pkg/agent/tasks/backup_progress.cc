#include "pkg/agent/tasks/backup_progress.h"

#include <optional>
#include <utility>
#include <vector>

#include "pkg/agent/tasks/backup_approval.h"
#include "pkg/common/call_context.h"
#include "pkg/common/timestamp.h"
#include "pkg/controlrpc/client.h"
#include "pkg/sinkkit/bundler.h"
#include "pkg/sinkkit/helpers.h"
#include "pkg/sinkkit/log/log.h"

namespace agent::tasks {

namespace {

namespace log = sinkkit::log;

}  // namespace

VolumeReporter::VolumeReporter(VolumeReportingOptions options)
    : o_(std::move(options)), clock_(o_.attemptCtx.clock()) {}

VolumeReporter::~VolumeReporter() { Stop(); }

Crashlight VolumeReporter::crashlight() {
  return [this](const base::Status& err) { backup_error_.Store(err); };
}

base::Status VolumeReporter::StartSpeedometer() {
  ASSIGN_OR_RETURN(speedometer_, sinkkit::CreateTicker(
                                     kSpeedometerInterval, [this] { SpeedometerTick(); }, clock_));
  return base::OkStatus();
}

base::Status VolumeReporter::StartConsumers() {
  last_stat_time_ = clock_.Now();
  // The consumers end when their queues close, never on a context: every report an attempt made
  // is counted and every delta written, also after the attempt was cancelled.
  consumers_ = std::make_unique<base::TaskGroup>();
  consumers_->Go([this](const base::Context&) {
    WriteStats();
    return base::OkStatus();
  });
  consumers_->Go([this](const base::Context&) {
    ConsumeErrors();
    return base::OkStatus();
  });
  return base::OkStatus();
}

base::Status VolumeReporter::StartUpdater() {
  ASSIGN_OR_RETURN(updater_, sinkkit::CreateTicker(
                                 kUpdaterInterval, [this] { UpdaterTick(); }, clock_));
  return base::OkStatus();
}

void VolumeReporter::Stop() {
  // The updater hands deltas to the statistics writer: it stops before the writer can end.
  updater_.reset();
  errs_.Close();
  if (consumers_) {
    (void)consumers_->Wait();  // the consumers never fail
    consumers_.reset();
  } else {
    stater_.Close();
  }
  speedometer_.reset();
}

void VolumeReporter::SpeedometerTick() {
  if (scanning.load()) return;
  if (base::Status err = backup_error_.Load(); !err.ok()) {
    o_.statusNotifier->SetError(status::StateBackupError, err.message());
    return;
  }
  auto [stats, has, err] = helpers::GetBackupStats(o_.request->BackupID, *o_.index);
  if (!err.ok()) {
    log::Warn("Failed to get backup stats", "error", err);
    return;
  }
  if (last_progress_ == 0) {
    last_progress_ = stats.ProcessedBytes;
    return;
  }
  // A record that reads lower than last time (replaced by another backup's, or rewritten) gives
  // no speed rather than a wrapped-around one.
  const uint64_t speed =
      stats.ProcessedBytes >= last_progress_ ? stats.ProcessedBytes - last_progress_ : 0;
  current_speed_.store(speed);
  last_progress_ = stats.ProcessedBytes;
  const float total = stats.TotalBytes == 0 ? 1.0f : static_cast<float>(stats.TotalBytes);
  const float progress = static_cast<float>(stats.ProcessedBytes) / total * 100.0f;
  o_.statusNotifier->SetProgressState(status::StateBackupRunning, progress, speed, stats.TotalBytes,
                                      stats.ProcessedBytes, stats.ActiveFile, std::nullopt);
}

void VolumeReporter::UpdaterTick() {
  log::Debug("Updating backup status");
  // Brings elapsed_time up to date.
  (void)stater_.Send(o_.attemptCtx, helpers::BackupStats{.BackupID = o_.request->BackupID});

  auto [stats, has, err] = helpers::GetBackupStats(o_.request->BackupID, *o_.index);
  if (!err.ok()) {
    log::Warn("Failed to get backup stats", "error", err);
    stats = helpers::BackupStats{};
  }
  log::Info("Volume backup is in progress", "guid", o_.volumeID, "mountpoint", o_.mountpoint,
            "scanning", scanning.load(), "degraded", degraded.load(), "files", stats.TotalFiles,
            "bytes", sinkkit::ReadableSize(stats.TotalBytes), "processed",
            sinkkit::ReadableSize(stats.ProcessedBytes), "sent",
            sinkkit::ReadableSize(stats.SentBytes));

  auto [call_ctx, cancel] = base::WithTimeout(o_.attemptCtx, sinkkit::GRPC_DEFAULT_TIMEOUT);
  base::CancelOnExit release(cancel);
  auto authorized = o_.commander->Authorize(call_ctx);
  if (!authorized.ok()) {
    log::Warn("failed to authorize commander client", "error", authorized.status());
    return;
  }
  controlrpc::UpdateBackupRequest req;
  req.set_backup_id(o_.request->BackupID);
  req.set_volume_count(o_.volumeCount);
  req.set_volume_id(o_.volumeIndex);
  req.set_volume_name(o_.mountpoint);
  req.set_total_size(static_cast<int64_t>(stats.TotalBytes));
  req.set_processed_size(static_cast<int64_t>(stats.ProcessedBytes));
  req.set_current_file(sinkkit::SanitizeUTF8(stats.ActiveFile));
  req.set_sent_size(static_cast<int64_t>(stats.SentBytes));
  req.set_changed_files(static_cast<int64_t>(stats.TotalFiles));
  req.set_error_count(static_cast<int64_t>(stats.ErrorCount));
  *req.mutable_agent_time() = common::ToTimestamp(clock_.Now());
  req.set_current_speed(static_cast<int64_t>(current_speed_.load()));
  if (base::Status held = backup_error_.Load(); !held.ok()) {
    req.set_current_error(sinkkit::SanitizeUTF8(held.message()));
  }

  common::CallContext call(*authorized);
  auto reply = o_.commander->UpdateBackup(call.get(), req);
  if (reply.ok()) return;  // the reply's token is not used
  if (controlrpc::IsPaused(reply.status())) {
    log::Info("Backup cancelation requested by C&C");
    o_.backupCancel(reply.status());
    return;
  }
  log::Warn("Failed to send commander update backup request", "error", reply.status());
}

void VolumeReporter::WriteStats() {
  // The deltas that queued while the last one was written go in one transaction: their sum is
  // the same figures, for one commit instead of one per acknowledged bundle.
  std::optional<helpers::BackupStats> held;
  while (true) {
    std::optional<helpers::BackupStats> delta = held ? std::move(held) : stater_.Recv();
    held.reset();
    if (!delta) break;
    while (std::optional<helpers::BackupStats> more = stater_.TryRecv()) {
      if (more->BackupID != delta->BackupID) {
        held = std::move(more);
        break;
      }
      helpers::AddBackupStatsDelta(*delta, *more);
    }
    const base::Time now = clock_.Now();
    // A wall clock set back counts as no time rather than as a wrapped-around one.
    const base::Duration elapsed = now.Sub(last_stat_time_);
    last_stat_time_ = now;
    delta->ElapsedTime = elapsed.count() > 0 ? static_cast<uint64_t>(elapsed.count()) : 0;
    (void)helpers::UpdateBackupStats(*o_.index, *delta);  // logs its own failure
  }
}

void VolumeReporter::ConsumeErrors() {
  sinkkit::Bundler<datatransport::Error> bundler(
      [this](std::vector<datatransport::Error>& batch) { return SendErrorBatch(batch); },
      kErrorBatchSize);
  while (std::optional<base::Status> report = errs_.Recv()) {
    const bool warning = IsBackupWarning(*report);
    if (!warning) {
      // The writer runs until this consumer closes stater_, so the hand-over cannot fail.
      (void)stater_.Send(base::Context::Background(),
                         helpers::BackupStats{.BackupID = o_.request->BackupID, .ErrorCount = 1});
    }
    datatransport::Error record;
    // A text that is not valid UTF-8 could never be sent, and would hold up every later batch.
    record.set_text(sinkkit::SanitizeUTF8(report->message()));
    record.set_warning(warning);
    if (base::Status s = bundler.Add(std::move(record), 1); !s.ok()) {
      log::Warn("Failed to send backup errors", "error", s);
    }
  }
  if (base::Status s = bundler.Flush(); !s.ok()) {
    log::Warn("Failed to send backup errors", "error", s);
  }
  stater_.Close();
}

base::Status VolumeReporter::SendErrorBatch(std::vector<datatransport::Error>& batch) {
  datatransport::SendBackupErrorsRequest req;
  req.set_backup_uuid(o_.request->BackupID);
  req.set_volume_uuid(o_.volumeID);
  req.set_asset_uuid(o_.request->AgentID);
  req.set_key(o_.request->EncryptionKey);
  req.set_discard(false);
  for (const datatransport::Error& e : batch) *req.add_errors() = e;

  // Once the attempt is over, a batch that cannot be sent counts as handled: it is dropped.
  const base::Context& ctx = o_.attemptCtx;
  auto token = getStorageToken(ctx, o_.request->AccessToken, o_.request->BackupID, *o_.commander);
  if (!token.ok()) {
    if (ctx.Done()) return base::OkStatus();
    return base::Wrap(token.status(), "failed to get storage token");
  }
  auto [call_ctx, cancel] = base::WithTimeout(ctx, sinkkit::GRPC_DEFAULT_TIMEOUT);
  base::CancelOnExit release(cancel);
  common::CallContext call(common::AddStorageTokenToContext(call_ctx, std::move(*token)));
  auto reply = o_.storage->SendBackupErrors(call.get(), req);
  if (!reply.ok()) {
    if (ctx.Done()) return base::OkStatus();
    return base::Wrap(reply.status(), "failed to send backup errors");
  }
  return base::OkStatus();
}

}  // namespace agent::tasks
