/*
 * Signs storage tokens and checks them with the same key pair. Mint writes the claims and signs
 * them; Verify parses a token, checks its signature, and only then reads the claims and compares
 * the expiry with the caller's time. The key never changes after construction, so an issuer
 * rejects tokens signed with a different key.
 */
#include "testing/backupservice/storage_token.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <utility>

#include "pkg/security/auth/jws.h"

namespace testing_backupservice {
namespace {

security::RsaPrivateKey NewKey() {
  auto key = security::GenerateRsaPrivateKey();
  if (!key.ok()) std::abort();
  return *key;
}

base::Status Invalid(std::string_view why) {
  return base::Status::Error("invalid storage token: " + std::string(why));
}

}  // namespace

StorageTokenIssuer::StorageTokenIssuer() : key_(NewKey()) {}

StorageTokenIssuer::StorageTokenIssuer(security::RsaPrivateKey key) : key_(std::move(key)) {}

base::Result<std::string> StorageTokenIssuer::Mint(std::string_view asset_id,
                                                   std::string_view backup_id,
                                                   base::Duration lifetime) const {
  const base::Time now = base::Time::Now();
  nlohmann::json claims = {
      {"asset_id", std::string(asset_id)},
      {"backup_id", std::string(backup_id)},
      {"iat", now.Unix()},
      {"exp", now.Add(lifetime).Unix()},
  };
  return security::auth::SignPs256(key_, claims);
}

base::Result<StorageTokenClaims> StorageTokenIssuer::Verify(std::string_view token,
                                                            base::Time now) const {
  // Parsing proves nothing about origin, so no claim may be used until VerifyPs256 below succeeds.
  auto parsed = security::auth::ParseUnverified(token);
  if (!parsed.ok()) return Invalid(parsed.status().message());
  if (auto s = security::auth::VerifyPs256(*parsed, key_.PublicKey()); !s.ok()) {
    return Invalid(s.message());
  }
  const nlohmann::json& c = parsed->claims;
  // Gives null for an absent claim or one of the wrong type, so the get calls below cannot throw.
  // The pointers refer into parsed.
  auto str = [&](const char* name) -> const nlohmann::json* {
    auto it = c.find(name);
    return it != c.end() && it->is_string() ? &*it : nullptr;
  };
  auto num = [&](const char* name) -> const nlohmann::json* {
    auto it = c.find(name);
    return it != c.end() && it->is_number_integer() ? &*it : nullptr;
  };
  const auto* asset = str("asset_id");
  const auto* backup = str("backup_id");
  const auto* iat = num("iat");
  const auto* exp = num("exp");
  // Tests presence, not content: an empty backup_id passes.
  if (!asset || !backup || !iat || !exp) return Invalid("missing claims");
  StorageTokenClaims claims{
      .asset_id = asset->get<std::string>(),
      .backup_id = backup->get<std::string>(),
      .issued = base::Time::Unix(iat->get<int64_t>()),
      .expires = base::Time::Unix(exp->get<int64_t>()),
  };
  // The expiry instant itself is already too late: with exp 1700000000, a token passes at
  // 1699999999 and fails at 1700000000.
  if (!now.Before(claims.expires)) return Invalid("token has expired");
  return claims;
}

}  // namespace testing_backupservice
