/*
 * Keeps the agent's current status behind one mutex and answers the local socket's commands from
 * it. The agent's setters update the shared record, and a change of state goes through State's
 * priority rule, so a weaker activity cannot overwrite a stronger one. A status request stamps the
 * version and encodes the record under the lock; the other two commands only raise flags, which
 * the agent collects by polling the getters. FromJSON is the reading side of ToJSON and accepts
 * keys in any letter case. The socket server calls back into the notifier, so it must stop before
 * the notifier's members go away.
 */
#include "pkg/agent/status/status.h"

#include <cctype>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/sinkkit/gojson.h"
#include "pkg/sinkkit/gojson_kind.h"
#include "pkg/sinkkit/log/log.h"

namespace agent::status {

namespace log = sinkkit::log;

// Lower numbers are stronger: backup is 1, restore 2 and everything else 3, including any name not
// compared here. The error states of backup and restore rank with their activity.
int State::Priority() const {
  if (name_ == StateBackupRunning || name_ == StateBackupScanning || name_ == StateBackupError) {
    return 1;
  }
  if (name_ == StateRestoreRunning || name_ == StateRestoreError) return 2;
  return 3;
}

// A state gives way to one that is equally strong or stronger. From restore (2) a switch to backup
// (1) passes since 2 >= 1, while from backup to restore 1 >= 2 fails. The two exceptions below let
// an activity end, as its final states have priority 3 and would otherwise be refused.
bool State::CanSwitch(const State& next) const {
  if (Priority() >= next.Priority()) return true;
  if (IsBackupRunning() && next == StateBackupFinished) return true;
  if (IsRestoreRunning() && (next == StateRestoreFinished || next == StateRestoreCancelled)) {
    return true;
  }
  return false;
}

// Scanning and StateBackupError count as running here because the test goes by priority, so they
// also rule out a new backup.
bool State::IsBackupAllowed() const {
  return !(IsBackupRunning() || name_ == StateStopped || name_ == StateUnpaired);
}

bool State::IsBackupRunning() const { return Priority() == 1; }

bool State::IsRestoreRunning() const { return Priority() == 2; }

// StateExecutionError has priority 3, unlike the other two, so it cannot replace a backup or
// restore state.
bool State::IsError() const {
  return name_ == StateExecutionError || name_ == StateBackupError || name_ == StateRestoreError;
}

bool AgentStatus::IsBackupAllowed() const { return State.IsBackupAllowed() && !PauseOnMetered; }

// Writer calls are not checked one by one; a failure shows in w.status() after the object is
// closed, and then no text is returned.
base::Result<std::string> AgentStatus::ToJSON() const {
  namespace gojson = sinkkit::gojson;
  gojson::Writer w;
  w.BeginObject();
  w.Key("agent_id").String(AgentID);
  w.Key("tenant_id").String(TenantID);
  w.Key("version").String(Version);
  w.Key("state").String(State.name());
  w.Key("progress").Float32(Progress);
  w.Key("file").String(File);
  w.Key("speed").Uint(Speed);
  w.Key("error").String(Error);
  w.Key("last_backup").Time(LastBackup);
  w.Key("pause_on_metered").Bool(PauseOnMetered);
  w.Key("fda_required").Bool(FDARequired);
  w.Key("total_size").Uint(TotalSize);
  w.Key("processed_size").Uint(ProcessedSize);
  // An asset ID that is present but empty is still written, whereas an empty upload URL or error
  // leaves its key out.
  if (SourceAssetID.has_value()) w.Key("source_asset_id").String(*SourceAssetID);
  if (!UploadLogsURL.empty()) w.Key("upload_logs_url").String(UploadLogsURL);
  if (!UploadLogsError.empty()) w.Key("upload_logs_error").String(UploadLogsError);
  w.EndObject();
  RETURN_IF_ERROR(w.status());
  return w.Take();
}

namespace {

using Json = nlohmann::ordered_json;

// `field` is the member's name, not the JSON key: a bad "speed" is reported as AgentStatus.Speed.
base::Status TypeError(const Json& v, std::string_view field, std::string_view type) {
  return base::Status::FromKind(
      base::kInvalidArgument,
      fmt::format("json: cannot unmarshal {} into Go struct field AgentStatus.{} of type {}",
                  sinkkit::gojson::KindName(v), field, type));
}

base::Status DecodeText(const Json& v, std::string_view field, std::string& out) {
  if (!v.is_string()) return TypeError(v, field, "string");
  out = v.get<std::string>();
  return base::OkStatus();
}

// Accepts whole numbers from 0 to the uint64_t maximum. The parser stores 5 as unsigned, but -0 as
// signed, which the inner branch turns into 0. -5, 5.0 and integers too large for 64 bits are type
// errors, and `out` then keeps its value.
base::Status DecodeUint(const Json& v, std::string_view field, uint64_t& out) {
  if (!v.is_number_unsigned()) {
    // A negative integer parses as a signed number, a fraction as a float.
    if (v.is_number_integer() && v.get<int64_t>() >= 0) {
      out = static_cast<uint64_t>(v.get<int64_t>());
      return base::OkStatus();
    }
    return TypeError(v, field, "uint64");
  }
  out = v.get<uint64_t>();
  return base::OkStatus();
}

}  // namespace

// Starts from a default AgentStatus and overwrites the fields found in the text. The first bad
// value ends the decoding with kInvalidArgument, and the partly filled record is dropped.
base::Result<AgentStatus> AgentStatus::FromJSON(std::string_view text) {
  // The `false` turns off parse exceptions, so malformed text comes back as a discarded value. The
  // ordered JSON type keeps keys in insertion order, which decides between spellings of one key:
  // {"file":"a","FILE":"b"} gives "b".
  const Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) {
    return base::Status::FromKind(base::kInvalidArgument, text.empty()
                                                              ? "unexpected end of JSON input"
                                                              : "invalid character in JSON input");
  }
  if (!j.is_object()) {
    return base::Status::FromKind(
        base::kInvalidArgument,
        fmt::format("json: cannot unmarshal {} into Go value of type AgentStatus",
                    sinkkit::gojson::KindName(j)));
  }
  static constexpr std::string_view kKeys[] = {"agent_id",        "tenant_id",
                                               "version",         "state",
                                               "progress",        "file",
                                               "speed",           "error",
                                               "last_backup",     "pause_on_metered",
                                               "fda_required",    "total_size",
                                               "processed_size",  "source_asset_id",
                                               "upload_logs_url", "upload_logs_error"};
  auto fold_equal = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      // std::tolower is undefined for negative values other than EOF, so bytes above 127 must be
      // cast to unsigned char first.
      if (std::tolower(static_cast<unsigned char>(a[i])) !=
          std::tolower(static_cast<unsigned char>(b[i]))) {
        return false;
      }
    }
    return true;
  };
  AgentStatus s;
  for (const auto& [key, v] : j.items()) {
    std::string_view field;
    // An exact match ends the search; a match that differs only in case is kept while the search
    // goes on.
    for (std::string_view k : kKeys) {
      if (k == key) {
        field = k;
        break;
      }
      if (field.empty() && fold_equal(k, key)) field = k;
    }
    // Unknown keys are ignored, and a null leaves the field as it was.
    if (field.empty() || v.is_null()) continue;
    base::Status st;
    if (field == "agent_id") {
      st = DecodeText(v, "AgentID", s.AgentID);
    } else if (field == "tenant_id") {
      st = DecodeText(v, "TenantID", s.TenantID);
    } else if (field == "version") {
      st = DecodeText(v, "Version", s.Version);
    } else if (field == "state") {
      std::string name;
      st = DecodeText(v, "State", name);
      // Inside AgentStatus the plain name State means the data member, so the type needs its
      // namespace. The name is not compared with the known states here.
      s.State = status::State(name);
    } else if (field == "progress") {
      if (!v.is_number()) {
        // The range check comes before the cast because converting a double beyond float's range
        // is undefined; 1e39 is refused here.
        st = TypeError(v, "Progress", "float32");
      } else if (const double d = v.get<double>();
                 std::fabs(d) > std::numeric_limits<float>::max()) {
        st = TypeError(v, "Progress", "float32");
      } else {
        s.Progress = static_cast<float>(d);
      }
    } else if (field == "file") {
      st = DecodeText(v, "File", s.File);
    } else if (field == "speed") {
      st = DecodeUint(v, "Speed", s.Speed);
    } else if (field == "error") {
      st = DecodeText(v, "Error", s.Error);
    } else if (field == "last_backup") {
      std::string t;
      st = DecodeText(v, "LastBackup", t);
      if (st.ok()) {
        auto parsed = base::Time::ParseRFC3339(t);
        if (parsed.ok()) {
          s.LastBackup = *parsed;
        } else {
          // Rebuilt so that a bad time carries kInvalidArgument like the other decoding errors,
          // with the time parser's message.
          st = base::Status::FromKind(base::kInvalidArgument, parsed.status().message());
        }
      }
    } else if (field == "pause_on_metered" || field == "fda_required") {
      if (!v.is_boolean()) {
        st = TypeError(v, field == "fda_required" ? "FDARequired" : "PauseOnMetered", "bool");
      } else {
        (field == "fda_required" ? s.FDARequired : s.PauseOnMetered) = v.get<bool>();
      }
    } else if (field == "total_size") {
      st = DecodeUint(v, "TotalSize", s.TotalSize);
    } else if (field == "processed_size") {
      st = DecodeUint(v, "ProcessedSize", s.ProcessedSize);
    } else if (field == "source_asset_id") {
      std::string id;
      st = DecodeText(v, "SourceAssetID", id);
      s.SourceAssetID = std::move(id);
    } else if (field == "upload_logs_url") {
      st = DecodeText(v, "UploadLogsURL", s.UploadLogsURL);
    } else if (field == "upload_logs_error") {
      st = DecodeText(v, "UploadLogsError", s.UploadLogsError);
    }
    RETURN_IF_ERROR(st);
  }
  return s;
}

