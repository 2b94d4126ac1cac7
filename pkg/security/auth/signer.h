// Signer: keeps an RSA private key and makes PS256 JSON Web Tokens with it.
//
// The agent makes one Signer per client factory and shares it between every client and thread
// of that factory. Its settings (issuer, audience, lifetime, key) are private: they change only
// through its methods, under the signer's exclusive lock, while token creation takes the lock
// shared and builds each token from one consistent view of key and settings. Thread-safe.
//
// Token payloads are JSON objects with their members in ascending order of their names; the
// registered claims iss, sub, aud, exp, nbf, iat are left out when empty (an audience of one is
// written as a string), the kind's own claims are always written. Times are whole seconds since
// the Unix epoch; every kind sets iat = nbf = now.
#ifndef ORVEL_PKG_SECURITY_AUTH_SIGNER_H_
#define ORVEL_PKG_SECURITY_AUTH_SIGNER_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/mutex.h"
#include "pkg/base/status.h"
#include "pkg/base/time.h"
#include "pkg/security/rsa.h"

namespace security::auth {

inline constexpr base::Kind kErrSigningKeyNotLoaded{
    "unable to create a token, signing key is not loaded"};

// Values of the storage tokens' "access_mode" claim.
inline constexpr int64_t STORAGE_RDONLY = 1;
inline constexpr int64_t STORAGE_WRONLY = 2;

// Lifetime of a recovery storage token, whatever the configured lifetime says.
inline constexpr base::Duration kRecoveryStorageTokenLifetime = std::chrono::hours(24 * 12);

struct KeyConfig {
  // Written as "key_id" into storage, recovery-storage, inter-service and URL tokens.
  std::string KeyId;
  // The key file of SetOrCreateNewPrivateKey and ReadPrivateKey.
  std::string PrivateKeyPath;
};

struct AuthConfig {
  std::string Issuer;    // "iss" of every token
  std::string Audience;  // "aud" of CreateAssetIdentityToken without an explicit audience
  std::vector<std::string> ApprovedDomains;  // kept for the service side; read by nothing here
  base::Duration TokenLifetime{0};           // asset identity, storage and inter-service tokens
  KeyConfig KeyInfo;
};

class Signer {
 public:
  // A signer without a key. `clock` (not owned, must outlive the signer) gives "now"; null means
  // the system clock.
  explicit Signer(AuthConfig config, const base::Clock* clock = nullptr);
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  // A copy of the current settings.
  AuthConfig Config() const;
  void SetIssuer(std::string issuer);
  void SetAudience(std::string audience);

  // Keeps `key` (also an empty one) and prepares PS256 signing with it. An empty key leaves the
  // signer unable to sign and fails with "unable to set up PS256 signing: no key"; token
  // creation then fails with kErrSigningKeyNotLoaded until a later call succeeds.
  base::Status SetPrivateKey(const RsaPrivateKey& key);
  // The public half of the key; empty while no key is loaded.
  RsaPublicKey GetPublicKey() const;

  // Token kinds. Each fails with kErrSigningKeyNotLoaded without a key, or with
  // "failed to create token: <cause>".
  // Asset identity: sub = asset_id, aud = `audience`, exp = now + TokenLifetime, own claims
  // asset_id and tenant_id. The first form takes the configured Audience.
  base::Result<std::string> CreateAssetIdentityToken(std::string_view asset_id,
                                                     std::string_view tenant_id) const;
  base::Result<std::string> CreateAssetIdentityToken(std::string_view asset_id,
                                                     std::string_view tenant_id,
                                                     std::string_view audience) const;
  // Storage: sub = asset_id, aud = storage_deployment, exp = now + TokenLifetime.
  base::Result<std::string> CreateStorageToken(std::string_view asset_id,
                                               std::string_view backup_id,
                                               std::string_view storage_deployment,
                                               int64_t access_mode, std::string_view asset_version,
                                               std::string_view asset_type) const;
  // Recovery storage: as storage with access_mode STORAGE_RDONLY, empty version and type, and a
  // lifetime of 12 days.
  base::Result<std::string> CreateRecoveryStorageToken(std::string_view asset_id,
                                                       std::string_view backup_id,
                                                       std::string_view storage_deployment) const;
  // Inter-service: sub = subject, aud = endpoint, token_type "inter-service".
  base::Result<std::string> CreateInterServiceToken(std::string_view asset_id,
                                                    std::string_view tenant_id,
                                                    std::string_view subject,
                                                    std::string_view endpoint) const;

  // Reads the key file at KeyInfo.PrivateKeyPath when it exists; otherwise makes a new 3072-bit
  // key, creates the missing folders (mode 0700) and the file (mode 0600, written to a
  // temporary file and renamed into place so that a crash never leaves half a key), and loads
  // it. Errors of the file system and of key decoding are returned unchanged.
  base::Status SetOrCreateNewPrivateKey();
  // Reads and loads the key file at KeyInfo.PrivateKeyPath (PKCS#1 or PKCS#8 PEM).
  base::Status ReadPrivateKey();

  // Signs `url` in place: the query parameter "sig" becomes a PS256 token whose "url_hash" covers
  // the host (with port), the decoded path and every other query parameter, valid for
  // `lifetime`. The query is re-encoded sorted by name; the other parts of the URL stay as they
  // were. `url` is changed only on success. Fails with "unable to sign URL, signing key is not
  // loaded", "failed to parse URL: ..." or "failed to create URL token: <cause>".
  base::Status SignURL(std::string* url, base::Duration lifetime) const;
  // OK when `url` carries a "sig" made by this signer's key, within its time claims (300 s of
  // leeway), for exactly this host, path and query. Fails with "unable to verify URL, signing
  // key is not loaded", "missing signature parameter", "failed to parse JWT: ...", "failed to
  // verify signature: ...", "failed to validate claims: ..." or "URL hash mismatch".
  // The hash comparison takes the same time wherever the texts differ.
  base::Status VerifySignedURL(std::string_view url) const;

 private:
  struct View {
    AuthConfig config;
    RsaPrivateKey key;
  };
  // One consistent copy of settings and key, or kErrSigningKeyNotLoaded.
  base::Result<View> Snapshot() const;
  base::Time Now() const { return clock_.Now(); }

  const base::Clock& clock_;
  mutable base::SharedMutex mu_;
  AuthConfig config_ ORVEL_GUARDED_BY(mu_);
  RsaPrivateKey key_ ORVEL_GUARDED_BY(mu_);
  bool can_sign_ ORVEL_GUARDED_BY(mu_) = false;
};

std::unique_ptr<Signer> NewSigner(AuthConfig config);

}  // namespace security::auth

#endif  // ORVEL_PKG_SECURITY_AUTH_SIGNER_H_
