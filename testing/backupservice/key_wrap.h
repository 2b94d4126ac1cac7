// The service side of key wrapping, for fakes that hand out data-encryption keys: RSA-OAEP
// (SHA-256, MGF1-SHA-256, the agent's label constant) to the agent's public key, in URL-safe
// base64 with padding.
#ifndef ORVEL_TESTING_BACKUPSERVICE_KEY_WRAP_H_
#define ORVEL_TESTING_BACKUPSERVICE_KEY_WRAP_H_

#include <string>
#include <string_view>

#include "pkg/base/status.h"
#include "pkg/security/rsa.h"

namespace testing_backupservice {

// `plain` wrapped for `key`, as the backup service sends it. Fails for an empty key.
base::Result<std::string> WrapEncryptionKey(const security::RsaPublicKey& key,
                                            std::string_view plain);

}  // namespace testing_backupservice

#endif  // ORVEL_TESTING_BACKUPSERVICE_KEY_WRAP_H_