namespace {

// The caller holds the mutex. Error is left alone, since SetError has just stored its message when
// it calls this.
void ClearProgress(AgentStatus& s) {
  s.Progress = 0;
  s.Speed = 0;
  s.File.clear();
  s.TotalSize = 0;
  s.ProcessedSize = 0;
  s.SourceAssetID.reset();
}

}  // namespace

ImplStatusNotifier::~ImplStatusNotifier() {
  // The server's handler uses this object: stop it first.
  server_.reset();
}

// Reads and clears the flag in one locked step, so a request is handed out once; several requests
// raised between two polls count as one.
bool ImplStatusNotifier::GetBackupRequestFlag() {
  base::MutexLock lock(&mu_);
  return std::exchange(backup_now_request_, false);
}

// Taking the request also wipes the previous upload's result, so what the status shows afterwards
// belongs to the new upload.
bool ImplStatusNotifier::GetUploadLogsRequestFlag() {
  base::MutexLock lock(&mu_);
  if (!upload_logs_request_) return false;
  upload_logs_request_ = false;
  status_.UploadLogsURL.clear();
  status_.UploadLogsError.clear();
  return true;
}

void ImplStatusNotifier::SetAgentID(std::string_view id) {
  base::MutexLock lock(&mu_);
  status_.AgentID = id;
}

