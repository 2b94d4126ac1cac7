// Identity, storage and URL tokens as received: splitting and decoding without the signature,
// the claim readers and checks over whatever claims decode, the expiry reader the token cache
// uses, and the signature check against a key of our own.
#include <cstdlib>

#include "fuzz/fuzz_check.h"
#include "pkg/security/auth/authenticator.h"
#include "pkg/security/auth/claims.h"
#include "pkg/security/auth/jws.h"
#include "pkg/security/rsa.h"

namespace auth = security::auth;

namespace {

const security::RsaPublicKey& VerifyKey() {
  static const security::RsaPublicKey key = [] {
    auto k = security::GenerateRsaPrivateKey();
    if (!k.ok()) std::abort();
    return k->PublicKey();
  }();
  return key;
}

template <typename Claims>
void CheckClaims(const nlohmann::json& claims) {
  auto c = Claims::FromJSON(claims);
  if (!c.ok()) return;
  (void)c->Validate({});
  (void)c->ValidateWithLeeway({.Issuer = "iss",
                               .Subject = "sub",
                               .Audience = {"aud"},
                               .ID = "id",
                               .Time = base::Time::Unix(1700000000)},
                              std::chrono::seconds(300));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = FuzzText(data, size);

  const auth::TokenExpiry expiry = auth::IsTokenExpired(text);
  auto token = auth::ParseUnverified(text);
  FUZZ_CHECK(token.ok() || (expiry.expired && !expiry.error.ok()),
             "the expiry reader accepted a token the parser refuses");
  if (!token.ok()) return 0;
  FUZZ_CHECK(token->claims.is_object(), "claims that are not an object");

  CheckClaims<auth::RegisteredClaims>(token->claims);
  CheckClaims<auth::AssetIdentityClaims>(token->claims);
  CheckClaims<auth::StorageClaims>(token->claims);
  CheckClaims<auth::InterServiceClaims>(token->claims);
  CheckClaims<auth::SignedURLClaims>(token->claims);
  (void)auth::NumericDateClaim(token->claims, "exp");
  (void)auth::VerifyPs256(*token, VerifyKey());
  return 0;
}
