// The one way every generated client of this project makes a unary call.
#ifndef ORVEL_PKG_COMMON_UNARY_H_
#define ORVEL_PKG_COMMON_UNARY_H_

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include "pkg/base/context.h"
#include "pkg/base/grpc_status.h"
#include "pkg/base/status.h"
#include "pkg/common/call_context.h"
#include "pkg/common/utf8check.h"

namespace common {

// Makes exactly one call of `method` on `stub` with the caller's context (deadline, metadata,
// credentials, compression) and `request`, adding nothing of its own. Returns the filled reply,
// or the call's error (with its gRPC code, message and details kept; see base::FromGrpcStatus)
// and no reply. Blocks until the call ends; cancelling `ctx` (TryCancel) ends it with CANCELLED.
// A request with a string field that is not valid UTF-8 is not sent: it fails at once with the
// error of CheckUTF8Strings, as the peers' encoder fails.
template <typename Stub, typename Request, typename Reply>
base::Result<Reply> CallUnary(Stub& stub,
                              grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&,
                                                           Reply*),
                              grpc::ClientContext* ctx, const Request& request) {
  if (base::Status bad = CheckUTF8Strings(request); !bad.ok()) return bad;
  Reply reply;
  grpc::Status s = (stub.*method)(ctx, request, &reply);
  if (!s.ok()) return base::FromGrpcStatus(s);
  return reply;
}

// The same call under a base::Context, through a CallContext (deadline, outgoing metadata,
// cancellation while the call runs). The context's end gives CANCELLED, or DEADLINE_EXCEEDED when
// its deadline passed.
template <typename Stub, typename Request, typename Reply>
base::Result<Reply> CallUnary(Stub& stub,
                              grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&,
                                                           Reply*),
                              const base::Context& ctx, const Request& request) {
  if (base::Status bad = CheckUTF8Strings(request); !bad.ok()) return bad;
  CallContext call(ctx);
  Reply reply;
  grpc::Status s = call.Finish((stub.*method)(call.get(), request, &reply));
  if (!s.ok()) return base::FromGrpcStatus(s);
  return reply;
}

}  // namespace common

#endif  // ORVEL_PKG_COMMON_UNARY_H_
