/*
 * Plays a whole backup service for an agent under test, with registration, commander and storage
 * listeners in one object. An agent registers its public key, trades a self-signed identity token
 * for an asset token at the listener it wants to call, and sends that token as metadata with later
 * calls. The nested gRPC services hold no state of their own: they read and change the owner's
 * maps, queue and settings under mu_. Commander calls pass through Enter, which authenticates the
 * caller and hands back the lock together with the asset's record. Tests steer the replies through
 * the setters and inspect copies through the queries.
 */
#include "testing/backupservice/fake_backup_service.h"

#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "pkg/agent/status/status.h"
#include "pkg/common/protojson.h"
#include "pkg/controlrpc/client.h"
#include "pkg/controlrpc/control.grpc.pb.h"
#include "pkg/controlrpc/hashes.h"
#include "pkg/registerrpc/clients.h"
#include "pkg/registerrpc/register.grpc.pb.h"
#include "pkg/security/auth/jws.h"
#include "pkg/security/authrpc/auth.grpc.pb.h"
#include "testing/backupservice/key_wrap.h"

namespace testing_backupservice {
namespace {

// The service's signing keys, made once per process: a 3072-bit key takes a good part of a
// second, and a test program starts many services.
const security::RsaPrivateKey& SharedKey(int which) {
  // Initialisation of a function-local static is thread-safe, so services built at the same time
  // still share one pair of keys.
  static const auto keys = [] {
    std::array<security::RsaPrivateKey, 2> out;
    for (auto& key : out) {
      auto made = security::GenerateRsaPrivateKey();
      if (!made.ok()) std::abort();  // nothing a test could do without a key
      key = *made;
    }
    return out;
  }();
  // `which` is not range-checked and must be 0, the key for asset tokens, or 1, the key for
  // storage tokens. With separate keys, a storage token fails the signature check in Caller.
  return keys[which];
}

grpc::Status Rejected(const std::string& why) {
  return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "failed to authenticate: " + why);
}

grpc::Status Internal(const base::Status& s) {
  return grpc::Status(grpc::StatusCode::INTERNAL, s.message());
}

// The pointer leads into `claims`, so it must not outlive that object. A null result means the
// claim is absent, which lets callers tell absence from a wrong type.
const nlohmann::json* Claim(const nlohmann::json& claims, const char* name) {
  auto it = claims.find(name);
  return it == claims.end() ? nullptr : &*it;
}

std::string StringClaim(const nlohmann::json& claims, const char* name) {
  const auto* c = Claim(claims, name);
  return c != nullptr && c->is_string() ? c->get<std::string>() : std::string();
}

// Accepts integers only: 1600 is returned, while 1600.5 or the text "1600" gives nullopt, the same
// as a missing claim.
std::optional<int64_t> TimeClaim(const nlohmann::json& claims, const char* name) {
  const auto* c = Claim(claims, name);
  if (c == nullptr || !c->is_number_integer()) return std::nullopt;
  return c->get<int64_t>();
}

// An audience claim naming exactly `address`: the text itself or a list of just that text.
bool AudienceIs(const nlohmann::json& claims, const std::string& address) {
  const auto* aud = Claim(claims, "aud");
  if (aud == nullptr) return false;
  if (aud->is_string()) return aud->get<std::string>() == address;
  return aud->is_array() && aud->size() == 1 && (*aud)[0].is_string() &&
         (*aud)[0].get<std::string>() == address;
}

// 32 random bytes as 64 hexadecimal digits.
std::string RandomKey() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // High half first: the byte 0xAF gives 10 and then 15, which become 'a' and 'f'. The result is
    // text of 64 characters, and that text, not the 32 raw bytes, is what gets wrapped and stored.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// Encrypts for the key the asset enrolled with, so the holder of the matching private key can
// unwrap the result.
base::Result<std::string> Wrap(const AssetRecord& asset, const std::string& plain) {
  auto key = security::DecodeRsaPublicKey(asset.enrolment.public_key());
  if (!key.ok()) return key.status();
  return WrapEncryptionKey(*key, plain);
}

}  // namespace

// --- Auth, one per listener ---

class FakeBackupService::AuthSide final : public authrpc::Auth::Service {
 public:
  // One instance serves one listener, because the audience it demands and writes into tokens is
  // the address of `side`.
  AuthSide(FakeBackupService* owner, Side side) : owner_(owner), side_(side) {}

