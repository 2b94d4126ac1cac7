/*
 * Stores, reads and deletes the agent's keys and its ID by passing fixed secret names to the vault
 * provider. The private key makes a round trip through PEM text: SetPrivateKey encodes it and
 * GetPrivateKey decodes it. GetEncryptionKey picks between two stored keys, while the remaining
 * methods are single vault calls whose status goes back unchanged.
 */
#include "pkg/agent/data/agent_secrets.h"

#include "pkg/base/context.h"

namespace agent::data {

namespace {
// Vault calls are never cancelled: a half-done key change must not be abandoned.
const base::Context& Background() {
  // Built once on first use, which C++ makes thread-safe, and shared by every call, so the
  // returned reference stays valid.
  static const base::Context ctx;
  return ctx;
}
}  // namespace

base::Result<security::RsaPrivateKey> AgentSecrets::SetPrivateKey() {
  ASSIGN_OR_RETURN(security::RsaPrivateKey key, security::GenerateRsaPrivateKey());
  const security::SecretString pem = security::EncodeRsaPrivateKey(key);
  // A failed store returns here and the new key is dropped, so callers do not go on with a key
  // that GetPrivateKey could not load later.
  RETURN_IF_ERROR(Provider->SetSecret(Background(), kSecretPrivateKey, pem.view()));
  return key;
}

base::Result<security::RsaPrivateKey> AgentSecrets::GetPrivateKey() {
  ASSIGN_OR_RETURN(security::SecretString pem,
                   Provider->GetSecret(Background(), kSecretPrivateKey));
  return security::DecodeRsaPrivateKey(pem.view());
}

base::Status AgentSecrets::DeletePrivateKey() {
  return Provider->DeleteSecret(Background(), kSecretPrivateKey);
}

base::Status AgentSecrets::RemoveKeys() {
  for (std::string_view name :
       {kSecretPrivateKey, kSecretCustomerEncryptionKey, kSecretOrvelEncryptionKey}) {
    // Names deleted before a failure stay deleted. Calling again starts from the first name, which
    // works because deleting an absent name succeeds, as the test on an empty vault shows.
    RETURN_IF_ERROR(Provider->DeleteSecret(Background(), name));
  }
  return base::OkStatus();
}

base::Result<EncryptionKey> AgentSecrets::GetEncryptionKey() {
  auto customer = Provider->GetSecret(Background(), kSecretCustomerEncryptionKey);
  if (customer.ok()) return EncryptionKey{std::move(customer).value(), true};
  // Only a missing customer key may lead to the service key. With any other error a customer key
  // may well exist, and falling back would encrypt data under the wrong key.
  if (!Is(customer.status(), security::secrets::kErrNotExist)) return customer.status();
  ASSIGN_OR_RETURN(security::SecretString orvel,
                   Provider->GetSecret(Background(), kSecretOrvelEncryptionKey));
  return EncryptionKey{std::move(orvel), false};
}

base::Result<std::string> AgentSecrets::GetAgentID() {
  ASSIGN_OR_RETURN(security::SecretString id, Provider->GetSecret(Background(), kSecretAgentID));
  // The ID leaves SecretString here as a plain string; the key getters keep that wrapper.
  return id.str();
}
base::Status AgentSecrets::SetAgentID(std::string_view id) {
  return Provider->SetSecret(Background(), kSecretAgentID, id);
}
base::Status AgentSecrets::DeleteAgentID() {
  return Provider->DeleteSecret(Background(), kSecretAgentID);
}
base::Result<security::SecretString> AgentSecrets::GetCustomerEncryptionKey() {
  return Provider->GetSecret(Background(), kSecretCustomerEncryptionKey);
}
base::Status AgentSecrets::SetCustomerEncryptionKey(std::string_view key) {
  return Provider->SetSecret(Background(), kSecretCustomerEncryptionKey, key);
}
base::Status AgentSecrets::DeleteCustomerEncryptionKey() {
  return Provider->DeleteSecret(Background(), kSecretCustomerEncryptionKey);
}
base::Result<security::SecretString> AgentSecrets::GetOrvelEncryptionKey() {
  return Provider->GetSecret(Background(), kSecretOrvelEncryptionKey);
}
base::Status AgentSecrets::SetOrvelEncryptionKey(std::string_view key) {
  return Provider->SetSecret(Background(), kSecretOrvelEncryptionKey, key);
}
base::Status AgentSecrets::DeleteOrvelEncryptionKey() {
  return Provider->DeleteSecret(Background(), kSecretOrvelEncryptionKey);
}

}  // namespace agent::data
