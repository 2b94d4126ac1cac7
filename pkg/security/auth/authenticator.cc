/*
 * Obtains asset tokens for an audience, caches them and attaches them to call contexts. Authorize
 * reads the ids from AssetIdentity, reuses a cached token while IsTokenExpired accepts it, and
 * otherwise signs an identity token, exchanges it through the auth client and stores the reply.
 * The interceptor closes the loop: when a call's final status says the token was rejected, it
 * removes that audience's entry, so the next Authorize fetches a new one. This works only if the
 * authenticator and the interceptor factory are given the same TokenCache and the same audience
 * string.
 */
#include "pkg/security/auth/authenticator.h"

#include <algorithm>
#include <cmath>

#include "pkg/base/grpc_status.h"
#include "pkg/security/auth/jws.h"
#include "pkg/sinkkit/log/log.h"

namespace security::auth {
namespace {

// UNAUTHENTICATED is enough by itself, while UNKNOWN counts only if the message contains the text
// of kErrFailedAuth, anywhere in it, so added context around that text does no harm. Other codes,
// PERMISSION_DENIED for example, leave the token in the cache.
bool IsRejected(int code, std::string_view message) {
  return code == static_cast<int>(grpc::StatusCode::UNAUTHENTICATED) ||
         (code == static_cast<int>(grpc::StatusCode::UNKNOWN) &&
          message.find(kErrFailedAuth.text()) != std::string_view::npos);
}

// Watches a single call and evicts the audience's token if the call was rejected. It neither
// retries the call nor alters its status; the caller still sees the failure.
class RejectedTokenInterceptor final : public grpc::experimental::Interceptor {
 public:
  RejectedTokenInterceptor(TokenCache* cache, const std::string* audience, std::string method)
      : cache_(cache), audience_(audience), method_(std::move(method)) {}

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    // Intercept runs for several batches of a call, and the final status can be read only at this
    // hook point.
    if (methods->QueryInterceptionHookPoint(
            grpc::experimental::InterceptionHookPoints::POST_RECV_STATUS)) {
      if (const grpc::Status* status = methods->GetRecvStatus();
          status != nullptr && IsRejectedToken(*status)) {
        sinkkit::log::Warn("dropping rejected asset token from cache", "audience", *audience_,
                           "method", method_);
        cache_->Invalidate(*audience_);
      }
    }
    // Needed on every path, rejected or not: without it gRPC would not continue the batch and the
    // call would hang.
    methods->Proceed();
  }

 private:
  // Borrowed from the factory, which owns both the cache reference and the audience string, so the
  // factory must outlive its interceptors.
  TokenCache* const cache_;
  const std::string* const audience_;
  const std::string method_;
};

class RejectedTokenInterceptorFactory final
    : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  RejectedTokenInterceptorFactory(std::shared_ptr<TokenCache> cache, std::string audience)
      : cache_(std::move(cache)), audience_(std::move(audience)) {}

  grpc::experimental::Interceptor* CreateClientInterceptor(
      grpc::experimental::ClientRpcInfo* info) override {
    // gRPC takes ownership of the returned pointer and deletes the interceptor when the call is
    // done.
    return new RejectedTokenInterceptor(cache_.get(), &audience_, info->method());
  }

 private:
  const std::shared_ptr<TokenCache> cache_;
  const std::string audience_;
};

}  // namespace

bool IsRejectedToken(const grpc::Status& status) {
  return !status.ok() && IsRejected(status.error_code(), status.error_message());
}

bool IsRejectedToken(const base::Status& status) {
  // A status that carries no gRPC code, such as a local failure, is never treated as a rejected
  // token.
  const std::optional<int> code = base::GrpcCode(status);
  return code.has_value() && IsRejected(*code, base::GrpcMessage(status));
}

// Copies both ids under one lock, so a reader cannot see the tenant of one Set paired with the
// asset of another. Two separate calls to SetTenantId and SetAssetId give no such guarantee.
AssetIdentity::Ids AssetIdentity::Get() const {
  base::ReaderMutexLock lock(&mu_);
  return ids_;
}

void AssetIdentity::Set(std::string tenant_id, std::string asset_id) {
  base::WriterMutexLock lock(&mu_);
  ids_.TenantId = std::move(tenant_id);
  ids_.AssetId = std::move(asset_id);
}

void AssetIdentity::SetTenantId(std::string tenant_id) {
  base::WriterMutexLock lock(&mu_);
  ids_.TenantId = std::move(tenant_id);
}

void AssetIdentity::SetAssetId(std::string asset_id) {
  base::WriterMutexLock lock(&mu_);
  ids_.AssetId = std::move(asset_id);
}

std::optional<std::string> TokenCache::Get(std::string_view audience) const {
  base::ReaderMutexLock lock(&mu_);
  auto it = tokens_.find(audience);
  if (it == tokens_.end()) return std::nullopt;
  // Returns a copy, because another thread may replace or erase the entry as soon as the lock is
  // released.
  return it->second;
}

void TokenCache::Set(std::string_view audience, std::string token) {
  base::WriterMutexLock lock(&mu_);
  tokens_.insert_or_assign(std::string(audience), std::move(token));
}

void TokenCache::Invalidate(std::string_view audience) {
  base::WriterMutexLock lock(&mu_);
  if (auto it = tokens_.find(audience); it != tokens_.end()) tokens_.erase(it);
}

