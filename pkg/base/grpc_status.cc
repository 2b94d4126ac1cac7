/*
 * Translates between the two status types; on the way out, a gRPC status found anywhere inside the
 * error takes precedence over its kinds.
 */
#include "pkg/base/grpc_status.h"

namespace base {

Status FromGrpcStatus(const grpc::Status& s) {
  if (s.ok()) return Status();
  return Status::FromGrpc(static_cast<int>(s.error_code()), s.error_message(), s.error_details());
}

grpc::Status ToGrpcStatus(const Status& s) {
  if (s.ok()) return grpc::Status::OK;
  if (auto code = GrpcCode(s)) {
    return grpc::Status(static_cast<grpc::StatusCode>(*code), GrpcMessage(s), GrpcDetails(s));
  }
  // Is looks through wraps and joins, so a wrapped kCanceled still maps to CANCELLED.
  if (Is(s, kCanceled)) return grpc::Status(grpc::StatusCode::CANCELLED, s.message());
  if (Is(s, kDeadlineExceeded))
    return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, s.message());
  return grpc::Status(grpc::StatusCode::UNKNOWN, s.message());
}

}  // namespace base
