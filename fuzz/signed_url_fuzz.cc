// Signed URLs: checking any text as a signed URL, and signing a text that parses as a URL, after
// which the signed URL must pass the check (the first input byte picks the mode; signing is slow).
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz/fuzz_check.h"
#include "pkg/security/auth/signer.h"
#include "pkg/security/rsa.h"

namespace auth = security::auth;

namespace {

const auth::Signer& TheSigner() {
  static const std::unique_ptr<auth::Signer> signer = [] {
    auto s = auth::NewSigner({.Issuer = "fuzz",
                              .Audience = "fuzz",
                              .TokenLifetime = std::chrono::hours(1),
                              .KeyInfo = {.KeyId = "fuzz-key"}});
    auto key = security::GenerateRsaPrivateKey();
    if (!key.ok() || !s->SetPrivateKey(*key).ok()) std::abort();
    return s;
  }();
  return *signer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auth::Signer& signer = TheSigner();
  const std::string_view text = FuzzText(data + 1, size - 1);
  if ((data[0] & 7) != 0) {
    (void)signer.VerifySignedURL(text);
    return 0;
  }
  std::string url(text);
  if (!signer.SignURL(&url, std::chrono::minutes(10)).ok()) {
    FUZZ_CHECK(url == text, "a failed signing changed the URL");
    return 0;
  }
  const base::Status verified = signer.VerifySignedURL(url);
  FUZZ_CHECK(verified.ok(), url + ": " + verified.message());
  return 0;
}
