/*
 * Carries what a base::Context knows into a gRPC call. The two Add functions store their list
 * under one shared key, so the nearest one hides the other. The CallContext constructor copies
 * that list and the deadline into the call and ties cancellation to it, and Finish translates the
 * resulting status.
 */
#include "pkg/common/call_context.h"

#include <any>
#include <chrono>

namespace common {
namespace {

// The context value under which outgoing metadata travels.
constexpr char kOutgoingMetadataValueKey[] = "common.outgoing-metadata";

}  // namespace

base::Context AddIdentityTokenToContext(const base::Context& ctx, std::string token) {
  return base::WithValue(ctx, kOutgoingMetadataValueKey,
                         Metadata{{kIdentityMetadataKey, std::move(token)}});
}

base::Context AddStorageTokenToContext(const base::Context& ctx, std::string token) {
  return base::WithValue(ctx, kOutgoingMetadataValueKey,
                         Metadata{{kStorageTokenMetadataKey, std::move(token)}});
}

const Metadata* OutgoingMetadata(const base::Context& ctx) {
  const std::any* v = ctx.Value(kOutgoingMetadataValueKey);
  // The pointer form of any_cast gives nullptr for another type instead of throwing.
  return v == nullptr ? nullptr : std::any_cast<Metadata>(v);
}

CallContext::CallContext(const base::Context& ctx) : ctx_(ctx) {
  if (const Metadata* md = OutgoingMetadata(ctx); md != nullptr) {
    for (const auto& [key, value] : *md) call_.AddMetadata(key, value);
  }
  if (const auto deadline = ctx.Deadline(); deadline.has_value()) {
    using std::chrono::system_clock;
    // A deadline already passed counts as zero time left, not as a negative span.
    const auto left =
        std::max(*deadline - ctx.clock().SteadyNow(), std::chrono::steady_clock::duration::zero());
    // A deadline beyond what system_clock can hold is no deadline for gRPC.
    const auto room = system_clock::time_point::max() - system_clock::now();
    // Half the remaining range is a wide margin that keeps the addition below from overflowing.
    if (std::chrono::duration_cast<std::chrono::nanoseconds>(left) <
        std::chrono::duration_cast<std::chrono::nanoseconds>(room) / 2) {
      call_.set_deadline(system_clock::now() +
                         std::chrono::duration_cast<system_clock::duration>(left));
    }
  }
  // Registered last, when the call is fully set up: on a context that has already ended, the
  // callback runs right here.
  cancel_.emplace(ctx.StopToken(), std::function<void()>([this] { call_.TryCancel(); }));
}

CallContext::~CallContext() { cancel_.reset(); }

grpc::Status CallContext::Finish(grpc::Status status) const {
  // CANCELLED alone could come from the server or from an explicit cancel, so the context must
  // itself report a passed deadline.
  if (status.error_code() == grpc::StatusCode::CANCELLED && ctx_.Done() &&
      base::Is(ctx_.Err(), base::kDeadlineExceeded)) {
    return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, ctx_.Err().message());
  }
  return status;
}

}  // namespace common
