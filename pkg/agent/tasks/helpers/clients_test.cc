/*
 * Runs the client factory against a fake backup service that speaks TLS with its own certificate
 * authority and records the calls it gets. The fixture starts the service and stores its CA
 * certificate. A test then builds a factory, enrols to obtain an asset ID, authorizes a client and
 * sends calls through a bounded helper. Results are checked twice: in the status the client
 * returns, and in the metadata and number of calls recorded on the server side. Enrolment has to
 * come before Authorize, which fails while the factory knows no asset ID. The tests of error
 * classification and of cache clearing need no server.
 */
#include "pkg/agent/tasks/helpers/clients.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "pkg/common/call_context.h"
#include "pkg/datatransport/datatransport.grpc.pb.h"
#include "pkg/security/auth/authenticator.h"
#include "pkg/security/rsa.h"
#include "pkg/sinkkit/log/log.h"
#include "testing/backupservice/fake_backup_service.h"
#include "testing/util/captured_log.h"
#include "testing/util/temp_dir.h"

namespace agent::tasks::helpers {
namespace {

using ::testing::HasSubstr;
using testing_backupservice::FakeBackupService;
using testing_backupservice::RecordedCall;
using testing_backupservice::Side;

using testing_util::CapturedLog;

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t Count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One key for the whole program, made on first use and never freed. Enrol registers its public
// half and Factory signs with its private half, so both must come from this same object or the
// service could not verify the tokens.
const security::RsaPrivateKey& AgentKey() {
  static const auto* key = new security::RsaPrivateKey(security::GenerateRsaPrivateKey().value());
  return *key;
}

// The storage side, as far as these tests need it: CreateBackup answers with an empty reply.
class Storage final : public datatransport::DataStorage::Service {
  grpc::Status CreateBackup(grpc::ServerContext*, const datatransport::CreateBackupRequest*,
                            datatransport::CreateBackupReply*) override {
    // The reply stays untouched, so the client receives a default message. The tests judge the
    // call by its status and its recorded metadata.
    return grpc::Status::OK;
  }
};

// Makes one call with the metadata `ctx` carries, bounded by 20 s.
template <typename Fn>
auto Call(const base::Context& ctx, Fn&& fn) {
  // Declaration order matters here: the call context is destroyed before the guard cancels the
  // bounded context, and both outlive the call made by `fn`. A grpc::ClientContext serves one call
  // only, so each use of this helper makes a fresh one.
  auto [bounded, cancel] = base::WithTimeout(ctx, std::chrono::seconds(20));
  base::CancelOnExit guard(cancel);
  common::CallContext call(bounded);
  // `fn` gets a borrowed pointer that is valid until this function returns, so it must finish its
  // call and not keep the pointer.
  return fn(call.get());
}

// GoogleTest builds a new fixture for each test, so recorded calls, injected faults and the asset
// ID never carry over from one test to the next.
class ClientFactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Added before Start because a gRPC server takes its services while it is being built. The
    // service keeps being called through this pointer, so `storage_` must outlive the server.
    service_.AddStorageService(&storage_);
    ASSERT_TRUE(service_.Start().ok());
    ca_file_ = dir_.Path("ca.pem");
    // Factory hands this path to each factory it makes. A fatal failure in SetUp makes GoogleTest
    // skip the test body, so no test runs without the file.
    ASSERT_TRUE(service_.server().WriteCaFile(ca_file_).ok());
  }

  std::string Address(Side side) const { return service_.Address(side); }

  // Options are applied in order and `extra` comes last, so a test can override the defaults set
  // here. WithAuth gets an empty key, and the real one follows through SetPrivateKey, which covers
  // the path of a key supplied later.
  std::unique_ptr<ServiceClientCreator> Factory(std::vector<ConnectorModifier> extra = {}) {
    std::vector<ConnectorModifier> options = {WithAuth({}), WithCACertificates(ca_file_)};
    options.insert(options.end(), extra.begin(), extra.end());
    auto factory = CreateGRPCServiceClientCreator(options);
    factory->SetPrivateKey(AgentKey());
    return factory;
  }

