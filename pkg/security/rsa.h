// RSA key pairs in the PEM forms in which the agent stores and sends them, and unwrapping of
// the data-encryption keys that the backup service wraps with the agent's public key.
//
// Private-key text: one PEM block "RSA PRIVATE KEY" holding PKCS#1 RSAPrivateKey DER, base64 in
// lines of 64 characters, each ending in a newline. Public-key text: the same layout with
// "RSA PUBLIC KEY" and PKCS#1 RSAPublicKey DER. Both are deterministic: the same key always
// gives the same text (the public text's MD5 is the key's thumbprint).
//
// Everything here is stateless and safe to call from any thread. Key handles are immutable and
// may be shared between threads; OpenSSL wipes the private components when the last handle
// goes. Private key material is never put into an error message.
#ifndef ORVEL_PKG_SECURITY_RSA_H_
#define ORVEL_PKG_SECURITY_RSA_H_

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/status.h"
#include "pkg/security/secret_string.h"

namespace security {

inline constexpr base::Kind kErrKeyRequired{"key is required"};
inline constexpr base::Kind kErrNoPemBlock{"failed to get first PEM block"};
// Message: "unexpected PEM block type: <label>".
inline constexpr base::Kind kErrUnexpectedPemBlockType{"unexpected PEM block type"};
inline constexpr base::Kind kErrNotRsa{"decoded private key is not RSA"};
// An unwrapped key must be text: bytes that are not UTF-8 would be mangled on their way into
// the vault or a protobuf string field.
inline constexpr base::Kind kErrUnwrappedKeyNotText{"unwrapped key is not valid UTF-8 text"};

// The OAEP label of the key-wrapping scheme; the backup service wraps with the same 14 bytes.
inline constexpr std::string_view kKeyWrapOaepLabel = "orvel-key-wrap";
static_assert(kKeyWrapOaepLabel.size() == 14);

// Size of the keys the agent makes.
inline constexpr int kRsaKeyBits = 3072;

class RsaPublicKey;

// An RSA private key, or no key (default-constructed). Cheap to copy: copies share the key.
class RsaPrivateKey {
 public:
  RsaPrivateKey() = default;

  bool empty() const { return key_ == nullptr; }
  // The modulus size in bits (0 for no key).
  int Bits() const;
  // The public half (an empty key for no key).
  RsaPublicKey PublicKey() const;
  // The OpenSSL key, owned by this handle (nullptr for no key).
  EVP_PKEY* get() const { return key_.get(); }

  // Equal when both are absent or both hold the same key.
  friend bool operator==(const RsaPrivateKey& a, const RsaPrivateKey& b);

  // Takes ownership of an RSA private key (one reference of `pkey`).
  static RsaPrivateKey Adopt(EVP_PKEY* pkey);

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

// An RSA public key, or no key (default-constructed). Cheap to copy.
class RsaPublicKey {
 public:
  RsaPublicKey() = default;

  bool empty() const { return key_ == nullptr; }
  int Bits() const;
  EVP_PKEY* get() const { return key_.get(); }
  friend bool operator==(const RsaPublicKey& a, const RsaPublicKey& b);

  static RsaPublicKey Adopt(EVP_PKEY* pkey);

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

// A new 3072-bit key with the public exponent 65537 from OpenSSL's secure random source, or the
// generator's error. Takes a noticeable fraction of a second.
base::Result<RsaPrivateKey> GenerateRsaPrivateKey();

// The private-key text (PKCS#1, "RSA PRIVATE KEY"). `key` must not be empty. Cannot fail for a
// key from this package short of OpenSSL running out of memory (std::bad_alloc).
SecretString EncodeRsaPrivateKey(const RsaPrivateKey& key);
// The public-key text (PKCS#1, "RSA PUBLIC KEY"). `key` must not be empty; as above.
std::string EncodeRsaPublicKey(const RsaPublicKey& key);

// Reads the first PEM block of `pem`: a PKCS#1 "RSA PRIVATE KEY", or a PKCS#8 "PRIVATE KEY"
// holding an RSA key. Only the first block counts. Fails with kErrNoPemBlock when there is no
// block, kErrUnexpectedPemBlockType when the first block has another label, kErrNotRsa for a
// PKCS#8 key of another type, and the parser's error for a damaged body.
base::Result<RsaPrivateKey> DecodeRsaPrivateKey(std::string_view pem);

// Reads a public key from the first PEM block of `pem`, which must be "RSA PUBLIC KEY"
// (PKCS#1) or "PUBLIC KEY" (SubjectPublicKeyInfo holding an RSA key). Errors as above.
base::Result<RsaPublicKey> DecodeRsaPublicKey(std::string_view pem);

// Unwraps a data-encryption key: `encoded_ciphertext` is URL-safe base64 with padding of an
// RSA-OAEP (SHA-256, MGF1-SHA-256, label kKeyWrapOaepLabel) ciphertext for `key`.
// Fails with kErrKeyRequired when `key` is empty (before decoding), the base64 decoder's error
// unchanged, the decryption error, or kErrUnwrappedKeyNotText when the plaintext is not UTF-8.
// On failure nothing of the plaintext is returned.
base::Result<SecretString> UnwrapEncryptionKey(const RsaPrivateKey& key,
                                               std::string_view encoded_ciphertext);

// RSA-OAEP decryption with SHA-256 as the OAEP and MGF1 hash and the given label.
// Fails with kErrKeyRequired when `key` is empty, else with the decryption error.
base::Result<SecretString> DecryptData(const RsaPrivateKey& key, std::string_view ciphertext,
                                       std::string_view label);

}  // namespace security

#endif  // ORVEL_PKG_SECURITY_RSA_H_
