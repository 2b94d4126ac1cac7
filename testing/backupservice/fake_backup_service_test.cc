/*
 * Exercises the fake service from the outside: calls go over gRPC channels to its listeners, and
 * what the service recorded is then read back through its accessors. The usual path is to enrol
 * the agent's public key, sign an identity token with the private key, trade it for an asset token
 * at one listener, and send that token as the metadata "id" of later calls to the same listener.
 * The order matters: the service must be started before its addresses are used, and an asset must
 * be enrolled before it can be authorized. The tests share one key pair but no service state,
 * since the fixture builds a new service for each test.
 */
#include "testing/backupservice/fake_backup_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/base/grpc_status.h"
#include "pkg/common/protojson.h"
#include "pkg/controlrpc/client.h"
#include "pkg/controlrpc/control.grpc.pb.h"
#include "pkg/controlrpc/hashes.h"
#include "pkg/registerrpc/clients.h"
#include "pkg/registerrpc/register.grpc.pb.h"
#include "pkg/security/auth/jws.h"
#include "pkg/security/authrpc/auth.grpc.pb.h"

namespace testing_backupservice {
namespace {

// The agent's key: made once, 3072-bit keys take a while.
const security::RsaPrivateKey& AgentKey() {
  // A function-local static is built on the first call and kept until the process ends, so tests
  // that never need the key don't pay for it. Sharing it is harmless because the assets it enrols
  // live in separate services.
  static const security::RsaPrivateKey key = *security::GenerateRsaPrivateKey();
  return key;
}

// The inputs of an identity token. With only asset_id and aud set, the defaults give a token the
// service accepts, so a refusal test changes one field and leaves the rest valid. aud is JSON
// rather than a string because the audience may also be sent as a list.
struct IdentityClaims {
  std::string asset_id;
  nlohmann::json aud;
  int64_t iat_offset = 0;  // from now, seconds
  int64_t lifetime = 600;
  std::string tenant;
  std::string issuer;  // the asset ID when empty
};

// Builds the claims relative to the current time and signs them with the given key, which need not
// be the enrolled one. The expiry follows from two fields: iat_offset -700 with lifetime 600 gives
// an exp 100 s in the past, while exp - iat is still the required 600.
std::string IdentityToken(const security::RsaPrivateKey& key, const IdentityClaims& c) {
  const int64_t iat = base::Time::Now().Unix() + c.iat_offset;
  // The override goes into both iss and sub, while the asset_id claim keeps naming the real asset.
  // That makes a token whose asset exists but whose issuer is someone else.
  const std::string iss = c.issuer.empty() ? c.asset_id : c.issuer;
  nlohmann::json claims = {{"iss", iss},
                           {"sub", iss},
                           {"aud", c.aud},
                           {"iat", iat},
                           {"nbf", iat},
                           {"exp", iat + c.lifetime},
                           {"asset_id", c.asset_id},
                           {"tenant_id", c.tenant}};
  return *security::auth::SignPs256(key, claims);
}

// Makes the context for one call. gRPC doesn't allow a ClientContext to be used for a second call,
// so callers build a new one each time; as a temporary it lives to the end of the full expression,
// which is long enough for a blocking call.
std::unique_ptr<grpc::ClientContext> Context(const std::string& token = "") {
  auto ctx = std::make_unique<grpc::ClientContext>();
  // The deadline is an absolute time, so the 10 s run from here and not from the start of the
  // call. It turns a hanging call into a failed one instead of a stuck test.
  ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  // An empty token adds no "id" entry at all, rather than an empty one; the registration test
  // checks that the entry is absent.
  if (!token.empty()) ctx->AddMetadata("id", token);
  return ctx;
}

class FakeBackupServiceTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test goes on against a
  // service that didn't start. Settings are therefore made after Start.
  void SetUp() override { ASSERT_TRUE(svc_.Start().ok()); }

  std::shared_ptr<grpc::Channel> Channel(Side side) {
    return svc_.server().NewChannel(svc_.Address(side));
  }

