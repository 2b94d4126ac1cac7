// Errors and warnings of a running backup that the pipeline stages report.
#ifndef ORVEL_PKG_AGENT_TASKS_BACKUP_ERRORS_H_
#define ORVEL_PKG_AGENT_TASKS_BACKUP_ERRORS_H_

#include "pkg/base/chan.h"
#include "pkg/base/status.h"

namespace agent::tasks {

// A volume attempt cancels itself with this cause when its file-system view stops being
// available; the run then retries the volume once without a snapshot.
inline constexpr base::Kind ErrAttemptFilesystemUnavailable{
    "filesystem became unavailable during backup attempt"};

// A run whose storage refused some volume for good (the send stage gave it up) still goes on with
// the other volumes and finalises the backup; it then returns this kind joined with each such
// volume's failure. The backup is complete as far as it could go: it is not to be resumed.
inline constexpr base::Kind ErrBackupVolumesFailed{"backup finalized without some volumes"};

// Marks a report as a warning: sent to the storage with its warning flag and not counted in the
// backup's error count.
inline constexpr base::Kind kBackupWarning{"backup warning"};

// The report `err` as a warning. Its text is err's text; the kind of err itself is not kept
// below the mark (reports are only ever read for their text and the mark).
inline base::Status backupWarning(const base::Status& err) {
  return base::Status::FromKind(kBackupWarning, err.message());
}
inline bool IsBackupWarning(const base::Status& s) { return base::Is(s, kBackupWarning); }

// The attempt's error queue, without buffer: every error put there is reported to the storage
// service as an error of this backup (a warning when marked with backupWarning). Each put waits
// until the attempt's error consumer takes the report.
using ErrorQueue = base::Chan<base::Status>;

}  // namespace agent::tasks

#endif  // ORVEL_PKG_AGENT_TASKS_BACKUP_ERRORS_H_
