// Small helpers around OpenSSL 3: RAII handles and the error queue as a Status.
// Shared by this package and its sub-packages; not meant for other packages.
#ifndef ORVEL_PKG_SECURITY_OPENSSL_UTIL_H_
#define ORVEL_PKG_SECURITY_OPENSSL_UTIL_H_

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/status.h"

namespace security::internal {

struct EvpPkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct EvpMdCtxDeleter {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct BioDeleter {
  void operator()(BIO* p) const { BIO_free(p); }
};
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, EvpPkeyCtxDeleter>;
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, EvpMdCtxDeleter>;
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// An error "<what>: <reasons from OpenSSL's queue>" (or just `what` when the queue is empty).
// Empties the calling thread's error queue.
base::Status OpenSslError(std::string_view what);

// Drops whatever OpenSSL left on the calling thread's error queue.
void ClearOpenSslErrors();

}  // namespace security::internal

#endif  // ORVEL_PKG_SECURITY_OPENSSL_UTIL_H_
