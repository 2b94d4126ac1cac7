#include "pkg/security/rsa.h"

#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstring>
#include <new>

#include "pkg/security/encoding.h"
#include "pkg/security/openssl_util.h"
#include "pkg/sinkkit/utf8.h"

namespace security {
namespace {

using internal::BioPtr;
using internal::ClearOpenSslErrors;
using internal::EvpPkeyCtxPtr;
using internal::OpenSslError;

std::shared_ptr<EVP_PKEY> Share(EVP_PKEY* pkey) {
  return std::shared_ptr<EVP_PKEY>(pkey, [](EVP_PKEY* p) { EVP_PKEY_free(p); });
}

bool SameKey(EVP_PKEY* a, EVP_PKEY* b) {
  if (a == nullptr || b == nullptr) return a == b;
  const bool eq = EVP_PKEY_eq(a, b) == 1;
  ClearOpenSslErrors();
  return eq;
}

// The first PEM block of a text.
struct PemBlock {
  std::string label;
  SecretString der;
};

// Finds the first PEM block; text before it is skipped and later blocks are ignored. The body
// may be key material, so it lands in a SecretString and OpenSSL's copy is wiped.
base::Result<PemBlock> DecodeFirstPemBlock(std::string_view pem, std::string_view block_type) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (bio == nullptr) return OpenSslError("failed to read PEM text");
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (pem.empty() || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ClearOpenSslErrors();
    return base::Status::FromKind(kErrNoPemBlock);
  }
  PemBlock block;
  block.label = name;
  block.der.buffer().assign(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_clear_free(data, static_cast<size_t>(len));
  if (block.label != block_type) {
    return base::Status::FromKind(kErrUnexpectedPemBlockType,
                                  "unexpected PEM block type: " + block.label);
  }
  return block;
}

// Decodes DER of the given structure ("type-specific" is PKCS#1 for RSA) into a key.
base::Result<EVP_PKEY*> DecodeDer(const SecretString& der, const char* structure,
                                  const char* key_type, int selection, std::string_view what) {
  EVP_PKEY* pkey = nullptr;
  OSSL_DECODER_CTX* dctx =
      OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", structure, key_type, selection, nullptr, nullptr);
  if (dctx == nullptr) return OpenSslError(std::string("failed to parse ") + std::string(what));
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  size_t len = der.size();
  const int ok = OSSL_DECODER_from_data(dctx, &p, &len);
  OSSL_DECODER_CTX_free(dctx);
  if (ok != 1 || pkey == nullptr) {
    EVP_PKEY_free(pkey);
    return OpenSslError(std::string("failed to parse ") + std::string(what));
  }
  return pkey;
}

// DER of the key in the given structure; key material goes through wiped buffers only.
SecretString EncodeDer(EVP_PKEY* pkey, int selection) {
  OSSL_ENCODER_CTX* ectx =
      OSSL_ENCODER_CTX_new_for_pkey(pkey, selection, "DER", "type-specific", nullptr);
  unsigned char* data = nullptr;
  size_t len = 0;
  const int ok = ectx != nullptr && OSSL_ENCODER_to_data(ectx, &data, &len) == 1;
  OSSL_ENCODER_CTX_free(ectx);
  if (!ok) {
    // Only a broken OpenSSL or exhausted memory gets here for a valid key.
    ClearOpenSslErrors();
    throw std::bad_alloc();
  }
  SecretString der;
  der.buffer().assign(reinterpret_cast<const char*>(data), len);
  OPENSSL_clear_free(data, len);
  return der;
}

SecretString PemEncode(const char* label, const SecretString& der) {
  // The secure-memory BIO wipes its buffer when freed.
  BioPtr bio(BIO_new(BIO_s_secmem()));
  if (bio == nullptr ||
      PEM_write_bio(bio.get(), label, "", reinterpret_cast<const unsigned char*>(der.data()),
                    static_cast<long>(der.size())) <= 0) {
    ClearOpenSslErrors();
    throw std::bad_alloc();
  }
  char* mem = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &mem);
  return SecretString(std::string_view(mem, static_cast<size_t>(n)));
}

}  // namespace

RsaPrivateKey RsaPrivateKey::Adopt(EVP_PKEY* pkey) {
  RsaPrivateKey k;
  if (pkey != nullptr) k.key_ = Share(pkey);
  return k;
}

int RsaPrivateKey::Bits() const { return key_ ? EVP_PKEY_get_bits(key_.get()) : 0; }

RsaPublicKey RsaPrivateKey::PublicKey() const {
  if (!key_) return RsaPublicKey();
  const SecretString der = EncodeDer(key_.get(), EVP_PKEY_PUBLIC_KEY);
  auto pub = DecodeDer(der, "type-specific", "RSA", EVP_PKEY_PUBLIC_KEY, "RSA public key");
  if (!pub.ok()) throw std::bad_alloc();  // our own DER of a valid key always parses
  return RsaPublicKey::Adopt(*pub);
}

bool operator==(const RsaPrivateKey& a, const RsaPrivateKey& b) {
  return SameKey(a.key_.get(), b.key_.get());
}

RsaPublicKey RsaPublicKey::Adopt(EVP_PKEY* pkey) {
  RsaPublicKey k;
  if (pkey != nullptr) k.key_ = Share(pkey);
  return k;
}