  // Enrols the agent's key and hands the asset ID and tenant to `factory`.
  void Enrol(ServiceClientCreator& factory) {
    // Register is the one registration call made without Authorize: no asset ID exists yet, so no
    // identity token could be made.
    auto reg = factory.CreateRegistrationClient(Address(Side::kRegistration));
    ASSERT_TRUE(reg.ok()) << reg.status().message();
    registerrpc::RegisterRequest req;
    req.set_public_key(security::EncodeRsaPublicKey(AgentKey().PublicKey()));
    req.set_asset_name("host");
    auto reply = Call(ctx_, [&](grpc::ClientContext* c) { return (*reg)->Register(c, req); });
    ASSERT_TRUE(reply.ok()) << reply.status().message();
    // Kept in the fixture as well, so that a test can give the same identity to a second factory
    // that cannot enrol by itself.
    asset_id_ = reply->asset_id();
    factory.SetAssetID(asset_id_);
    factory.SetTenantID("tenant-1");
  }

  // Drops the reply and keeps the status. `ctx` should come from Authorize, since it carries the
  // asset token in its metadata.
  base::Status Sync(CommanderClient& commander, const base::Context& ctx) {
    return Call(
               ctx,
               [&](grpc::ClientContext* c) { return commander.Sync(c, controlrpc::SyncRequest()); })
        .status();
  }

  // Counts the token requests that reached one side of the service. A token fetched anew raises
  // the number by one, while a cached token leaves it unchanged, which is how the tests tell the
  // two apart.
  size_t Authorizations(Side side) {
    size_t n = 0;
    for (const RecordedCall& call :
         service_.server().Calls(testing_backupservice::kAuthorizeMethod)) {
      n += call.side == side;
    }
    return n;
  }

  testing_util::TempDir dir_;
  // Declared before `service_`, because members are destroyed in reverse order: the service, which
  // holds a pointer to this object, goes first.
  Storage storage_;
  FakeBackupService service_;
  std::string ca_file_;
  std::string asset_id_;
  base::Context ctx_;
};

// First in this program: the compression notice is logged once per process.
TEST_F(ClientFactoryTest, LogsTheMissingCompressorOnceAndEachConnection) {
  // Capturing starts before the factories exist, so the notice is caught whether it is logged when
  // a factory or a client is made. Debug level is needed for the connection lines.
  CapturedLog log(sinkkit::log::LevelDebug);
  auto first = Factory({WithCompression(true)});
  auto second = Factory({WithCompression(true)});
  const struct {
    std::function<base::Status()> create;
    const char* line;
  } kinds[] = {
      {[&] { return first->CreateCommanderClient("127.0.0.1:1").status(); },
       "Commander gRPC connection established"},
      {[&] { return first->CreateRegistrationClient("127.0.0.1:1").status(); },
       "Registration gRPC connection established"},
      {[&] { return first->CreateStorageClient("127.0.0.1:1").status(); },
       "Storage gRPC connection established"},
      {[&] { return first->CreateAgentVersionClient("127.0.0.1:1").status(); },
       "Agent update gRPC connection established"},
      {[&] { return first->CreateBrowseClient("127.0.0.1:1").status(); },
       "Browse gRPC connection established"},
  };
  // Port 1 needs no listener: a channel is opened without network I/O, so creation succeeds and
  // logs its line anyway.
  for (const auto& k : kinds) ASSERT_TRUE(k.create().ok()) << k.line;
  const std::string text = log.Text();
  // Two factories asked for compression and five clients were made, yet one notice is expected for
  // the whole process.
  EXPECT_EQ(Count(text, "lz4 compression is not available"), 1u) << text;
  for (const auto& k : kinds) {
    // The search text includes the closing quote, so the line must match the whole message and not
    // just its beginning.
    EXPECT_EQ(Count(text, std::string("level=DEBUG msg=\"") + k.line + "\""), 1u) << text;
  }
}

