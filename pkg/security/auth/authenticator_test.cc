/*
 * Runs ClientAuthenticator against a TLS test service on loopback and checks when it fetches,
 * reuses or loses an asset token. The fixture holds one signer, identity and cache, and NewClient
 * joins them to a new channel whose interceptor can drop the cache entry for its address. Tests
 * authorise a context, may send it with CallService, then look at the cache and at the calls the
 * service recorded. Tests that loop over cases reset both first, so that counts start from zero.
 */
#include "pkg/security/auth/authenticator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/grpc_status.h"
#include "pkg/security/auth/jws.h"
#include "testing/backupservice/backup_service.h"
#include "testing/backupservice/fake_auth.h"

namespace security::auth {
namespace {

using testing_backupservice::FakeAuthService;
using testing_backupservice::TestBackupService;

constexpr char kAsset[] = "agent-1";

// Generates the RSA key on first use and shares it between the tests, because generation is slow.
// The pointer is never deleted, so the reference stays valid until the process ends.
const RsaPrivateKey& AgentKey() {
  static const RsaPrivateKey* key = [] {
    auto k = GenerateRsaPrivateKey();
    if (!k.ok()) std::abort();
    return new RsaPrivateKey(*k);
  }();
  return *key;
}

// One client factory's worth of shared parts, talking to the loopback TLS test service.
class AuthenticatorTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so tests may rely on a started service
  // and a signer that has a key.
  void SetUp() override {
    auth_.RegisterAsset(kAsset, AgentKey().PublicKey());
    ASSERT_TRUE(service_.Start().ok());
    signer_ = std::make_shared<Signer>(AuthConfig{.TokenLifetime = std::chrono::minutes(10)});
    ASSERT_TRUE(signer_->SetPrivateKey(AgentKey()).ok());
    signer_->SetIssuer(kAsset);
    identity_->Set("tenant-1", kAsset);
  }

  // An authenticator on its own connection to `address`, with the interceptor that drops
  // rejected tokens, as the client factory builds it.
  struct Client {
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<ClientAuthenticator> auth;
    std::string address;
  };
  // Interceptors have to be given when the channel is created. This one must get the same string
  // that tests pass to Authorize as audience, or it would drop a different entry.
  Client NewClient(const std::string& address) {
    std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> ic;
    ic.push_back(NewRejectedTokenInterceptorFactory(cache_, address));
    Client c;
    c.address = address;
    c.channel = service_.NewChannel(address, std::move(ic));
    c.auth = NewClientAuthenticator(signer_, authrpc::NewAuthClient(c.channel), identity_, cache_);
    return c;
  }

  // The asset token that an authorised context carries.
  static std::string TokenOf(const base::Context& ctx) {
    const Metadata* md = OutgoingMetadata(ctx);
    if (md == nullptr || md->size() != 1 || (*md)[0].first != "id") return "<no id metadata>";
    return (*md)[0].second;
  }

  size_t AuthorizeCalls() const { return service_.Calls(FakeAuthService::kAuthorizeMethod).size(); }

  // A call on the client's connection that carries the context's metadata.
  grpc::Status CallService(const Client& c, const base::Context& ctx) {
    common::CallContext call(ctx);
    ::authrpc::GetPublicKeyRequest req;
    ::authrpc::GetPublicKeyReply reply;
    return call.Finish(::authrpc::Auth::NewStub(c.channel)->GetPublicKey(call.get(), req, &reply));
  }

