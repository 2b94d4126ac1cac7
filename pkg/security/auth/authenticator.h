// Asset tokens for the calls to the backup service.
//
// ClientAuthenticator::Authorize gives a call context carrying, in the call metadata "id", the
// asset token for the address being called: the token kept in the shared TokenCache while it is
// more than 5 minutes from its expiry, else a new one that the authorization service issues for
// a freshly signed asset identity token. The audience is an argument of each authorisation, so
// clients of one factory that call different addresses at the same time never share or race on
// it.
//
// Outgoing call metadata travels in a base::Context (common::AddIdentityTokenToContext,
// common::AddStorageTokenToContext); common::CallContext puts it, with the context's deadline and
// cancellation, on the call.
#ifndef ORVEL_PKG_SECURITY_AUTH_AUTHENTICATOR_H_
#define ORVEL_PKG_SECURITY_AUTH_AUTHENTICATOR_H_

#include <grpcpp/client_context.h>
#include <grpcpp/support/client_interceptor.h>
#include <grpcpp/support/status.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/mutex.h"
#include "pkg/base/status.h"
#include "pkg/base/time.h"
#include "pkg/common/call_context.h"
#include "pkg/security/auth/signer.h"
#include "pkg/security/authrpc/auth_client.h"

namespace security::auth {

// Services put this text into the message of a status of code 2 (UNKNOWN) when they reject an
// asset token; such a status counts, like code 16 (UNAUTHENTICATED), as a rejection.
inline constexpr base::Kind kErrFailedAuth{"failed to authenticate"};
inline constexpr base::Kind kErrNoAssetId{"cannot create token without an AssetId"};

using common::kIdentityMetadataKey;
using common::kStorageTokenMetadataKey;

// A kept token is renewed when it expires within this margin.
inline constexpr base::Duration kTokenRenewMargin = std::chrono::minutes(5);

// The status a service returns for a call without a valid asset token (service side only).
inline grpc::Status ErrUnauthorized() {
  return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "unauthorized");
}

// True for code 16, or code 2 whose message contains kErrFailedAuth's text.
bool IsRejectedToken(const grpc::Status& status);
bool IsRejectedToken(const base::Status& status);

// The agent's tenant and agent ID, shared by all authenticators of a client factory. Reads and
// writes are atomic as a pair. Thread-safe.
class AssetIdentity {
 public:
  struct Ids {
    std::string TenantId;
    std::string AssetId;
  };
  Ids Get() const;
  void Set(std::string tenant_id, std::string asset_id);
  void SetTenantId(std::string tenant_id);
  void SetAssetId(std::string asset_id);

 private:
  mutable base::SharedMutex mu_;
  Ids ids_ ORVEL_GUARDED_BY(mu_);
};

// Asset tokens by audience (the service address). Unbounded: one entry per address the agent
// authorises against. Each operation is atomic. Thread-safe.
class TokenCache {
 public:
  std::optional<std::string> Get(std::string_view audience) const;
  void Set(std::string_view audience, std::string token);
  // Removes the audience's token; nothing happens when there is none.
  void Invalidate(std::string_view audience);
  // Removes every token.
  void Clear();

 private:
  mutable base::SharedMutex mu_;
  std::map<std::string, std::string, std::less<>> tokens_ ORVEL_GUARDED_BY(mu_);
};

std::shared_ptr<TokenCache> NewTokenCache();

// Whether a token should be renewed, read without checking its signature.
struct [[nodiscard]] TokenExpiry {
  bool expired = true;
  base::Status error;  // set when the token could not be read; `expired` is then true
};

// Parses `token` as a compact PS256 JWS (no other algorithm) and reads its "exp": expired when
// now + 5 minutes is later than exp, or when there is no exp. A token that cannot be read is
// expired and comes with the parse error. Never trusts the token for anything else.
TokenExpiry IsTokenExpired(std::string_view token,
                           const base::Clock& clock = base::SystemClock::Default());

// The outgoing metadata helpers live in common, beside the call context that sends it.
using common::AddIdentityTokenToContext;
using common::AddStorageTokenToContext;
using common::Metadata;
using common::OutgoingMetadata;

class ClientAuthenticator {
 public:
  // `client` talks to the authorization service on the same connection as the calls it
  // authorises; the signer, identity and cache are shared with other authenticators.
  ClientAuthenticator(std::shared_ptr<Signer> signer, std::shared_ptr<authrpc::AuthClient> client,
                      std::shared_ptr<AssetIdentity> identity, std::shared_ptr<TokenCache> cache,
                      const base::Clock* clock = nullptr);

  // A child of `ctx` carrying "id" = the asset token for `audience`.
  // Fails with kErrNoAssetId (no call made) while the identity has no agent ID; returns the
  // signer's error or the authorization call's error (its gRPC status intact) unchanged, with
  // the cache unchanged. The call observes `ctx`'s deadline and cancellation; no lock is held
  // during it, so concurrent authorisations for one audience may both call the service, the
  // later store winning. An empty asset token is stored and sent as it is. Thread-safe.
  base::Result<base::Context> Authorize(const base::Context& ctx, std::string_view audience) const;

 private:
  const std::shared_ptr<Signer> signer_;
  const std::shared_ptr<authrpc::AuthClient> client_;
  const std::shared_ptr<AssetIdentity> identity_;
  const std::shared_ptr<TokenCache> cache_;
  const base::Clock& clock_;
};

// An authenticator over the given parts, as the constructor above.
std::unique_ptr<ClientAuthenticator> NewClientAuthenticator(
    std::shared_ptr<Signer> signer, std::shared_ptr<authrpc::AuthClient> client,
    std::shared_ptr<AssetIdentity> identity, std::shared_ptr<TokenCache> cache);

// An interceptor for the connections whose calls carry asset tokens for `audience`: when any
// call on it, the authorization call included, is rejected (IsRejectedToken), it logs the
// warning "dropping rejected asset token from cache" (fields "audience" and "method") and
// removes the audience's token, so the next authorisation fetches a new one.
std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>
NewRejectedTokenInterceptorFactory(std::shared_ptr<TokenCache> cache, std::string audience);

}  // namespace security::auth

#endif  // ORVEL_PKG_SECURITY_AUTH_AUTHENTICATOR_H_