TEST_F(ClientFactoryTest, TheAssetTokenTravelsAsIdAndOnlyToItsOwnAddress) {
  // Compression asked for: the calls still go without any encoding header.
  auto factory = Factory({WithCompression(true)});
  Enrol(*factory);

  auto reg = factory->CreateRegistrationClient(Address(Side::kRegistration));
  ASSERT_TRUE(reg.ok());
  auto reg_ctx = (*reg)->Authorize(ctx_);
  ASSERT_TRUE(reg_ctx.ok()) << reg_ctx.status().message();
  auto deployment = Call(*reg_ctx, [&](grpc::ClientContext* c) {
    return (*reg)->GetControlDeployment(c, registerrpc::GetControlDeploymentRequest());
  });
  ASSERT_TRUE(deployment.ok()) << deployment.status().message();
  // Enrolment adds nothing to this count, since Register needs no token. The single request is the
  // one made by Authorize above.
  EXPECT_EQ(Authorizations(Side::kRegistration), 1u);

  // The commander address gets a token of its own (the registration one would be refused).
  for (int i = 0; i < 2; ++i) {
    // Each pass makes and closes its own client. The token cache belongs to the factory and is
    // keyed by address, so it outlives the first client and serves the second.
    auto commander = factory->CreateCommanderClient(deployment->control_deployment());
    ASSERT_TRUE(commander.ok());
    auto cmd_ctx = (*commander)->Authorize(ctx_);
    ASSERT_TRUE(cmd_ctx.ok()) << cmd_ctx.status().message();
    ASSERT_TRUE(Sync(**commander, *cmd_ctx).ok());
    ASSERT_TRUE((*commander)->Close().ok());
  }
  EXPECT_EQ(Authorizations(Side::kCommander), 1u);  // the second client used the cached token

  std::string reg_token, cmd_token;
  for (const RecordedCall& call : service_.server().Calls()) {
    SCOPED_TRACE(call.method);
    // A missing encoding header means identity, that is, an uncompressed call.
    EXPECT_EQ(call.metadata.count("grpc-encoding"), 0u);
    if (call.method == testing_backupservice::kRegisterMethod ||
        call.method == testing_backupservice::kAuthorizeMethod) {
      // These two calls come before any asset token exists for their address, so they must not
      // carry one.
      EXPECT_EQ(call.metadata.count("id"), 0u);
    } else if (call.side == Side::kRegistration) {
      reg_token = call.Metadata("id");
    } else {
      EXPECT_EQ(call.metadata.count("id"), 1u);
      // Both Sync calls land here with the same cached token, so it does not matter that the later
      // one overwrites the earlier.
      cmd_token = call.Metadata("id");
    }
  }
  EXPECT_FALSE(reg_token.empty());
  EXPECT_FALSE(cmd_token.empty());
  EXPECT_NE(reg_token, cmd_token);
}

