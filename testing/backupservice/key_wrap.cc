/*
 * Encrypts a short secret in one RSA-OAEP operation and returns the ciphertext as text; OAEP
 * padding is random, so wrapping the same input twice gives different strings.
 */
#include "testing/backupservice/key_wrap.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "pkg/security/encoding.h"
#include "pkg/security/openssl_util.h"

namespace testing_backupservice {

base::Result<std::string> WrapEncryptionKey(const security::RsaPublicKey& key,
                                            std::string_view plain) {
  if (key.empty()) return base::Status::Error("no public key to wrap for");
  security::internal::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  // The context will free the label with OPENSSL_free, so it needs a heap copy from OpenSSL's
  // allocator, not the constant itself.
  void* label =
      OPENSSL_memdup(security::kKeyWrapOaepLabel.data(), security::kKeyWrapOaepLabel.size());
  // Setting the label must stay last: success hands `label` to `ctx`, so a failure anywhere in
  // this chain leaves it ours to free.
  if (ctx == nullptr || label == nullptr || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set0_rsa_oaep_label(ctx.get(), label,
                                       static_cast<int>(security::kKeyWrapOaepLabel.size())) <= 0) {
    OPENSSL_free(label);
    return security::internal::OpenSslError("failed to set up RSA-OAEP encryption");
  }
  const auto* in = reinterpret_cast<const unsigned char*>(plain.data());
  size_t len = 0;
  // With a null output this only stores the largest ciphertext size in `len`.
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &len, in, plain.size()) <= 0) {
    return security::internal::OpenSslError("RSA-OAEP encryption failed");
  }
  std::string out(len, '\0');
  // Input too long for the key fails here: a 2048-bit key takes at most 256 - 2*32 - 2 = 190
  // bytes.
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, in,
                       plain.size()) <= 0) {
    return security::internal::OpenSslError("RSA-OAEP encryption failed");
  }
  out.resize(len);
  return security::Base64Encode(out, security::Base64Alphabet::kUrlSafe,
                                security::Base64Padding::kWith);
}

}  // namespace testing_backupservice
