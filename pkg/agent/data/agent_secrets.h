// The agent's key material and a copy of its identity, kept in the secret vault outside the
// configuration database.
//
// AgentSecrets holds no state of its own; every operation is one or more vault calls, each under
// the vault's file lock, so it may be used from every task and beside other processes. Sequences
// of several calls (RemoveKeys, a read followed by a write) are not atomic as a whole.
#ifndef ORVEL_PKG_AGENT_DATA_AGENT_SECRETS_H_
#define ORVEL_PKG_AGENT_DATA_AGENT_SECRETS_H_

#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/status.h"
#include "pkg/security/rsa.h"
#include "pkg/security/secret_string.h"
#include "pkg/security/secrets/secrets.h"

namespace agent::data {

// Secret names.
inline constexpr std::string_view kSecretPrivateKey = "orvel/backup/private-key";
inline constexpr std::string_view kSecretCustomerEncryptionKey =
    "orvel/backup/customer-encryption-key";
inline constexpr std::string_view kSecretOrvelEncryptionKey = "orvel/backup/orvel-encryption-key";
inline constexpr std::string_view kSecretAgentID = "orvel/backup/agent-id";

// The data-encryption key to hand to the storage service.
struct EncryptionKey {
  security::SecretString Key;
  bool Customer = false;  // the customer's own key (given on the command line)
};

class AgentSecrets {
 public:
  explicit AgentSecrets(std::shared_ptr<security::secrets::SecretProvider> provider)
      : Provider(std::move(provider)) {}

  // Generates a new 3072-bit RSA key, stores it (PKCS#1 PEM) in place of any earlier one and
  // only then returns it. Generation or store failures are returned and no key is.
  base::Result<security::RsaPrivateKey> SetPrivateKey();
  // The stored key; a missing one fails with security::secrets::kErrNotExist.
  base::Result<security::RsaPrivateKey> GetPrivateKey();
  base::Status DeletePrivateKey();

  // Deletes the private key, the customer key and the service key, in this order, stopping at
  // the first failure. The agent-ID copy stays.
  base::Status RemoveKeys();

  // The customer's key when stored, else the service's key; kErrNotExist when neither is.
  base::Result<EncryptionKey> GetEncryptionKey();

  // Plain operations on single names; a get of a name not stored fails with kErrNotExist.
  base::Result<std::string> GetAgentID();
  base::Status SetAgentID(std::string_view id);
  base::Status DeleteAgentID();
  base::Result<security::SecretString> GetCustomerEncryptionKey();
  base::Status SetCustomerEncryptionKey(std::string_view key);
  base::Status DeleteCustomerEncryptionKey();
  base::Result<security::SecretString> GetOrvelEncryptionKey();
  base::Status SetOrvelEncryptionKey(std::string_view key);
  base::Status DeleteOrvelEncryptionKey();

  const std::shared_ptr<security::secrets::SecretProvider> Provider;
};

}  // namespace agent::data

#endif  // ORVEL_PKG_AGENT_DATA_AGENT_SECRETS_H_
