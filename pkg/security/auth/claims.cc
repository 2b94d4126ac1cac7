/*
 * Converts token claims between C++ records and JSON and checks the registered ones against
 * expected values. For each record kind, ToJSON lets AppendTo write the registered claims before
 * adding its own, and FromJSON runs the shared reader before reading its own. Reading treats an
 * absent or null claim as unset and stops at the first one of the wrong type. Time claims are
 * brought into a bounded range on the way in, which keeps the later comparisons free of overflow.
 */
#include "pkg/security/auth/claims.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace security::auth {
namespace {

// Far beyond any real date, and small enough that adding the epoch offset or a leeway to it
// cannot overflow.
constexpr int64_t kMaxSeconds = int64_t{1} << 62;

base::Status InvalidClaim(const char* name, const char* want) {
  return base::Status::Error(fmt::format("token has invalid claims: {} is not {}", name, want));
}

base::Status ReadString(const nlohmann::json& claims, const char* name, std::string* out) {
  auto it = claims.find(name);
  if (it == claims.end() || it->is_null()) return base::OkStatus();
  if (!it->is_string()) return InvalidClaim(name, "a string");
  *out = it->get<std::string>();
  return base::OkStatus();
}

// Tests for absence itself, because NumericDateClaim gives nullopt both for a missing claim and
// for one that is not a number, and only the second is an error.
base::Status ReadTime(const nlohmann::json& claims, const char* name, std::optional<int64_t>* out) {
  auto it = claims.find(name);
  if (it == claims.end() || it->is_null()) return base::OkStatus();
  *out = NumericDateClaim(claims, name);
  if (!out->has_value()) return InvalidClaim(name, "a number");
  return base::OkStatus();
}

base::Time FromSeconds(int64_t s) { return base::Time::Unix(s); }

}  // namespace

std::optional<int64_t> NumericDateClaim(const nlohmann::json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end() || !it->is_number()) return std::nullopt;
  if (it->is_number_float()) {
    const double v = it->get<double>();
    // std::clamp would return a NaN unchanged, since comparisons with it are false, and the cast
    // below would be undefined.
    if (std::isnan(v)) return std::nullopt;
    // Converting a double outside int64's range is undefined: clamp first.
    const double limit = static_cast<double>(kMaxSeconds);
    // Cuts toward zero: 1.9 gives 1 and -1.5 gives -1. The limit is a power of two, so it is exact
    // as a double.
    return static_cast<int64_t>(std::trunc(std::clamp(v, -limit, limit)));
  }
  if (it->is_number_unsigned()) {
    // Compared while still unsigned: 18446744073709551615 cast first would turn into -1, a date in
    // the past, instead of 2^62.
    return static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), kMaxSeconds));
  }
  return std::clamp<int64_t>(it->get<int64_t>(), -kMaxSeconds, kMaxSeconds);
}

base::Status RegisteredClaims::ValidateWithLeeway(const Expected& e, base::Duration leeway) const {
  if (!e.Issuer.empty() && e.Issuer != Issuer) return base::Status::FromKind(kErrInvalidIssuer);
  if (!e.Subject.empty() && e.Subject != Subject) {
    return base::Status::FromKind(kErrInvalidSubject);
  }
  if (!e.ID.empty() && e.ID != ID) return base::Status::FromKind(kErrInvalidID);
  // Each expected audience must be present: a and c expected fails against a token for a and b. An
  // empty list skips the check.
  for (const std::string& want : e.Audience) {
    if (std::find(Audience.begin(), Audience.end(), want) == Audience.end()) {
      return base::Status::FromKind(kErrInvalidAudience);
    }
  }
  // Read once, so the three time checks below judge the same instant.
  const base::Time now = e.Time.IsZero() ? base::Time::Now() : e.Time;
  if (NotBefore && now.Add(leeway).Before(FromSeconds(*NotBefore))) {
    return base::Status::FromKind(kErrNotValidYet);
  }
  // The bound itself passes: with exp 2000 and a leeway of 60, now = 2060 gives 2000, which is not
  // after 2000, while 2061 gives 2001 and fails.
  if (Expiry && now.Add(-leeway).After(FromSeconds(*Expiry))) {
    return base::Status::FromKind(kErrExpired);
  }
  if (IssuedAt && now.Add(leeway).Before(FromSeconds(*IssuedAt))) {
    return base::Status::FromKind(kErrIssuedInTheFuture);
  }
  return base::OkStatus();
}

// Skips unset claims without erasing them, so a key already in out stays as it was.
void RegisteredClaims::AppendTo(nlohmann::json& out) const {
  if (!Issuer.empty()) out["iss"] = Issuer;
  if (!Subject.empty()) out["sub"] = Subject;
  if (Audience.size() == 1) {
    out["aud"] = Audience[0];
  } else if (!Audience.empty()) {
    out["aud"] = Audience;
  }
  // Presence decides, not the value, so a time of 0 is still written.
  if (Expiry) out["exp"] = *Expiry;
  if (NotBefore) out["nbf"] = *NotBefore;
  if (IssuedAt) out["iat"] = *IssuedAt;
  if (!ID.empty()) out["jti"] = ID;
}