  grpc::Status Authorize(grpc::ServerContext*, const authrpc::AuthorizeRequest* request,
                         authrpc::AuthorizeReply* reply) override {
    if (auto fault = owner_->faults().Take(kAuthorizeMethod)) return *fault;
    auto parsed = security::auth::ParseUnverified(request->identity());
    if (!parsed.ok()) return Rejected(parsed.status().message());
    const nlohmann::json& claims = parsed->claims;
    const std::string asset_id = StringClaim(claims, "asset_id");
    std::string public_key_pem, tenant;
    base::Duration lifetime;
    {
      std::lock_guard lock(owner_->mu_);
      auto it = owner_->assets_.find(asset_id);
      // A deleted asset is still found here and can get a token; the deletion is reported by Enter
      // on the commander calls.
      if (it == owner_->assets_.end()) return Rejected("unknown asset");
      // The values are copied out so that decoding the key, verifying and signing run without
      // blocking other calls on mu_.
      public_key_pem = it->second.enrolment.public_key();
      tenant = owner_->tenant_;
      lifetime = owner_->asset_token_lifetime_;
    }
    auto key = security::DecodeRsaPublicKey(public_key_pem);
    if (!key.ok()) return Rejected("the asset's key cannot be read");
    if (auto s = security::auth::VerifyPs256(*parsed, *key); !s.ok()) return Rejected(s.message());
    // The signature is known to match at this point, so these checks compare claims that the asset
    // itself signed. A missing claim reads as empty text and fails, since registered IDs start
    // with "asset-".
    if (StringClaim(claims, "iss") != asset_id || StringClaim(claims, "sub") != asset_id) {
      return Rejected("issuer and subject must be the asset ID");
    }
    const std::string address = owner_->Address(side_);
    if (!AudienceIs(claims, address)) return Rejected("audience is not " + address);
    const auto tenant_claim = Claim(claims, "tenant_id");
    // The claim has to be present as text, but it may be empty. That lets an agent authenticate
    // before it knows its tenant, which it learns from GetControlDeployment, a call that already
    // needs an asset token.
    if (tenant_claim == nullptr || !tenant_claim->is_string() ||
        (!tenant_claim->get<std::string>().empty() && tenant_claim->get<std::string>() != tenant)) {
      return Rejected("wrong tenant");
    }
    const auto iat = TimeClaim(claims, "iat");
    const auto exp = TimeClaim(claims, "exp");
    // The lifetime must match exactly: iat 1000 with exp 1600 passes, exp 1601 does not. Testing
    // both optionals first keeps the subtraction from reading an empty one.
    if (!iat || !exp || *exp - *iat != 600) {
      return Rejected("identity token must be valid for 600 seconds");
    }
    const int64_t now = base::Time::Now().Unix();
    if (*exp <= now) return Rejected("identity token has expired");
    // An agent clock may run up to 60 seconds ahead: with now = 1000, iat 1060 passes and 1061 is
    // refused. There is no such allowance for exp, which must be later than now.
    if (*iat > now + 60) return Rejected("identity token is not valid yet");
    // The audience ties the token to this listener, and Caller compares it on later calls, so an
    // agent needs a separate asset token for the registration and the commander listener.
    // tenant_id repeats the agent's own claim, so an empty one stays empty even when a tenant is
    // set.
    nlohmann::json asset_claims = {
        {"iss", "test-backup-service"},
        {"sub", asset_id},
        {"aud", address},
        {"asset_id", asset_id},
        {"tenant_id", tenant_claim->get<std::string>()},
        {"iat", now},
        {"nbf", now},
        {"exp", base::Time::Now().Add(lifetime).Unix()},
    };
    auto token = security::auth::SignPs256(owner_->auth_key_, asset_claims);
    if (!token.ok()) return Internal(token.status());
    reply->set_asset_token(*token);
    return grpc::Status::OK;
  }

 private:
  FakeBackupService* const owner_;
  const Side side_;
};

// --- Registration address ---

class FakeBackupService::Registration final : public registerrpc::Asset::Service {
 public:
  explicit Registration(FakeBackupService* owner) : owner_(owner) {}

  grpc::Status Register(grpc::ServerContext*, const registerrpc::RegisterRequest* request,
                        registerrpc::RegisterReply* reply) override {
    if (auto fault = owner_->faults().Take(kRegisterMethod)) return *fault;
    // Checked before anything is stored, because Authorize and Wrap decode this same key later.
    if (!security::DecodeRsaPublicKey(request->public_key()).ok()) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "public key cannot be read");
    }
    std::lock_guard lock(owner_->mu_);
    // Without a required token any request is accepted, whether or not it carries one. With one
    // set, an absent field is refused separately from a wrong value.
    if (owner_->required_token_.has_value() &&
        (!request->has_registration_token() ||
         request->registration_token() != *owner_->required_token_)) {
      return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "invalid registration token");
    }
    AssetRecord asset;
    // next_id_ also numbers backups, tasks and telemetry bundles, so the numbers of one kind can
    // have gaps: asset-7 may be followed by backup-8 and then asset-9. Enrolling the same public
    // key twice creates two assets.
    asset.asset_id = "asset-" + std::to_string(owner_->next_id_++);
    asset.enrolment = *request;
    asset.encryption_key = RandomKey();
    reply->set_asset_id(asset.asset_id);
    // The map entry copies its key before it moves the record in, so the ID is still intact when
    // it is read.
    owner_->assets_.emplace(asset.asset_id, std::move(asset));
    return grpc::Status::OK;
  }

  grpc::Status GetControlDeployment(grpc::ServerContext* context,
                                    const registerrpc::GetControlDeploymentRequest*,
                                    registerrpc::GetControlDeploymentReply* reply) override {
    if (auto fault = owner_->faults().Take(kGetControlDeploymentMethod)) return *fault;
    std::string asset_id;
    // Caller proves that the token is genuine and meant for this listener; the ID it yields is not
    // used further, as the answer is the same for every asset.
    if (auto s = owner_->Caller(context, Side::kRegistration, &asset_id); !s.ok()) return s;
    std::lock_guard lock(owner_->mu_);
    // Counts down once per authenticated call: after SetNotPairedReplies(2), two calls get
    // ErrNotPaired and the third gets the deployment. Calls that end in an injected fault or a
    // refused token do not use up the count.
    if (owner_->not_paired_ > 0) {
      --owner_->not_paired_;
      return registerrpc::ErrNotPaired();
    }
    reply->set_control_deployment(owner_->commander_address_);
    reply->set_tenant_id(owner_->tenant_);
    return grpc::Status::OK;
  }

 private:
  FakeBackupService* const owner_;
};