  // Enrols the agent's key and returns the asset ID.
  std::string Enrol(registerrpc::RegisterRequest req = {}) {
    // Overwrites any key in the request, so the asset always matches AgentKey(), which AssetToken
    // signs with.
    req.set_public_key(security::EncodeRsaPublicKey(AgentKey().PublicKey()));
    registerrpc::RegisterReply reply;
    auto status = registerrpc::Asset::NewStub(Channel(Side::kRegistration))
                      ->Register(Context().get(), req, &reply);
    // Not an ASSERT, because those return without a value and this method must return the ID.
    // After a failure the test goes on with whatever ID the reply holds, so a caller that depends
    // on it may check it first.
    EXPECT_TRUE(status.ok()) << status.error_message();
    return reply.asset_id();
  }

  // Trades an identity token for an asset token at one listener and hands back the raw status, so
  // that tests can look at refusals too. AssetToken is the variant that expects success.
  grpc::Status Authorize(Side side, const std::string& identity, std::string* asset_token) {
    authrpc::AuthorizeRequest req;
    req.set_identity(identity);
    authrpc::AuthorizeReply reply;
    auto s = authrpc::Auth::NewStub(Channel(side))->Authorize(Context().get(), req, &reply);
    *asset_token = reply.asset_token();
    return s;
  }

  // A valid asset token of `asset_id` for the listener of `side`.
  std::string AssetToken(const std::string& asset_id, Side side, std::string tenant = "") {
    // The audience and the channel come from the same side, since a listener accepts only its own
    // address as audience. An empty tenant is accepted whatever tenant the service has.
    std::string token;
    auto s = Authorize(side,
                       IdentityToken(AgentKey(), {.asset_id = asset_id,
                                                  .aud = svc_.Address(side),
                                                  .tenant = std::move(tenant)}),
                       &token);
    EXPECT_TRUE(s.ok()) << s.error_message();
    return token;
  }

  // Makes a new channel and stub at each call, so no connection state has to be kept between the
  // steps of a test.
  std::unique_ptr<controlrpc::Control::Stub> Commander() {
    return controlrpc::Control::NewStub(Channel(Side::kCommander));
  }

  FakeBackupService svc_;
};

// Walks the path of a new agent: enrol, authorize, ask for the deployment until paired. The
// settings are made before the first call they affect.
TEST_F(FakeBackupServiceTest, RegisterThenNotPairedTwiceThenTheDeployment) {
  svc_.SetNotPairedReplies(2);
  svc_.SetTenant("tenant-7");
  registerrpc::RegisterRequest req;
  req.set_asset_name("host-1");
  req.set_legacy_id("legacy-9");
  auto* vol = req.add_volumes_info();
  vol->set_volume_id("vol-1");
  vol->set_mount_point("/");
  vol->set_size_bytes(1000);
  const std::string asset_id = Enrol(req);
  ASSERT_FALSE(asset_id.empty());

  auto stub = registerrpc::Asset::NewStub(Channel(Side::kRegistration));
  registerrpc::GetControlDeploymentReply reply;
  // Without an asset token the call is refused.
  EXPECT_EQ(stub->GetControlDeployment(Context().get(), {}, &reply).error_code(),
            grpc::StatusCode::UNAUTHENTICATED);
  const std::string token = AssetToken(asset_id, Side::kRegistration);
  // The refused call above must not use up a not-paired answer. If it did, only one would be left
  // and the second pass of this loop would already get the deployment.
  for (int i = 0; i < 2; ++i) {
    auto s = stub->GetControlDeployment(Context(token).get(), {}, &reply);
    EXPECT_TRUE(registerrpc::IsNotPaired(base::FromGrpcStatus(s))) << s.error_code();
  }
  auto s = stub->GetControlDeployment(Context(token).get(), {}, &reply);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_EQ(reply.control_deployment(), svc_.Address(Side::kCommander));
  EXPECT_EQ(reply.tenant_id(), "tenant-7");

  // The enrolment as received, and the call record: Register carried no token.
  auto asset = svc_.Asset(asset_id);
  ASSERT_TRUE(asset.has_value());
  EXPECT_EQ(asset->enrolment.asset_name(), "host-1");
  // Checks presence, not an empty value: the request never set the field, and the record must keep
  // that difference.
  EXPECT_FALSE(asset->enrolment.has_registration_token());
  EXPECT_EQ(asset->enrolment.legacy_id(), "legacy-9");
  ASSERT_EQ(asset->enrolment.volumes_info_size(), 1);
  EXPECT_EQ(asset->enrolment.volumes_info(0).mount_point(), "/");
  const auto calls = svc_.server().Calls(kRegisterMethod);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].side, Side::kRegistration);
  EXPECT_EQ(calls[0].metadata.count("id"), 0u);
  // Fatal, because the next line dereferences the pointer.
  ASSERT_NE(calls[0].Request<registerrpc::RegisterRequest>(), nullptr);
  EXPECT_EQ(calls[0].Request<registerrpc::RegisterRequest>()->asset_name(), "host-1");
  const auto deployments = svc_.server().Calls(kGetControlDeploymentMethod);
  // One call refused for its missing token, two answered not paired and one answered with the
  // deployment: 1 + 2 + 1 = 4. Refused calls are recorded as well.
  ASSERT_EQ(deployments.size(), 4u);
  EXPECT_EQ(deployments.back().Metadata("id"), token);
}

