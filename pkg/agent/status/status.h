// The agent's status record for the tray, its states with their priorities and switch rule, and
// the notifier through which every part of the agent reports.
#ifndef ORVEL_PKG_AGENT_STATUS_STATUS_H_
#define ORVEL_PKG_AGENT_STATUS_STATUS_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/agent/status/ipc/ipc.h"
#include "pkg/base/context.h"
#include "pkg/base/mutex.h"
#include "pkg/base/status.h"
#include "pkg/base/time.h"

namespace agent::status {

// The agent's version, reported by the status command.
inline constexpr std::string_view kAgentVersion = "1.15.21";

// State names.
inline constexpr std::string_view StateStarting = "starting";
inline constexpr std::string_view StateStopped = "stopped";
inline constexpr std::string_view StateIdle = "idle";
inline constexpr std::string_view StatePaused = "paused";
inline constexpr std::string_view StateUnpaired = "unpaired";
inline constexpr std::string_view StateBackupScanning = "backup_scanning";
inline constexpr std::string_view StateBackupRunning = "backup_running";
inline constexpr std::string_view StateBackupFinished = "backup_finished";
inline constexpr std::string_view StateBackupError = "backup_error";
inline constexpr std::string_view StateRestoreRunning = "restore_running";
inline constexpr std::string_view StateRestoreFinished = "restore_finished";
inline constexpr std::string_view StateRestoreCancelled = "restore_cancelled";
inline constexpr std::string_view StateRestoreError = "restore_error";
inline constexpr std::string_view StateExecutionError = "execution_error";

// A state: one of the names above, or any other text (the empty text of a fresh record among
// them), which behaves like a priority-3 state without error that allows backups.
class State {
 public:
  State() = default;
  State(std::string_view name) : name_(name) {}  // NOLINT: names convert implicitly

  const std::string& name() const { return name_; }

  // 1 for the backup states, 2 for the restore states, 3 for every other; smaller is stronger.
  int Priority() const;
  // Whether `next` may replace this state: when it is as strong or stronger, or when it ends
  // the running backup ("backup_finished") or restore ("restore_finished", "restore_cancelled").
  bool CanSwitch(const State& next) const;
  // False for "backup_running", "backup_scanning", "backup_error", "stopped" and "unpaired".
  bool IsBackupAllowed() const;
  bool IsBackupRunning() const;   // the three priority-1 states
  bool IsRestoreRunning() const;  // "restore_running", "restore_error"
  bool IsError() const;           // "execution_error", "backup_error", "restore_error"

  friend bool operator==(const State& a, const State& b) { return a.name_ == b.name_; }
  friend bool operator==(const State& a, std::string_view b) { return a.name_ == b; }

 private:
  std::string name_;
};

// The status record. Its JSON form (ToJSON) is what the status socket sends.
struct AgentStatus {
  std::string AgentID;
  std::string TenantID;
  std::string Version;
  status::State State;
  float Progress = 0;  // percent done of the running backup or restore
  std::string File;
  uint64_t Speed = 0;  // bytes per second
  std::string Error;
  base::Time LastBackup;  // zero until the first successful backup of this run
  bool PauseOnMetered = false;
  bool FDARequired = false;
  uint64_t TotalSize = 0;
  uint64_t ProcessedSize = 0;
  std::optional<std::string> SourceAssetID;
  std::string UploadLogsURL;
  std::string UploadLogsError;

  // False for the states that forbid a backup; otherwise true unless PauseOnMetered.
  bool IsBackupAllowed() const;

  // {"agent_id":..,"tenant_id":..,"version":..,"state":..,"progress":..,"file":..,"speed":..,
  //  "error":..,"last_backup":..,"pause_on_metered":..,"fda_required":..,"total_size":..,
  //  "processed_size":..} then "source_asset_id" when present and "upload_logs_url" and
  // "upload_logs_error" when not empty. Fails only for a last-backup time JSON cannot hold.
  base::Result<std::string> ToJSON() const;