class FakeBackupService::Version final : public registerrpc::AgentVersion::Service {
 public:
  explicit Version(FakeBackupService* owner) : owner_(owner) {}

  // Asks for no asset token, so the version can be read before the agent has registered.
  grpc::Status GetVersion(grpc::ServerContext*, const registerrpc::GetVersionRequest*,
                          registerrpc::GetVersionReply* reply) override {
    if (auto fault = owner_->faults().Take(kGetVersionMethod)) return *fault;
    std::lock_guard lock(owner_->mu_);
    reply->set_agent_version(owner_->version_);
    reply->set_agent_url(owner_->version_url_);
    return grpc::Status::OK;
  }

 private:
  FakeBackupService* const owner_;
};

// --- Commander ---

class FakeBackupService::Commander final : public controlrpc::Control::Service {
 public:
  explicit Commander(FakeBackupService* owner) : owner_(owner) {}

  // Tells the agent what differs from its own state by comparing the hashes it sends with hashes
  // of what is stored here. Nothing is marked as delivered, so the same differences are reported
  // again until the agent sends matching hashes.
  grpc::Status Sync(grpc::ServerContext* context, const controlrpc::SyncRequest* request,
                    controlrpc::SyncReply* reply) override {
    AssetRecord* asset = nullptr;
    std::unique_lock<std::mutex> lock;
    if (auto s = Enter(context, kSyncMethod, &asset, &lock); !s.ok()) return s;
    std::optional<std::string> stored_policy, stored_config;
    if (owner_->policy_.has_value()) {
      auto text = common::MarshalJSON(*owner_->policy_);
      if (!text.ok()) return Internal(text.status());
      stored_policy = *text;
    }
    if (owner_->server_config_.has_value()) {
      auto text = common::MarshalJSON(*owner_->server_config_);
      if (!text.ok()) return Internal(text.status());
      stored_config = *text;
    }
    // An unset policy or config is hashed as nullopt, so "nothing stored" has a hash of its own
    // for the agent to match.
    auto policy_hash = controlrpc::BackupPolicyHash(stored_policy);
    auto config_hash = controlrpc::ServerConfigHash(stored_config);
    if (!policy_hash.ok()) return Internal(policy_hash.status());
    if (!config_hash.ok()) return Internal(config_hash.status());
    // The changed flag is set without a policy when the stored one has been cleared: an agent that
    // still sends the old hash thereby learns that there is none now.
    if (request->backup_policy_hash() != *policy_hash) {
      reply->set_backup_policy_changed(true);
      if (owner_->policy_.has_value()) *reply->mutable_backup_policy() = *owner_->policy_;
    }
    if (request->server_config_hash() != *config_hash) {
      reply->set_server_config_changed(true);
      if (owner_->server_config_.has_value()) {
        *reply->mutable_server_config() = *owner_->server_config_;
      }
    }
    // Asks for the info when none was ever received, whatever hash the agent sends, and otherwise
    // when the hashes differ.
    reply->set_agent_info_changed(!asset->agent_info.has_value() ||
                                  asset->agent_info_hash != request->agent_info_hash());
    // A restore that was handed out but not finished counts as a task, because NextTask will
    // deliver it again.
    reply->set_has_task(!owner_->queue_.empty() || OpenRestore() != nullptr);
    reply->set_paused(owner_->paused_);
    return grpc::Status::OK;
  }

  grpc::Status AgentInfo(grpc::ServerContext* context, const controlrpc::AgentInfoRequest* request,
                         controlrpc::AgentInfoReply*) override {
    AssetRecord* asset = nullptr;
    std::unique_lock<std::mutex> lock;
    if (auto s = Enter(context, kAgentInfoMethod, &asset, &lock); !s.ok()) return s;
    auto hash = controlrpc::AgentInfoHash(request->agent_info());
    if (!hash.ok()) return Internal(hash.status());
    asset->agent_info = request->agent_info();
    // The hash is computed here from the received info, so a later Sync is compared with what was
    // really stored.
    asset->agent_info_hash = *hash;
    return grpc::Status::OK;
  }