base::Result<RegisteredClaims> RegisteredClaims::FromJSON(const nlohmann::json& claims) {
  if (!claims.is_object()) return base::Status::Error("token has invalid claims: not an object");
  RegisteredClaims c;
  RETURN_IF_ERROR(ReadString(claims, "iss", &c.Issuer));
  RETURN_IF_ERROR(ReadString(claims, "sub", &c.Subject));
  RETURN_IF_ERROR(ReadString(claims, "jti", &c.ID));
  // An empty array leaves Audience empty, the same as no aud at all, and AppendTo then writes
  // none.
  if (auto it = claims.find("aud"); it != claims.end() && !it->is_null()) {
    if (it->is_string()) {
      c.Audience.push_back(it->get<std::string>());
    } else if (it->is_array()) {
      for (const auto& a : *it) {
        if (!a.is_string()) return InvalidClaim("aud", "a string or a list of strings");
        c.Audience.push_back(a.get<std::string>());
      }
    } else {
      return InvalidClaim("aud", "a string or a list of strings");
    }
  }
  RETURN_IF_ERROR(ReadTime(claims, "exp", &c.Expiry));
  RETURN_IF_ERROR(ReadTime(claims, "nbf", &c.NotBefore));
  RETURN_IF_ERROR(ReadTime(claims, "iat", &c.IssuedAt));
  return c;
}

nlohmann::json AssetIdentityClaims::ToJSON() const {
  nlohmann::json j = nlohmann::json::object();
  // Registered claims go in first; an own claim with a registered name would overwrite one, so new
  // names must differ.
  AppendTo(j);
  j["asset_id"] = asset_id;
  j["tenant_id"] = tenant_id;
  return j;
}

base::Result<AssetIdentityClaims> AssetIdentityClaims::FromJSON(const nlohmann::json& claims) {
  AssetIdentityClaims c;
  // Assigns only the registered part of c. This read comes first and also rejects anything that is
  // not an object.
  ASSIGN_OR_RETURN(static_cast<RegisteredClaims&>(c), RegisteredClaims::FromJSON(claims));
  RETURN_IF_ERROR(ReadString(claims, "asset_id", &c.asset_id));
  RETURN_IF_ERROR(ReadString(claims, "tenant_id", &c.tenant_id));
  return c;
}

nlohmann::json StorageClaims::ToJSON() const {
  nlohmann::json j = nlohmann::json::object();
  AppendTo(j);
  j["key_id"] = key_id;
  j["asset_id"] = asset_id;
  j["backup_id"] = backup_id;
  j["access_mode"] = access_mode;
  j["asset_version"] = asset_version;
  j["asset_type"] = asset_type;
  return j;
}

base::Result<StorageClaims> StorageClaims::FromJSON(const nlohmann::json& claims) {
  StorageClaims c;
  ASSIGN_OR_RETURN(static_cast<RegisteredClaims&>(c), RegisteredClaims::FromJSON(claims));
  RETURN_IF_ERROR(ReadString(claims, "key_id", &c.key_id));
  RETURN_IF_ERROR(ReadString(claims, "asset_id", &c.asset_id));
  RETURN_IF_ERROR(ReadString(claims, "backup_id", &c.backup_id));
  if (auto it = claims.find("access_mode"); it != claims.end() && !it->is_null()) {
    // False for a floating-point value, so 2.0 is refused rather than converted.
    if (!it->is_number_integer()) return InvalidClaim("access_mode", "an integer");
    // A larger unsigned value would wrap to a negative mode when read as int64_t: 2^63 would
    // become -2^63.
    if (it->is_number_unsigned() &&
        it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return InvalidClaim("access_mode", "an integer");
    }
    c.access_mode = it->get<int64_t>();
  }
  RETURN_IF_ERROR(ReadString(claims, "asset_version", &c.asset_version));
  RETURN_IF_ERROR(ReadString(claims, "asset_type", &c.asset_type));
  return c;
}

nlohmann::json InterServiceClaims::ToJSON() const {
  nlohmann::json j = nlohmann::json::object();
  AppendTo(j);
  j["asset_id"] = asset_id;
  j["tenant_id"] = tenant_id;
  j["key_id"] = key_id;
  j["token_type"] = token_type;
  return j;
}

// Absent own claims are no error and stay empty, so a caller that needs one must check it.
base::Result<InterServiceClaims> InterServiceClaims::FromJSON(const nlohmann::json& claims) {
  InterServiceClaims c;
  ASSIGN_OR_RETURN(static_cast<RegisteredClaims&>(c), RegisteredClaims::FromJSON(claims));
  RETURN_IF_ERROR(ReadString(claims, "asset_id", &c.asset_id));
  RETURN_IF_ERROR(ReadString(claims, "tenant_id", &c.tenant_id));
  RETURN_IF_ERROR(ReadString(claims, "key_id", &c.key_id));
  RETURN_IF_ERROR(ReadString(claims, "token_type", &c.token_type));
  return c;
}

nlohmann::json SignedURLClaims::ToJSON() const {
  nlohmann::json j = nlohmann::json::object();
  AppendTo(j);
  j["url_hash"] = url_hash;
  j["key_id"] = key_id;
  return j;
}

// The hash is only read here; comparing it with a URL is left to the caller.
base::Result<SignedURLClaims> SignedURLClaims::FromJSON(const nlohmann::json& claims) {
  SignedURLClaims c;
  ASSIGN_OR_RETURN(static_cast<RegisteredClaims&>(c), RegisteredClaims::FromJSON(claims));
  RETURN_IF_ERROR(ReadString(claims, "url_hash", &c.url_hash));
  RETURN_IF_ERROR(ReadString(claims, "key_id", &c.key_id));
  return c;
}

}  // namespace security::auth
