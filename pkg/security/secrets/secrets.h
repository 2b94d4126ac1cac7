// Named secrets: the SecretProvider interface and its file-based implementation.
//
// InsecureKeyVault keeps the secrets as a JSON object of names to value texts in one file of
// mode 0600 ("insecure": plain text protected by file permissions only). Every operation reads
// the file afresh, so changes by other processes are seen at once. Operations on one vault file
// never overlap: an exclusive flock(2) on "<vault path>.lock" orders processes and vault objects,
// and an in-process mutex orders threads that share one vault object (taken before the file
// lock). Waiting for either lock is unbounded.
//
// A change replaces the file atomically: the new content goes to "<vault path>.tmp" (mode 0600,
// created fresh, never through a symbolic link), is flushed with fsync, renamed over the vault
// and the folder is flushed, so that a crash or a full disk leaves either the old or the new
// vault and never a file that does not parse.
//
// Values are key material: they are kept in SecretStrings, every buffer that held them is wiped,
// and no error message ever quotes a value.
#ifndef ORVEL_PKG_SECURITY_SECRETS_SECRETS_H_
#define ORVEL_PKG_SECURITY_SECRETS_SECRETS_H_

#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/mutex.h"
#include "pkg/base/status.h"
#include "pkg/security/secret_string.h"

namespace security::secrets {

// GetSecret of a name that the vault does not hold. Compare with base::Is.
inline constexpr base::Kind kErrNotExist{"record does not exist"};

// A store of named secrets. Names are compared exactly. The context is accepted for the
// callers' sake and not consulted. Implementations are thread-safe.
class SecretProvider {
 public:
  virtual ~SecretProvider() = default;
  // Removes `name`; removing a name that is not there is no error.
  virtual base::Status DeleteSecret(const base::Context& ctx, std::string_view name) = 0;
  // The value stored under `name`, or an error of kind kErrNotExist (unwrapped).
  virtual base::Result<SecretString> GetSecret(const base::Context& ctx, std::string_view name) = 0;
  // Stores `value` under `name`, replacing an earlier value.
  virtual base::Status SetSecret(const base::Context& ctx, std::string_view name,
                                 std::string_view value) = 0;
};

struct InsecureKeyVaultConfig {
  // Path of the vault file. Its folder must exist (mode 0700 is the caller's business) before
  // the first operation.
  std::string InsecurePath;
};

class InsecureKeyVault final : public SecretProvider {
 public:
  explicit InsecureKeyVault(InsecureKeyVaultConfig config);

  // Each operation: takes the locks (the lock file is created with mode 0600 when missing; an
  // error opening or locking it is returned as it is and nothing else happens), loads the
  // vault (a missing file is an empty vault; a file that holds JSON null too), applies the
  // operation and, for SetSecret and DeleteSecret, saves the whole vault. DeleteSecret saves
  // even when the name was absent, so it creates "{}" on a missing file.
  // Errors: "failed to load insecure secrets: <cause>" (reading), "failed to unmarshal insecure
  // secrets: <cause>" (the file is not a JSON object of strings; every operation fails this way
  // and the file is left untouched until repaired or removed), "failed to marshal insecure
  // secrets: <cause>" (a name or value that is not UTF-8), "failed to write insecure secrets:
  // <cause>" (the old vault then stays in place).
  base::Status DeleteSecret(const base::Context& ctx, std::string_view name) override;
  base::Result<SecretString> GetSecret(const base::Context& ctx, std::string_view name) override;
  base::Status SetSecret(const base::Context& ctx, std::string_view name,
                         std::string_view value) override;

  const std::string& path() const { return path_; }

 private:
  const std::string path_;
  const std::string lock_path_;
  base::Mutex mu_;  // orders the threads that share this object; held around the file lock
};

std::unique_ptr<InsecureKeyVault> NewInsecureKeyVault(InsecureKeyVaultConfig config);

}  // namespace security::secrets

#endif  // ORVEL_PKG_SECURITY_SECRETS_SECRETS_H_
