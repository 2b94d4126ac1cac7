// Base64 (RFC 4648) and UTF-8 checks used by the key, token and URL code.
//
// OpenSSL's EVP base64 codec only knows the standard alphabet and is lenient about padding, so
// the strict URL-safe forms that wrapped keys and tokens use are written here.
//
// All functions are pure and thread-safe.
#ifndef ORVEL_PKG_SECURITY_ENCODING_H_
#define ORVEL_PKG_SECURITY_ENCODING_H_

#include <string>
#include <string_view>

#include "pkg/base/status.h"
#include "pkg/security/secret_string.h"

namespace security {

enum class Base64Alphabet { kStandard, kUrlSafe };
enum class Base64Padding { kWith, kWithout };

// Encodes `data`. With padding the output length is a multiple of 4.
std::string Base64Encode(std::string_view data, Base64Alphabet alphabet, Base64Padding padding);

// Decodes `text` strictly: only characters of the chosen alphabet; with padding the text must
// be padded to a multiple of 4 with "=", without padding no "=" may appear. Fails with
// "illegal base64 data at input byte N" (N = offset of the first offending byte).
// The decoded bytes go into a SecretString, since the callers decode key material.
base::Result<SecretString> Base64Decode(std::string_view text, Base64Alphabet alphabet,
                                        Base64Padding padding);

// Shorthands for the unpadded URL-safe form of JWS (RFC 7515).
std::string Base64UrlRawEncode(std::string_view data);
base::Result<SecretString> Base64UrlRawDecode(std::string_view text);

}  // namespace security

#endif  // ORVEL_PKG_SECURITY_ENCODING_H_