// Neither Register nor GetVersion needs an asset token, so the contexts here carry none.
TEST_F(FakeBackupServiceTest, RequiredRegistrationTokenAndVersion) {
  svc_.RequireRegistrationToken("reg-1");
  auto stub = registerrpc::Asset::NewStub(Channel(Side::kRegistration));
  registerrpc::RegisterRequest req;
  req.set_public_key(security::EncodeRsaPublicKey(AgentKey().PublicKey()));
  registerrpc::RegisterReply reply;
  EXPECT_EQ(stub->Register(Context().get(), req, &reply).error_code(),
            grpc::StatusCode::PERMISSION_DENIED);
  // The same request is sent again with only the token added, so the earlier refusal can be due to
  // nothing but its absence.
  req.set_registration_token("reg-1");
  EXPECT_TRUE(stub->Register(Context().get(), req, &reply).ok());

  auto version = registerrpc::AgentVersion::NewStub(Channel(Side::kRegistration));
  registerrpc::GetVersionReply vreply;
  ASSERT_TRUE(version->GetVersion(Context().get(), {}, &vreply).ok());
  // The default is the agent's own version, so this literal has to change together with it.
  EXPECT_EQ(vreply.agent_version(), "1.15.21");
  svc_.SetAgentVersion("2.0.0", "https://127.0.0.1/agent.deb");
  ASSERT_TRUE(version->GetVersion(Context().get(), {}, &vreply).ok());
  EXPECT_EQ(vreply.agent_version(), "2.0.0");
  EXPECT_EQ(vreply.agent_url(), "https://127.0.0.1/agent.deb");
}

