// The agent's settings and small persistent state, kept as text values under fixed keys of the
// table `config` in the configuration database ("config.sqlite" in the data folder).
//
// AgentConfig caches nothing: every accessor is one statement on the store, so it may be used
// from every task at once and sees what another process (the updater) wrote.
//
// Accessors with a default never fail because a value is missing or unreadable: an unreadable
// value is logged at WARN ("Returning default config value because stored one is invalid", with
// the key and the parse error) and the default is returned. Settings without a default report
// absence with sinkkit::kErrConfigNoValue. A store failure other than absence is returned as the
// error; the comment of each accessor names the value that callers fall back to then.
#ifndef ORVEL_PKG_AGENT_DATA_AGENT_CONFIG_H_
#define ORVEL_PKG_AGENT_DATA_AGENT_CONFIG_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/status.h"
#include "pkg/base/time.h"
#include "pkg/controlrpc/control.pb.h"
#include "pkg/sinkkit/config.h"
#include "pkg/sinkkit/ini.h"
#include "pkg/sinkkit/log/log.h"

namespace agent::data {

// The installed base folder; main passes it down, tests use temporary folders.
inline constexpr std::string_view kBaseFolder = "/opt/orvel-backup-agent";

// Keys of the table `config`.
inline constexpr std::string_view kKeyAgentID = "agent_id";
inline constexpr std::string_view kKeyTenantID = "tenant_id";
inline constexpr std::string_view kKeyCommanderAddress = "commander_address";
inline constexpr std::string_view kKeyRegistrationAddress = "registration_address";
inline constexpr std::string_view kKeyRegistrationToken = "registration_token";
inline constexpr std::string_view kKeyBackupPolicy = "backup_policy";
inline constexpr std::string_view kKeyServerConfig = "server_config";
inline constexpr std::string_view kKeyRestoreState = "restore_state";
inline constexpr std::string_view kKeyLastBackupTime = "last_backup_time";
inline constexpr std::string_view kKeyLastBackupID = "last_backup_id";
inline constexpr std::string_view kKeyLoopSyncTime = "loop_sync_time";
inline constexpr std::string_view kKeyLogLevel = "log_level";
inline constexpr std::string_view kKeyInsecureSkipVerify = "insecure_skip_verify";
inline constexpr std::string_view kKeyCompression = "compression";
inline constexpr std::string_view kKeyIgnoreUpdates = "ignore_updates";
inline constexpr std::string_view kKeyDisableRequesting = "disable_requesting";
inline constexpr std::string_view kKeyLastUpdateHash = "last_update_hash";
inline constexpr std::string_view kKeyLastUpdateRetry = "last_update_retry";
inline constexpr std::string_view kKeyPreserveAgentID = "preserve_agent_id";
inline constexpr std::string_view kKeyLegacyAgentID = "legacy_agent_id";

inline constexpr base::Duration DEFAULT_CONFIG_LOOP_SYNC_TIME = std::chrono::seconds(180);
inline constexpr sinkkit::log::Level DEFAULT_CONFIG_LOG_LEVEL = sinkkit::log::LevelInfo;
inline constexpr int64_t DEFAULT_CONFIG_LAST_BACKUP_TIMESTAMP = 0;

// The registration endpoint used while "registration_address" is absent: a setting of the build
// (CMake cache variable ORVEL_DEFAULT_REGISTRATION_ADDRESS).
std::string_view DefaultRegistrationAddress();

// The keys that outside input (the seed file, the commander's configuration task) may set.
inline constexpr std::string_view kOutsideSettings[] = {
    kKeyRegistrationAddress, kKeyLogLevel,      kKeyLoopSyncTime,      kKeyInsecureSkipVerify,
    kKeyCompression,         kKeyIgnoreUpdates, kKeyDisableRequesting,
};

// Where outside settings come from. Only local configuration may switch the certificate check
// off; a configuration task from the commander may only switch it (back) on.
enum class SettingsSource { kSeedFile, kCommander };

// The restore resume point, stored as JSON under "restore_state" with the keys "restore_id",
// "path", "offset", "progress", "files", "elapsed" (nanoseconds), in that order, none left out.
struct RestoreState {
  std::string RestoreID;
  std::string Path;       // file being restored at the resume point
  uint64_t Offset = 0;    // bytes reached in that file
  uint64_t Progress = 0;  // bytes restored so far
  uint64_t Files = 0;     // files restored so far
  int64_t Elapsed = 0;    // time spent, in nanoseconds

  std::string ToJSON() const;
  // Decodes the JSON (keys matched without regard to case, unknown keys ignored). Fails with
  // kInvalidArgument for text that is not such an object, and for text nested deeper than the
  // kit's bound (sinkkit/json_depth.h) before parsing it.
  static base::Result<RestoreState> FromJSON(std::string_view text);
  friend bool operator==(const RestoreState&, const RestoreState&) = default;
};

class AgentConfig {
 public:
  explicit AgentConfig(std::shared_ptr<sinkkit::Config> provider) : Provider(std::move(provider)) {}

