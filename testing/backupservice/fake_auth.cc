/*
 * Stands in for an authorization service in tests: it trades an asset's signed identity token for
 * an asset token signed with a key generated for this object. Authorize parses the token, looks up
 * the asset's registered key, verifies signature and times, records the claims and then signs the
 * reply; GetPublicKey hands out the matching public half. The settings and the record of accepted
 * claims share mu_, which Authorize takes twice for short copies, so the RSA work runs without it.
 * An asset must be registered before it authorizes, or it is refused as unknown.
 */
#include "testing/backupservice/fake_auth.h"

#include <cstdlib>

#include "pkg/security/auth/jws.h"

namespace testing_backupservice {
namespace {

security::RsaPrivateKey ServiceKey() {
  auto key = security::GenerateRsaPrivateKey();
  if (!key.ok()) std::abort();  // nothing a test could do without a key
  return *key;
}

std::string StringClaim(const nlohmann::json& claims, const char* name) {
  auto it = claims.find(name);
  return it != claims.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// `missing` lets the caller pick a default that fails its own check, so an absent or non-numeric
// claim is refused without a separate test.
int64_t TimeClaim(const nlohmann::json& claims, const char* name, int64_t missing) {
  auto it = claims.find(name);
  return it != claims.end() && it->is_number() ? it->get<int64_t>() : missing;
}

grpc::Status Rejected(const std::string& why) {
  return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "failed to authenticate: " + why);
}

}  // namespace

FakeAuthService::FakeAuthService(TestBackupService* service)
    : service_(service), key_(ServiceKey()) {
  service_->AddService(this);
}

FakeAuthService::~FakeAuthService() { service_->Shutdown(); }

void FakeAuthService::RegisterAsset(const std::string& asset_id,
                                    const security::RsaPublicKey& key) {
  std::lock_guard lock(mu_);
  assets_[asset_id] = key;
}

void FakeAuthService::SetAssetTokenLifetime(base::Duration lifetime) {
  std::lock_guard lock(mu_);
  lifetime_ = lifetime;
}

void FakeAuthService::SetIssueEmptyTokens(bool empty) {
  std::lock_guard lock(mu_);
  empty_tokens_ = empty;
}

std::vector<nlohmann::json> FakeAuthService::AcceptedIdentities() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

grpc::Status FakeAuthService::Authorize(grpc::ServerContext*,
                                        const authrpc::AuthorizeRequest* request,
                                        authrpc::AuthorizeReply* reply) {
  if (auto fault = service_->faults().Take(kAuthorizeMethod)) return *fault;
  auto parsed = security::auth::ParseUnverified(request->identity());
  if (!parsed.ok()) return Rejected(parsed.status().message());
  const nlohmann::json& claims = parsed->claims;
  const std::string asset_id = StringClaim(claims, "asset_id");
  security::RsaPublicKey asset_key;
  base::Duration lifetime;
  bool empty;
  {
    std::lock_guard lock(mu_);
    auto it = assets_.find(asset_id);
    if (it == assets_.end()) return Rejected("unknown asset");
    asset_key = it->second;
    lifetime = lifetime_;
    empty = empty_tokens_;
  }
  if (auto s = security::auth::VerifyPs256(*parsed, asset_key); !s.ok()) {
    return Rejected(s.message());
  }
  const int64_t now = base::Time::Now().Unix();
  // With now = 1000, exp 1000 passes and 999 fails; nbf 1060 passes and 1061 fails, which leaves
  // 60 seconds for clock differences. Missing claims become 0 and 1061, so both are refused.
  if (TimeClaim(claims, "exp", 0) < now || TimeClaim(claims, "nbf", now + 61) > now + 60) {
    return Rejected("identity token expired or not valid yet");
  }
  size_t serial;
  {
    std::lock_guard lock(mu_);
    accepted_.push_back(claims);
    // The count is read under the same lock as the push, so concurrent calls get different jti
    // values; the first accepted identity gets "1".
    serial = accepted_.size();
  }
  // The identity is already recorded at this point, so AcceptedIdentities shows it although the
  // reply carries no token.
  if (empty) return grpc::Status::OK;
  nlohmann::json asset_claims = {
      {"sub", asset_id},
      {"asset_id", asset_id},
      {"tenant_id", StringClaim(claims, "tenant_id")},
      {"aud", claims.contains("aud") ? claims["aud"] : nlohmann::json("")},
      {"iat", now},
      {"nbf", now},
      {"exp", base::Time::Now().Add(lifetime).Unix()},
      {"jti", std::to_string(serial)},
  };
  auto token = security::auth::SignPs256(key_, asset_claims);
  if (!token.ok()) return grpc::Status(grpc::StatusCode::INTERNAL, token.status().message());
  reply->set_asset_token(*token);
  return grpc::Status::OK;
}

grpc::Status FakeAuthService::GetPublicKey(grpc::ServerContext*,
                                           const authrpc::GetPublicKeyRequest*,
                                           authrpc::GetPublicKeyReply* reply) {
  if (auto fault = service_->faults().Take(kGetPublicKeyMethod)) return *fault;
  reply->set_key_id(kKeyId);
  reply->set_public_key_pem(security::EncodeRsaPublicKey(key_.PublicKey()));
  return grpc::Status::OK;
}

}  // namespace testing_backupservice