  TestBackupService service_;
  FakeAuthService auth_{&service_};
  std::shared_ptr<Signer> signer_;
  std::shared_ptr<AssetIdentity> identity_ = std::make_shared<AssetIdentity>();
  std::shared_ptr<TokenCache> cache_ = NewTokenCache();
};

TEST_F(AuthenticatorTest, WithoutAgentIdNothingIsSent) {
  identity_->Set("tenant-1", "");
  auto c = NewClient(service_.Address());
  auto r = c.auth->Authorize(base::Context(), c.address);
  EXPECT_EQ(r.status().message(), "cannot create token without an AssetId");
  // Zero calls shows that the ID is checked before anything goes on the wire.
  EXPECT_EQ(AuthorizeCalls(), 0u);
}

TEST_F(AuthenticatorTest, TokenIsReusedUntilItExpiresWithinFiveMinutes) {
  // The renewal margin is 5 minutes. A 6 minute token is still outside it in all three rounds,
  // giving one fetch; a 4 minute token is inside it from the start, so each round fetches, giving
  // three.
  struct Case {
    base::Duration lifetime;
    size_t calls_for_three;
  } cases[] = {{std::chrono::minutes(6), 1}, {std::chrono::minutes(4), 3}};
  for (const auto& c : cases) {
    service_.ClearCalls();
    // Without this the 6 minute token of the first case would answer the second case, and its
    // three fetches would not happen.
    cache_->Invalidate(service_.Address());
    auth_.SetAssetTokenLifetime(c.lifetime);
    auto client = NewClient(service_.Address());
    std::string first;
    for (int i = 0; i < 3; ++i) {
      auto ctx = client.auth->Authorize(base::Context(), client.address);
      ASSERT_TRUE(ctx.ok()) << ctx.status().message();
      if (i == 0) first = TokenOf(*ctx);
      // The token reaches the service in the "id" metadata of the call that follows.
      ASSERT_TRUE(CallService(client, *ctx).ok());
      auto seen = service_.Calls(FakeAuthService::kGetPublicKeyMethod).back().metadata;
      EXPECT_EQ(seen.count("id"), 1u);
      EXPECT_EQ(seen.find("id")->second, TokenOf(*ctx));
    }
    EXPECT_EQ(AuthorizeCalls(), c.calls_for_three);
    // The identity token: signed by the agent, audience = the address, valid 10 minutes.
    const auto ids = auth_.AcceptedIdentities();
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids.back()["aud"], client.address);
    EXPECT_EQ(ids.back()["iss"], kAsset);
    EXPECT_EQ(ids.back()["tenant_id"], "tenant-1");
    EXPECT_EQ(ids.back()["exp"].get<int64_t>() - ids.back()["iat"].get<int64_t>(), 600);
    // The identity token travels in the request, not in the metadata.
    EXPECT_EQ(service_.Calls(FakeAuthService::kAuthorizeMethod).back().metadata.count("id"), 0u);
  }
}

TEST_F(AuthenticatorTest, RejectionDropsTheCachedToken) {
  // The text counts only together with code 2: the same words under PERMISSION_DENIED leave the
  // entry alone, and so does UNKNOWN with another message.
  struct Case {
    grpc::Status rejection;
    bool dropped;
  } cases[] = {
      {grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "token revoked"), true},
      {grpc::Status(grpc::StatusCode::UNKNOWN, "rpc: failed to authenticate: stale"), true},
      {grpc::Status(grpc::StatusCode::UNKNOWN, "disk full"), false},
      {grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "failed to authenticate"), false},
  };
  auto client = NewClient(service_.Address());
  for (const auto& c : cases) {
    cache_->Invalidate(service_.Address());
    service_.ClearCalls();
    auto ctx = client.auth->Authorize(base::Context(), client.address);
    ASSERT_TRUE(ctx.ok());
    // Set after the first Authorize and on the other method, so the token is fetched normally and
    // only the call that uses it is refused.
    service_.faults().Fail(FakeAuthService::kGetPublicKeyMethod, c.rejection);
    EXPECT_EQ(CallService(client, *ctx).error_code(), c.rejection.error_code());
    EXPECT_EQ(cache_->Get(client.address).has_value(), !c.dropped) << c.rejection.error_message();
    auto again = client.auth->Authorize(base::Context(), client.address);
    ASSERT_TRUE(again.ok());
    // A dropped token costs a second fetch, 1 + 1 = 2; a kept one answers the second Authorize
    // from the cache, leaving 1.
    EXPECT_EQ(AuthorizeCalls(), c.dropped ? 2u : 1u) << c.rejection.error_message();
  }
}