  // Decodes the JSON form as the tray reads it: keys are matched without regard to letter case
  // (an exact match wins), unknown keys are ignored, missing keys and nulls leave the zero value.
  // Fails with kInvalidArgument for text that is not a JSON object or a value of the wrong kind
  // or range (a negative speed, a last-backup text that is not RFC 3339, ...).
  static base::Result<AgentStatus> FromJSON(std::string_view text);
};

// Where every part of the agent reports. Implementations are thread-safe.
class StatusNotifier {
 public:
  virtual ~StatusNotifier() = default;
  // The tray's back-up-now request; reading it clears it.
  virtual bool GetBackupRequestFlag() = 0;
  // The tray's upload-logs request; reading a raised one clears it and the upload result.
  virtual bool GetUploadLogsRequestFlag() = 0;
  virtual void SetAgentID(std::string_view id) = 0;
  // Sets an error state with its message when `state` is an error state the switch rule
  // allows, clearing the progress; otherwise changes nothing.
  virtual void SetError(const State& state, std::string_view message) = 0;
  virtual void SetFDARequiredFlag(bool required) = 0;
  virtual void SetLastBackup(base::Time t) = 0;
  virtual void SetPauseOnMeteredFlag(bool paused) = 0;
  // Sets the state and the progress values, clearing the error, when the switch rule allows.
  virtual void SetProgressState(const State& state, float progress, uint64_t speed,
                                uint64_t total_size, uint64_t processed_size, std::string_view file,
                                std::optional<std::string> source_asset_id) = 0;
  // Sets a state that is not an error state, clearing the progress and the error, when the
  // switch rule allows; otherwise changes nothing.
  virtual void SetState(const State& state) = 0;
  virtual void SetTenantID(std::string_view id) = 0;
  // With an error stores its text as the upload error, else stores the link.
  virtual void SetUploadLogsResult(std::string_view link, const base::Status& error) = 0;
};

// The notifier that keeps the record in memory under one mutex and answers the status socket.
class ImplStatusNotifier final : public StatusNotifier {
 public:
  ImplStatusNotifier() = default;
  ~ImplStatusNotifier() override;

  bool GetBackupRequestFlag() override;
  bool GetUploadLogsRequestFlag() override;
  void SetAgentID(std::string_view id) override;
  void SetError(const State& state, std::string_view message) override;
  void SetFDARequiredFlag(bool required) override;
  void SetLastBackup(base::Time t) override;
  void SetPauseOnMeteredFlag(bool paused) override;
  void SetProgressState(const State& state, float progress, uint64_t speed, uint64_t total_size,
                        uint64_t processed_size, std::string_view file,
                        std::optional<std::string> source_asset_id) override;
  void SetState(const State& state) override;
  void SetTenantID(std::string_view id) override;
  void SetUploadLogsResult(std::string_view link, const base::Status& error) override;

  // A copy of the record.
  AgentStatus Snapshot() const;

  // Answers one request of the status socket: {"Id":0} gets the record's JSON (with Version
  // filled in), {"Id":1} and {"Id":2} raise their request flag and get an empty reply. Fails
  // with "failed to unmarshal JSON: ..." for input that is no command, "unknown command
  // received: N" for another number, "failed to marshal JSON: ..." when the record cannot be
  // encoded; nothing changes on failure.
  base::Result<std::string> HandleRequest(std::string_view request);

 private:
  friend std::pair<std::unique_ptr<ImplStatusNotifier>, base::Status> CreateIPCStatusNotifier(
      const base::Context& ctx, const std::string& socket_path);

  mutable base::Mutex mu_;
  AgentStatus status_ ORVEL_GUARDED_BY(mu_);
  bool backup_now_request_ ORVEL_GUARDED_BY(mu_) = false;
  bool upload_logs_request_ ORVEL_GUARDED_BY(mu_) = false;
  // Declared last: stopped (and joined) before anything the handler touches goes away.
  std::unique_ptr<ipc::Server> server_;
};

// A new notifier and the result of starting the status socket server at `socket_path` with the
// notifier's handler; the notifier is returned even when the server did not start. The server
// runs until `ctx` ends or the notifier is destroyed.
std::pair<std::unique_ptr<ImplStatusNotifier>, base::Status> CreateIPCStatusNotifier(
    const base::Context& ctx, const std::string& socket_path = std::string(ipc::kSocketPath));

}  // namespace agent::status

#endif  // ORVEL_PKG_AGENT_STATUS_STATUS_H_