  grpc::Status GetEncryptionKey(grpc::ServerContext* context,
                                const controlrpc::GetEncryptionKeyRequest*,
                                controlrpc::GetEncryptionKeyReply* reply) override {
    AssetRecord* asset = nullptr;
    std::unique_lock<std::mutex> lock;
    if (auto s = Enter(context, kGetEncryptionKeyMethod, &asset, &lock); !s.ok()) return s;
    // The plain key was made at registration and stays the same, so each call wraps the same key.
    // EncryptionKey returns the plain text for comparison.
    auto wrapped = Wrap(*asset, asset->encryption_key);
    if (!wrapped.ok()) return Internal(wrapped.status());
    reply->set_encryption_key_wrapped(*wrapped);
    return grpc::Status::OK;
  }

  grpc::Status CreateBackup(grpc::ServerContext* context,
                            const controlrpc::CreateBackupRequest* request,
                            controlrpc::CreateBackupReply* reply) override {
    AssetRecord* asset = nullptr;
    std::unique_lock<std::mutex> lock;
    if (auto s = Enter(context, kCreateBackupMethod, &asset, &lock); !s.ok()) return s;
    if (owner_->paused_) return controlrpc::ErrCodePaused();
    // An asset can have one open backup. A second request is refused, and the detail names the
    // open one so that the agent can resume it.
    if (auto it = owner_->open_backup_.find(asset->asset_id); it != owner_->open_backup_.end()) {
      controlrpc::CurrentBackupDetail detail;
      detail.set_backup_id(it->second);
      return controlrpc::WithCurrentBackupDetail(controlrpc::StatusBackupInProgress(), detail);
    }
    BackupRecord backup;
    backup.backup_id = "backup-" + std::to_string(owner_->next_id_++);
    backup.asset_id = asset->asset_id;
    backup.policy_hash = request->backup_policy_hash();
    // The token is minted before anything is recorded, so a failure leaves no open backup behind
    // that would block the next attempt; only the number is used up.
    auto token = owner_->MintStorageToken(asset->asset_id, backup.backup_id);
    if (!token.ok()) return Internal(token.status());
    reply->set_access_token(*token);
    reply->set_backup_id(backup.backup_id);
    reply->set_storage_deployment(owner_->storage_address_);
    // open_backup_ needs the ID before the record is moved into backups_ on the next statement.
    owner_->open_backup_[asset->asset_id] = backup.backup_id;
    owner_->backups_.emplace(backup.backup_id, std::move(backup));
    return grpc::Status::OK;
  }

  grpc::Status ResumeBackup(grpc::ServerContext* context,
                            const controlrpc::ResumeBackupRequest* request,
                            controlrpc::ResumeBackupReply* reply) override {
    AssetRecord* asset = nullptr;
    std::unique_lock<std::mutex> lock;
    if (auto s = Enter(context, kResumeBackupMethod, &asset, &lock); !s.ok()) return s;
    if (owner_->paused_) return controlrpc::ErrCodePaused();
    auto open = owner_->open_backup_.find(asset->asset_id);
    if (open == owner_->open_backup_.end()) {
      return grpc::Status(grpc::StatusCode::NOT_FOUND, "no backup to resume");
    }
    // If backup-5 is open and the agent asks for backup-3, it gets a mismatch that names backup-5,
    // whereas an asset with no open backup gets NOT_FOUND above. Resuming adds no record; it
    // issues a fresh storage token for the open backup.
    if (open->second != request->backup_id()) {
      controlrpc::CurrentBackupDetail detail;
      detail.set_backup_id(open->second);
      return controlrpc::WithCurrentBackupDetail(controlrpc::StatusBackupIdMismatch(), detail);
    }
    auto token = owner_->MintStorageToken(asset->asset_id, request->backup_id());
    if (!token.ok()) return Internal(token.status());
    reply->set_access_token(*token);
    reply->set_storage_deployment(owner_->storage_address_);
    return grpc::Status::OK;
  }

  grpc::Status GetBackupToken(grpc::ServerContext* context,
                              const controlrpc::GetBackupTokenRequest* request,
                              controlrpc::GetBackupTokenReply* reply) override {
    AssetRecord* asset = nullptr;
    std::unique_lock<std::mutex> lock;
    if (auto s = Enter(context, kGetBackupTokenMethod, &asset, &lock); !s.ok()) return s;
    BackupRecord* backup = OwnBackup(*asset, request->backup_id());
    // A finalised backup gets no more tokens. There is no paused check here, so a backup that is
    // already running can still renew its token during a pause.
    if (backup == nullptr || backup->finalized.has_value()) {
      return grpc::Status(grpc::StatusCode::NOT_FOUND, "no such backup in progress");
    }
    auto token = owner_->MintStorageToken(asset->asset_id, backup->backup_id);
    if (!token.ok()) return Internal(token.status());
    reply->set_access_token(*token);
    return grpc::Status::OK;
  }

