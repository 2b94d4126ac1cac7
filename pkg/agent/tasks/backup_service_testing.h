// Test fixture for the backup tasks that talk to the services: the project's test backup service
// (registration, commander and storage sides over loopback TLS) and a client factory whose agent
// has enrolled with it.
#ifndef ORVEL_PKG_AGENT_TASKS_BACKUP_SERVICE_TESTING_H_
#define ORVEL_PKG_AGENT_TASKS_BACKUP_SERVICE_TESTING_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "pkg/agent/tasks/helpers/clients.h"
#include "pkg/common/call_context.h"
#include "pkg/security/rsa.h"
#include "testing/backupservice/fake_backup_service.h"
#include "testing/backupservice/storage_service.h"
#include "testing/util/temp_dir.h"

namespace agent::tasks::testing {

using testing_backupservice::FakeBackupService;
using testing_backupservice::Side;
using testing_backupservice::StorageService;

// Generated on first use and shared by the tests of one process, as making an RSA key is slow. It
// is never freed, so no destructor runs at exit while something may still use it.
inline const security::RsaPrivateKey& AgentKey() {
  static const auto* key = new security::RsaPrivateKey(security::GenerateRsaPrivateKey().value());
  return *key;
}

class BackupServiceTest : public ::testing::Test {
 protected:
  // The order matters: the storage side is added before the service starts, the factory needs the
  // key before it registers, and the asset ID exists only once the registration reply is in. A
  // failed assertion here makes gtest skip the test body.
  void SetUp() override {
    auto storage = StorageService::Create({.data_dir = dir_.Path("storage"),
                                           .tokens = &svc_.storage_tokens(),
                                           .faults = &svc_.faults()});
    ASSERT_TRUE(storage.ok()) << storage.status().message();
    storage_ = std::move(*storage);
    // Passes a plain pointer; storage_ keeps ownership.
    svc_.AddStorageService(storage_.get());
    ASSERT_TRUE(svc_.Start().ok());
    const std::string ca = dir_.Path("ca.pem");
    ASSERT_TRUE(svc_.server().WriteCaFile(ca).ok());
    factory_ = helpers::CreateGRPCServiceClientCreator(
        {helpers::WithAuth({}), helpers::WithCACertificates(ca)});
    factory_->SetPrivateKey(AgentKey());

    auto reg = factory_->CreateRegistrationClient(Address(Side::kRegistration));
    ASSERT_TRUE(reg.ok()) << reg.status().message();
    registerrpc::RegisterRequest req;
    req.set_public_key(security::EncodeRsaPublicKey(AgentKey().PublicKey()));
    req.set_asset_name("host");
    common::CallContext call(base::Context::Background());
    auto reply = (*reg)->Register(call.get(), req);
    ASSERT_TRUE(reply.ok()) << reply.status().message();
    asset_id_ = reply->asset_id();
    factory_->SetAssetID(asset_id_);
    factory_->SetTenantID("tenant-1");
  }
  // Stops the service before the members go: storage_ is declared after svc_ and so destroyed
  // first, while svc_ still holds its pointer.
  void TearDown() override { svc_.Shutdown(); }

  std::string Address(Side side) const { return svc_.Address(side); }

  size_t Calls(std::string_view method) const { return svc_.server().Calls(method).size(); }

  // Declared first, hence destroyed last, after the storage that keeps its data inside.
  testing_util::TempDir dir_;
  FakeBackupService svc_;
  std::unique_ptr<StorageService> storage_;
  std::unique_ptr<helpers::ServiceClientCreator> factory_;
  std::string asset_id_;
};

}  // namespace agent::tasks::testing

#endif  // ORVEL_PKG_AGENT_TASKS_BACKUP_SERVICE_TESTING_H_