// Each case authorizes, lets one Sync fail with a chosen status and authorizes again. Whether the
// second Authorize reaches the server shows if the cached token was dropped. The last case has the
// rejection text under another code, which must not count.
TEST_F(ClientFactoryTest, ARejectedTokenIsDroppedAndTheNextAuthorizeFetchesAnother) {
  auto factory = Factory();
  Enrol(*factory);
  const struct {
    const char* name;
    grpc::Status rejection;
    bool dropped;
  } cases[] = {
      {"unauthenticated", grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "token expired"), true},
      {"unknown with the rejection text",
       grpc::Status(grpc::StatusCode::UNKNOWN, "failed to authenticate: bad audience"), true},
      {"unknown with another text", grpc::Status(grpc::StatusCode::UNKNOWN, "disk full"), false},
      {"unavailable", grpc::Status(grpc::StatusCode::UNAVAILABLE, "failed to authenticate"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto commander = factory->CreateCommanderClient(Address(Side::kCommander));
    ASSERT_TRUE(commander.ok());
    auto ctx = (*commander)->Authorize(ctx_);
    ASSERT_TRUE(ctx.ok()) << ctx.status().message();
    // Taken after the first Authorize, because the cases share one factory and its cache. The
    // count is 1 in the first case and rises to 2 after the rejection, then goes from 2 to 3 in
    // the second; the last two cases start and end at 3.
    const size_t before = Authorizations(Side::kCommander);

    // The fault has to hit one call only, since the Sync at the end of this pass is expected to
    // succeed.
    service_.faults().Fail(testing_backupservice::kSyncMethod, c.rejection);
    const base::Status failed = Sync(**commander, *ctx);
    EXPECT_EQ(base::GrpcCode(failed), static_cast<int>(c.rejection.error_code()));
    EXPECT_EQ(IsAuthRejectionError(failed), c.dropped);

    auto again = (*commander)->Authorize(ctx_);
    ASSERT_TRUE(again.ok()) << again.status().message();
    EXPECT_EQ(Authorizations(Side::kCommander), before + (c.dropped ? 1 : 0));
    EXPECT_TRUE(Sync(**commander, *again).ok());
  }

  // The registration channel drops its own address's token the same way.
  auto reg = factory->CreateRegistrationClient(Address(Side::kRegistration));
  ASSERT_TRUE(reg.ok());
  auto deployment = [&](const base::Context& ctx) {
    return Call(ctx, [&](grpc::ClientContext* c) {
      return (*reg)->GetControlDeployment(c, registerrpc::GetControlDeploymentRequest());
    });
  };
  auto ctx = (*reg)->Authorize(ctx_);
  ASSERT_TRUE(ctx.ok()) << ctx.status().message();
  service_.faults().Fail(testing_backupservice::kGetControlDeploymentMethod,
                         grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "unauthorized"));
  EXPECT_FALSE(deployment(*ctx).ok());
  const size_t commander_auths = Authorizations(Side::kCommander);
  auto again = (*reg)->Authorize(ctx_);
  ASSERT_TRUE(again.ok()) << again.status().message();
  // One request from the first Authorize and one after the rejection.
  EXPECT_EQ(Authorizations(Side::kRegistration), 2u);
  // Fetching the new registration token asked nothing of the commander side.
  EXPECT_EQ(Authorizations(Side::kCommander), commander_auths);
  EXPECT_TRUE(deployment(*again).ok());
}

// Covers both ways to lack an asset ID: a factory without WithAuth, whose setters do nothing, and
// one with WithAuth that never enrolled.
TEST_F(ClientFactoryTest, AuthorizeNeedsAnIdentity) {
  auto no_auth = CreateGRPCServiceClientCreator({WithCACertificates(ca_file_)});
  no_auth->SetAssetID("asset-1");  // nothing to set without WithAuth
  no_auth->SetPrivateKey(AgentKey());
  auto fresh = Factory();
  for (ServiceClientCreator* factory : {no_auth.get(), fresh.get()}) {
    auto commander = factory->CreateCommanderClient(Address(Side::kCommander));
    ASSERT_TRUE(commander.ok());
    auto ctx = (*commander)->Authorize(ctx_);
    ASSERT_FALSE(ctx.ok());
    EXPECT_TRUE(base::Is(ctx.status(), security::auth::kErrNoAssetId));
    auto reg = factory->CreateRegistrationClient(Address(Side::kRegistration));
    ASSERT_TRUE(reg.ok());
    EXPECT_TRUE(base::Is((*reg)->Authorize(ctx_).status(), security::auth::kErrNoAssetId));
  }
  // No token request reached either side, so Authorize fails before it makes any call.
  EXPECT_EQ(Authorizations(Side::kCommander) + Authorizations(Side::kRegistration), 0u);
}

