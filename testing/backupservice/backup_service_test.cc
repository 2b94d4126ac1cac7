#include "testing/backupservice/backup_service.h"

#include "testing/backupservice/fake_auth.h"
#include "testing/backupservice/key_wrap.h"

#include <gtest/gtest.h>

namespace testing_backupservice {
namespace {

TEST(FaultInjectorTest, FaultsAreHandedOutPerMethodAndCount) {
  FaultInjector faults;
  const grpc::Status unavailable(grpc::StatusCode::UNAVAILABLE, "down");
  const grpc::Status denied(grpc::StatusCode::PERMISSION_DENIED, "no");
  faults.Fail("/a/One", unavailable, 2);
  faults.Fail("/a/One", denied);  // queued behind the first
  faults.Fail("/a/Always", denied, -1);

  EXPECT_FALSE(faults.Take("/a/Other").has_value());
  EXPECT_EQ(faults.Take("/a/One")->error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(faults.Take("/a/One")->error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(faults.Take("/a/One")->error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_FALSE(faults.Take("/a/One").has_value());
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(faults.Take("/a/Always").has_value());
  faults.Clear();
  EXPECT_FALSE(faults.Take("/a/Always").has_value());
}

TEST(TestBackupServiceTest, StartsOnceOnAFreePort) {
  TestBackupService a, b;
  EXPECT_EQ(a.Start().message(), "test backup service has no services");
  FakeAuthService auth_a(&a), auth_b(&b);
  ASSERT_TRUE(a.Start().ok());
  ASSERT_TRUE(b.Start().ok());
  EXPECT_NE(a.port(), b.port());
  EXPECT_FALSE(a.Start().ok());
  a.Shutdown();
  a.Shutdown();
}

// A fake may go before the service object (members are destroyed in reverse order): no call may
// reach it after that.
TEST(TestBackupServiceTest, NoCallReachesAFakeThatIsGone) {
  TestBackupService svc;
  auto auth = std::make_unique<FakeAuthService>(&svc);
  ASSERT_TRUE(svc.Start().ok());
  auto stub = authrpc::Auth::NewStub(svc.NewChannel());
  auto call = [&] {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    authrpc::GetPublicKeyRequest req;
    authrpc::GetPublicKeyReply reply;
    return stub->GetPublicKey(&ctx, req, &reply);
  };
  ASSERT_TRUE(call().ok());
  auth.reset();
  EXPECT_FALSE(call().ok());
}

// What the fakes hand out is what the agent's unwrapping accepts.
TEST(KeyWrapTest, AgentUnwrapsWrappedKeys) {
  auto key = security::GenerateRsaPrivateKey();
  ASSERT_TRUE(key.ok());
  auto wrapped = WrapEncryptionKey(key->PublicKey(), "data-key-0123456789abcdef");
  ASSERT_TRUE(wrapped.ok()) << wrapped.status().message();
  auto plain = security::UnwrapEncryptionKey(*key, *wrapped);
  ASSERT_TRUE(plain.ok()) << plain.status().message();
  EXPECT_EQ(plain->view(), "data-key-0123456789abcdef");
}

}  // namespace
}  // namespace testing_backupservice
