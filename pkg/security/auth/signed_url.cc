// Signed URLs: the "sig" query parameter carries a PS256 token over a hash of the URL.
#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/security/auth/claims.h"
#include "pkg/security/auth/jws.h"
#include "pkg/security/auth/signer.h"
#include "pkg/security/encoding.h"

namespace security::auth {
namespace {

constexpr int64_t kLeewaySeconds = 300;

// Query parameters: names in ascending byte order, each with its values in order of appearance.
using Params = std::map<std::string, std::vector<std::string>>;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding: "%XX" is a byte; "+" is a blank in form decoding and stays itself in a path.
// A bad escape makes the text undecodable. Every byte counts, control bytes included, so that a
// path's hash covers the whole path.
std::optional<std::string> Unescape(std::string_view s, bool plus_is_blank) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+' && plus_is_blank) {
      out.push_back(' ');
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = HexValue(s[i + 1]);
      const int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::optional<std::string> FormUnescape(std::string_view s) { return Unescape(s, true); }
std::optional<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }

std::string FormEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Reads "a=1&b=2&a=3"; pairs that do not decode (or hold a ";") are dropped.
Params ParseQuery(std::string_view query) {
  Params params;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    auto name = FormUnescape(pair.substr(0, eq));
    auto value =
        FormUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!name || !value) continue;
    params[*name].push_back(*value);
  }
  return params;
}

std::string EncodeQuery(const Params& params) {
  std::string out;
  for (const auto& [name, values] : params) {
    for (const auto& value : values) {
      if (!out.empty()) out.push_back('&');
      out += FormEscape(name);
      out.push_back('=');
      out += FormEscape(value);
    }
  }
  return out;
}

// The parts of a URL that the signature covers, and where its query text sits.
struct UrlParts {
  std::string host;                        // with ":port" when the URL names a port
  std::string path;                        // decoded
  size_t query_begin = std::string::npos;  // offset of "?" (npos: none)
  size_t query_end = 0;                    // offset of "#" or the end
  std::string query;                       // the raw query text
};

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStr {
  char* p = nullptr;
  ~CurlStr() { curl_free(p); }
};

