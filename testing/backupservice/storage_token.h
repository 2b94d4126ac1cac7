// Storage tokens of the test backup service: the commander side mints them for a backup, a
// restore or a telemetry upload, and the storage side checks the "storage-token" metadata of
// every call against them. A token is a PS256 JWT signed with the issuer's own key, carrying
// "asset_id", "backup_id" (empty for telemetry), "iat" and "exp".
//
// Thread-safe; the key is made once, at construction.
#ifndef ORVEL_TESTING_BACKUPSERVICE_STORAGE_TOKEN_H_
#define ORVEL_TESTING_BACKUPSERVICE_STORAGE_TOKEN_H_

#include <string>
#include <string_view>

#include "pkg/base/status.h"
#include "pkg/base/time.h"
#include "pkg/security/rsa.h"

namespace testing_backupservice {

struct StorageTokenClaims {
  std::string asset_id;
  std::string backup_id;
  base::Time issued;
  base::Time expires;
};

class StorageTokenIssuer {
 public:
  StorageTokenIssuer();  // aborts when no key can be made (nothing a test could do then)
  // An issuer signing with `key` (which must not be empty).
  explicit StorageTokenIssuer(security::RsaPrivateKey key);

  // A token for `backup_id` of `asset_id`, issued now and valid for `lifetime` (negative
  // lifetimes make tokens that have already expired).
  base::Result<std::string> Mint(std::string_view asset_id, std::string_view backup_id,
                                 base::Duration lifetime) const;

  // The claims of `token` when its signature verifies with this issuer's key and it has not
  // expired at `now`; otherwise an error whose message starts with "invalid storage token: ".
  base::Result<StorageTokenClaims> Verify(std::string_view token, base::Time now) const;

  security::RsaPublicKey PublicKey() const { return key_.PublicKey(); }

 private:
  const security::RsaPrivateKey key_;
};

}  // namespace testing_backupservice

#endif  // ORVEL_TESTING_BACKUPSERVICE_STORAGE_TOKEN_H_