// Takes error states only. When the switch is refused, the message is dropped too:
// StateRestoreError during a backup changes nothing.
void ImplStatusNotifier::SetError(const State& state, std::string_view message) {
  base::MutexLock lock(&mu_);
  if (!state.IsError() || !status_.State.CanSwitch(state)) return;
  status_.State = state;
  status_.Error = message;
  ClearProgress(status_);
}

void ImplStatusNotifier::SetFDARequiredFlag(bool required) {
  base::MutexLock lock(&mu_);
  status_.FDARequired = required;
}

void ImplStatusNotifier::SetLastBackup(base::Time t) {
  base::MutexLock lock(&mu_);
  status_.LastBackup = t;
}

void ImplStatusNotifier::SetPauseOnMeteredFlag(bool paused) {
  bool became_paused;
  {
    base::MutexLock lock(&mu_);
    became_paused = paused && !status_.PauseOnMetered;
    status_.PauseOnMetered = paused;
  }
  // Logged only on the change from unpaused to paused, so repeated calls stay quiet, and after the
  // mutex is released so that logging does not hold up other callers.
  if (became_paused) log::Info("Agent is on metered connection, backups will be paused");
}

// State and figures change under one lock, so a reader never sees one report's state with
// another's numbers. A refused switch discards the figures as well.
void ImplStatusNotifier::SetProgressState(const State& state, float progress, uint64_t speed,
                                          uint64_t total_size, uint64_t processed_size,
                                          std::string_view file,
                                          std::optional<std::string> source_asset_id) {
  base::MutexLock lock(&mu_);
  if (!status_.State.CanSwitch(state)) return;
  status_.State = state;
  status_.Progress = progress;
  status_.Speed = speed;
  status_.TotalSize = total_size;
  status_.ProcessedSize = processed_size;
  status_.File = file;
  status_.SourceAssetID = std::move(source_asset_id);
  status_.Error.clear();
}