  grpc::Status UpdateBackup(grpc::ServerContext* context,
                            const controlrpc::UpdateBackupRequest* request,
                            controlrpc::UpdateBackupReply*) override {
    AssetRecord* asset = nullptr;
    std::unique_lock<std::mutex> lock;
    if (auto s = Enter(context, kUpdateBackupMethod, &asset, &lock); !s.ok()) return s;
    if (owner_->paused_) return controlrpc::ErrCodePaused();
    BackupRecord* backup = OwnBackup(*asset, request->backup_id());
    if (backup == nullptr) return grpc::Status(grpc::StatusCode::NOT_FOUND, "no such backup");
    // Updates are appended rather than merged, so a test can check their order and number as well
    // as the last state.
    backup->updates.push_back(*request);
    return grpc::Status::OK;
  }

  grpc::Status FinalizeBackup(grpc::ServerContext* context,
                              const controlrpc::FinalizeBackupRequest* request,
                              controlrpc::FinalizeBackupReply*) override {
    AssetRecord* asset = nullptr;
    std::unique_lock<std::mutex> lock;
    if (auto s = Enter(context, kFinalizeBackupMethod, &asset, &lock); !s.ok()) return s;
    BackupRecord* backup = OwnBackup(*asset, request->backup_id());
    if (backup == nullptr) return grpc::Status(grpc::StatusCode::NOT_FOUND, "no such backup");
    // A repeated call replaces the earlier result. This call goes through while the service is
    // paused, so a running backup can still be closed.
    backup->finalized = *request;
    auto open = owner_->open_backup_.find(asset->asset_id);
    // Only the backup that is open now may free the slot: if backup-3 is finalised again while
    // backup-5 is open, backup-5 stays open.
    if (open != owner_->open_backup_.end() && open->second == backup->backup_id) {
      owner_->open_backup_.erase(open);
    }
    return grpc::Status::OK;
  }

  grpc::Status NextTask(grpc::ServerContext* context, const controlrpc::NextTaskRequest*,
                        controlrpc::NextTaskReply* reply) override {
    AssetRecord* asset = nullptr;
    std::unique_lock<std::mutex> lock;
    if (auto s = Enter(context, kNextTaskMethod, &asset, &lock); !s.ok()) return s;
    controlrpc::Task task;
    // An unfinished restore goes ahead of the queue, so an agent that restarted gets it again, and
    // queued tasks wait until it is finalised or cancelled.
    if (const controlrpc::Task* open = OpenRestore()) {
      // Works on a copy, because the entry that `open` points to is overwritten further down.
      task = *open;
      // A new storage token: the one handed out before may have expired meanwhile.
      task.mutable_restore()->clear_access_token();
    } else if (!owner_->queue_.empty()) {
      task = std::move(owner_->queue_.front());
      owner_->queue_.pop_front();
    } else {
      // Success without a task in the reply tells the agent that there is nothing to do.
      return grpc::Status::OK;
    }
    if (auto s = owner_->Complete(*asset, &task); !s.ok()) return s;
    // Stores the completed task, so a repeated restore keeps the fields filled in the first time,
    // apart from the token. The same task ID overwrites its entry instead of adding a second one,
    // and the copy has to be made before the move below.
    owner_->handed_out_[task.task_id()] = task;
    *reply->mutable_task() = std::move(task);
    return grpc::Status::OK;
  }

  grpc::Status FinalizeTask(grpc::ServerContext* context,
                            const controlrpc::FinalizeTaskRequest* request,
                            controlrpc::FinalizeTaskReply*) override {
    AssetRecord* asset = nullptr;
    std::unique_lock<std::mutex> lock;
    if (auto s = Enter(context, kFinalizeTaskMethod, &asset, &lock); !s.ok()) return s;
    // This is what ends the repeated delivery of a restore. An unknown ID erases nothing, yet its
    // outcome is recorded all the same, and repeated reports appear as separate entries.
    owner_->handed_out_.erase(request->task_id());
    owner_->outcomes_.emplace_back(request->task_id(), request->status());
    return grpc::Status::OK;
  }

  grpc::Status AgentLog(grpc::ServerContext* context, const controlrpc::AgentLogRequest* request,
                        controlrpc::AgentLogReply*) override {
    AssetRecord* asset = nullptr;
    std::unique_lock<std::mutex> lock;
    if (auto s = Enter(context, kAgentLogMethod, &asset, &lock); !s.ok()) return s;
    // Lines from all assets go into one list in the order the calls take the lock.
    owner_->agent_log_.insert(owner_->agent_log_.end(), request->log_messages().begin(),
                              request->log_messages().end());
    return grpc::Status::OK;
  }

