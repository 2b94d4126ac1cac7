// The records that the parts of one backup share: the request a run starts from, with the rules
// that decide which volumes and paths take part, and the state the run owns for its whole length
// and hands to its volume attempts.
#ifndef ORVEL_PKG_AGENT_TASKS_BACKUP_REQUEST_H_
#define ORVEL_PKG_AGENT_TASKS_BACKUP_REQUEST_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/agent/tasks/backup_errors.h"
#include "pkg/agent/tasks/helpers/clients.h"
#include "pkg/base/context.h"
#include "pkg/base/status.h"
#include "pkg/controlrpc/control.pb.h"
#include "pkg/datatransport/datatransport.pb.h"
#include "pkg/filesystem/volumes.h"
#include "pkg/tree/filter.h"

namespace agent::tasks {

// The input of a backup run, filled by the backup runner from the commander's approval.
//
// It holds the storage token and the data-encryption key: never log it whole (there is no
// formatter for it on purpose); log the fields that are needed by name.
struct BackupRequest {
  std::string CommanderHost;  // "commander": the commander address
  std::string StorageHost;    // "storage": the storage address from the approval
  std::string AccessToken;    // "token": the storage token of the approval
  std::string AgentID;        // "agentID": the asset identifier
  std::string BackupID;       // "backupID"
  std::string EncryptionKey;  // "key": handed to the storage with every request carrying `key`
  // "policy": the policy in force; only its inclusions and exclusions are read here.
  controlrpc::BackupPolicy Policy;

  // The JSON object with the keys above in this order, every one present; the policy in its
  // stored JSON form (common::MarshalJSON). Fails only when the policy cannot be written.
  base::Result<std::string> ToJSON() const;
  // Reads that object: missing keys leave the zero value, unknown keys are ignored. Fails with
  // kInvalidArgument for text that is not such an object or a value of the wrong type.
  static base::Result<BackupRequest> FromJSON(std::string_view text);

  // Whether the volume mounted at `mountpoint` takes part. Mount point and patterns are compared
  // lower-cased (filesystem::GetComparablePath). An exclusion equal to the mount point keeps it
  // out; otherwise, without inclusions, it is in; with inclusions it is in when one of them equals
  // the mount point, begins with "*", or begins with the mount point's text. That last test is a
  // plain text prefix: an inclusion "/homework/a" admits the volume at "/home", and every
  // inclusion that begins with "/" admits the root volume. Its path filter then narrows it.
  bool IsVolumeIncluded(std::string_view mountpoint) const;

  // The filter of the volume mounted at `mountpoint` for tree building: the include side holds
  // the policy's inclusions made relative to the volume (tree::GetRelativeInclusions, so naming
  // the mount point includes the whole volume) and is set whenever the policy has an inclusion,
  // even when none lies on this volume; the exclude side holds the policy's exclusions followed
  // by the default exclusions, and so always exists. The policy is not changed.
  tree::PathFilter CreatePathFilter(std::string_view mountpoint) const;
};

// What a backup run owns for its whole length and shares with its volume attempts, their
// reporting and the send stage. The run's task alone changes it, apart from backupCancel, which
// any task of the backup may call (thread-safe).
struct BackupRunState {
  // Starts the backup context as a child of `ctx`.
  explicit BackupRunState(const base::Context& ctx);
  // Cancels the backup context without a cause and closes both clients.
  ~BackupRunState();
  BackupRunState(const BackupRunState&) = delete;
  BackupRunState& operator=(const BackupRunState&) = delete;

  // The backup context, and the function that cancels it: the commander's or the storage's stop
  // request cancels the whole backup through it, with the service's error as the cause.
  base::Context backupCtx;
  base::CancelFunc backupCancel;

  std::unique_ptr<helpers::CommanderClient> commander;
  std::unique_ptr<helpers::StorageClient> storage;

  // The run's volumes in discovery order, each GUID replaced by the identifier recorded in the
  // volume's tracking index; every later step uses that identifier.
  std::vector<filesystem::Volume> volumes;

  // The storage's reply to CreateBackup: the backup-type table, previous_start_time and
  // capabilities. Attempts change entries of the table.
  datatransport::CreateBackupReply createReply;

  // The run's current storage token: the approval token, then the result of each renewal check
  // that the run and its attempts' error-discard calls keep.
  std::string storageToken;

  // For the volume being processed: the errors an attempt appends so that a retry reports them
  // again. Emptied before a volume's first attempt.
  std::vector<base::Status> attemptCarryOverErrors;

  // The type the storage chose for the volume; a volume missing from the table reads as IGNORE.
  datatransport::BackupType BackupTypeOf(const std::string& guid) const;
  void SetBackupType(const std::string& guid, datatransport::BackupType type);
};

}  // namespace agent::tasks

#endif  // ORVEL_PKG_AGENT_TASKS_BACKUP_REQUEST_H_
