/*
 * Makes and reads compact PS256 tokens through OpenSSL's EVP interface. Signing joins the encoded
 * header and claims with a dot, signs exactly that text and appends the encoded signature. Reading
 * takes two steps: parsing splits and decodes the token but proves nothing, and verification then
 * checks the signature over the text kept from parsing. A caller must therefore run both before
 * relying on any claim. Signing and verification share one set of PSS parameters, since a
 * difference between them would make signatures fail.
 */
#include "pkg/security/auth/jws.h"

#include <openssl/rsa.h>

#include <vector>

#include "pkg/security/encoding.h"
#include "pkg/security/openssl_util.h"
#include "pkg/sinkkit/json_depth.h"

namespace security::auth {
namespace {

using internal::ClearOpenSslErrors;
using internal::EvpMdCtxPtr;
using internal::OpenSslError;

constexpr int kPssSaltLength = 32;  // the length of a SHA-256 digest

// Sets PS256's PSS parameters on the context of a DigestSign/DigestVerify.
bool SetPss(EVP_PKEY_CTX* pctx) {
  // Padding has to be set first, because OpenSSL refuses the MGF1 digest and the salt length while
  // the context is not in PSS mode.
  return EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) > 0 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) > 0 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, kPssSaltLength) > 0;
}

base::Status Malformed(std::string_view why) {
  return base::Status::Error("token is malformed: " + std::string(why));
}

}  // namespace

base::Result<std::string> SignPs256(const RsaPrivateKey& key, const nlohmann::json& claims) {
  if (key.empty()) return base::Status::Error("no signing key");
  std::string input = Base64UrlRawEncode(kPs256Header);
  input += '.';
  // The replace handler turns invalid UTF-8 in a claim into U+FFFD, where the default handler
  // would throw.
  input +=
      Base64UrlRawEncode(claims.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));

  EvpMdCtxPtr md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;  // owned by `md`
  size_t sig_len = 0;
  // The order matters: init fills `pctx` before SetPss uses it, and the DigestSign call with a
  // null buffer only asks for the largest signature size.
  if (md == nullptr ||
      EVP_DigestSignInit_ex(md.get(), &pctx, "SHA256", nullptr, nullptr, key.get(), nullptr) <= 0 ||
      !SetPss(pctx) ||
      EVP_DigestSign(md.get(), nullptr, &sig_len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) <= 0) {
    return OpenSslError("PS256 signing failed");
  }
  std::string sig(sig_len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &sig_len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) <= 0) {
    return OpenSslError("PS256 signing failed");
  }
  // The second call stores the real length in `sig_len`, so the string is cut to it before
  // encoding.
  sig.resize(sig_len);
  input += '.';
  input += Base64UrlRawEncode(sig);
  return input;
}

base::Result<ParsedToken> ParseUnverified(std::string_view token) {
  const size_t dot1 = token.find('.');
  // For "a.b.c" the dots are at 1 and 3 and the search from 4 finds no third; "a.b" and "a.b.c.d"
  // are both refused.
  const size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return Malformed("token contains an invalid number of segments");
  }
  ParsedToken out;
  auto header = Base64UrlRawDecode(token.substr(0, dot1));
  if (!header.ok()) return Malformed("could not base64 decode header");
  // A text nested beyond the kit's bound is refused before it is parsed.
  if (base::Status st = sinkkit::gojson::CheckNesting(header->view()); !st.ok()) {
    return base::Wrap(st, "token is malformed: could not JSON decode header", ": ");
  }
  // With exceptions off, bad JSON gives a discarded value, which is not an object, so one check
  // covers both syntax errors and other JSON types.
  out.header = nlohmann::json::parse(header->view(), nullptr, false);
  if (!out.header.is_object()) return Malformed("could not JSON decode header");
  auto alg = out.header.find("alg");
  if (alg == out.header.end() || !alg->is_string() || *alg != "PS256") {
    return base::Status::Error("token is unverifiable: signing method (alg) is unavailable");
  }
  auto payload = Base64UrlRawDecode(token.substr(dot1 + 1, dot2 - dot1 - 1));
  if (!payload.ok()) return Malformed("could not base64 decode claim");
  if (base::Status st = sinkkit::gojson::CheckNesting(payload->view()); !st.ok()) {
    return base::Wrap(st, "token is malformed: could not JSON decode claim", ": ");
  }
  out.claims = nlohmann::json::parse(payload->view(), nullptr, false);
  if (!out.claims.is_object()) return Malformed("could not JSON decode claim");
  auto sig = Base64UrlRawDecode(token.substr(dot2 + 1));
  if (!sig.ok()) return Malformed("could not base64 decode signature");
  if (sig->empty()) return base::Status::Error("token is unverifiable: token is unsigned");
  out.signature = sig->str();
  // Kept as received, because encoding the parsed JSON again could change spacing or member order
  // and so the signed bytes.
  out.signing_input = std::string(token.substr(0, dot2));
  return out;
}

base::Status VerifyPs256(const ParsedToken& token, const RsaPublicKey& key) {
  if (key.empty()) return base::Status::Error("token signature is invalid: no key");
  EvpMdCtxPtr md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (md == nullptr ||
      EVP_DigestVerifyInit_ex(md.get(), &pctx, "SHA256", nullptr, nullptr, key.get(), nullptr) <=
          0 ||
      !SetPss(pctx)) {
    return OpenSslError("token signature is invalid");
  }
  const int rc = EVP_DigestVerify(
      md.get(), reinterpret_cast<const unsigned char*>(token.signature.data()),
      token.signature.size(), reinterpret_cast<const unsigned char*>(token.signing_input.data()),
      token.signing_input.size());
  // A mismatch can leave entries in OpenSSL's per-thread error queue, which would otherwise
  // surface in a later, unrelated report.
  ClearOpenSslErrors();
  // Only 1 means a match; 0 and negative values are both failures.
  if (rc != 1) return base::Status::Error("token signature is invalid");
  return base::OkStatus();
}

}  // namespace security::auth
