// A fixture for the control-plane operations: the test backup service over loopback TLS, the
// client factory trusting its CA, a configuration database, a vault and a fixture host, all in a
// temporary folder.
#ifndef ORVEL_PKG_AGENT_TASKS_SERVICE_TESTING_H_
#define ORVEL_PKG_AGENT_TASKS_SERVICE_TESTING_H_

#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "pkg/agent/data/agent_config.h"
#include "pkg/agent/data/agent_secrets.h"
#include "pkg/agent/tasks/enrolment.h"
#include "pkg/agent/tasks/helpers/clients.h"
#include "pkg/agent/tasks/helpers/host_facts_testing.h"
#include "pkg/security/rsa.h"
#include "pkg/security/secrets/secrets.h"
#include "pkg/sinkkit/config.h"
#include "testing/backupservice/fake_backup_service.h"
#include "testing/util/config_db.h"
#include "testing/util/temp_dir.h"

namespace agent::tasks::testing {

using testing_backupservice::FakeBackupService;
using testing_backupservice::Side;

// One key for the whole test program: making a 3072-bit key takes a while.
inline const security::RsaPrivateKey& AgentKey() {
  static const auto* key = new security::RsaPrivateKey(security::GenerateRsaPrivateKey().value());
  return *key;
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.Start().ok());
    const std::string ca = dir_.Path("ca.pem");
    ASSERT_TRUE(service_.server().WriteCaFile(ca).ok());
    auto db = testing_util::CreateConfigDatabase(dir_);
    ASSERT_TRUE(db.ok()) << db.status().message();
    store_ = std::move(db).value();
    config_ = std::make_shared<data::AgentConfig>(store_);
    host_ = helpers::testing::FixtureHost(dir_);
    factory_ = helpers::CreateGRPCServiceClientCreator(
        {helpers::WithAuth({}), helpers::WithCACertificates(ca)});
    ASSERT_TRUE(secrets_.Provider
                    ->SetSecret(base::Context(), data::kSecretPrivateKey,
                                std::string(security::EncodeRsaPrivateKey(AgentKey()).view()))
                    .ok());
    factory_->SetPrivateKey(AgentKey());
  }

  std::string Registration() const { return service_.Address(Side::kRegistration); }
  std::string Commander() const { return service_.Address(Side::kCommander); }
  static std::string PublicPem() { return security::EncodeRsaPublicKey(AgentKey().PublicKey()); }

  // Enrols the host and hands the identity to the factory; returns the agent ID.
  std::string Enrol(std::string token = "") {
    auto reg = Register(ctx_, {Registration(), std::move(token), PublicPem()}, *factory_,
                        config_.get(), host_);
    EXPECT_TRUE(reg.ok()) << reg.status().message();
    if (!reg.ok()) return "";
    factory_->SetAssetID(reg->AgentID);
    factory_->SetTenantID("tenant-1");
    return reg->AgentID;
  }

  // Enrols and stores the service's data-encryption key, as the executer's deployment does.
  std::string Deploy() {
    const std::string id = Enrol();
    auto key = RequestEncryptionKey(ctx_, {Commander(), id}, *factory_);
    EXPECT_TRUE(key.ok()) << key.status().message();
    if (!key.ok()) return id;
    auto plain = security::UnwrapEncryptionKey(AgentKey(), key->EncryptionKeyWrapped);
    EXPECT_TRUE(plain.ok()) << plain.status().message();
    if (plain.ok()) {
      EXPECT_TRUE(secrets_.SetOrvelEncryptionKey(plain->view()).ok());
    }
    return id;
  }

  testing_util::TempDir dir_;
  FakeBackupService service_;
  std::shared_ptr<sinkkit::Config> store_;
  std::shared_ptr<data::AgentConfig> config_;
  data::AgentSecrets secrets_{
      security::secrets::NewInsecureKeyVault({.InsecurePath = dir_.Path("keychain")})};
  helpers::HostFacts host_;
  std::unique_ptr<helpers::ServiceClientCreator> factory_;
  base::Context ctx_;
};

}  // namespace agent::tasks::testing

#endif  // ORVEL_PKG_AGENT_TASKS_SERVICE_TESTING_H_
