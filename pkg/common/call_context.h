// The one way a base::Context becomes a gRPC call: CallContext owns the call's
// grpc::ClientContext for exactly the call's lifetime, with the context's deadline, its outgoing
// metadata and its cancellation; and the helpers that put outgoing metadata into a context.
#ifndef ORVEL_PKG_COMMON_CALL_CONTEXT_H_
#define ORVEL_PKG_COMMON_CALL_CONTEXT_H_

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/context.h"

namespace common {

inline constexpr char kIdentityMetadataKey[] = "id";
inline constexpr char kStorageTokenMetadataKey[] = "storage-token";

// Outgoing call metadata carried by a context.
using Metadata = std::vector<std::pair<std::string, std::string>>;

// A child of `ctx` whose outgoing metadata is exactly "id" = `token` (any metadata that `ctx`
// carried is replaced, not merged).
base::Context AddIdentityTokenToContext(const base::Context& ctx, std::string token);
// A child of `ctx` whose outgoing metadata is exactly "storage-token" = `token`.
base::Context AddStorageTokenToContext(const base::Context& ctx, std::string token);
// The outgoing metadata that `ctx` carries, or nullptr.
const Metadata* OutgoingMetadata(const base::Context& ctx);

// A grpc::ClientContext made from a base::Context, for one call:
//   CallContext call(ctx);
//   grpc::Status s = call.Finish(stub->Method(call.get(), request, &reply));
// It carries the context's outgoing metadata (each pair once) and its deadline (the time left on
// the context's clock, from now on the system clock). While the CallContext lives, the end of the
// context cancels the call (TryCancel), from whichever thread ends it; a context that has already
// ended cancels the call as it starts. The destructor waits for a cancellation running on another
// thread, so no cancellation reaches the grpc::ClientContext after it is gone.
//
// Not copyable or movable. Use from one thread, apart from the cancellation.
class CallContext {
 public:
  explicit CallContext(const base::Context& ctx);
  ~CallContext();
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;

  grpc::ClientContext* get() { return &call_; }
  grpc::ClientContext* operator->() { return &call_; }

  // The call's status as the context explains it: a call cut short because the context's deadline
  // passed (which the context's clock may see before gRPC does) gives DEADLINE_EXCEEDED, any
  // other status comes back as it is.
  grpc::Status Finish(grpc::Status status) const;

 private:
  const base::Context ctx_;
  grpc::ClientContext call_;
  // Declared after call_: it goes first, so it never cancels a destroyed call.
  std::optional<std::stop_callback<std::function<void()>>> cancel_;
};

}  // namespace common

#endif  // ORVEL_PKG_COMMON_CALL_CONTEXT_H_