TEST_F(ClientFactoryTest, StorageCallsCarryOnlyTheStorageTokenThroughTheThrottle) {
  // Atomic because the relay may ask for the rate on a thread other than the test's.
  std::atomic<int> rated{0};
  auto factory = Factory({WithTransferRater([&] {
    ++rated;
    // 8 << 20 is 8388608 bytes per second, so the 300000-byte key below takes about 0.04 s and the
    // limit does not slow the test noticeably.
    return int64_t{8} << 20;
  })});
  Enrol(*factory);
  EXPECT_EQ(factory->GetActiveThrottle(), int64_t{8} << 20);
  // Read after GetActiveThrottle, which itself calls the rate source and would otherwise be
  // counted as dialling.
  const int before = rated.load();

  auto storage = factory->CreateStorageClient(Address(Side::kStorage));
  ASSERT_TRUE(storage.ok()) << storage.status().message();
  EXPECT_EQ(rated.load(), before);  // nothing dialled yet
  datatransport::CreateBackupRequest req;
  req.set_backup_uuid("b-1");
  req.set_key(std::string(300000, 'k'));  // enough bytes for several throttled reads and writes
  const base::Context ctx = common::AddStorageTokenToContext(ctx_, "storage-token-1");
  auto reply = Call(ctx, [&](grpc::ClientContext* c) { return (*storage)->CreateBackup(c, req); });
  ASSERT_TRUE(reply.ok()) << reply.status().message();
  EXPECT_GT(rated.load(), before + 2);  // at dial time and before reads and writes

  const auto calls = service_.server().Calls("/datatransport.DataStorage/CreateBackup");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Metadata("storage-token"), "storage-token-1");
  EXPECT_EQ(calls[0].metadata.count("id"), 0u);
  EXPECT_EQ(calls[0].metadata.count("grpc-encoding"), 0u);

  ASSERT_TRUE((*storage)->Close().ok());
  // The same context and request succeeded a moment ago, so only Close can explain the error. The
  // second Close below must still return OK.
  auto closed = Call(ctx, [&](grpc::ClientContext* c) { return (*storage)->CreateBackup(c, req); });
  EXPECT_TRUE(base::Is(closed.status(), kErrClientClosed));
  EXPECT_TRUE((*storage)->Close().ok());
}

TEST_F(ClientFactoryTest, WithoutARateSourceStorageGoesDirectAndTheThrottleIsZero) {
  auto factory = Factory();
  EXPECT_EQ(factory->GetActiveThrottle(), 0);
  auto storage = factory->CreateStorageClient(Address(Side::kStorage));
  ASSERT_TRUE(storage.ok());
  auto reply = Call(common::AddStorageTokenToContext(ctx_, "t"), [&](grpc::ClientContext* c) {
    return (*storage)->CreateBackup(c, datatransport::CreateBackupRequest());
  });
  EXPECT_TRUE(reply.ok()) << reply.status().message();
}

