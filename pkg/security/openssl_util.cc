#include "pkg/security/openssl_util.h"

#include <openssl/err.h>

namespace security::internal {

base::Status OpenSslError(std::string_view what) {
  std::string reasons;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    const char* reason = ERR_reason_error_string(e);
    if (!reasons.empty()) reasons += "; ";
    reasons += reason != nullptr ? reason : "unknown error";
  }
  if (reasons.empty()) return base::Status::Error(std::string(what));
  return base::Status::Error(std::string(what) + ": " + reasons);
}

void ClearOpenSslErrors() { ERR_clear_error(); }

}  // namespace security::internal
