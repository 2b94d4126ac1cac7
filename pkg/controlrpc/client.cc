/*
 * Builds the shared error statuses of the Control service, attaches and reads back the detail
 * naming the current backup, and forwards client operations to the generated stub. Each status
 * accessor creates its object on the first call through Make and hands out the same object
 * afterwards. The class behind NewControlClient holds one stub and sends its operations through
 * common::CallUnary, so replies and errors are treated alike for all of them.
 */
#include "pkg/controlrpc/client.h"

#include "pkg/common/unary.h"

namespace controlrpc {

namespace {

const grpc::Status& Make(grpc::StatusCode code, const char* message) {
  // Deliberately leaked: made once, read from any thread until exit.
  return *new grpc::Status(code, message);
}

}  // namespace

const grpc::Status& ErrCodePaused() {
  // Initialising a function-local static is thread-safe, so concurrent first calls still run Make
  // once.
  static const grpc::Status& s = Make(CodePaused, "asset operations are paused");
  return s;
}
const grpc::Status& ErrCodeMaintenance() {
  static const grpc::Status& s =
      Make(CodeMaintenance, "server maintenance is being performed on this asset");
  return s;
}
const grpc::Status& ErrCodeAssetDeleted() {
  static const grpc::Status& s = Make(CodeAssetDeleted, "asset has been deleted");
  return s;
}
const grpc::Status& StatusBackupIdMismatch() {
  static const grpc::Status& s = Make(CodeBackupIdMismatch, "backup ID mismatch");
  return s;
}
const grpc::Status& StatusBackupInProgress() {
  static const grpc::Status& s =
      Make(CodeBackupInProgress, "backup already in progress for this asset");
  return s;
}

grpc::Status WithCurrentBackupDetail(const grpc::Status& status,
                                     const CurrentBackupDetail& detail) {
  return common::WithDetails(status, {&detail});
}

base::Result<CurrentBackupDetail> ExtractCurrentBackupDetail(const base::Status& s) {
  for (const auto& detail : common::DecodeDetails(s)) {
    // A message type has one descriptor per pool, so comparing pointers is a type check. It must
    // come before CopyFrom, which aborts on a message of another type.
    if (detail->GetDescriptor() != CurrentBackupDetail::descriptor()) continue;
    CurrentBackupDetail out;
    out.CopyFrom(*detail);
    return out;
  }
  return base::Status::FromKind(kErrNoErrorDetail);
}

namespace {

class GrpcControlClient final : public ControlClient {
 public:
  explicit GrpcControlClient(std::shared_ptr<grpc::ChannelInterface> channel) : stub_(channel) {}

// The pasted name also selects the message types: Sync expands to a method taking SyncRequest and
// returning SyncReply. An operation whose messages are named differently cannot be listed here.
#define ORVEL_CONTROL_METHOD(Method)                                                       \
  base::Result<Method##Reply> Method(grpc::ClientContext* ctx, const Method##Request& req) \
      override {                                                                           \
    return common::CallUnary(stub_, &Control::Stub::Method, ctx, req);                     \
  }
  ORVEL_CONTROL_METHOD(Sync)
  ORVEL_CONTROL_METHOD(AgentInfo)
  ORVEL_CONTROL_METHOD(GetEncryptionKey)
  ORVEL_CONTROL_METHOD(CreateBackup)
  ORVEL_CONTROL_METHOD(UpdateBackup)
  ORVEL_CONTROL_METHOD(GetBackupToken)
  ORVEL_CONTROL_METHOD(ResumeBackup)
  ORVEL_CONTROL_METHOD(FinalizeBackup)
  ORVEL_CONTROL_METHOD(UpdateBackupHistory)
  ORVEL_CONTROL_METHOD(NextTask)
  ORVEL_CONTROL_METHOD(UpdateTask)
  ORVEL_CONTROL_METHOD(FinalizeTask)
  ORVEL_CONTROL_METHOD(GetRecoveryData)
  ORVEL_CONTROL_METHOD(AgentLog)
  ORVEL_CONTROL_METHOD(UpdateRestore)
  ORVEL_CONTROL_METHOD(FinalizeRestore)
#undef ORVEL_CONTROL_METHOD

 private:
  Control::Stub stub_;
};

}  // namespace

std::unique_ptr<ControlClient> NewControlClient(std::shared_ptr<grpc::ChannelInterface> channel) {
  return std::make_unique<GrpcControlClient>(std::move(channel));
}

}  // namespace controlrpc
