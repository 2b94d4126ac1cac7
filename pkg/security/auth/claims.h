// The claims records of the tokens the signer makes: the registered claims of RFC 7519 followed by
// each kind's own claims, their JSON form, and the checks of the registered claims.
//
// JSON form: the claim names are the keys; registered claims are left out when empty or absent,
// an audience of one member is a string and of several an array (both are read); times are whole
// seconds since the Unix epoch (a fractional or out-of-range number is read clamped, never
// converted with undefined behaviour). Own claims are always written, also when empty.
//
// Plain records: one task uses a record at a time.
#ifndef ORVEL_PKG_SECURITY_AUTH_CLAIMS_H_
#define ORVEL_PKG_SECURITY_AUTH_CLAIMS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/status.h"
#include "pkg/base/time.h"

namespace security::auth {

// Failures of ValidateWithLeeway; each is also the message of the status it returns.
inline constexpr base::Kind kErrInvalidIssuer{"validation failed, invalid issuer claim (iss)"};
inline constexpr base::Kind kErrInvalidSubject{"validation failed, invalid subject claim (sub)"};
inline constexpr base::Kind kErrInvalidAudience{"validation failed, invalid audience claim (aud)"};
inline constexpr base::Kind kErrInvalidID{"validation failed, invalid ID claim (jti)"};
inline constexpr base::Kind kErrNotValidYet{"validation failed, token not valid yet (nbf)"};
inline constexpr base::Kind kErrExpired{"validation failed, token is expired (exp)"};
inline constexpr base::Kind kErrIssuedInTheFuture{
    "validation failed, token issued in the future (iat)"};

// The leeway of Validate.
inline constexpr base::Duration kDefaultLeeway = std::chrono::minutes(1);

// What ValidateWithLeeway compares the claims with. Empty fields are not checked; a zero Time
// means the current time of the system clock.
struct Expected {
  std::string Issuer;
  std::string Subject;
  std::vector<std::string> Audience;  // each must be among the token's audiences
  std::string ID;
  base::Time Time;
};

// Reads a numeric time claim: whole seconds, a fraction cut off toward zero, values beyond
// +-2^62 seconds clamped (a date that far out still reads as "never" or "long ago"). None when
// the claim is absent or not a number.
std::optional<int64_t> NumericDateClaim(const nlohmann::json& claims, const char* name);

struct RegisteredClaims {
  std::string Issuer;                 // "iss"
  std::string Subject;                // "sub"
  std::vector<std::string> Audience;  // "aud"
  std::optional<int64_t> Expiry;      // "exp"
  std::optional<int64_t> NotBefore;   // "nbf"
  std::optional<int64_t> IssuedAt;    // "iat"
  std::string ID;                     // "jti"

  // OK when the claims meet `e`: issuer, subject and ID equal where `e` names them, every
  // expected audience present, and at the time `e` gives (or now) the token neither before its
  // nbf nor after its exp nor before its iat, each by more than `leeway`. The first failing check
  // gives its kErr... status, in the order issuer, subject, ID, audience, nbf, exp, iat.
  base::Status ValidateWithLeeway(const Expected& e, base::Duration leeway) const;
  // ValidateWithLeeway with kDefaultLeeway.
  base::Status Validate(const Expected& e) const { return ValidateWithLeeway(e, kDefaultLeeway); }

  // Adds the registered claims that are set to `out`, a JSON object.
  void AppendTo(nlohmann::json& out) const;
  // Reads the registered claims of a JSON object. Fails with "token has invalid claims: ..." when
  // a present claim has the wrong type.
  static base::Result<RegisteredClaims> FromJSON(const nlohmann::json& claims);
};

struct AssetIdentityClaims : RegisteredClaims {
  std::string asset_id;
  std::string tenant_id;

  nlohmann::json ToJSON() const;
  static base::Result<AssetIdentityClaims> FromJSON(const nlohmann::json& claims);
};

struct StorageClaims : RegisteredClaims {
  std::string key_id;
  std::string asset_id;
  std::string backup_id;
  int64_t access_mode = 0;  // STORAGE_RDONLY or STORAGE_WRONLY
  std::string asset_version;
  std::string asset_type;

  nlohmann::json ToJSON() const;
  static base::Result<StorageClaims> FromJSON(const nlohmann::json& claims);
};

struct InterServiceClaims : RegisteredClaims {
  std::string asset_id;
  std::string tenant_id;
  std::string key_id;
  std::string token_type;

  nlohmann::json ToJSON() const;
  static base::Result<InterServiceClaims> FromJSON(const nlohmann::json& claims);
};

struct SignedURLClaims : RegisteredClaims {
  std::string url_hash;
  std::string key_id;

  nlohmann::json ToJSON() const;
  static base::Result<SignedURLClaims> FromJSON(const nlohmann::json& claims);
};

}  // namespace security::auth

#endif  // ORVEL_PKG_SECURITY_AUTH_CLAIMS_H_