  grpc::Status UpdateRestore(grpc::ServerContext* context,
                             const controlrpc::UpdateRestoreRequest* request,
                             controlrpc::UpdateRestoreReply* reply) override {
    AssetRecord* asset = nullptr;
    std::unique_lock<std::mutex> lock;
    if (auto s = Enter(context, kUpdateRestoreMethod, &asset, &lock); !s.ok()) return s;
    // The first update for an ID creates its record, so updates are kept even for a restore that
    // was not queued here.
    auto& record = owner_->restores_[request->restore_id()];
    record.updates.push_back(*request);
    const int n = static_cast<int>(record.updates.size());
    // n already includes this update, so it starts at 1: a setting of 3 acts on the third update
    // of each restore and not on the fourth, and 0 matches none. If both settings name the same
    // update, the cancellation wins and no token is sent.
    if (n == owner_->cancel_restore_on_) {
      reply->set_cancelled(true);
      // handed_out_ is keyed by task ID, so this takes the restore ID to equal the task ID. Once
      // the entry is gone, NextTask stops repeating the restore.
      owner_->handed_out_.erase(request->restore_id());
      return grpc::Status::OK;
    }
    if (n == owner_->new_restore_token_on_) {
      std::string backup_id;
      if (auto it = owner_->handed_out_.find(request->restore_id());
          it != owner_->handed_out_.end()) {
        backup_id = it->second.restore().backup_id();
      }
      auto token = owner_->MintStorageToken(asset->asset_id, backup_id);
      if (!token.ok()) return Internal(token.status());
      reply->set_access_token(*token);
    }
    return grpc::Status::OK;
  }

  grpc::Status FinalizeRestore(grpc::ServerContext* context,
                               const controlrpc::FinalizeRestoreRequest* request,
                               controlrpc::FinalizeRestoreReply*) override {
    AssetRecord* asset = nullptr;
    std::unique_lock<std::mutex> lock;
    if (auto s = Enter(context, kFinalizeRestoreMethod, &asset, &lock); !s.ok()) return s;
    // Records the result without touching handed_out_; the task stays open until FinalizeTask is
    // called for it.
    owner_->restores_[request->restore_id()].finalized = *request;
    return grpc::Status::OK;
  }

 private:
  // The common start of every call: faults, the caller's asset token, the lock (held on success,
  // in `lock`), and the deleted-asset code.
  grpc::Status Enter(grpc::ServerContext* context, const char* method, AssetRecord** asset,
                     std::unique_lock<std::mutex>* lock) {
    // Comes before authentication, so an injected fault also reaches a caller whose token would be
    // refused.
    if (auto fault = owner_->faults().Take(method)) return *fault;
    std::string asset_id;
    if (auto s = owner_->Caller(context, Side::kCommander, &asset_id); !s.ok()) return s;
    *lock = std::unique_lock(owner_->mu_);
    auto it = owner_->assets_.find(asset_id);
    // The lock is already taken on this path as well. It lives in the calling method's local
    // variable and is released when that method returns the error.
    if (it == owner_->assets_.end()) return Rejected("unknown asset");
    if (it->second.deleted) return controlrpc::ErrCodeAssetDeleted();
    *asset = &it->second;
    return grpc::Status::OK;
  }

  // Another asset's backup gives null just like an unknown ID, so the reply does not reveal that
  // it exists. The pointer leads into backups_ and is to be used under the lock.
  BackupRecord* OwnBackup(const AssetRecord& asset, const std::string& backup_id) {
    auto it = owner_->backups_.find(backup_id);
    if (it == owner_->backups_.end() || it->second.asset_id != asset.asset_id) return nullptr;
    return &it->second;
  }

  // A restore task handed out and not finalised, if any. Under the lock.
  const controlrpc::Task* OpenRestore() const {
    for (const auto& [id, task] : owner_->handed_out_) {
      if (task.type() == controlrpc::RESTORE) return &task;
    }
    return nullptr;
  }

  FakeBackupService* const owner_;
};

// --- The whole ---

FakeBackupService::FakeBackupService()
    : auth_key_(SharedKey(0)),
      storage_tokens_(SharedKey(1)),
      version_(agent::status::kAgentVersion),
      asset_token_lifetime_(std::chrono::hours(1)),
      storage_token_lifetime_(std::chrono::hours(1)) {
  // Every listener gets its own Auth service, the storage one included, where the remaining
  // services come from AddStorageService.
  for (Side side : kSides) {
    auth_[static_cast<int>(side)] = std::make_unique<AuthSide>(this, side);
    server_.AddService(side, auth_[static_cast<int>(side)].get());
  }
  registration_ = std::make_unique<Registration>(this);
  version_service_ = std::make_unique<Version>(this);
  commander_ = std::make_unique<Commander>(this);
  server_.AddService(Side::kRegistration, registration_.get());
  server_.AddService(Side::kRegistration, version_service_.get());
  server_.AddService(Side::kCommander, commander_.get());
}

// Members are destroyed after this body, so stopping the server here keeps running calls from
// using the maps, the mutex or the nested services while they are torn down.
FakeBackupService::~FakeBackupService() { server_.Shutdown(); }

