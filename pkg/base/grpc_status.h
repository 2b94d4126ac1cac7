// Conversions between grpc::Status and base::Status. The gRPC code, message and the serialized
// rich-error details ("grpc-status-details-bin") survive the trip in both directions.
#ifndef ORVEL_PKG_BASE_GRPC_STATUS_H_
#define ORVEL_PKG_BASE_GRPC_STATUS_H_

#include <grpcpp/support/status.h>

#include "pkg/base/status.h"

namespace base {

// OK for an OK status; otherwise an error carrying the code, message and details.
Status FromGrpcStatus(const grpc::Status& s);

// The gRPC status a server returns for `s`: the gRPC status found in `s` (code, message and
// details) when there is one; otherwise CANCELLED or DEADLINE_EXCEEDED for those kinds and
// UNKNOWN for the rest, with s.message() as the message.
grpc::Status ToGrpcStatus(const Status& s);

}  // namespace base

#endif  // ORVEL_PKG_BASE_GRPC_STATUS_H_