void TokenCache::Clear() {
  base::WriterMutexLock lock(&mu_);
  tokens_.clear();
}

std::shared_ptr<TokenCache> NewTokenCache() { return std::make_shared<TokenCache>(); }

// Reads the "exp" claim without verifying the signature, so the answer concerns only age, not
// authenticity. Every doubtful case reports expired: an unreadable token or a non-numeric exp also
// carries an error, while a missing or null exp is expired without one.
TokenExpiry IsTokenExpired(std::string_view token, const base::Clock& clock) {
  auto parsed = ParseUnverified(token);
  if (!parsed.ok()) return {true, parsed.status()};
  auto exp = parsed->claims.find("exp");
  if (exp == parsed->claims.end() || exp->is_null()) return {true, base::OkStatus()};
  if (!exp->is_number()) {
    return {true, base::Status::Error("token has invalid claims: exp is not a number")};
  }
  base::Time expiry;
  if (exp->is_number_float()) {
    const double v = exp->get<double>();
    if (!std::isfinite(v)) {
      return {true, base::Status::Error("token has invalid claims: exp is not a number")};
    }
    // Converting a double outside int64's range is undefined; a date that far out either way
    // means "never" or "long ago", which the clamped value still says.
    constexpr double kLimit = static_cast<double>(INT64_MAX / 2);
    // Splits the value into whole seconds and nanoseconds. For 1.5 that is 1 s and 500000000 ns;
    // for -1.5 floor gives -2 and the fraction is again 0.5, so the nanoseconds stay non-negative.
    // The clamp on the fraction also covers a clamped whole part, where v - whole can be huge or
    // negative.
    const double whole = std::clamp(std::floor(v), -kLimit, kLimit);
    const double frac = std::clamp(v - whole, 0.0, 0.999999999);
    expiry = base::Time::Unix(static_cast<int64_t>(whole), static_cast<int64_t>(frac * 1e9));
  } else if (exp->is_number_unsigned()) {
    // An unsigned value can exceed int64's range, so it is capped before the cast; otherwise a
    // far-future date could turn negative and look long past.
    expiry = base::Time::Unix(static_cast<int64_t>(
        std::min<uint64_t>(exp->get<uint64_t>(), static_cast<uint64_t>(INT64_MAX / 2))));
  } else {
    expiry = base::Time::Unix(exp->get<int64_t>());
  }
  // The margin makes a token count as expired before its real end, leaving time to use it. If now
  // plus the margin equals the expiry exactly, the token is still accepted.
  return {clock.Now().Add(kTokenRenewMargin) > expiry, base::OkStatus()};
}

ClientAuthenticator::ClientAuthenticator(std::shared_ptr<Signer> signer,
                                         std::shared_ptr<authrpc::AuthClient> client,
                                         std::shared_ptr<AssetIdentity> identity,
                                         std::shared_ptr<TokenCache> cache,
                                         const base::Clock* clock)
    : signer_(std::move(signer)),
      client_(std::move(client)),
      identity_(std::move(identity)),
      cache_(std::move(cache)),
      clock_(clock != nullptr ? *clock : base::SystemClock::Default()) {}

// No lock is held across the token exchange, so threads that miss the cache together each make
// their own request, and the last one to finish leaves its token in the cache.
base::Result<base::Context> ClientAuthenticator::Authorize(const base::Context& ctx,
                                                           std::string_view audience) const {
  const AssetIdentity::Ids ids = identity_->Get();
  // Checked before the cache, so a host without an asset id gets this error even if a token is
  // still cached.
  if (ids.AssetId.empty()) return base::Status::FromKind(kErrNoAssetId);

  if (std::optional<std::string> cached = cache_->Get(audience); cached.has_value()) {
    TokenExpiry expiry = IsTokenExpired(*cached, clock_);
    // A cached token that cannot be parsed is handled like an expired one: its error is dropped
    // and a new token is fetched.
    if (!expiry.expired && expiry.error.ok()) {
      return AddIdentityTokenToContext(ctx, std::move(*cached));
    }
  }

  ASSIGN_OR_RETURN(std::string identity_token,
                   signer_->CreateAssetIdentityToken(ids.AssetId, ids.TenantId, audience));
  ::authrpc::AuthorizeRequest request;
  request.set_identity(std::move(identity_token));
  ::authrpc::AuthorizeReply reply;
  grpc::Status status;
  {
    common::CallContext call(ctx);
    status = call.Finish(client_->Authorize(call.get(), request, &reply));
  }
  // A failed exchange returns here, before the cache is touched, so a failure is never stored and
  // the next call tries again.
  if (!status.ok()) return base::FromGrpcStatus(status);

  cache_->Set(audience, reply.asset_token());
  return AddIdentityTokenToContext(ctx, reply.asset_token());
}

std::unique_ptr<ClientAuthenticator> NewClientAuthenticator(
    std::shared_ptr<Signer> signer, std::shared_ptr<authrpc::AuthClient> client,
    std::shared_ptr<AssetIdentity> identity, std::shared_ptr<TokenCache> cache) {
  return std::make_unique<ClientAuthenticator>(std::move(signer), std::move(client),
                                               std::move(identity), std::move(cache));
}

std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>
NewRejectedTokenInterceptorFactory(std::shared_ptr<TokenCache> cache, std::string audience) {
  return std::make_unique<RejectedTokenInterceptorFactory>(std::move(cache), std::move(audience));
}

}  // namespace security::auth
