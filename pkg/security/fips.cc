#include "pkg/security/fips.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include "pkg/security/openssl_util.h"

namespace security {

base::Result<bool> CheckFipsMode() {
  if (EVP_default_properties_is_fips_enabled(nullptr) != 1) return false;
  constexpr char kFailed[] = "FIPS approved mode is on but the FIPS provider failed its self-test";
  // Loading takes a reference to the provider when it is already active.
  OSSL_PROVIDER* fips = OSSL_PROVIDER_load(nullptr, "fips");
  if (fips == nullptr)
    return base::Wrap(internal::OpenSslError("cannot load the FIPS provider"), kFailed);
  const bool passed = OSSL_PROVIDER_self_test(fips) == 1;
  base::Status failure;
  if (!passed) failure = internal::OpenSslError("self-test");
  OSSL_PROVIDER_unload(fips);
  if (!passed) return base::Wrap(failure, kFailed);
  return true;
}

}  // namespace security
