/*
 * Tests AgentSecrets against a file-backed vault in a temporary directory, so the real provider
 * calls run without a system keychain. One test covers the choice between the two encryption keys,
 * the other the replacement and removal of keys.
 */
#include "pkg/agent/data/agent_secrets.h"

#include <gtest/gtest.h>

#include "testing/util/temp_dir.h"

namespace agent::data {
namespace {

using security::secrets::kErrNotExist;

class AgentSecretsTest : public ::testing::Test {
 protected:
  testing_util::TempDir dir_;
  // Declared after dir_ because members are built in order and the vault path comes from dir_; on
  // teardown the vault goes before its directory.
  AgentSecrets secrets_{
      security::secrets::NewInsecureKeyVault({.InsecurePath = dir_.Path("keychain")})};
};

TEST_F(AgentSecretsTest, CustomerKeyWinsOverServiceKey) {
  auto none = secrets_.GetEncryptionKey();
  EXPECT_TRUE(Is(none.status(), kErrNotExist)) << none.status().message();

  ASSERT_TRUE(secrets_.SetOrvelEncryptionKey("service-key").ok());
  auto service = secrets_.GetEncryptionKey();
  ASSERT_TRUE(service.ok());
  EXPECT_EQ(service->Key, "service-key");
  EXPECT_FALSE(service->Customer);

  // The service key is still stored, so this shows precedence and not merely presence.
  ASSERT_TRUE(secrets_.SetCustomerEncryptionKey("customer-key").ok());
  auto customer = secrets_.GetEncryptionKey();
  ASSERT_TRUE(customer.ok());
  EXPECT_EQ(customer->Key, "customer-key");
  EXPECT_TRUE(customer->Customer);
}

TEST_F(AgentSecretsTest, KeysAreReplacedAndRemovedButTheAgentIDStays) {
  ASSERT_TRUE(secrets_.RemoveKeys().ok());  // empty vault
  // Deleting absent names succeeds and leaves an empty JSON object in the file.
  EXPECT_EQ(testing_util::TempDir::ReadFile(dir_.Path("keychain")), "{}");
  EXPECT_TRUE(Is(secrets_.GetPrivateKey().status(), kErrNotExist));

  auto first = secrets_.SetPrivateKey();
  ASSERT_TRUE(first.ok()) << first.status().message();
  EXPECT_EQ(first->Bits(), 3072);
  auto second = secrets_.SetPrivateKey();
  ASSERT_TRUE(second.ok());
  auto stored = secrets_.GetPrivateKey();
  ASSERT_TRUE(stored.ok()) << stored.status().message();
  // The second call must have overwritten the first key under the same name.
  EXPECT_TRUE(*stored == *second);
  EXPECT_FALSE(*stored == *first);

  ASSERT_TRUE(secrets_.SetAgentID("agent-1").ok());
  ASSERT_TRUE(secrets_.SetCustomerEncryptionKey("c").ok());
  ASSERT_TRUE(secrets_.RemoveKeys().ok());
  EXPECT_TRUE(Is(secrets_.GetPrivateKey().status(), kErrNotExist));
  EXPECT_TRUE(Is(secrets_.GetCustomerEncryptionKey().status(), kErrNotExist));
  EXPECT_EQ(secrets_.GetAgentID().value_or("?"), "agent-1");
}

}  // namespace
}  // namespace agent::data