// Whether `c` may appear in a URL at all: unreserved, reserved or "%" (RFC 3986). Anything else
// (a NUL or other control byte, a blank, a byte of 0x80 or above, "<", "\\", "{" ...) is refused
// before a URL is taken apart: a NUL would end the text libcurl reads while the query is taken
// from the whole text, so that the signature would cover another URL than the one presented.
bool AllowedInUrl(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

base::Result<UrlParts> SplitUrl(std::string_view url) {
  for (size_t i = 0; i < url.size(); ++i) {
    if (!AllowedInUrl(static_cast<unsigned char>(url[i]))) {
      return base::Status::Error(
          fmt::format("failed to parse URL: byte 0x{:02x} at offset {} is not allowed in a URL",
                      static_cast<unsigned char>(url[i]), i));
    }
  }
  std::unique_ptr<CURLU, CurlUrlDeleter> h(curl_url());
  if (h == nullptr) return base::Status::Error("failed to parse URL: out of memory");
  const std::string text(url);
  if (CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return base::Status::Error(std::string("failed to parse URL: ") + curl_url_strerror(rc));
  }
  UrlParts parts;
  CurlStr host, port, path;
  if (curl_url_get(h.get(), CURLUPART_HOST, &host.p, 0) == CURLUE_OK) parts.host = host.p;
  if (curl_url_get(h.get(), CURLUPART_PORT, &port.p, 0) == CURLUE_OK) {
    parts.host += ":" + std::string(port.p);
  }
  // The path is decoded here rather than by libcurl, which refuses escapes of control bytes and
  // would leave the path out of the hash.
  if (curl_url_get(h.get(), CURLUPART_PATH, &path.p, 0) == CURLUE_OK) {
    std::optional<std::string> decoded = PathUnescape(path.p);
    if (!decoded) return base::Status::Error("failed to parse URL: invalid escape in the path");
    parts.path = std::move(*decoded);
  }
  const size_t hash = url.find('#');
  parts.query_end = hash == std::string_view::npos ? url.size() : hash;
  const size_t q = url.substr(0, parts.query_end).find('?');
  if (q != std::string_view::npos) {
    parts.query_begin = q;
    parts.query = std::string(url.substr(q + 1, parts.query_end - q - 1));
  }
  return parts;
}

std::string HashUrl(std::string_view host, std::string_view path, const Params& query) {
  // Nothing is fed between the parts.
  std::string input;
  input.append(host);
  input.append(path);
  for (const auto& [name, values] : query) {
    for (const auto& value : values) {
      input.append(name);
      input.append(value);
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr);
  return Base64UrlRawEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

bool NumberClaim(const nlohmann::json& claims, const char* name, int64_t* out) {
  const std::optional<int64_t> t = NumericDateClaim(claims, name);  // clamped, never UB
  if (!t) return false;
  *out = *t;
  return true;
}

base::Status ValidateTimes(const nlohmann::json& claims, int64_t now) {
  int64_t t = 0;
  if (NumberClaim(claims, "exp", &t) && now - kLeewaySeconds > t) {
    return base::Status::Error("token is expired");
  }
  if (NumberClaim(claims, "iat", &t) && now + kLeewaySeconds < t) {
    return base::Status::Error("token used before issued");
  }
  if (NumberClaim(claims, "nbf", &t) && now + kLeewaySeconds < t) {
    return base::Status::Error("token is not valid yet");
  }
  return base::OkStatus();
}

}  // namespace

base::Status Signer::SignURL(std::string* url, base::Duration lifetime) const {
  auto view = Snapshot();
  if (!view.ok()) return base::Status::Error("unable to sign URL, signing key is not loaded");
  ASSIGN_OR_RETURN(UrlParts parts, SplitUrl(*url));
  Params params = ParseQuery(parts.query);
  params.erase("sig");

  const base::Time now = Now();
  nlohmann::json c = nlohmann::json::object();
  if (!view->config.Issuer.empty()) c["iss"] = view->config.Issuer;
  c["iat"] = now.Unix();
  c["nbf"] = now.Unix();
  c["exp"] = now.Add(lifetime).Unix();
  c["url_hash"] = HashUrl(parts.host, parts.path, params);
  c["key_id"] = view->config.KeyInfo.KeyId;
  auto token = SignPs256(view->key, c);
  if (!token.ok()) return base::Wrap(token.status(), "failed to create URL token", ": ");

  params["sig"] = {*token};
  const std::string query = EncodeQuery(params);
  if (parts.query_begin == std::string::npos) {
    url->insert(parts.query_end, "?" + query);
  } else {
    url->replace(parts.query_begin + 1, parts.query_end - parts.query_begin - 1, query);
  }
  return base::OkStatus();
}

base::Status Signer::VerifySignedURL(std::string_view url) const {
  const RsaPublicKey pub = GetPublicKey();
  if (pub.empty()) return base::Status::Error("unable to verify URL, signing key is not loaded");
  ASSIGN_OR_RETURN(UrlParts parts, SplitUrl(url));
  Params params = ParseQuery(parts.query);
  auto sig = params.find("sig");
  if (sig == params.end() || sig->second.front().empty()) {
    return base::Status::Error("missing signature parameter");
  }
  auto token = ParseUnverified(sig->second.front());
  if (!token.ok()) return base::Wrap(token.status(), "failed to parse JWT", ": ");
  if (auto s = VerifyPs256(*token, pub); !s.ok()) {
    return base::Wrap(s, "failed to verify signature", ": ");
  }
  if (auto s = ValidateTimes(token->claims, Now().Unix()); !s.ok()) {
    return base::Wrap(s, "failed to validate claims", ": ");
  }
  params.erase(sig);
  const std::string want = HashUrl(parts.host, parts.path, params);
  auto claim = token->claims.find("url_hash");
  const std::string got = claim != token->claims.end() && claim->is_string()
                              ? claim->get<std::string>()
                              : std::string();
  if (got.size() != want.size() || CRYPTO_memcmp(got.data(), want.data(), want.size()) != 0) {
    return base::Status::Error("URL hash mismatch");
  }
  return base::OkStatus();
}

}  // namespace security::auth