void FakeBackupService::AddStorageService(grpc::Service* service) {
  // The server is given a plain pointer and the caller keeps ownership, so the service has to
  // outlive the server's run.
  server_.AddService(Side::kStorage, service);
}

base::Status FakeBackupService::Start() {
  if (auto s = server_.Start(); !s.ok()) return s;
  std::lock_guard lock(mu_);
  // The real address is asked for once the server has started. An address set before Start is
  // kept, which lets a test send the agent somewhere else.
  if (commander_address_.empty()) commander_address_ = server_.Address(Side::kCommander);
  if (storage_address_.empty()) storage_address_ = server_.Address(Side::kStorage);
  return base::OkStatus();
}

void FakeBackupService::Shutdown() { server_.Shutdown(); }

// Authenticates a call by its asset token and sets *asset_id on success only. It checks signature,
// audience and expiry but not whether the asset is known; Enter does that.
grpc::Status FakeBackupService::Caller(grpc::ServerContext* context, Side side,
                                       std::string* asset_id) const {
  const auto& md = context->client_metadata();
  auto it = md.find("id");
  if (it == md.end()) return Rejected("no asset token");
  // gRPC metadata values are not null-terminated, so the length has to be passed along with the
  // data.
  auto parsed =
      security::auth::ParseUnverified(std::string_view(it->second.data(), it->second.size()));
  if (!parsed.ok()) return Rejected(parsed.status().message());
  if (auto s = security::auth::VerifyPs256(*parsed, auth_key_.PublicKey()); !s.ok()) {
    return Rejected(s.message());
  }
  // Services in one process share their signing key, so the signature alone cannot tell them
  // apart; the audience ties a token to one listener address.
  if (!AudienceIs(parsed->claims, Address(side))) {
    return Rejected("asset token is not for " + Address(side));
  }
  const auto exp = TimeClaim(parsed->claims, "exp");
  if (!exp || *exp <= base::Time::Now().Unix()) return Rejected("asset token has expired");
  *asset_id = StringClaim(parsed->claims, "asset_id");
  return grpc::Status::OK;
}

base::Result<std::string> FakeBackupService::MintStorageToken(const std::string& asset_id,
                                                              const std::string& backup_id) const {
  // Reads the lifetime without locking, so mu_ must be held by the caller. Locking here would
  // deadlock, since the methods that call it already hold the mutex.
  return storage_tokens_.Mint(asset_id, backup_id, storage_token_lifetime_);
}

// Fills in what the test left empty and keeps what it set, so a test can queue a task with, say, a
// deliberately bad token. Runs under mu_, as it uses next_id_, telemetry_keys_ and the storage
// address.
grpc::Status FakeBackupService::Complete(const AssetRecord& asset, controlrpc::Task* task) {
  if (task->type() == controlrpc::RESTORE && task->has_restore()) {
    auto* r = task->mutable_restore();
    if (r->backup_asset_id().empty()) r->set_backup_asset_id(asset.asset_id);
    if (r->storage_deployment().empty()) r->set_storage_deployment(storage_address_);
    if (r->access_token().empty()) {
      auto token = MintStorageToken(asset.asset_id, r->backup_id());
      if (!token.ok()) return Internal(token.status());
      r->set_access_token(*token);
    }
  }
  if (task->type() == controlrpc::TELEMETRY) {
    auto* t = task->mutable_telemetry();
    // The ID must be settled before the key is made, because telemetry_keys_ is indexed by it.
    if (t->bundle_id().empty()) t->set_bundle_id("bundle-" + std::to_string(next_id_++));
    if (t->storage_deployment().empty()) t->set_storage_deployment(storage_address_);
    if (t->days() == 0) t->set_days(1);
    // A wrapped key supplied by the test is passed on unchanged. Its plain form is not known here,
    // so nothing is stored for TelemetryKey to return.
    if (t->bundle_encryption_key_wrapped().empty()) {
      const std::string plain = RandomKey();
      auto wrapped = Wrap(asset, plain);
      if (!wrapped.ok()) return Internal(wrapped.status());
      t->set_bundle_encryption_key_wrapped(*wrapped);
      telemetry_keys_[t->bundle_id()] = plain;
    }
    if (t->access_token().empty()) {
      auto token = MintStorageToken(asset.asset_id, "");
      if (!token.ok()) return Internal(token.status());
      t->set_access_token(*token);
    }
  }
  return grpc::Status::OK;
}

// --- Settings ---

void FakeBackupService::SetTenant(std::string tenant) {
  std::lock_guard lock(mu_);
  tenant_ = std::move(tenant);
}

void FakeBackupService::RequireRegistrationToken(std::optional<std::string> token) {
  std::lock_guard lock(mu_);
  required_token_ = std::move(token);
}

void FakeBackupService::SetNotPairedReplies(int n) {
  std::lock_guard lock(mu_);
  // Replaces whatever is left of an earlier count instead of adding to it.
  not_paired_ = n;
}

void FakeBackupService::SetAgentVersion(std::string version, std::string url) {
  std::lock_guard lock(mu_);
  version_ = std::move(version);
  version_url_ = std::move(url);
}

