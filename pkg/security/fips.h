// FIPS 140-3 approved mode of the cryptographic module (OpenSSL 3).
#ifndef ORVEL_PKG_SECURITY_FIPS_H_
#define ORVEL_PKG_SECURITY_FIPS_H_

#include "pkg/base/status.h"

namespace security {

// Whether approved mode is on: OpenSSL's default properties ask for "fips=yes" (set by its
// configuration file or by the program). When it is on, the FIPS provider must load and pass its
// self-test; otherwise the module is unusable in approved mode and this fails with
// "FIPS approved mode is on but the FIPS provider failed its self-test - <OpenSSL's reasons>".
// Debian's OpenSSL ships no FIPS provider, so there approved mode is normally off.
base::Result<bool> CheckFipsMode();

}  // namespace security

#endif  // ORVEL_PKG_SECURITY_FIPS_H_