TEST_F(AuthenticatorTest, FailedAuthorizationKeepsItsStatusAndIsDroppedWhenRejected) {
  auto client = NewClient(service_.Address());
  // Cannot be parsed, so it counts as expired and Authorize goes to the service although an entry
  // exists.
  cache_->Set(client.address, "not-a-token");
  service_.faults().Fail(FakeAuthService::kAuthorizeMethod,
                         grpc::Status(grpc::StatusCode::UNAVAILABLE, "maintenance"));
  auto r = client.auth->Authorize(base::Context(), client.address);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(base::GrpcCode(r.status()), static_cast<int>(grpc::StatusCode::UNAVAILABLE));
  EXPECT_EQ(cache_->Get(client.address), "not-a-token");

  // The service refuses the identity (an unregistered key): the interceptor drops the entry.
  auth_.RegisterAsset(kAsset, RsaPublicKey());
  r = client.auth->Authorize(base::Context(), client.address);
  EXPECT_TRUE(IsRejectedToken(r.status())) << r.status().message();
  // CallService was not used here: the rejected authorization call itself passed through the
  // interceptor.
  EXPECT_FALSE(cache_->Get(client.address).has_value());

  // The entry is gone by now, so Authorize cannot answer from the cache and must make its call,
  // which ends with CANCELLED because the context was cancelled beforehand.
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  r = client.auth->Authorize(ctx, client.address);
  EXPECT_EQ(base::GrpcCode(r.status()), static_cast<int>(grpc::StatusCode::CANCELLED));
}

TEST_F(AuthenticatorTest, EmptyTokenIsSentAndRenewedNextTime) {
  auth_.SetIssueEmptyTokens(true);
  auto client = NewClient(service_.Address());
  auto ctx = client.auth->Authorize(base::Context(), client.address);
  ASSERT_TRUE(ctx.ok());
  EXPECT_EQ(TokenOf(*ctx), "");
  EXPECT_EQ(cache_->Get(client.address), "");
  ASSERT_TRUE(client.auth->Authorize(base::Context(), client.address).ok());
  // An empty string cannot be parsed as a token and so counts as expired, which makes the second
  // Authorize fetch again.
  EXPECT_EQ(AuthorizeCalls(), 2u);
}

// Two clients of one factory authorising against two addresses at the same moment: each sends
// its own address as audience and keeps the answer under its own address.
TEST_F(AuthenticatorTest, ConcurrentAudiencesKeepTheirOwnTokens) {
  auto a = NewClient(service_.Address());
  auto b = NewClient(service_.SecondAddress());
  // Each string is written by one thread and read only after the joins, so neither needs a lock.
  std::string token_a, token_b;
  std::thread ta([&] {
    for (int i = 0; i < 10; ++i) {
      // Removes just this client's entry, forcing a fetch in each round: 10 rounds in 2 threads
      // make the 20 calls expected below.
      cache_->Invalidate(a.address);
      auto ctx = a.auth->Authorize(base::Context(), a.address);
      ASSERT_TRUE(ctx.ok()) << ctx.status().message();
      token_a = TokenOf(*ctx);
    }
  });
  std::thread tb([&] {
    for (int i = 0; i < 10; ++i) {
      cache_->Invalidate(b.address);
      auto ctx = b.auth->Authorize(base::Context(), b.address);
      ASSERT_TRUE(ctx.ok()) << ctx.status().message();
      token_b = TokenOf(*ctx);
    }
  });
  ta.join();
  tb.join();
  EXPECT_EQ(AuthorizeCalls(), 20u);
  // The signed aud must be the client's own address, and the cache must hold the client's last
  // token under it.
  for (const auto& [client, token] : {std::pair{&a, token_a}, std::pair{&b, token_b}}) {
    auto parsed = ParseUnverified(token);
    ASSERT_TRUE(parsed.ok());
    ASSERT_TRUE(VerifyPs256(*parsed, auth_.PublicKey()).ok());
    EXPECT_EQ(parsed->claims["aud"], client->address);
    EXPECT_EQ(cache_->Get(client->address), token);
  }
}

TEST(MetadataTest, TokenHelpersReplaceEarlierMetadata) {
  // Each helper replaces the whole metadata instead of adding to it, so only the token set last is
  // sent.
  base::Context ctx = AddStorageTokenToContext(base::Context(), "s1");
  ctx = AddIdentityTokenToContext(ctx, "t1");
  ASSERT_NE(OutgoingMetadata(ctx), nullptr);
  EXPECT_EQ(*OutgoingMetadata(ctx), (Metadata{{"id", "t1"}}));
  ctx = AddStorageTokenToContext(ctx, "s2");
  EXPECT_EQ(*OutgoingMetadata(ctx), (Metadata{{"storage-token", "s2"}}));
  EXPECT_EQ(OutgoingMetadata(base::Context()), nullptr);
}

}  // namespace
}  // namespace security::auth