// Tries identity tokens with one thing wrong at a time, then two good variants to show that the
// refusals don't come from the setup, and last the limits of the asset token itself.
TEST_F(FakeBackupServiceTest, IdentityTokensThatAreNotRightAreRefused) {
  const std::string asset_id = Enrol();
  // Set explicitly so that the tenant cases below don't depend on the service's default.
  svc_.SetTenant("tenant-1");
  const auto other_key = *security::GenerateRsaPrivateKey();
  const std::string reg = svc_.Address(Side::kRegistration);
  struct Case {
    const char* name;
    std::string identity;
  };
  // In the two-audience case both entries are the right address, so what is refused is the length
  // of the list and not an entry. The expired case keeps the 600 s lifetime and the 3600 s case
  // has not expired, so each meets only the check it is named after.
  const Case cases[] = {
      {"another listener's address",
       IdentityToken(AgentKey(), {.asset_id = asset_id, .aud = svc_.Address(Side::kCommander)})},
      {"a list of two audiences",
       IdentityToken(AgentKey(), {.asset_id = asset_id, .aud = {reg, reg}})},
      {"another key", IdentityToken(other_key, {.asset_id = asset_id, .aud = reg})},
      {"expired",
       IdentityToken(AgentKey(), {.asset_id = asset_id, .aud = reg, .iat_offset = -700})},
      {"lifetime not 600 s",
       IdentityToken(AgentKey(), {.asset_id = asset_id, .aud = reg, .lifetime = 3600})},
      {"issuer not the asset",
       IdentityToken(AgentKey(), {.asset_id = asset_id, .aud = reg, .issuer = "someone"})},
      {"another tenant",
       IdentityToken(AgentKey(), {.asset_id = asset_id, .aud = reg, .tenant = "tenant-2"})},
      {"unknown asset", IdentityToken(AgentKey(), {.asset_id = "asset-99", .aud = reg})},
      {"not a token", "garbage"},
  };
  for (const auto& c : cases) {
    std::string token;
    auto s = Authorize(Side::kRegistration, c.identity, &token);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAUTHENTICATED) << c.name;
    // Only the prefix is compared, since the reason after it differs from case to case.
    EXPECT_THAT(s.error_message(), ::testing::StartsWith("failed to authenticate: ")) << c.name;
  }
  // Good tokens: audience as a one-element list, and with the asset's tenant.
  std::string token;
  EXPECT_TRUE(Authorize(Side::kRegistration,
                        IdentityToken(AgentKey(), {.asset_id = asset_id, .aud = {reg}}), &token)
                  .ok());
  EXPECT_TRUE(
      Authorize(Side::kRegistration,
                IdentityToken(AgentKey(), {.asset_id = asset_id, .aud = reg, .tenant = "tenant-1"}),
                &token)
          .ok());

  // An asset token is good only at the listener that issued it, and only until it expires.
  controlrpc::NextTaskReply reply;
  // token now holds the asset token from the last good Authorize, issued at the registration
  // listener, so the commander must refuse it.
  EXPECT_EQ(Commander()->NextTask(Context(token).get(), {}, &reply).error_code(),
            grpc::StatusCode::UNAUTHENTICATED);
  // A negative lifetime gives a token that has expired when it is issued, so the test needn't
  // wait. Authorize itself still succeeds, as AssetToken expects; the refusal comes when the token
  // is used.
  svc_.SetAssetTokenLifetime(std::chrono::seconds(-1));
  const std::string expired = AssetToken(asset_id, Side::kCommander);
  EXPECT_EQ(Commander()->NextTask(Context(expired).get(), {}, &reply).error_code(),
            grpc::StatusCode::UNAUTHENTICATED);
}

TEST_F(FakeBackupServiceTest, EncryptionKeyIsWrappedForTheAgent) {
  const std::string asset_id = Enrol();
  controlrpc::GetEncryptionKeyReply reply;
  ASSERT_TRUE(
      Commander()
          ->GetEncryptionKey(Context(AssetToken(asset_id, Side::kCommander)).get(), {}, &reply)
          .ok());
  // Unwrapping needs the private half of the enrolled key. Comparing with the service's own copy
  // shows that the key it wrapped is the one it keeps for this asset.
  auto plain = security::UnwrapEncryptionKey(AgentKey(), reply.encryption_key_wrapped());
  ASSERT_TRUE(plain.ok()) << plain.status().message();
  EXPECT_EQ(std::string(plain->view()), svc_.EncryptionKey(asset_id).value());
}

