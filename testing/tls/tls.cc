/*
 * Makes a certificate authority and a server certificate signed by it, entirely in memory, and
 * wraps their PEM text as gRPC credentials. Generate builds the authority first, because the
 * server certificate takes its issuer name, key identifier and signature from it. A failed step
 * ends in Check and Die, which abort the process, so the helpers return plain values with no error
 * path. The authority's private key is freed when Generate returns, so nothing more can be signed
 * under it.
 */
#include "testing/tls/tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <cstdio>
#include <cstdlib>

namespace testing_tls {
namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "testing_tls: %s failed\n", what);
  // OpenSSL's error queue of this thread holds the actual cause; `what` only names the step.
  ERR_print_errors_fp(stderr);
  std::abort();
}

void Check(bool ok, const char* what) {
  if (!ok) Die(what);
}

// Frees its key at scope exit, null included. A copy would free the same pointer twice, so pass
// `.p` instead.
struct Pkey {
  EVP_PKEY* p = nullptr;
  ~Pkey() { EVP_PKEY_free(p); }
};
struct Cert {
  X509* p = nullptr;
  ~Cert() { X509_free(p); }
};

EVP_PKEY* NewKey() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  Check(k != nullptr, "EC key generation");
  return k;
}

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // "hash" is computed from the public key of `cert` and "keyid" is read from `issuer`, so the
  // first must have its key set and the second its subject key identifier before this runs.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "certificate extension");
  // The certificate stores its own duplicate, so `ext` is still ours to free.
  Check(X509_add_ext(cert, ext, -1) == 1, "adding extension");
  X509_EXTENSION_free(ext);
}

// A null `issuer` makes a self-signed authority. Pass `issuer` and `issuer_key` together or not at
// all, or the issuer name and the signature would disagree. The caller owns the result.
X509* NewCert(EVP_PKEY* key, const char* cn, long serial, X509* issuer, EVP_PKEY* issuer_key) {
  X509* cert = X509_new();
  Check(cert != nullptr, "X509_new");
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  Check(X509_set_version(cert, 2) == 1, "version");
  Check(ASN1_INTEGER_set(X509_get_serialNumber(cert), serial) == 1, "serial");
  Check(X509_gmtime_adj(X509_getm_notBefore(cert), -3600) != nullptr, "notBefore");
  Check(X509_gmtime_adj(X509_getm_notAfter(cert), 2 * 24 * 3600) != nullptr, "notAfter");
  Check(X509_set_pubkey(cert, key) == 1, "pubkey");
  X509_NAME* name = X509_get_subject_name(cert);
  Check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(cn), -1, -1, 0) == 1,
        "subject");
  // An authority is its own signer, so its subject must be filled in before it is copied as the
  // issuer.
  X509* signer = issuer != nullptr ? issuer : cert;
  Check(X509_set_issuer_name(cert, X509_get_subject_name(signer)) == 1, "issuer");
  if (issuer == nullptr) {
    AddExt(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExt(cert, cert, NID_subject_key_identifier, "hash");
  } else {
    AddExt(cert, issuer, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(cert, issuer, NID_key_usage, "critical,digitalSignature");
    AddExt(cert, issuer, NID_ext_key_usage, "serverAuth");
    AddExt(cert, issuer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    AddExt(cert, issuer, NID_authority_key_identifier, "keyid");
  }
  // The signature covers all the fields above, so it comes last. Success is the signature's
  // length, hence > 0.
  Check(X509_sign(cert, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "signing");
  return cert;
}

std::string CertPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  Check(bio != nullptr && PEM_write_bio_X509(bio, cert) == 1, "writing certificate");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // `data` points into the BIO and has no terminator: copy by length, before the BIO is freed.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string KeyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher and no password callback, so the key is written unencrypted.
  Check(bio != nullptr &&
            PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "writing key");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace

Certificates Generate() {
  Pkey ca_key{NewKey()};
  Cert ca{NewCert(ca_key.p, "Orvel test CA", 1, nullptr, nullptr)};
  Pkey server_key{NewKey()};
  // Both certificates carry the same issuer name, so their serials, 1 and 2, must differ.
  Cert server{NewCert(server_key.p, "localhost", 2, ca.p, ca_key.p)};
  return Certificates{CertPem(ca.p), CertPem(server.p), KeyPem(server_key.p)};
}

const Certificates& Shared() {
  // Never deleted, so the reference stays valid even while other statics are destroyed at exit.
  static const Certificates* certs = new Certificates(Generate());
  return *certs;
}

std::shared_ptr<grpc::ServerCredentials> ServerCredentials(const Certificates& certs) {
  grpc::SslServerCredentialsOptions options;
  // The pair's order is private key, then certificate.
  options.pem_key_cert_pairs.push_back({certs.server_key_pem, certs.server_cert_pem});
  return grpc::SslServerCredentials(options);
}

std::shared_ptr<grpc::ChannelCredentials> ClientCredentials(const Certificates& certs) {
  grpc::SslCredentialsOptions options;
  // Set roots replace gRPC's default ones.
  options.pem_root_certs = certs.ca_pem;
  return grpc::SslCredentials(options);
}

}  // namespace testing_tls
