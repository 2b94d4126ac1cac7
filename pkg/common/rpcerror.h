// Service status codes and rich error details of the backup service's gRPC calls.
//
// A service refuses a call of its own kind with a gRPC status whose numeric code is 1001 or above.
// The same number means different things for different services, so every schema package
// declares its own codes (registerrpc::CodeNotPaired, controlrpc::CodePaused, ...) and a caller
// interprets a code only on its calls to that service. Codes are recognised by number alone,
// never by message text, and also after the error has been wrapped with context (base::Wrap):
// the gRPC status stays reachable through every wrap.
//
// Details travel in the standard rich-error form: a google.rpc.Status (code, message, repeated
// google.protobuf.Any) serialised into the "grpc-status-details-bin" trailer, which gRPC C++
// exposes as grpc::Status::error_details() and base::Status keeps as GrpcDetails().
//
// Every function here is stateless and thread-safe.
#ifndef ORVEL_PKG_COMMON_RPCERROR_H_
#define ORVEL_PKG_COMMON_RPCERROR_H_

#include <google/protobuf/message.h>
#include <grpcpp/support/status.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/base/status.h"

namespace common {

// A gRPC status code outside the standard range, as services declare them. gRPC C++ carries
// such codes in its StatusCode enum, whose declared values stop at 16; they are made at run time
// (not constexpr) because a constant evaluation may reject a value outside the declared ones.
inline grpc::StatusCode ServiceCode(int code) { return static_cast<grpc::StatusCode>(code); }

// The gRPC status code of a call's error: OK for OK, the code of the gRPC status that `s` carries
// (looked for through wraps and joins), or UNKNOWN (2) for an error without a gRPC status.
grpc::StatusCode CodeOf(const base::Status& s);

// True when `s` is an error whose gRPC code (see CodeOf) is `code`. OK never matches.
bool HasCode(const base::Status& s, grpc::StatusCode code);

// A status with the given code and message that carries `details`, each packed into an Any
// ("type.googleapis.com/" + full message name) inside a serialised google.rpc.Status.
grpc::Status WithDetails(grpc::StatusCode code, const std::string& message,
                         const std::vector<const google::protobuf::Message*>& details);
// The same, keeping the code and message of `status` (which must not be OK).
grpc::Status WithDetails(const grpc::Status& status,
                         const std::vector<const google::protobuf::Message*>& details);

// The details carried by the gRPC status of `s`, in their order, each decoded through the
// generated descriptor pool by the type named in its Any. Details of an unknown type and details
// that do not decode are passed over. Empty for OK, for an error without a gRPC status, and for
// details that are not a valid google.rpc.Status.
std::vector<std::unique_ptr<google::protobuf::Message>> DecodeDetails(const base::Status& s);

}  // namespace common

#endif  // ORVEL_PKG_COMMON_RPCERROR_H_