// Syncs twice with the same asset: first as an agent with nothing stored, so everything counts as
// changed, then with matching hashes, so nothing does. A third sync follows the asset's deletion.
TEST_F(FakeBackupServiceTest, SyncHandsOutWhatTheAgentLacks) {
  const std::string asset_id = Enrol();
  const std::string token = AssetToken(asset_id, Side::kCommander);
  controlrpc::BackupPolicy policy;
  policy.set_schedule(R"({"type":"daily"})");
  policy.add_inclusions("/home");
  controlrpc::ServerConfig config;
  // Zero is set on purpose: the field tracks presence, and the reply must carry an explicit 0 as
  // set instead of dropping it.
  config.set_sync_interval_seconds(0);
  svc_.SetPolicy(policy);
  svc_.SetServerConfig(config);

  // An agent with nothing stored.
  controlrpc::SyncRequest req;
  // Having no policy or configuration has a hash of its own, which the agent sends until it has
  // stored one.
  req.set_backup_policy_hash(*controlrpc::BackupPolicyHash(std::nullopt));
  req.set_server_config_hash(*controlrpc::ServerConfigHash(std::nullopt));
  controlrpc::AgentInfo info;
  info.set_hostname("host-1");
  // No AgentInfo call has been made yet, so this hash can't match and the reply must ask for the
  // information.
  req.set_agent_info_hash(*controlrpc::AgentInfoHash(info));
  controlrpc::SyncReply reply;
  ASSERT_TRUE(Commander()->Sync(Context(token).get(), req, &reply).ok());
  EXPECT_TRUE(reply.backup_policy_changed());
  // Protobuf messages have no equality operator, so the serialized bytes are compared.
  EXPECT_EQ(reply.backup_policy().SerializeAsString(), policy.SerializeAsString());
  EXPECT_TRUE(reply.server_config_changed());
  ASSERT_TRUE(reply.has_server_config());
  EXPECT_TRUE(reply.server_config().has_sync_interval_seconds());
  EXPECT_TRUE(reply.agent_info_changed());
  EXPECT_FALSE(reply.has_task());
  EXPECT_FALSE(reply.paused());

  // The agent stored both and sent its information: nothing is stale any more.
  controlrpc::AgentInfoRequest info_req;
  *info_req.mutable_agent_info() = info;
  controlrpc::AgentInfoReply info_reply;
  ASSERT_TRUE(Commander()->AgentInfo(Context(token).get(), info_req, &info_reply).ok());
  // The hash is taken over the JSON form of the message, so the test marshals it the way a stored
  // policy would be hashed. The agent information hash in req stays as it was, since the same info
  // has now been sent.
  req.set_backup_policy_hash(*controlrpc::BackupPolicyHash(*common::MarshalJSON(policy)));
  req.set_server_config_hash(*controlrpc::ServerConfigHash(*common::MarshalJSON(config)));
  svc_.SetPaused(true);
  // An empty task is enough, because Sync only tells whether one is waiting.
  svc_.QueueTask(controlrpc::Task());
  // Drops the first reply's flags and payloads, so that the checks below see only the second one.
  reply.Clear();
  ASSERT_TRUE(Commander()->Sync(Context(token).get(), req, &reply).ok());
  EXPECT_FALSE(reply.backup_policy_changed());
  EXPECT_FALSE(reply.has_backup_policy());
  EXPECT_FALSE(reply.server_config_changed());
  EXPECT_FALSE(reply.agent_info_changed());
  EXPECT_TRUE(reply.has_task());
  EXPECT_TRUE(reply.paused());

  // The token was issued before the deletion and is still accepted as authentication; the call
  // fails with the asset-deleted code, not UNAUTHENTICATED.
  svc_.DeleteAsset(asset_id);
  auto s = Commander()->Sync(Context(token).get(), req, &reply);
  EXPECT_TRUE(controlrpc::IsAssetDeleted(base::FromGrpcStatus(s))) << s.error_code();
}