// Error states are ignored here because they need a message, which SetError supplies. An accepted
// state clears the old error and progress.
void ImplStatusNotifier::SetState(const State& state) {
  base::MutexLock lock(&mu_);
  if (state.IsError() || !status_.State.CanSwitch(state)) return;
  status_.State = state;
  status_.Error.clear();
  ClearProgress(status_);
}

void ImplStatusNotifier::SetTenantID(std::string_view id) {
  base::MutexLock lock(&mu_);
  status_.TenantID = id;
}

// Sets one of the two fields and leaves the other; GetUploadLogsRequestFlag is what empties both
// before a new upload.
void ImplStatusNotifier::SetUploadLogsResult(std::string_view link, const base::Status& error) {
  base::MutexLock lock(&mu_);
  if (!error.ok()) {
    status_.UploadLogsError = error.message();
  } else {
    status_.UploadLogsURL = link;
  }
}

AgentStatus ImplStatusNotifier::Snapshot() const {
  base::MutexLock lock(&mu_);
  return status_;
}

// Runs on the server's task while other threads use the setters, hence the locks. A returned error
// means the client gets no reply. A request without "Id", such as {}, decodes to 0 and is answered
// as a status request.
base::Result<std::string> ImplStatusNotifier::HandleRequest(std::string_view request) {
  log::Trace("Status notifier request received", "message", request);
  auto cmd = ipc::ParseAgentCommand(request);
  if (!cmd.ok()) return base::Wrap(cmd.status(), "failed to unmarshal JSON", ": ");
  switch (cmd->Id) {
    case ipc::Command::CmdStatus: {
      // The lambda limits the lock to stamping and encoding; wrapping the error and tracing happen
      // after it is released.
      base::Result<std::string> json = [&] {
        base::MutexLock lock(&mu_);
        status_.Version = kAgentVersion;
        return status_.ToJSON();
      }();
      if (!json.ok()) return base::Wrap(json.status(), "failed to marshal JSON", ": ");
      log::Trace("Status notifier status sent", "status", *json);
      return json;
    }
    // Only raises the flag; the backup is left to whoever polls GetBackupRequestFlag, so the empty
    // reply does not mean it has started.
    case ipc::Command::CmdBackupNow: {
      base::MutexLock lock(&mu_);
      backup_now_request_ = true;
    }
      log::Trace("Status notifier backup request reply sent");
      return std::string();
    case ipc::Command::CmdUploadLogs: {
      base::MutexLock lock(&mu_);
      upload_logs_request_ = true;
    }
      log::Trace("Status notifier upload logs request reply sent");
      return std::string();
  }
  // Reached by numbers outside the enum, which the decoder lets through: {"Id":7} ends here.
  return base::Status::Error(
      fmt::format("unknown command received: {}", static_cast<int64_t>(cmd->Id)));
}

// The notifier is returned even when the server fails to start, so the caller can go on using it
// without a socket.
std::pair<std::unique_ptr<ImplStatusNotifier>, base::Status> CreateIPCStatusNotifier(
    const base::Context& ctx, const std::string& socket_path) {
  auto notifier = std::make_unique<ImplStatusNotifier>();
  // The handler keeps a raw pointer, which stays valid when the unique_ptr is moved because the
  // object itself does not move. Requests may arrive before server_ is assigned below, so
  // HandleRequest must not use server_.
  ImplStatusNotifier* n = notifier.get();
  auto server = ipc::StartIPCServer(
      ctx, socket_path, [n](std::string_view request) { return n->HandleRequest(request); });
  if (!server.ok()) return {std::move(notifier), server.status()};
  notifier->server_ = std::move(server).value();
  return {std::move(notifier), base::OkStatus()};
}

}  // namespace agent::status