void FakeBackupService::SetAssetTokenLifetime(base::Duration lifetime) {
  std::lock_guard lock(mu_);
  // Applies to tokens issued from now on; those already handed out keep the expiry signed into
  // them.
  asset_token_lifetime_ = lifetime;
}

void FakeBackupService::SetStorageTokenLifetime(base::Duration lifetime) {
  std::lock_guard lock(mu_);
  storage_token_lifetime_ = lifetime;
}

void FakeBackupService::SetCommanderAddress(std::string address) {
  std::lock_guard lock(mu_);
  commander_address_ = std::move(address);
}

void FakeBackupService::SetStorageAddress(std::string address) {
  std::lock_guard lock(mu_);
  storage_address_ = std::move(address);
}

void FakeBackupService::SetPolicy(std::optional<controlrpc::BackupPolicy> policy) {
  std::lock_guard lock(mu_);
  // The agent notices at its next Sync, through the changed hash. Setting an equal policy again is
  // not reported as a change.
  policy_ = std::move(policy);
}

void FakeBackupService::SetServerConfig(std::optional<controlrpc::ServerConfig> config) {
  std::lock_guard lock(mu_);
  server_config_ = std::move(config);
}

void FakeBackupService::SetPaused(bool paused) {
  std::lock_guard lock(mu_);
  // While set, CreateBackup, ResumeBackup and UpdateBackup are refused and Sync reports the pause;
  // tasks and restores carry on.
  paused_ = paused;
}

void FakeBackupService::DeleteAsset(const std::string& asset_id) {
  std::lock_guard lock(mu_);
  // The record is kept and marked, so Enter can answer with the deleted-asset code rather than
  // "unknown asset", and the queries still return it. An unknown ID is ignored.
  if (auto it = assets_.find(asset_id); it != assets_.end()) it->second.deleted = true;
}

std::string FakeBackupService::QueueTask(controlrpc::Task task) {
  std::lock_guard lock(mu_);
  if (task.task_id().empty()) task.set_task_id("task-" + std::to_string(next_id_++));
  // The ID is copied out before the task is moved into the queue.
  std::string id = task.task_id();
  queue_.push_back(std::move(task));
  return id;
}

void FakeBackupService::CancelRestoreOnUpdate(int n) {
  std::lock_guard lock(mu_);
  cancel_restore_on_ = n;
}

void FakeBackupService::NewRestoreTokenOnUpdate(int n) {
  std::lock_guard lock(mu_);
  new_restore_token_on_ = n;
}

// --- Queries ---

std::vector<AssetRecord> FakeBackupService::Assets() const {
  std::lock_guard lock(mu_);
  std::vector<AssetRecord> out;
  // Copies the records under the lock, so a test can examine the result while calls keep changing
  // the originals.
  for (const auto& [id, asset] : assets_) out.push_back(asset);
  return out;
}

std::optional<AssetRecord> FakeBackupService::Asset(const std::string& asset_id) const {
  std::lock_guard lock(mu_);
  auto it = assets_.find(asset_id);
  if (it == assets_.end()) return std::nullopt;
  return it->second;
}

std::optional<BackupRecord> FakeBackupService::Backup(const std::string& backup_id) const {
  std::lock_guard lock(mu_);
  auto it = backups_.find(backup_id);
  if (it == backups_.end()) return std::nullopt;
  return it->second;
}

std::vector<BackupRecord> FakeBackupService::Backups() const {
  std::lock_guard lock(mu_);
  std::vector<BackupRecord> out;
  for (const auto& [id, backup] : backups_) out.push_back(backup);
  return out;
}

std::map<std::string, RestoreRecord> FakeBackupService::Restores() const {
  std::lock_guard lock(mu_);
  return restores_;
}

std::vector<std::pair<std::string, controlrpc::Status>> FakeBackupService::TaskOutcomes() const {
  std::lock_guard lock(mu_);
  return outcomes_;
}

std::vector<std::string> FakeBackupService::AgentLogLines() const {
  std::lock_guard lock(mu_);
  return agent_log_;
}

size_t FakeBackupService::QueuedTasks() const {
  std::lock_guard lock(mu_);
  // Counts tasks still waiting; a restore that was handed out is not included, even though Sync
  // still reports it.
  return queue_.size();
}

std::optional<std::string> FakeBackupService::EncryptionKey(const std::string& asset_id) const {
  std::lock_guard lock(mu_);
  auto it = assets_.find(asset_id);
  if (it == assets_.end()) return std::nullopt;
  return it->second.encryption_key;
}

std::optional<std::string> FakeBackupService::TelemetryKey(const std::string& bundle_id) const {
  std::lock_guard lock(mu_);
  auto it = telemetry_keys_.find(bundle_id);
  // Nothing is found until NextTask has handed the telemetry task out, because its key is made at
  // that moment and not when the task is queued.
  if (it == telemetry_keys_.end()) return std::nullopt;
  return it->second;
}

}  // namespace testing_backupservice