  // Texts. Absent: kErrConfigNoValue.
  base::Result<std::string> GetAgentID();
  base::Status SetAgentID(std::string_view id);
  base::Result<std::string> GetTenantID();
  base::Status SetTenantID(std::string_view id);
  base::Result<std::string> GetCommanderAddress();
  base::Status SetCommanderAddress(std::string_view address);
  base::Result<std::string> GetLegacyAgentID();
  base::Status SetLegacyAgentID(std::string_view id);
  // Absent: DefaultRegistrationAddress().
  base::Result<std::string> GetRegistrationAddress();
  base::Status SetRegistrationAddress(std::string_view address);
  // Absent: "".
  base::Result<std::string> GetRegistrationToken();
  base::Status SetRegistrationToken(std::string_view token);
  base::Result<std::string> GetLastBackupID();
  base::Status SetLastBackupID(std::string_view id);
  // Stores "" (the key stays present).
  base::Status ResetLastBackupID();
  base::Result<std::string> GetLastUpdateHash();
  base::Status SetLastUpdateHash(std::string_view hash);

  // The backup policy. Absent: kErrConfigNoValue; unreadable JSON: the decode error.
  base::Result<controlrpc::BackupPolicy> GetBackupPolicy();
  base::Status SetBackupPolicy(const controlrpc::BackupPolicy& policy);
  // The server settings. Absent: std::nullopt; unreadable JSON: the decode error.
  base::Result<std::optional<controlrpc::ServerConfig>> GetServerConfig();
  base::Status SetServerConfig(const controlrpc::ServerConfig& config);
  // The content hash of the stored server settings (of empty settings when none is stored).
  base::Result<std::string> GetServerConfigHash();

  // The resume point of restore `restore_id`: std::nullopt when none is stored or the stored one
  // belongs to another restore (which stays stored); unreadable JSON: the decode error.
  base::Result<std::optional<RestoreState>> GetRestoreState(std::string_view restore_id);
  base::Status SetRestoreState(const RestoreState& state);
  base::Status ResetRestoreState();

  // Signed decimal Unix seconds, returned in the local time zone. Absent: the Unix epoch.
  // Unreadable text (also a time outside years 1 to 9999) or a store failure: the error;
  // callers then use the current time.
  base::Result<base::Time> GetLastBackupTime();
  // Stores the whole seconds; the zero time is written as "-62135596800" and reads back as it.
  base::Status SetLastBackupTime(base::Time t);

  // "loop_sync_time" in seconds when present and above 0 (otherwise a warning and 180 s); when
  // absent, the stored server settings' interval when set and above 0, else 180 s. A store
  // failure is returned.
  base::Result<base::Duration> GetSyncInterval();

  // Absent or unreadable: INFO.
  base::Result<sinkkit::log::Level> GetLogLevel();
  base::Status SetLogLevel(sinkkit::log::Level level);

  // Booleans ("1", "t", "T", "TRUE", "true", "True" and the "0"/"f"/"false" forms).
  base::Result<bool> GetAllowInsecure();          // "insecure_skip_verify"; default false
  base::Result<bool> GetCompression();            // default true
  base::Result<bool> GetIgnoreUpdatesFlag();      // default false
  base::Result<bool> GetDisableRequestingFlag();  // default false
  base::Result<bool> GetPreserveAgentID();        // default false
  base::Status ResetPreserveAgentID();            // deletes the key

  // Install attempts for the last tried package. Absent or unreadable: 0.
  base::Result<int64_t> GetLastUpdateRetry();
  base::Status SetLastUpdateRetry(int64_t retry);

  // Stores the entries whose key is one of kOutsideSettings (the group is ignored; later
  // entries overwrite earlier ones; other keys are skipped). From the commander,
  // "insecure_skip_verify" is stored only when it switches the check on (a false value); an
  // attempt to switch it off is skipped with a warning. A failed store is logged at WARN with
  // its key and the walk goes on; the first failure is returned.
  base::Status InitializeConfig(const std::vector<sinkkit::GroupKeyValue>& entries,
                                SettingsSource source);

  // Deletes "commander_address", "registration_token", "agent_id", "backup_policy",
  // "last_backup_time", "last_backup_id", "restore_state", in this order, stopping at the
  // first failure.
  base::Status ResetRegistration();
  // Deletes every key.
  base::Status DeleteConfig();

  const std::shared_ptr<sinkkit::Config> Provider;

 private:
  base::Result<std::string> GetText(std::string_view key, std::optional<std::string_view> absent);
  base::Result<bool> GetBool(std::string_view key, bool fallback);
};

// Parses a boolean in the forms above.
std::optional<bool> ParseBool(std::string_view text);

// The data folder, base_folder/"data", created with missing parents (mode 0755) on every call.
// Fails with "failed to create data directory - ...".
base::Result<std::string> GetDataDirectory(std::string_view base_folder = kBaseFolder);

// The host log files that a telemetry upload collects: the usual system logs under `root`
// (normally "/") that exist and are no folders, the installer log of the data folder, then the
// files of the crash folders whose names contain "orvel". Fails with base::kUnsupported when
// there is none.
base::Result<std::vector<std::string>> GetSystemLogs(std::string_view base_folder = kBaseFolder,
                                                     std::string_view root = "/");

}  // namespace agent::data

#endif  // ORVEL_PKG_AGENT_DATA_AGENT_CONFIG_H_
