/*
 * Makes the key-store folder one path component at a time, then returns secrets backed by a vault
 * file inside it.
 */
#include "pkg/agent/secrets_setup.h"

#include <errno.h>
#include <sys/stat.h>

#include <filesystem>

#include "pkg/base/io.h"
#include "pkg/security/secrets/secrets.h"

namespace agent {

base::Result<data::AgentSecrets> CreateAgentSecrets(std::string_view base_folder) {
  const std::filesystem::path dir = std::filesystem::path(base_folder) / "keychain";
  std::filesystem::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    if (part == "/" || part.empty()) continue;
    if (mkdir(prefix.c_str(), 0700) == 0) continue;
    // Saved at once, since the stat below can overwrite errno.
    const int err = errno;
    struct stat st;
    // stat follows links, so a link to a folder is accepted; whatever else holds the name is
    // reported as ENOTDIR.
    if (err == EEXIST && stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return base::Wrap(base::ErrnoStatus("mkdir", prefix.string(), err == EEXIST ? ENOTDIR : err),
                      "failed to create keychain directory");
  }
  std::shared_ptr<security::secrets::SecretProvider> vault =
      security::secrets::NewInsecureKeyVault({.InsecurePath = (dir / "keychain").string()});
  return data::AgentSecrets(std::move(vault));
}

}  // namespace agent