// Both factories leave out the fixture's CA file, so they differ in the certificate check. The
// strict one must fail at its first call, and the insecure one must work both directly and through
// the relay.
TEST_F(ClientFactoryTest, AnUntrustedCertificateFailsTheCallUnlessTheCheckIsOff) {
  // The system bundle does not hold the test CA.
  auto strict = CreateGRPCServiceClientCreator({WithAuth({})});
  strict->SetPrivateKey(AgentKey());
  auto insecure = CreateGRPCServiceClientCreator(
      {WithAuth({}), WithInsecure(true), WithTransferRater([] { return int64_t{0}; })});
  insecure->SetPrivateKey(AgentKey());
  Enrol(*insecure);
  // The strict factory cannot enrol over a connection it refuses, so it borrows the identity
  // enrolled by the other. Without an asset ID, Authorize would stop at kErrNoAssetId and never
  // reach the TLS handshake.
  strict->SetAssetID(asset_id_);
  strict->SetTenantID("tenant-1");

  auto refused = strict->CreateCommanderClient(Address(Side::kCommander));
  ASSERT_TRUE(refused.ok()) << refused.status().message();  // no I/O before the first call
  auto no_ctx = (*refused)->Authorize(ctx_);
  ASSERT_FALSE(no_ctx.ok());
  // gRPC reports a failed handshake as an unreachable server, so the message has to be checked as
  // well to tell the cause.
  EXPECT_EQ(base::GrpcCode(no_ctx.status()), static_cast<int>(grpc::StatusCode::UNAVAILABLE))
      << no_ctx.status().message();
  EXPECT_THAT(no_ctx.status().message(), HasSubstr("certificate verify failed"));

  auto commander = insecure->CreateCommanderClient(Address(Side::kCommander));
  ASSERT_TRUE(commander.ok());
  auto ctx = (*commander)->Authorize(ctx_);
  ASSERT_TRUE(ctx.ok()) << ctx.status().message();
  EXPECT_TRUE(Sync(**commander, *ctx).ok());
  // Also through the relay of a throttled storage channel.
  auto storage = insecure->CreateStorageClient(Address(Side::kStorage));
  ASSERT_TRUE(storage.ok());
  auto reply = Call(common::AddStorageTokenToContext(ctx_, "t"), [&](grpc::ClientContext* c) {
    return (*storage)->CreateBackup(c, datatransport::CreateBackupRequest());
  });
  EXPECT_TRUE(reply.ok()) << reply.status().message();
}

TEST_F(ClientFactoryTest, CreationFailsOnlyWhenNoChannelCanBeSetUp) {
  // The rate source makes the storage case below run the relay's setup too, whose errors must
  // carry the same prefix.
  auto factory = Factory({WithTransferRater([] { return int64_t{1000}; })});
  // Nothing listens there: creation succeeds, the first call fails.
  auto unreachable = factory->CreateAgentVersionClient("127.0.0.1:1");
  ASSERT_TRUE(unreachable.ok());
  auto version = Call(ctx_, [&](grpc::ClientContext* c) {
    return (*unreachable)->GetVersion(c, registerrpc::GetVersionRequest());
  });
  EXPECT_EQ(base::GrpcCode(version.status()), static_cast<int>(grpc::StatusCode::UNAVAILABLE));

  const std::vector<std::pair<std::function<base::Status(std::string_view)>, std::string>> kinds = {
      {[&](std::string_view a) { return factory->CreateCommanderClient(a).status(); },
       "failed to establish commander gRPC connection - "},
      {[&](std::string_view a) { return factory->CreateRegistrationClient(a).status(); },
       "failed to establish registration gRPC connection - "},
      {[&](std::string_view a) { return factory->CreateStorageClient(a).status(); },
       "failed to establish storage gRPC connection - "},
      {[&](std::string_view a) { return factory->CreateAgentVersionClient(a).status(); },
       "failed to establish agent update gRPC connection - "},
      {[&](std::string_view a) { return factory->CreateBrowseClient(a).status(); },
       "failed to establish browse gRPC connection - "},
  };
  for (const auto& [create, text] : kinds) {
    for (std::string_view address : {"", "dns:///"}) {
      const base::Status s = create(address);
      ASSERT_FALSE(s.ok()) << text << address;
      EXPECT_THAT(s.message(), ::testing::StartsWith(text));
    }
  }
  // A missing trust store is such a failure too.
  auto no_roots = CreateGRPCServiceClientCreator({WithCACertificates(dir_.Path("missing.pem"))});
  // The trust file is needed to set up the channel, so its absence shows at creation and not at
  // the first call, and the message names the path.
  auto client = no_roots->CreateCommanderClient(Address(Side::kCommander));
  ASSERT_FALSE(client.ok());
  EXPECT_THAT(client.status().message(), HasSubstr("missing.pem"));
}

