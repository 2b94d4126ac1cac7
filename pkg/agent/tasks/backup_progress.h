// What reports on a running volume attempt: four companions that the attempt starts in the order
// of its steps and stops in a fixed order on its way out.
//
//   - the speedometer (every second) feeds the status record with progress and speed, or with the
//     send stage's last transfer error while it holds one;
//   - the updater (every 90 s, the first time 90 s after it starts) sends the commander a progress
//     update, and cancels the whole backup when the commander answers 1001 (paused);
//   - the statistics writer applies every statistics delta to the volume's record, counting the
//     wall time between deltas as elapsed time;
//   - the error consumer counts each error report (warnings are not counted) and sends the
//     reports to the storage in batches of at most 512.
//
// Producers report errors on errs() (a warning wrapped in backupWarning), the acknowledge stage
// puts deltas on stater(), and the send stage calls crashlight() with its last transfer error
// (OK clears it). Both queues have no buffer: a producer waits until its report is taken.
// None of the companions ends the attempt: failures are logged and the next tick goes on.
#ifndef ORVEL_PKG_AGENT_TASKS_BACKUP_PROGRESS_H_
#define ORVEL_PKG_AGENT_TASKS_BACKUP_PROGRESS_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/agent/status/status.h"
#include "pkg/agent/tasks/backup_errors.h"
#include "pkg/agent/tasks/backup_request.h"
#include "pkg/agent/tasks/helpers/backup_stats.h"
#include "pkg/agent/tasks/helpers/clients.h"
#include "pkg/agent/tasks/pipeline.h"
#include "pkg/base/context.h"
#include "pkg/base/status.h"
#include "pkg/base/task_group.h"
#include "pkg/base/time.h"
#include "pkg/sinkkit/ticker.h"
#include "pkg/tree/index.h"

namespace agent::tasks {

inline constexpr base::Duration kSpeedometerInterval = std::chrono::seconds(1);
inline constexpr base::Duration kUpdaterInterval = std::chrono::seconds(90);
// The most error reports one SendBackupErrors call carries.
inline constexpr uint64_t kErrorBatchSize = 512;
// How many statistics deltas may wait for the writer.
inline constexpr size_t kStatsQueueSize = 1024;

// Stores the send stage's last transfer error; an OK status clears it.
using Crashlight = std::function<void(const base::Status& err)>;

// Holds one error (the send stage's last transfer error). Thread-safe.
class BackupErrorHolder {
 public:
  void Store(const base::Status& err) {
    std::lock_guard lock(mu_);
    err_ = err;
  }
  // OK when none is held.
  base::Status Load() const {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  mutable std::mutex mu_;
  base::Status err_;
};

// What the companions report on, all owned by the attempt and the run, which must outlive the
// reporter's Stop.
struct VolumeReportingOptions {
  const BackupRequest* request = nullptr;  // BackupID, AgentID, EncryptionKey, AccessToken
  std::string volumeID;                    // the identifier recorded in the volume's index
  std::string mountpoint;
  int volumeIndex = 0;  // in the run's list, from 0
  int volumeCount = 0;  // of the run's list
  base::Context attemptCtx;
  base::CancelFunc backupCancel;
  helpers::CommanderClient* commander = nullptr;
  helpers::StorageClient* storage = nullptr;
  status::StatusNotifier* statusNotifier = nullptr;
  tree::VolumeTreeIndex* index = nullptr;
};

// The companions of one volume attempt. The attempt calls, in the order of its steps:
// StartSpeedometer, StartConsumers, StartUpdater; then Stop on every way out (the destructor
// stops too), which stops the updater (waiting for a tick in progress, which may be inside an
// UpdateBackup call), closes errs(), waits for the error consumer's final flush and the
// statistics writer, and stops the speedometer. Tickers and waits run on attemptCtx's clock.
//
// The Start and Stop methods are for the attempt's task alone; scanning, degraded, crashlight,
// errs and stater may be used from any task.
class VolumeReporter {
 public:
  explicit VolumeReporter(VolumeReportingOptions options);
  ~VolumeReporter();
  VolumeReporter(const VolumeReporter&) = delete;
  VolumeReporter& operator=(const VolumeReporter&) = delete;

  // True until the tree comparison is done; the speedometer shows nothing meanwhile.
  std::atomic<bool> scanning{true};
  // The volume is read without the snapshot it could have had.
  std::atomic<bool> degraded{false};

  // Stores into the holder of the send stage's last transfer error.
  Crashlight crashlight();
  // The last speed the speedometer measured, in bytes per second (0 until it has one).
  uint64_t currentSpeed() const { return current_speed_.load(); }

  base::Status StartSpeedometer();
  // Starts the statistics writer and the error consumer; the statistics clock starts now.
  base::Status StartConsumers();
  base::Status StartUpdater();

  // The attempt's error queue and statistics queue (valid until the reporter goes; errs() is
  // closed by Stop).
  ErrorQueue& errs() { return errs_; }
  StatsQueue& stater() { return stater_; }

  void Stop();

 private:
  void SpeedometerTick();
  void UpdaterTick();
  void WriteStats();
  void ConsumeErrors();
  base::Status SendErrorBatch(std::vector<datatransport::Error>& batch);

  const VolumeReportingOptions o_;
  const base::Clock& clock_;
  BackupErrorHolder backup_error_;
  std::atomic<uint64_t> current_speed_{0};
  uint64_t last_progress_ = 0;  // the speedometer's own
  base::Time last_stat_time_;   // the statistics writer's own (set before it starts)

  ErrorQueue errs_{0};
  // Buffered so that the stages never wait for a commit of the writer, which sums what queued
  // meanwhile into one.
  StatsQueue stater_{kStatsQueueSize};
  std::unique_ptr<sinkkit::Ticker> speedometer_;
  std::unique_ptr<sinkkit::Ticker> updater_;
  std::unique_ptr<base::TaskGroup> consumers_;
};

}  // namespace agent::tasks

#endif  // ORVEL_PKG_AGENT_TASKS_BACKUP_PROGRESS_H_