// Follows one backup from approval to finalisation and tests, along the way, the answers given
// while it is open.
TEST_F(FakeBackupServiceTest, BackupApprovalTokensAndTheCurrentBackupDetail) {
  const std::string asset_id = Enrol();
  const std::string token = AssetToken(asset_id, Side::kCommander);
  controlrpc::CreateBackupRequest req;
  req.set_backup_policy_hash("hash-1");
  controlrpc::CreateBackupReply created;
  ASSERT_TRUE(Commander()->CreateBackup(Context(token).get(), req, &created).ok());
  EXPECT_EQ(created.storage_deployment(), svc_.Address(Side::kStorage));
  auto claims = svc_.storage_tokens().Verify(created.access_token(), base::Time::Now());
  ASSERT_TRUE(claims.ok()) << claims.status().message();
  EXPECT_EQ(claims->backup_id, created.backup_id());
  EXPECT_EQ(claims->asset_id, asset_id);

  // A second approval names the open backup in a 1004 with its detail, through the project's
  // client and a wrap of the error.
  auto client = controlrpc::NewControlClient(Channel(Side::kCommander));
  auto ctx = Context(token);
  auto again = client->CreateBackup(ctx.get(), req);
  ASSERT_FALSE(again.ok());
  // Wrapping adds a message around the error, as a caller in the agent may do. The code and the
  // detail must both still be found beneath it.
  const base::Status wrapped = base::Wrap(again.status(), "failed to send create backup request");
  EXPECT_TRUE(controlrpc::IsBackupInProgress(wrapped));
  auto detail = controlrpc::ExtractCurrentBackupDetail(wrapped);
  ASSERT_TRUE(detail.ok()) << detail.status().message();
  EXPECT_EQ(detail->backup_id(), created.backup_id());

  // Resuming another backup: 1003 naming the open one. Resuming it: a new token.
  controlrpc::ResumeBackupRequest resume;
  // An ID the service never handed out, while the asset has a different backup open.
  resume.set_backup_id("backup-other");
  controlrpc::ResumeBackupReply resumed;
  auto s = Commander()->ResumeBackup(Context(token).get(), resume, &resumed);
  EXPECT_TRUE(controlrpc::IsBackupIdMismatch(base::FromGrpcStatus(s)));
  EXPECT_EQ(controlrpc::ExtractCurrentBackupDetail(base::FromGrpcStatus(s))->backup_id(),
            created.backup_id());
  resume.set_backup_id(created.backup_id());
  ASSERT_TRUE(Commander()->ResumeBackup(Context(token).get(), resume, &resumed).ok());
  EXPECT_TRUE(svc_.storage_tokens().Verify(resumed.access_token(), base::Time::Now()).ok());

  // A short storage token lifetime makes tokens the agent must renew.
  svc_.SetStorageTokenLifetime(std::chrono::seconds(-1));
  controlrpc::GetBackupTokenRequest renew;
  renew.set_backup_id(created.backup_id());
  controlrpc::GetBackupTokenReply renewed;
  // The call succeeds even though the token it brings has already expired. Only the check against
  // the current time shows it, which is what a client under test would run into at the storage
  // side.
  ASSERT_TRUE(Commander()->GetBackupToken(Context(token).get(), renew, &renewed).ok());
  EXPECT_FALSE(svc_.storage_tokens().Verify(renewed.access_token(), base::Time::Now()).ok());

  controlrpc::UpdateBackupRequest update;
  update.set_backup_id(created.backup_id());
  update.set_processed_size(42);
  controlrpc::UpdateBackupReply update_reply;
  ASSERT_TRUE(Commander()->UpdateBackup(Context(token).get(), update, &update_reply).ok());
  controlrpc::FinalizeBackupRequest fin;
  fin.set_backup_id(created.backup_id());
  fin.set_file_count(3);
  controlrpc::FinalizeBackupReply fin_reply;
  ASSERT_TRUE(Commander()->FinalizeBackup(Context(token).get(), fin, &fin_reply).ok());
  auto backup = svc_.Backup(created.backup_id());
  ASSERT_TRUE(backup.has_value());
  EXPECT_EQ(backup->policy_hash, "hash-1");
  ASSERT_EQ(backup->updates.size(), 1u);
  EXPECT_EQ(backup->updates[0].processed_size(), 42);
  ASSERT_TRUE(backup->finalized.has_value());
  EXPECT_EQ(backup->finalized->file_count(), 3);

  // Finalised: a new backup may start; paused: none may.
  ASSERT_TRUE(Commander()->CreateBackup(Context(token).get(), req, &created).ok());
  svc_.SetPaused(true);
  // resume still names the first backup, finalised above, while the second approval is open.
  // Without the pause this would be a mismatch (1003), so the check also shows that the pause is
  // decided first.
  s = Commander()->ResumeBackup(Context(token).get(), resume, &resumed);
  EXPECT_TRUE(controlrpc::IsPaused(base::FromGrpcStatus(s)));
}

