#include "pkg/security/secret_file.h"

#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/base/io.h"

namespace security {

base::Result<SecretString> ReadSecretFile(int fd, std::string_view path) {
  SecretString content;
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    content.reserve(static_cast<size_t>(st.st_size) + 1);
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      OPENSSL_cleanse(buf, sizeof(buf));
      return base::ErrnoStatus("read", path, err);
    }
    if (n == 0) break;
    content.append(std::string_view(buf, static_cast<size_t>(n)));
  }
  OPENSSL_cleanse(buf, sizeof(buf));
  return content;
}

}  // namespace security
