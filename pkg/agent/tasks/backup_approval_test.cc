/*
 * Checks approval and token renewal against the fixture's backup service, judging each call by its
 * result and by how often the service was called. Failures are provoked through the service's
 * paused flag and injected faults, and time is moved with a fake clock carried in the context.
 * Within a test the steps build on each other: a resume or a renewal needs the identifier of a
 * backup created earlier in the same test.
 */
#include "pkg/agent/tasks/backup_approval.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/agent/tasks/backup_service_testing.h"
#include "pkg/controlrpc/client.h"
#include "pkg/security/auth/jws.h"
#include "pkg/security/encoding.h"
#include "pkg/sinkkit/hash.h"
#include "testing/fakeclock/fake_clock.h"

namespace agent::tasks {
namespace {

using testing::BackupServiceTest;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace bs = testing_backupservice;

class BackupApprovalTest : public BackupServiceTest {
 protected:
  RegisterBackupRequest Request(std::string backup_id = "") const {
    RegisterBackupRequest r{.CommanderHost = Address(bs::Side::kCommander),
                            .AgentID = asset_id_,
                            .BackupID = std::move(backup_id)};
    // One exclusion and nothing else keeps the policy's JSON text short enough to spell out in the
    // hash check.
    r.Policy.add_exclusions("/x");
    return r;
  }
};

TEST_F(BackupApprovalTest, NewBackupPresentsThePolicyHashAndResumeKeepsTheAskedIdentifier) {
  auto created = RegisterBackup(base::Context(), Request(), *factory_);
  ASSERT_TRUE(created.ok()) << created.status().message();
  EXPECT_FALSE(created->BackupID.empty());
  EXPECT_FALSE(created->AccessToken.empty());
  EXPECT_EQ(created->StorageHost, Address(bs::Side::kStorage));
  // No inclusions and no metered pause: neither key is in the hashed text.
  auto record = svc_.Backup(created->BackupID);
  ASSERT_TRUE(record.has_value());
  // The expected hash is taken from literal JSON, not from MessageHash, so a change in key names,
  // spacing or the handling of unset fields shows up here.
  EXPECT_EQ(record->policy_hash, sinkkit::MD5Hex(R"({"exclusions":["/x"]})").value());

  auto resumed = RegisterBackup(base::Context(), Request(created->BackupID), *factory_);
  ASSERT_TRUE(resumed.ok()) << resumed.status().message();
  EXPECT_EQ(resumed->BackupID, created->BackupID);
  EXPECT_EQ(resumed->StorageHost, Address(bs::Side::kStorage));
  EXPECT_FALSE(resumed->AccessToken.empty());
  // The first registration had no identifier, so exactly one call proves that it went through
  // CreateBackup and only the second one resumed.
  EXPECT_EQ(Calls(bs::kResumeBackupMethod), 1u);
}

TEST_F(BackupApprovalTest, FailuresKeepTheServicesStatusReadable) {
  svc_.SetPaused(true);
  auto paused = RegisterBackup(base::Context(), Request(), *factory_);
  EXPECT_THAT(paused.status().message(),
              StartsWith("failed to send commander create backup request - "));
  EXPECT_TRUE(controlrpc::IsPaused(paused.status()));
  // Lifted again, or the next registration would be refused as paused instead of leaving a backup
  // in progress.
  svc_.SetPaused(false);

  // Left unfinished on purpose: the second request is refused because of it, and the error detail
  // must name this backup.
  auto first = RegisterBackup(base::Context(), Request(), *factory_);
  ASSERT_TRUE(first.ok());
  auto busy = RegisterBackup(base::Context(), Request(), *factory_);
  EXPECT_TRUE(controlrpc::IsBackupInProgress(busy.status()));
  auto detail = controlrpc::ExtractCurrentBackupDetail(busy.status());
  ASSERT_TRUE(detail.ok());
  EXPECT_EQ(detail->backup_id(), first->BackupID);

  auto other = RegisterBackup(base::Context(), Request("backup-none"), *factory_);
  EXPECT_THAT(other.status().message(),
              StartsWith("failed to send commander resume backup request - "));
  EXPECT_TRUE(controlrpc::IsBackupIdMismatch(other.status()));

  svc_.faults().Fail(bs::kAuthorizeMethod, grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  auto fresh = helpers::CreateGRPCServiceClientCreator(
      {helpers::WithAuth({}), helpers::WithCACertificates(dir_.Path("ca.pem"))});
  fresh->SetPrivateKey(testing::AgentKey());
  fresh->SetAssetID(asset_id_);  // its token cache is empty: it has to authorize
  // Resumes a backup that exists, so the failed authorization is what stops the call, not an
  // unknown identifier.
  auto unauthorized = RegisterBackup(base::Context(), Request(first->BackupID), *fresh);
  EXPECT_THAT(unauthorized.status().message(),
              StartsWith("failed to authorize commander client - "));
}

TEST_F(BackupApprovalTest, RegisterBackupHasNoTimeOutOfItsOwn) {
  // The commander answers late; meanwhile the clock of the caller's context runs past 600 s.
  testing_fakeclock::FakeClock clock(base::Time::Now());
  svc_.faults().Delay(bs::kCreateBackupMethod, std::chrono::milliseconds(300));
  // Starts as an error, so the final check passes only if the thread stored a successful result.
  // It is read after join, which makes the thread's write visible.
  base::Result<RegisterBackupResult> result = base::Status::Error("not run");
  std::thread caller(
      [&] { result = RegisterBackup(base::Context::Background(clock), Request(), *factory_); });
  // The clock may move only once the call is under way; a time-out set after the jump would count
  // from the new time and the test would prove nothing. The loop gives up after 500 waits of 10
  // ms, about 5 s, instead of hanging.
  for (int i = 0; i < 500 && Calls(bs::kCreateBackupMethod) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  clock.Advance(std::chrono::seconds(601));
  caller.join();
  EXPECT_TRUE(result.ok()) << result.status().message();
}

// A token for the tests' clock: a PS256 JWS with the given claims, or a text of the given form.
std::string Token(const nlohmann::json& claims) {
  return security::auth::SignPs256(testing::AgentKey(), claims).value();
}

TEST_F(BackupApprovalTest, StorageTokenIsRenewedWithinFiveMinutesOfItsExpiry) {
  testing_fakeclock::FakeClock clock(base::Time::Now());
  const base::Context ctx = base::Context::Background(clock);
  auto approval = RegisterBackup(ctx, Request(), *factory_);
  ASSERT_TRUE(approval.ok()) << approval.status().message();
  auto commander = factory_->CreateCommanderClient(Address(bs::Side::kCommander));
  ASSERT_TRUE(commander.ok());

  // Read from the fake clock, since expiry is judged by the clock in `ctx`.
  const int64_t now = clock.Now().Unix();
  // Assembled by hand with an expiry far in the future, so it is the algorithm that forces the
  // renewal and not the token's age.
  const std::string rs256 = security::Base64UrlRawEncode(R"({"alg":"RS256","typ":"JWT"})") + "." +
                            security::Base64UrlRawEncode(R"({"exp":9999999999})") + ".c2ln";
  struct Case {
    const char* name;
    std::string token;
    bool renewed;
  };
  // The limit is 300 s: 600 s left keeps the token, 240 s left renews it although it has not yet
  // expired.
  const std::vector<Case> cases = {
      {"expires in 10 minutes", Token({{"exp", now + 600}}), false},
      {"expires in 4 minutes", Token({{"exp", now + 240}}), true},
      {"empty", "", true},
      {"not a JWS", "not-a-token", true},
      {"another algorithm", rs256, true},
      {"no expiry claim", Token({{"sub", "x"}}), true},
      {"the approval token", approval->AccessToken, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The service's count runs on through the whole loop, so each case compares against its own
    // starting value.
    const size_t before = Calls(bs::kGetBackupTokenMethod);
    auto got = getStorageToken(ctx, c.token, approval->BackupID, **commander);
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(Calls(bs::kGetBackupTokenMethod) - before, c.renewed ? 1u : 0u);
    if (c.renewed) {
      EXPECT_NE(*got, c.token);
      // The renewal is a token the storage accepts for this backup.
      EXPECT_TRUE(svc_.storage_tokens().Verify(*got, base::Time::Now()).ok());
    } else {
      EXPECT_EQ(*got, c.token);
    }
  }

  // A failed renewal: the caller gets the renewal's error, and its own copy stays as it was.
  std::string mine = Token({{"exp", now + 60}});
  const std::string kept = mine;
  // The renewal at the end of the test must succeed without this being cleared, so the test relies
  // on the fault ending with the one failed call.
  svc_.faults().Fail(bs::kGetBackupTokenMethod,
                     grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  auto failed = getStorageToken(ctx, mine, approval->BackupID, **commander);
  EXPECT_THAT(failed.status().message(), StartsWith("failed to send backup token request - "));
  EXPECT_EQ(mine, kept);

  // A day later the approval token has expired too.
  clock.Advance(std::chrono::hours(24));
  // Counted afresh after the failed renewal, which would otherwise be included. The table above
  // kept this same approval token without a call; only the clock has changed since.
  const size_t before = Calls(bs::kGetBackupTokenMethod);
  auto renewed = getStorageToken(ctx, approval->AccessToken, approval->BackupID, **commander);
  EXPECT_TRUE(renewed.ok()) << renewed.status().message();
  EXPECT_EQ(Calls(bs::kGetBackupTokenMethod) - before, 1u);
}

}  // namespace
}  // namespace agent::tasks
