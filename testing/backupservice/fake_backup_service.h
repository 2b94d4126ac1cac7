// The test backup service with its registration, authorization and commander sides: what the
// agent meets at its registration and commander addresses, over the three listeners of
// TestBackupService. The storage side is added by its own service (AddStorageService), which
// shares this object's state: the storage tokens it mints, the assets' data-encryption keys, the
// backups the commander approved and the telemetry bundles it handed out.
//
//   FakeBackupService svc;
//   svc.SetPolicy(policy);
//   svc.QueueTask(task);
//   ASSERT_TRUE(svc.Start().ok());
//   ... the agent, or a plain client, at svc.Address(Side::kRegistration) ...
//
// Behaviour:
//   - Auth (every listener): Authorize accepts an identity token signed (PS256) with the key the
//     asset enrolled with, whose iss and sub are its asset_id, whose aud is this listener's
//     address (a string or a one-element list), whose exp - iat is 600 s and has not passed, and
//     whose tenant_id is empty or the asset's tenant; it answers with an asset token for that
//     address signed with the service's key, valid for the asset-token lifetime. Anything else is
//     UNAUTHENTICATED "failed to authenticate: <reason>".
//   - Every call except Register and GetVersion must carry such an asset token for its own
//     listener in the metadata "id", or fails the same way.
//   - Register enrols a new asset (IDs "asset-1", "asset-2", ...); with a required registration
//     token set, a request without it is refused with PERMISSION_DENIED. GetControlDeployment
//     answers the first N calls with the not-paired code 1001, then the commander address and
//     the tenant. GetVersion answers the agent's own version unless another is set.
//   - The commander holds one desired policy and server configuration for every asset; Sync
//     compares the agent's hashes with its own (the project's own hash functions) and sets the
//     changed flags and payloads; agent information counts as changed until an AgentInfo call
//     brought information with the hash the sync carries. A deleted asset gets 1005 from every
//     commander call.
//   - Tasks are handed out in queue order; a handed-out RESTORE task that was never finalised is
//     handed out again (before the queue) at the next NextTask, which is what an agent asks after
//     a restart that cut the restore short. Restore and telemetry tasks get their storage token,
//     storage address, backup asset and (telemetry) bundle ID and wrapped key filled in when
//     handed out, where the queued task left them empty.
//   - CreateBackup approves a new backup unless backups are paused (1001) or the asset has one
//     not yet finalised (1004 with a CurrentBackupDetail naming it); ResumeBackup resumes the
//     asset's open backup, or answers 1003 naming it when asked for another.
//   - Faults injected for a method (faults()) come before all of this.
//
// Thread-safe.
#ifndef ORVEL_TESTING_BACKUPSERVICE_FAKE_BACKUP_SERVICE_H_
#define ORVEL_TESTING_BACKUPSERVICE_FAKE_BACKUP_SERVICE_H_

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/status.h"
#include "pkg/base/time.h"
#include "pkg/controlrpc/control.pb.h"
#include "pkg/registerrpc/register.pb.h"
#include "pkg/security/rsa.h"
#include "testing/backupservice/backup_service.h"
#include "testing/backupservice/storage_token.h"

namespace testing_backupservice {

// Full method paths of the calls served here.
inline constexpr char kRegisterMethod[] = "/registerrpc.Asset/Register";
inline constexpr char kGetControlDeploymentMethod[] = "/registerrpc.Asset/GetControlDeployment";
inline constexpr char kGetVersionMethod[] = "/registerrpc.AgentVersion/GetVersion";
inline constexpr char kAuthorizeMethod[] = "/authrpc.Auth/Authorize";
inline constexpr char kSyncMethod[] = "/controlrpc.Control/Sync";
inline constexpr char kAgentInfoMethod[] = "/controlrpc.Control/AgentInfo";
inline constexpr char kGetEncryptionKeyMethod[] = "/controlrpc.Control/GetEncryptionKey";
inline constexpr char kCreateBackupMethod[] = "/controlrpc.Control/CreateBackup";
inline constexpr char kUpdateBackupMethod[] = "/controlrpc.Control/UpdateBackup";
inline constexpr char kGetBackupTokenMethod[] = "/controlrpc.Control/GetBackupToken";
inline constexpr char kResumeBackupMethod[] = "/controlrpc.Control/ResumeBackup";
inline constexpr char kFinalizeBackupMethod[] = "/controlrpc.Control/FinalizeBackup";
inline constexpr char kNextTaskMethod[] = "/controlrpc.Control/NextTask";
inline constexpr char kFinalizeTaskMethod[] = "/controlrpc.Control/FinalizeTask";
inline constexpr char kAgentLogMethod[] = "/controlrpc.Control/AgentLog";
inline constexpr char kUpdateRestoreMethod[] = "/controlrpc.Control/UpdateRestore";
inline constexpr char kFinalizeRestoreMethod[] = "/controlrpc.Control/FinalizeRestore";

// An enrolled asset.
struct AssetRecord {
  std::string asset_id;
  registerrpc::RegisterRequest enrolment;  // as received: key, name, volumes, token, legacy ID
  std::string encryption_key;              // the service data-encryption key handed to it
  bool deleted = false;
  std::optional<controlrpc::AgentInfo> agent_info;  // the last AgentInfo call's
  std::string agent_info_hash;
};

// A backup the commander approved.
struct BackupRecord {
  std::string backup_id;
  std::string asset_id;
  std::string policy_hash;  // of the CreateBackup request
  std::vector<controlrpc::UpdateBackupRequest> updates;
  std::optional<controlrpc::FinalizeBackupRequest> finalized;
};

// What the agent reported of a restore.
struct RestoreRecord {
  std::vector<controlrpc::UpdateRestoreRequest> updates;
  std::optional<controlrpc::FinalizeRestoreRequest> finalized;
};

class FakeBackupService {
 public:
  FakeBackupService();
  ~FakeBackupService();  // stops the listeners before anything they serve goes
  FakeBackupService(const FakeBackupService&) = delete;
  FakeBackupService& operator=(const FakeBackupService&) = delete;