int RsaPublicKey::Bits() const { return key_ ? EVP_PKEY_get_bits(key_.get()) : 0; }

bool operator==(const RsaPublicKey& a, const RsaPublicKey& b) {
  return SameKey(a.key_.get(), b.key_.get());
}

base::Result<RsaPrivateKey> GenerateRsaPrivateKey() {
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* pkey = nullptr;
  if (ctx == nullptr || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), kRsaKeyBits) <= 0 ||
      EVP_PKEY_generate(ctx.get(), &pkey) <= 0) {
    return OpenSslError("failed to generate RSA key");
  }
  return RsaPrivateKey::Adopt(pkey);
}

SecretString EncodeRsaPrivateKey(const RsaPrivateKey& key) {
  return PemEncode("RSA PRIVATE KEY", EncodeDer(key.get(), EVP_PKEY_KEYPAIR));
}

std::string EncodeRsaPublicKey(const RsaPublicKey& key) {
  return PemEncode("RSA PUBLIC KEY", EncodeDer(key.get(), EVP_PKEY_PUBLIC_KEY)).str();
}

base::Result<RsaPrivateKey> DecodeRsaPrivateKey(std::string_view pem) {
  if (auto block = DecodeFirstPemBlock(pem, "RSA PRIVATE KEY"); block.ok()) {
    ASSIGN_OR_RETURN(EVP_PKEY * pkey, DecodeDer(block->der, "type-specific", "RSA",
                                                EVP_PKEY_KEYPAIR, "PKCS#1 private key"));
    return RsaPrivateKey::Adopt(pkey);
  }
  ASSIGN_OR_RETURN(PemBlock block, DecodeFirstPemBlock(pem, "PRIVATE KEY"));
  ASSIGN_OR_RETURN(EVP_PKEY * pkey, DecodeDer(block.der, "PrivateKeyInfo", nullptr,
                                              EVP_PKEY_KEYPAIR, "PKCS#8 private key"));
  RsaPrivateKey key = RsaPrivateKey::Adopt(pkey);
  if (EVP_PKEY_get_base_id(pkey) != EVP_PKEY_RSA) return base::Status::FromKind(kErrNotRsa);
  return key;
}

base::Result<RsaPublicKey> DecodeRsaPublicKey(std::string_view pem) {
  if (auto block = DecodeFirstPemBlock(pem, "RSA PUBLIC KEY"); block.ok()) {
    ASSIGN_OR_RETURN(EVP_PKEY * pkey, DecodeDer(block->der, "type-specific", "RSA",
                                                EVP_PKEY_PUBLIC_KEY, "PKCS#1 public key"));
    return RsaPublicKey::Adopt(pkey);
  }
  ASSIGN_OR_RETURN(PemBlock block, DecodeFirstPemBlock(pem, "PUBLIC KEY"));
  ASSIGN_OR_RETURN(EVP_PKEY * pkey, DecodeDer(block.der, "SubjectPublicKeyInfo", nullptr,
                                              EVP_PKEY_PUBLIC_KEY, "public key"));
  RsaPublicKey key = RsaPublicKey::Adopt(pkey);
  if (EVP_PKEY_get_base_id(pkey) != EVP_PKEY_RSA) {
    return base::Status::Error("decoded public key is not RSA");
  }
  return key;
}

base::Result<SecretString> DecryptData(const RsaPrivateKey& key, std::string_view ciphertext,
                                       std::string_view label) {
  if (key.empty()) return base::Status::FromKind(kErrKeyRequired);
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (ctx == nullptr || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) <= 0) {
    return OpenSslError("failed to set up RSA-OAEP decryption");
  }
  if (!label.empty()) {
    void* copy = OPENSSL_memdup(label.data(), label.size());
    if (copy == nullptr ||
        EVP_PKEY_CTX_set0_rsa_oaep_label(ctx.get(), copy, static_cast<int>(label.size())) <= 0) {
      OPENSSL_free(copy);
      return OpenSslError("failed to set up RSA-OAEP decryption");
    }
  }
  const auto* in = reinterpret_cast<const unsigned char*>(ciphertext.data());
  size_t out_len = 0;
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &out_len, in, ciphertext.size()) <= 0) {
    return OpenSslError("crypto/rsa: decryption error");
  }
  SecretString plain;
  plain.buffer().resize(out_len);
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(plain.buffer().data()), &out_len,
                       in, ciphertext.size()) <= 0) {
    // The reasons of a failed OAEP check say nothing useful and must not hint at the padding.
    ClearOpenSslErrors();
    return base::Status::Error("crypto/rsa: decryption error");
  }
  plain.buffer().resize(out_len);
  return plain;
}

base::Result<SecretString> UnwrapEncryptionKey(const RsaPrivateKey& key,
                                               std::string_view encoded_ciphertext) {
  if (key.empty()) return base::Status::FromKind(kErrKeyRequired);
  ASSIGN_OR_RETURN(
      SecretString ciphertext,
      Base64Decode(encoded_ciphertext, Base64Alphabet::kUrlSafe, Base64Padding::kWith));
  ASSIGN_OR_RETURN(SecretString plain, DecryptData(key, ciphertext.view(), kKeyWrapOaepLabel));
  if (!sinkkit::IsValidUTF8(plain.view())) return base::Status::FromKind(kErrUnwrappedKeyNotText);
  return plain;
}

}  // namespace security