// Queues three tasks for one asset and takes them in order, with a simulated restart in the middle
// of the restore.
TEST_F(FakeBackupServiceTest, TaskQueueHandsOutAndTakesBackTasks) {
  const std::string asset_id = Enrol();
  const std::string token = AssetToken(asset_id, Side::kCommander);
  controlrpc::Task backup, restore, telemetry;
  backup.set_type(controlrpc::BACKUP);
  restore.set_type(controlrpc::RESTORE);
  // Only the backup is named. The storage address, token and backup asset stay empty, so the
  // service has to fill them in when it hands the task out.
  restore.mutable_restore()->set_backup_id("backup-5");
  telemetry.set_type(controlrpc::TELEMETRY);
  // Creates an empty telemetry part, so the task has one although no field in it is set.
  telemetry.mutable_telemetry();
  const std::string backup_id = svc_.QueueTask(backup);
  const std::string restore_id = svc_.QueueTask(restore);
  const std::string telemetry_id = svc_.QueueTask(telemetry);

  // Uses EXPECT because the lambda returns a reply, which a fatal assertion's bare return would
  // not allow.
  auto next = [&] {
    controlrpc::NextTaskReply reply;
    auto s = Commander()->NextTask(Context(token).get(), {}, &reply);
    EXPECT_TRUE(s.ok()) << s.error_message();
    return reply;
  };
  auto finalize = [&](const std::string& id, controlrpc::Status status) {
    controlrpc::FinalizeTaskRequest req;
    req.set_task_id(id);
    req.set_status(status);
    controlrpc::FinalizeTaskReply reply;
    EXPECT_TRUE(Commander()->FinalizeTask(Context(token).get(), req, &reply).ok());
  };

  auto got = next();
  EXPECT_EQ(got.task().task_id(), backup_id);
  finalize(backup_id, controlrpc::COMPLETED);

  got = next();
  ASSERT_EQ(got.task().task_id(), restore_id);
  EXPECT_EQ(got.task().restore().storage_deployment(), svc_.Address(Side::kStorage));
  EXPECT_EQ(got.task().restore().backup_asset_id(), asset_id);
  auto claims =
      svc_.storage_tokens().Verify(got.task().restore().access_token(), base::Time::Now());
  ASSERT_TRUE(claims.ok());
  // The token is tied to the backup being restored, not to the task's ID.
  EXPECT_EQ(claims->backup_id, "backup-5");
  // The agent restarted before finishing the restore: it is handed out again.
  got = next();
  EXPECT_EQ(got.task().task_id(), restore_id);
  // A failed outcome ends the task just as a completed one does: the next call moves on to the
  // telemetry task instead of repeating the restore.
  finalize(restore_id, controlrpc::FAILED);

  got = next();
  ASSERT_EQ(got.task().task_id(), telemetry_id);
  // Refers into got, so got must not be assigned again while t is in use.
  const auto& t = got.task().telemetry();
  auto key = security::UnwrapEncryptionKey(AgentKey(), t.bundle_encryption_key_wrapped());
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(std::string(key->view()), svc_.TelemetryKey(t.bundle_id()).value());
  finalize(telemetry_id, controlrpc::COMPLETED);

  // An empty queue is a successful reply without a task, not an error; next() checks the status.
  EXPECT_FALSE(next().has_task());
  EXPECT_THAT(svc_.TaskOutcomes(),
              ::testing::ElementsAre(::testing::Pair(backup_id, controlrpc::COMPLETED),
                                     ::testing::Pair(restore_id, controlrpc::FAILED),
                                     ::testing::Pair(telemetry_id, controlrpc::COMPLETED)));
}

