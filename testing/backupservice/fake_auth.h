// The authorization side of the test backup service.
//
// Authorize accepts an asset identity token when it is a PS256 token whose signature verifies
// with the public key registered for its "asset_id" (RegisterAsset), and answers with an asset
// token signed by the service's own key: sub and asset_id = the asset, aud = the identity
// token's audience, exp = now + the asset-token lifetime. Anything else is rejected with
// UNAUTHENTICATED "failed to authenticate: <reason>". Faults injected for a method come first.
// GetPublicKey returns the service's public key. Thread-safe.
#ifndef ORVEL_TESTING_BACKUPSERVICE_FAKE_AUTH_H_
#define ORVEL_TESTING_BACKUPSERVICE_FAKE_AUTH_H_

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/base/time.h"
#include "pkg/security/authrpc/auth.grpc.pb.h"
#include "pkg/security/rsa.h"
#include "testing/backupservice/backup_service.h"

namespace testing_backupservice {

class FakeAuthService final : public authrpc::Auth::Service {
 public:
  inline static constexpr char kAuthorizeMethod[] = "/authrpc.Auth/Authorize";
  inline static constexpr char kGetPublicKeyMethod[] = "/authrpc.Auth/GetPublicKey";
  inline static constexpr char kKeyId[] = "test-service-key";

  // Registers itself with `service`, which must not be started yet.
  explicit FakeAuthService(TestBackupService* service);
  // Stops `service` first, so that no call reaches this object once it is gone (a fake declared
  // after its service object is destroyed before it).
  ~FakeAuthService() override;

  void RegisterAsset(const std::string& asset_id, const security::RsaPublicKey& key);
  void SetAssetTokenLifetime(base::Duration lifetime);
  // Answer with an empty asset_token (what a broken service might do).
  void SetIssueEmptyTokens(bool empty);

  // The claims of every identity token that Authorize accepted, in order.
  std::vector<nlohmann::json> AcceptedIdentities() const;
  // The service's key, for checking the asset tokens it issued.
  security::RsaPublicKey PublicKey() const { return key_.PublicKey(); }

  grpc::Status Authorize(grpc::ServerContext* context, const authrpc::AuthorizeRequest* request,
                         authrpc::AuthorizeReply* reply) override;
  grpc::Status GetPublicKey(grpc::ServerContext* context,
                            const authrpc::GetPublicKeyRequest* request,
                            authrpc::GetPublicKeyReply* reply) override;

 private:
  TestBackupService* const service_;
  const security::RsaPrivateKey key_;
  mutable std::mutex mu_;
  std::map<std::string, security::RsaPublicKey> assets_;
  base::Duration lifetime_ = std::chrono::hours(1);
  bool empty_tokens_ = false;
  std::vector<nlohmann::json> accepted_;
};

}  // namespace testing_backupservice

#endif  // ORVEL_TESTING_BACKUPSERVICE_FAKE_AUTH_H_