  // The listeners, faults and call record.
  TestBackupService& server() { return server_; }
  const TestBackupService& server() const { return server_; }
  FaultInjector& faults() { return server_.faults(); }
  std::string Address(Side side) const { return server_.Address(side); }

  // Adds the storage side's service to the storage listener. Only before Start.
  void AddStorageService(grpc::Service* service);
  base::Status Start();
  void Shutdown();

  // --- Settings (any time) ---
  void SetTenant(std::string tenant);
  // Register refuses requests without this registration token (nullopt: any request is taken).
  void RequireRegistrationToken(std::optional<std::string> token);
  // The next `n` GetControlDeployment calls answer "not paired" (1001).
  void SetNotPairedReplies(int n);
  void SetAgentVersion(std::string version, std::string url = "");
  void SetAssetTokenLifetime(base::Duration lifetime);
  void SetStorageTokenLifetime(base::Duration lifetime);
  // The addresses handed out; by default this service's own commander and storage listeners.
  void SetCommanderAddress(std::string address);
  void SetStorageAddress(std::string address);
  // The desired policy and server configuration (nullopt: none).
  void SetPolicy(std::optional<controlrpc::BackupPolicy> policy);
  void SetServerConfig(std::optional<controlrpc::ServerConfig> config);
  void SetPaused(bool paused);
  // Marks an asset deleted: its next commander calls answer 1005.
  void DeleteAsset(const std::string& asset_id);
  // Queues a task; a missing task_id becomes "task-<n>". Returns the task's ID.
  std::string QueueTask(controlrpc::Task task);
  // The `n`th UpdateRestore call of a restore (counted from 1) answers cancelled, or with a new
  // storage token (0: never).
  void CancelRestoreOnUpdate(int n);
  void NewRestoreTokenOnUpdate(int n);

  // --- What happened ---
  std::vector<AssetRecord> Assets() const;
  std::optional<AssetRecord> Asset(const std::string& asset_id) const;
  std::optional<BackupRecord> Backup(const std::string& backup_id) const;
  std::vector<BackupRecord> Backups() const;
  std::map<std::string, RestoreRecord> Restores() const;  // by restore ID
  // FinalizeTask outcomes in order: task ID and status.
  std::vector<std::pair<std::string, controlrpc::Status>> TaskOutcomes() const;
  std::vector<std::string> AgentLogLines() const;
  size_t QueuedTasks() const;

  // --- For the storage side ---
  const StorageTokenIssuer& storage_tokens() const { return storage_tokens_; }
  // The plain data-encryption key of an asset, and of a telemetry bundle handed out.
  std::optional<std::string> EncryptionKey(const std::string& asset_id) const;
  std::optional<std::string> TelemetryKey(const std::string& bundle_id) const;
  // The service's public key, which verifies the asset tokens it issued.
  security::RsaPublicKey AuthPublicKey() const { return auth_key_.PublicKey(); }

 private:
  class AuthSide;
  class Registration;
  class Version;
  class Commander;
  friend class AuthSide;
  friend class Registration;
  friend class Version;
  friend class Commander;

  // The asset named by a valid asset token for `side` in the call's metadata "id", or the
  // UNAUTHENTICATED status to answer with.
  grpc::Status Caller(grpc::ServerContext* context, Side side, std::string* asset_id) const;
  base::Result<std::string> MintStorageToken(const std::string& asset_id,
                                             const std::string& backup_id) const;
  // Fills what the agent needs of a task being handed out to `asset`. Under mu_.
  grpc::Status Complete(const AssetRecord& asset, controlrpc::Task* task);

  TestBackupService server_;
  const security::RsaPrivateKey auth_key_;
  StorageTokenIssuer storage_tokens_;

  mutable std::mutex mu_;
  std::string tenant_ = "tenant-1";
  std::optional<std::string> required_token_;
  int not_paired_ = 0;
  std::string version_;
  std::string version_url_;
  base::Duration asset_token_lifetime_;
  base::Duration storage_token_lifetime_;
  std::string commander_address_;
  std::string storage_address_;
  std::optional<controlrpc::BackupPolicy> policy_;
  std::optional<controlrpc::ServerConfig> server_config_;
  bool paused_ = false;
  int cancel_restore_on_ = 0;
  int new_restore_token_on_ = 0;
  uint64_t next_id_ = 1;
  std::map<std::string, AssetRecord> assets_;
  std::map<std::string, BackupRecord> backups_;
  std::map<std::string, std::string> open_backup_;  // asset -> its backup not yet finalised
  std::deque<controlrpc::Task> queue_;
  std::map<std::string, controlrpc::Task> handed_out_;  // by task ID, until finalised
  std::vector<std::pair<std::string, controlrpc::Status>> outcomes_;
  std::map<std::string, RestoreRecord> restores_;
  std::map<std::string, std::string> telemetry_keys_;
  std::vector<std::string> agent_log_;

  std::unique_ptr<AuthSide> auth_[3];
  std::unique_ptr<Registration> registration_;
  std::unique_ptr<Version> version_service_;
  std::unique_ptr<Commander> commander_;
};

}  // namespace testing_backupservice

#endif  // ORVEL_TESTING_BACKUPSERVICE_FAKE_BACKUP_SERVICE_H_
