// One approved backup, end to end: the volumes that take part, the storage's backup types, one
// attempt per volume (stamp, view, tree, comparison, the five-stage pipeline), the storage's and
// the commander's finalisation and the statistics report.
//
// A run that fails leaves the storage backup open; the runner resumes it later under the same
// backup identifier, and each volume then sends only what the storage did not acknowledge.
#ifndef ORVEL_PKG_AGENT_TASKS_BACKUP_H_
#define ORVEL_PKG_AGENT_TASKS_BACKUP_H_

#include <functional>
#include <memory>
#include <string>

#include "pkg/agent/status/status.h"
#include "pkg/agent/tasks/backup_history.h"
#include "pkg/agent/tasks/backup_request.h"
#include "pkg/agent/tasks/helpers/clients.h"
#include "pkg/base/context.h"
#include "pkg/base/status.h"
#include "pkg/base/time.h"
#include "pkg/filesystem/filesystem.h"
#include "pkg/filesystem/snapshot.h"
#include "pkg/filesystem/volumes.h"

namespace agent::tasks {

// The time-outs of the storage calls of a run and its attempts.
inline constexpr base::Duration kStorageCallTimeout = std::chrono::seconds(600);

// Where a run finds the host's volumes and its snapshot driver (tests point them at loop
// volumes and the stand-in driver).
struct BackupHost {
  filesystem::HostPaths volumes;
  filesystem::SnapshotOptions snapshots;
  // Tests only: wraps each view an attempt reads a volume through (`snapshot` tells which kind),
  // to make it fail. Null: the views are used as they are.
  std::function<std::shared_ptr<filesystem::Filesystem>(std::shared_ptr<filesystem::Filesystem>,
                                                        bool snapshot)>
      wrapView;
};

// Runs the backup the commander approved in `request`. OK means complete: every included volume
// went through its attempt, the storage finalised the backup and the commander got the
// statistics. Each volume is read through a snapshot where the host supports one; a volume whose
// view turned unavailable is tried once more without. Any failure ends the run and comes back
// wrapped ("failed to process volume <id> - ...", "failed to send storage create backup request -
// ...", ...); a backup cancelled by the commander or the storage ends with their error as the
// cause.
base::Status Backup(const base::Context& ctx, const BackupRequest& request,
                    status::StatusNotifier& statusNotifier, BackupHistoryProvider& backupHistory,
                    helpers::ServiceConnector& serviceCreator, const BackupHost& host = {});

}  // namespace agent::tasks

#endif  // ORVEL_PKG_AGENT_TASKS_BACKUP_H_