TEST_F(FakeBackupServiceTest, RestoreReportsCanBringANewTokenOrACancel) {
  const std::string asset_id = Enrol();
  const std::string token = AssetToken(asset_id, Side::kCommander);
  // Updates are counted from 1 for each restore, so 2 and 3 here show up in replies[1] and
  // replies[2] below.
  svc_.NewRestoreTokenOnUpdate(2);
  svc_.CancelRestoreOnUpdate(3);
  controlrpc::UpdateRestoreRequest req;
  // No task with this ID was ever queued; restore reports are recorded under whatever ID they
  // carry.
  req.set_restore_id("task-r");
  std::vector<controlrpc::UpdateRestoreReply> replies(3);
  for (auto& reply : replies) {
    ASSERT_TRUE(Commander()->UpdateRestore(Context(token).get(), req, &reply).ok());
  }
  EXPECT_TRUE(replies[0].access_token().empty());
  EXPECT_FALSE(replies[0].cancelled());
  EXPECT_TRUE(svc_.storage_tokens().Verify(replies[1].access_token(), base::Time::Now()).ok());
  EXPECT_TRUE(replies[2].cancelled());

  controlrpc::FinalizeRestoreRequest fin;
  fin.set_restore_id("task-r");
  fin.set_restored_files(7);
  controlrpc::FinalizeRestoreReply fin_reply;
  ASSERT_TRUE(Commander()->FinalizeRestore(Context(token).get(), fin, &fin_reply).ok());
  const auto restores = svc_.Restores();
  ASSERT_EQ(restores.count("task-r"), 1u);
  // The update answered with a cancel is recorded too, and the finalisation after it is still
  // accepted.
  EXPECT_EQ(restores.at("task-r").updates.size(), 3u);
  EXPECT_EQ(restores.at("task-r").finalized->restored_files(), 7);

  controlrpc::AgentLogRequest log;
  log.add_log_messages("line 1");
  log.add_log_messages("line 2");
  controlrpc::AgentLogReply log_reply;
  ASSERT_TRUE(Commander()->AgentLog(Context(token).get(), log, &log_reply).ok());
  EXPECT_THAT(svc_.AgentLogLines(), ::testing::ElementsAre("line 1", "line 2"));
}

// Injected faults come first, with their codes and details intact; methods the agent never calls
// are not served.
TEST_F(FakeBackupServiceTest, FaultsAndUnservedMethods) {
  const std::string asset_id = Enrol();
  const std::string token = AssetToken(asset_id, Side::kCommander);
  controlrpc::CurrentBackupDetail detail;
  detail.set_backup_id("backup-77");
  // 1003 is not a code CreateBackup gives by itself, so seeing it proves that the answer came from
  // the injected fault.
  svc_.faults().Fail(kCreateBackupMethod, controlrpc::WithCurrentBackupDetail(
                                              controlrpc::StatusBackupIdMismatch(), detail));
  controlrpc::CreateBackupReply reply;
  auto s = Commander()->CreateBackup(Context(token).get(), {}, &reply);
  // The cast is needed because the project's codes lie outside the values named in
  // grpc::StatusCode.
  EXPECT_EQ(static_cast<int>(s.error_code()), 1003);
  EXPECT_EQ(controlrpc::ExtractCurrentBackupDetail(base::FromGrpcStatus(s))->backup_id(),
            "backup-77");
  // The fault was used up by one call. The faulted call also opened no backup, or this one would
  // be answered with 1004.
  EXPECT_TRUE(Commander()->CreateBackup(Context(token).get(), {}, &reply).ok());

  controlrpc::UpdateTaskReply update_reply;
  // The method is part of the Control service's definition but isn't implemented here, so even a
  // valid token gets UNIMPLEMENTED.
  EXPECT_EQ(Commander()->UpdateTask(Context(token).get(), {}, &update_reply).error_code(),
            grpc::StatusCode::UNIMPLEMENTED);
}

}  // namespace
}  // namespace testing_backupservice
