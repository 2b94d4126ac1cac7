/*
 * Gets a backup approved and keeps its storage token usable. Both functions follow the same path:
 * take a context from Authorize, run a single commander call on it, and return fields of the reply
 * or the wrapped error. RegisterBackup opens and closes its own client, while getStorageToken
 * borrows the caller's and leaves it open. The token from the first is what a caller then hands to
 * the second, which goes to the commander only when that token no longer serves.
 */
#include "pkg/agent/tasks/backup_approval.h"

#include <memory>
#include <utility>

#include "pkg/common/call_context.h"
#include "pkg/common/protojson.h"
#include "pkg/security/auth/authenticator.h"
#include "pkg/sinkkit/helpers.h"
#include "pkg/sinkkit/log/log.h"

namespace agent::tasks {

namespace {

namespace log = sinkkit::log;

// Closes the client on every way out.
struct CloseOnExit {
  // Holds a reference, so the client's owner has to be declared before the guard: locals die in
  // reverse order, and Close must run before the unique_ptr deletes the client.
  helpers::CommanderClient& client;
  ~CloseOnExit() { (void)client.Close(); }  // always OK
};

}  // namespace

base::Result<RegisterBackupResult> RegisterBackup(const base::Context& ctx,
                                                  const RegisterBackupRequest& request,
                                                  helpers::ServiceConnector& serviceCreator) {
  auto created = serviceCreator.CreateCommanderClient(request.CommanderHost);
  if (!created.ok()) return base::Wrap(created.status(), "failed to get commander client");
  std::unique_ptr<helpers::CommanderClient> commander = std::move(*created);
  CloseOnExit closer{*commander};

  // The identifier alone picks the path; a resume does not read request.Policy.
  if (!request.BackupID.empty()) {
    log::Info("Resuming backup", "backupId", request.BackupID);
    controlrpc::ResumeBackupRequest req;
    req.set_backup_id(request.BackupID);
    auto authorized = commander->Authorize(ctx);
    if (!authorized.ok()) {
      return base::Wrap(authorized.status(), "failed to authorize commander client");
    }
    common::CallContext call(*authorized);
    auto reply = commander->ResumeBackup(call.get(), req);
    if (!reply.ok()) {
      return base::Wrap(reply.status(), "failed to send commander resume backup request");
    }
    return RegisterBackupResult{.StorageHost = reply->storage_deployment(),
                                .BackupID = request.BackupID,
                                .AccessToken = reply->access_token()};
  }

  log::Info("Starting a new backup");
  // Hashed before Authorize, so a policy that cannot be hashed ends the attempt before any call
  // goes out.
  auto hash = common::MessageHash(&request.Policy);
  if (!hash.ok()) return base::Wrap(hash.status(), "failed to build policy hash");
  controlrpc::CreateBackupRequest req;
  req.set_backup_policy_hash(*hash);
  auto authorized = commander->Authorize(ctx);
  if (!authorized.ok()) {
    return base::Wrap(authorized.status(), "failed to authorize commander client");
  }
  common::CallContext call(*authorized);
  auto reply = commander->CreateBackup(call.get(), req);
  if (!reply.ok()) {
    return base::Wrap(reply.status(), "failed to send commander create backup request");
  }
  return RegisterBackupResult{.StorageHost = reply->storage_deployment(),
                              .BackupID = reply->backup_id(),
                              .AccessToken = reply->access_token()};
}

base::Result<std::string> getStorageToken(const base::Context& ctx, const std::string& token,
                                          const std::string& backupID,
                                          helpers::CommanderClient& commander) {
  security::auth::TokenExpiry expiry = security::auth::IsTokenExpired(token, ctx.clock());
  // An unreadable token falls through to the renewal just as an expired one does. With 600 s left
  // the token is returned here; with 240 s left it is replaced.
  if (!expiry.error.ok()) {
    log::Warn("Failed to check if token is expired", "error", expiry.error);
  } else if (!expiry.expired) {
    return token;
  }

  // One deadline spans both calls below: time spent in Authorize is taken from what GetBackupToken
  // has left.
  auto [call_ctx, cancel] = base::WithTimeout(ctx, sinkkit::GRPC_DEFAULT_TIMEOUT);
  base::CancelOnExit release(cancel);
  auto authorized = commander.Authorize(call_ctx);
  if (!authorized.ok()) {
    return base::Wrap(authorized.status(), "failed to authorize commander client");
  }
  controlrpc::GetBackupTokenRequest req;
  req.set_backup_id(backupID);
  common::CallContext call(*authorized);
  auto reply = commander.GetBackupToken(call.get(), req);
  if (!reply.ok()) return base::Wrap(reply.status(), "failed to send backup token request");
  return reply->access_token();
}

}  // namespace agent::tasks
