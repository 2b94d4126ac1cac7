// Key texts and the base64 forms around them: PEM decoding of private and public keys (a decoded
// key writes a text that decodes to the same key) and the strict base64 decoders.
#include "fuzz/fuzz_check.h"
#include "pkg/security/encoding.h"
#include "pkg/security/rsa.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = FuzzText(data, size);

  if (auto key = security::DecodeRsaPrivateKey(text); key.ok()) {
    FUZZ_CHECK(!key->empty(), "an empty private key");
    const security::SecretString pem = security::EncodeRsaPrivateKey(*key);
    auto again = security::DecodeRsaPrivateKey(pem.view());
    FUZZ_CHECK(again.ok() && *again == *key, again.status().message());
    (void)security::EncodeRsaPublicKey(key->PublicKey());
  }
  if (auto key = security::DecodeRsaPublicKey(text); key.ok()) {
    FUZZ_CHECK(!key->empty(), "an empty public key");
    const std::string pem = security::EncodeRsaPublicKey(*key);
    auto again = security::DecodeRsaPublicKey(pem);
    FUZZ_CHECK(again.ok() && *again == *key, again.status().message());
  }

  for (auto alphabet : {security::Base64Alphabet::kStandard, security::Base64Alphabet::kUrlSafe}) {
    for (auto padding : {security::Base64Padding::kWith, security::Base64Padding::kWithout}) {
      auto decoded = security::Base64Decode(text, alphabet, padding);
      if (!decoded.ok()) continue;
      // Unused low bits of the last character are not checked (as in Go), so only the bytes
      // must survive a round trip, not the text.
      const std::string encoded = security::Base64Encode(decoded->view(), alphabet, padding);
      auto again = security::Base64Decode(encoded, alphabet, padding);
      FUZZ_CHECK(again.ok() && *again == *decoded, encoded);
    }
  }
  return 0;
}
