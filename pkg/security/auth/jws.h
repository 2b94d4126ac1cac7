// A small JWS module for PS256 tokens in compact form (RFC 7515, RFC 7518 section 3.5).
//
// No JWT library in Debian signs PS256, so tokens are made here with OpenSSL's EVP interface:
// RSASSA-PSS with SHA-256, MGF1 with SHA-256 and a 32-byte salt. The protected header is always
// exactly {"alg":"PS256","typ":"JWT"}. Only PS256 is ever accepted when reading.
//
// All functions are stateless and thread-safe.
#ifndef ORVEL_PKG_SECURITY_AUTH_JWS_H_
#define ORVEL_PKG_SECURITY_AUTH_JWS_H_

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "pkg/base/status.h"
#include "pkg/security/rsa.h"

namespace security::auth {

inline constexpr std::string_view kPs256Header = R"({"alg":"PS256","typ":"JWT"})";

// The compact token "<header>.<payload>.<signature>" for `claims`, whose members are written in
// ascending order of their names. Fails when `key` is empty or signing fails.
base::Result<std::string> SignPs256(const RsaPrivateKey& key, const nlohmann::json& claims);

// A token split into its parts, with header and claims decoded but the signature unchecked.
struct ParsedToken {
  nlohmann::json header;
  nlohmann::json claims;
  std::string signing_input;  // "<header>.<payload>" as received
  std::string signature;      // raw signature bytes
};

// Splits and decodes a compact token whose header names PS256 and whose payload is a JSON
// object. Fails with "token is malformed: ..." or "token is unverifiable: ..." (another
// algorithm, or no signature). Never checks the signature.
base::Result<ParsedToken> ParseUnverified(std::string_view token);

// Checks the PS256 signature of a parsed token. Fails with "token signature is invalid".
base::Status VerifyPs256(const ParsedToken& token, const RsaPublicKey& key);

}  // namespace security::auth

#endif  // ORVEL_PKG_SECURITY_AUTH_JWS_H_
