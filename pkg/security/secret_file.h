// Reading key material from an open file without leaving copies behind.
#ifndef ORVEL_PKG_SECURITY_SECRET_FILE_H_
#define ORVEL_PKG_SECURITY_SECRET_FILE_H_

#include <string_view>

#include "pkg/base/status.h"
#include "pkg/security/secret_string.h"

namespace security {

// Reads `fd` to its end into a SecretString (room reserved from the file's size, so the text is
// not copied while it grows); the read buffer is wiped on every way out. Fails with
// "read(<path>) - <errno text>". Does not close `fd`.
base::Result<SecretString> ReadSecretFile(int fd, std::string_view path);

}  // namespace security

#endif  // ORVEL_PKG_SECURITY_SECRET_FILE_H_