TEST_F(ClientFactoryTest, KeepalivePingsNeverMakeTheServerCutALongCall) {
  // Pings as often as gRPC allows (once a second) while the commander takes 1.5 s to answer: the
  // call must not be cut off by the server's ping policy or by the ping time-out.
  auto factory = Factory({[](ServiceClientSettings& s) {
    // Set directly in the settings, since no option covers the keepalive times. gRPC raises the
    // 100 ms to its minimum of one second.
    s.keepaliveTime = std::chrono::milliseconds(100);
    s.keepaliveTimeout = std::chrono::seconds(5);
  }});
  Enrol(*factory);
  auto commander = factory->CreateCommanderClient(Address(Side::kCommander));
  ASSERT_TRUE(commander.ok());
  auto ctx = (*commander)->Authorize(ctx_);
  ASSERT_TRUE(ctx.ok()) << ctx.status().message();
  // At 1.5 s the answer takes longer than the one-second ping interval, so a ping falls within the
  // call, yet it stays far below the 20 s bound of Call. Only Sync is delayed, so the Authorize
  // above is unaffected.
  service_.faults().Delay(testing_backupservice::kSyncMethod, std::chrono::milliseconds(1500));
  const base::Status s = Sync(**commander, *ctx);
  EXPECT_TRUE(s.ok()) << s.message();
}

// The numbers are gRPC status codes: 16 is UNAUTHENTICATED, 2 is UNKNOWN and 14 is UNAVAILABLE.
// Code 16 is enough whatever the text, code 2 needs the rejection text, and the text without
// either code does not count.
TEST(IsAuthRejectionErrorTest, RecognisesRejectionsThroughWraps) {
  const struct {
    base::Status err;
    bool want;
  } cases[] = {
      {base::OkStatus(), false},
      {base::Status::FromGrpc(16, "anything"), true},
      {base::Wrap(base::Status::FromGrpc(16, "x"), "failed to sync"), true},
      {base::Status::FromGrpc(2, "failed to authenticate: token is expired"), true},
      {base::Status::FromGrpc(2, "internal failure"), false},
      {base::Status::FromGrpc(14, "failed to authenticate"), false},
      {base::Status::Error("failed to authenticate"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsAuthRejectionError(c.err), c.want) << c.err.message();
  }
}

}  // namespace
}  // namespace agent::tasks::helpers

namespace agent::tasks::helpers {
namespace {

// Tokens of one asset are never sent for another: a changed asset ID empties the token cache.
TEST(ClientFactoryIdentityTest, ChangedAssetIDDropsCachedTokens) {
  // Filled by the second option below, which runs while the factory is being made and copies the
  // shared pointer. The test can then plant and read tokens in the very cache the factory uses.
  std::shared_ptr<security::auth::TokenCache> cache;
  auto creator = CreateGRPCServiceClientCreator(
      {WithAuth(security::RsaPrivateKey()),
       [&cache](ServiceClientSettings& s) { cache = s.tokenCache; }});
  ASSERT_NE(cache, nullptr);
  creator->SetAssetID("asset-1");
  cache->Set("commander:443", "token-of-asset-1");
  // Setting the same ID again must keep the cache, or each repeated call would force a new token
  // request.
  creator->SetAssetID("asset-1");
  EXPECT_EQ(cache->Get("commander:443"), "token-of-asset-1");
  creator->SetAssetID("");  // registration forgotten after the asset was deleted
  EXPECT_EQ(cache->Get("commander:443"), std::nullopt);
  // Planted while no asset is set, to show that the change to a new ID clears the cache as well.
  cache->Set("commander:443", "stale");
  creator->SetAssetID("asset-2");
  EXPECT_EQ(cache->Get("commander:443"), std::nullopt);
}

}  // namespace
}  // namespace agent::tasks::helpers
