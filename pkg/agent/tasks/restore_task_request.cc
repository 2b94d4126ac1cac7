/*
 * Copies a restore task's payload field by field into the request a restore runs on. A missing
 * payload or a key that does not unwrap returns an error before the caller gets a request. What
 * the payload leaves out keeps the default of RestoreRequest.
 */
#include "pkg/agent/tasks/restore_task_request.h"

#include "pkg/common/timestamp.h"

namespace agent::tasks {

base::Result<RestoreRequest> RestoreRequestFromTask(const controlrpc::Task& task,
                                                    const std::string& commanderHost,
                                                    const security::RsaPrivateKey& privateKey,
                                                    const std::string& encryptionKey) {
  if (!task.has_restore()) return base::Status::Error("restore task - payload is nil");
  const controlrpc::RestoreTask& payload = task.restore();
  RestoreRequest req;
  req.StorageHost = payload.storage_deployment();
  req.CommanderHost = commanderHost;
  if (payload.has_backup_encryption_key_wrapped()) {
    auto key = security::UnwrapEncryptionKey(privateKey, payload.backup_encryption_key_wrapped());
    if (!key.ok()) {
      return base::Wrap(key.status(), "restore task - failed to unwrap encryption key");
    }
    req.EncryptionKey = key->str();
  } else {
    req.EncryptionKey = encryptionKey;
  }
  req.AccessToken = payload.access_token();
  req.AgentID = payload.backup_asset_id();
  req.BackupID = payload.backup_id();
  req.RestoreID = task.task_id();
  // Without a location Base stays unset, which means a restore in place. A location that is
  // present but empty is still set, and the restore refuses it as a relative path.
  if (payload.has_restore_location()) req.Base = payload.restore_location();
  req.Inclusions.assign(payload.inclusions().begin(), payload.inclusions().end());
  req.Exclusions.assign(payload.exclusions().begin(), payload.exclusions().end());
  req.PurgeUnrestored = payload.purge_unrestored();
  // The range is copied only with both ends present. MULTI_VERSION also needs seconds above zero
  // on both: 0 and 1500000000 are copied but leave the type alone.
  if (payload.has_first_backup_time() && payload.has_last_backup_time()) {
    req.FirstBackupTime = common::FromTimestamp(payload.first_backup_time());
    req.LastBackupTime = common::FromTimestamp(payload.last_backup_time());
    if (payload.first_backup_time().seconds() > 0 && payload.last_backup_time().seconds() > 0) {
      req.RestoreType = controlrpc::MULTI_VERSION;
    }
  }
  return req;
}

}  // namespace agent::tasks
