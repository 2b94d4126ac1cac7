// The commander's client, its status codes and the detail naming the commander's current backup.
//
// The codes below mean what they say only on calls to the Control service: other services use
// the same numbers for other things (registerrpc::CodeNotPaired is 1001 too). Callers recognise
// a code by number with common::HasCode or the Is... helpers, which look through wrapped errors.
#ifndef ORVEL_PKG_CONTROLRPC_CLIENT_H_
#define ORVEL_PKG_CONTROLRPC_CLIENT_H_

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include <memory>

#include "pkg/base/status.h"
#include "pkg/common/rpcerror.h"
#include "pkg/controlrpc/control.grpc.pb.h"
#include "pkg/controlrpc/control.pb.h"

namespace controlrpc {

// Backups of the asset are paused (CreateBackup, ResumeBackup); on UpdateBackup the running
// backup is to be cancelled.
inline const grpc::StatusCode CodePaused = common::ServiceCode(1001);
// The service is under maintenance for the asset; fails the call like any other error.
inline const grpc::StatusCode CodeMaintenance = common::ServiceCode(1002);
// The commander holds another backup current (CreateBackup, ResumeBackup); carries a
// CurrentBackupDetail naming it.
inline const grpc::StatusCode CodeBackupIdMismatch = common::ServiceCode(1003);
// A backup is already in progress for the asset; as CodeBackupIdMismatch.
inline const grpc::StatusCode CodeBackupInProgress = common::ServiceCode(1004);
// The asset was deleted at the service (Sync).
inline const grpc::StatusCode CodeAssetDeleted = common::ServiceCode(1005);

// Ready-made errors of the codes above, made once and without details, for an implementation of
// the service (the project's test backup service) to return.
const grpc::Status& ErrCodePaused();        // "asset operations are paused"
const grpc::Status& ErrCodeMaintenance();   // "server maintenance is being performed on this asset"
const grpc::Status& ErrCodeAssetDeleted();  // "asset has been deleted"
// Status values to which the service adds a CurrentBackupDetail (WithCurrentBackupDetail).
const grpc::Status& StatusBackupIdMismatch();  // "backup ID mismatch"
const grpc::Status& StatusBackupInProgress();  // "backup already in progress for this asset"

// `status` with `detail` attached as its only rich-error detail.
grpc::Status WithCurrentBackupDetail(const grpc::Status& status, const CurrentBackupDetail& detail);

inline bool IsPaused(const base::Status& s) { return common::HasCode(s, CodePaused); }
inline bool IsMaintenance(const base::Status& s) { return common::HasCode(s, CodeMaintenance); }
inline bool IsBackupIdMismatch(const base::Status& s) {
  return common::HasCode(s, CodeBackupIdMismatch);
}
inline bool IsBackupInProgress(const base::Status& s) {
  return common::HasCode(s, CodeBackupInProgress);
}
inline bool IsAssetDeleted(const base::Status& s) { return common::HasCode(s, CodeAssetDeleted); }

// The error of ExtractCurrentBackupDetail when there is nothing to extract.
inline constexpr base::Kind kErrNoErrorDetail{"Could not find error detail"};

// The first CurrentBackupDetail, in detail order, of the gRPC status that `s` carries (also
// through wraps). Details of other types and details that do not decode are passed over.
// Fails with kErrNoErrorDetail when `s` is OK, carries no gRPC status, or has no such detail.
base::Result<CurrentBackupDetail> ExtractCurrentBackupDetail(const base::Status& s);

// The client of the Control service. Each operation makes exactly one unary call
// ("/controlrpc.Control/<Method>") with the caller's context, which carries the deadline, the
// metadata (the asset token "id") and the other call options; it adds no options, metadata or
// retries of its own. It blocks until the call ends (ClientContext::TryCancel ends it early) and
// returns the reply, or the call's error with its gRPC code, message and details kept.
// Thread-safe: one client may serve several threads over its one channel.
class ControlClient {
 public:
  virtual ~ControlClient() = default;

  virtual base::Result<SyncReply> Sync(grpc::ClientContext* ctx, const SyncRequest& req) = 0;
  virtual base::Result<AgentInfoReply> AgentInfo(grpc::ClientContext* ctx,
                                                 const AgentInfoRequest& req) = 0;
  virtual base::Result<GetEncryptionKeyReply> GetEncryptionKey(
      grpc::ClientContext* ctx, const GetEncryptionKeyRequest& req) = 0;
  virtual base::Result<CreateBackupReply> CreateBackup(grpc::ClientContext* ctx,
                                                       const CreateBackupRequest& req) = 0;
  virtual base::Result<UpdateBackupReply> UpdateBackup(grpc::ClientContext* ctx,
                                                       const UpdateBackupRequest& req) = 0;
  virtual base::Result<GetBackupTokenReply> GetBackupToken(grpc::ClientContext* ctx,
                                                           const GetBackupTokenRequest& req) = 0;
  virtual base::Result<ResumeBackupReply> ResumeBackup(grpc::ClientContext* ctx,
                                                       const ResumeBackupRequest& req) = 0;
  virtual base::Result<FinalizeBackupReply> FinalizeBackup(grpc::ClientContext* ctx,
                                                           const FinalizeBackupRequest& req) = 0;
  virtual base::Result<UpdateBackupHistoryReply> UpdateBackupHistory(
      grpc::ClientContext* ctx, const UpdateBackupHistoryRequest& req) = 0;
  virtual base::Result<NextTaskReply> NextTask(grpc::ClientContext* ctx,
                                               const NextTaskRequest& req) = 0;
  virtual base::Result<UpdateTaskReply> UpdateTask(grpc::ClientContext* ctx,
                                                   const UpdateTaskRequest& req) = 0;
  virtual base::Result<FinalizeTaskReply> FinalizeTask(grpc::ClientContext* ctx,
                                                       const FinalizeTaskRequest& req) = 0;
  virtual base::Result<GetRecoveryDataReply> GetRecoveryData(grpc::ClientContext* ctx,
                                                             const GetRecoveryDataRequest& req) = 0;
  virtual base::Result<AgentLogReply> AgentLog(grpc::ClientContext* ctx,
                                               const AgentLogRequest& req) = 0;
  virtual base::Result<UpdateRestoreReply> UpdateRestore(grpc::ClientContext* ctx,
                                                         const UpdateRestoreRequest& req) = 0;
  virtual base::Result<FinalizeRestoreReply> FinalizeRestore(grpc::ClientContext* ctx,
                                                             const FinalizeRestoreRequest& req) = 0;
};

// A ControlClient over `channel`, which it shares and never closes.
std::unique_ptr<ControlClient> NewControlClient(std::shared_ptr<grpc::ChannelInterface> channel);

}  // namespace controlrpc

#endif  // ORVEL_PKG_CONTROLRPC_CLIENT_H_
