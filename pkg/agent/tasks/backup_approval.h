// The commander's approval of a backup, and the storage token every storage call of a backup
// carries.
//
// No backup runs without the approval: RegisterBackup starts a new backup (presenting the hash of
// the policy the agent holds) or resumes the one whose identifier the agent kept from an
// unfinished run. The approval names the storage address and carries the backup's first storage
// token. Tokens expire: getStorageToken is asked before every storage call and renews a token
// that expires within five minutes. There is no token store: each caller keeps its own copy and
// decides whether a renewal replaces it.
#ifndef ORVEL_PKG_AGENT_TASKS_BACKUP_APPROVAL_H_
#define ORVEL_PKG_AGENT_TASKS_BACKUP_APPROVAL_H_

#include <string>

#include "pkg/agent/tasks/helpers/clients.h"
#include "pkg/base/context.h"
#include "pkg/base/status.h"
#include "pkg/controlrpc/control.pb.h"

namespace agent::tasks {

struct RegisterBackupRequest {
  std::string CommanderHost;
  std::string AgentID;   // not sent: the asset token identifies the agent
  std::string BackupID;  // empty for a new backup
  controlrpc::BackupPolicy Policy;
};

struct RegisterBackupResult {
  std::string StorageHost;
  std::string BackupID;
  std::string AccessToken;  // the first storage token of the backup (the approval token)
};

// Asks the commander at request.CommanderHost to resume request.BackupID (ResumeBackup; the
// result keeps the requested identifier, which the reply does not carry) or, without one, to
// start a new backup (CreateBackup with the policy's content hash). The calls run on `ctx` as it
// is, without a time-out of their own: a commander that does not answer holds this until `ctx`
// ends. Retries nothing. Failures, each wrapping its cause so that the service's status (paused
// 1001, mismatch 1003, in progress 1004, the current-backup detail) stays readable:
//   "failed to get commander client - ...", "failed to build policy hash - ...",
//   "failed to authorize commander client - ...",
//   "failed to send commander resume backup request - ...",
//   "failed to send commander create backup request - ...".
base::Result<RegisterBackupResult> RegisterBackup(const base::Context& ctx,
                                                  const RegisterBackupRequest& request,
                                                  helpers::ServiceConnector& serviceCreator);

// `token` itself while it stays valid for more than five minutes on ctx's clock (no call is
// made); otherwise a new storage token for `backupID` from the commander (GetBackupToken under a
// 600 s time-out derived from `ctx`). A token that cannot be read (empty, not a PS256 JWS) costs
// a warning and a renewal; one without an expiry claim is renewed silently. Stores nothing: the
// caller keeps the result if it wants it for its next call, and a failed renewal leaves the
// caller's token as it was. Failures: "failed to authorize commander client - ...",
// "failed to send backup token request - ...". Thread-safe (no state): every task of a backup
// may call it with its own copy of the token.
base::Result<std::string> getStorageToken(const base::Context& ctx, const std::string& token,
                                          const std::string& backupID,
                                          helpers::CommanderClient& commander);

}  // namespace agent::tasks

#endif  // ORVEL_PKG_AGENT_TASKS_BACKUP_APPROVAL_H_
