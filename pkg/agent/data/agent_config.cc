/*
 * Gives typed access to agent settings that are stored as text under string keys, and finds the
 * data folder and the host's log files. A getter asks Provider for the text on each call, parses
 * it, and for some keys replaces a missing or malformed value by a default; a setter writes the
 * text form back. Larger values (policy, server config, restore state) are stored as JSON under a
 * single key. Failures of the store itself are passed on by the getters, except where the sync
 * interval consults the server config.
 */
#include "pkg/agent/data/agent_config.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/base/io.h"
#include "pkg/common/protojson.h"
#include "pkg/sinkkit/gojson.h"
#include "pkg/sinkkit/gojson_kind.h"
#include "pkg/sinkkit/json_depth.h"

#ifndef ORVEL_DEFAULT_REGISTRATION_ADDRESS
// Used when the build defines no address of its own. Names under .invalid are reserved and never
// resolve, so such a build reaches no server until an address is stored.
#define ORVEL_DEFAULT_REGISTRATION_ADDRESS "registration.orvel-backup.invalid:443"
#endif

namespace agent::data {

namespace log = sinkkit::log;

namespace {

// Only logs; the caller returns the default itself. Use it for text that was read but makes no
// sense, not for a failed read.
void WarnInvalid(std::string_view key, const base::Status& error) {
  log::Warn("Returning default config value because stored one is invalid", "key", key, "error",
            error);
}

// Words the error as Go's strconv does: func "ParseInt" and why "invalid syntax" give
// "strconv.ParseInt: parsing", the quoted text, then "invalid syntax".
base::Status SyntaxError(std::string_view func, std::string_view text, std::string_view why) {
  return base::Status::FromKind(base::kInvalidArgument, fmt::format("strconv.{}: parsing {}: {}",
                                                                    func, log::Quote(text), why));
}

// A signed decimal with an optional sign, as strconv.ParseInt reads it in base 10.
base::Result<int64_t> ParseInt(std::string_view text) {
  // Only this copy loses its sign; text stays whole for the error messages.
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // from_chars stops at the first character that is no digit, so without this check "12x" would
  // read as 12. A lone sign and an empty text are refused here too.
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return SyntaxError("ParseInt", text, "invalid syntax");
  }
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // The negative side reaches one further: "-9223372036854775808" is accepted, while the same
  // digits without the minus are out of range.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (ec != std::errc() || magnitude > limit) {
    return SyntaxError("ParseInt", text, "value out of range");
  }
  // Negates in unsigned arithmetic, because 2^63 has no positive int64_t to negate. For 5, ~5 + 1
  // is 2^64 - 5, which converts to -5.
  return negative ? static_cast<int64_t>(~magnitude + 1) : static_cast<int64_t>(magnitude);
}

// The sizes must be compared first, since std::equal reads b as far as a is long. The casts are
// needed because tolower is undefined for negative char values. Bytes are compared one by one, so
// this is no Unicode folding.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string_view DefaultRegistrationAddress() { return ORVEL_DEFAULT_REGISTRATION_ADDRESS; }

// Accepts exactly these spellings. "tRUE", "yes", " true" and an empty text give nullopt, and the
// caller decides what that means: GetBool takes its fallback, InitializeConfig treats it as not
// false.
std::optional<bool> ParseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return std::nullopt;
}

// ---- RestoreState ----

std::string RestoreState::ToJSON() const {
  // Every field is written, zeros included. The key names must stay those that FromJSON looks for,
  // or a saved state would read back with defaults without any error.
  sinkkit::gojson::Writer w;
  w.BeginObject();
  w.Key("restore_id").String(RestoreID);
  w.Key("path").String(Path);
  w.Key("offset").Uint(Offset);
  w.Key("progress").Uint(Progress);
  w.Key("files").Uint(Files);
  w.Key("elapsed").Int(Elapsed);
  w.EndObject();
  return w.Take();
}

// Lenient about what is there, strict about types: unknown keys are skipped, missing or null
// fields keep their defaults and a bare null gives a default state, but a field of the wrong type
// fails the whole read.
base::Result<RestoreState> RestoreState::FromJSON(std::string_view text) {
  // Runs before the parser, so a text that fails the nesting check is refused without a tree being
  // built from it.
  if (base::Status st = sinkkit::gojson::CheckNesting(text); !st.ok()) {
    return base::Wrap(st, "invalid JSON in restore state", ": ");
  }
  // The false turns exceptions off: malformed text comes back as a discarded value, which is
  // tested next.
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) {
    return base::Status::FromKind(base::kInvalidArgument, "invalid JSON in restore state");
  }
  RestoreState s;
  if (j.is_null()) return s;
  if (!j.is_object()) {
    return base::Status::FromKind(
        base::kInvalidArgument,
        fmt::format("json: cannot unmarshal {} into a value of type RestoreState",
                    sinkkit::gojson::KindName(j)));
  }
  // Only a number is quoted, as Go quotes it: any other value may be large.
  auto type_error = [](const nlohmann::json& v, std::string_view field, std::string_view type) {
    return base::Status::FromKind(
        base::kInvalidArgument,
        fmt::format("json: cannot unmarshal {}{} into field RestoreState.{} of type {}",
                    sinkkit::gojson::KindName(v), v.is_number() ? " " + v.dump() : "", field,
                    type));
  };
  // The parser marks only non-negative whole numbers as unsigned, so -1, 1.0 and
  // 18446744073709551616 (too large, hence read as floating point) are all type errors. Null
  // leaves *out untouched.
  auto read_uint = [&](const nlohmann::json& v, std::string_view field,
                       uint64_t* out) -> base::Status {
    if (v.is_null()) return base::OkStatus();
    if (!v.is_number_unsigned()) return type_error(v, field, "uint64");
    *out = v.get<uint64_t>();
    return base::OkStatus();
  };
  // Members come in sorted key order and names match in any case, so of two spellings the later
  // one wins: {"files":1,"Files":2} gives 1, because "Files" sorts before "files".
  for (const auto& [key, v] : j.items()) {
    if (EqualFold(key, "restore_id") || EqualFold(key, "path")) {
      if (v.is_null()) continue;
      if (!v.is_string()) return type_error(v, key, "string");
      (EqualFold(key, "path") ? s.Path : s.RestoreID) = v.get<std::string>();
    } else if (EqualFold(key, "offset")) {
      RETURN_IF_ERROR(read_uint(v, "offset", &s.Offset));
    } else if (EqualFold(key, "progress")) {
      RETURN_IF_ERROR(read_uint(v, "progress", &s.Progress));
    } else if (EqualFold(key, "files")) {
      RETURN_IF_ERROR(read_uint(v, "files", &s.Files));
    } else if (EqualFold(key, "elapsed")) {
      if (v.is_null()) continue;
      // Non-negative numbers arrive as unsigned and may exceed int64_t: 9223372036854775808 is
      // refused instead of wrapping to a negative value. Negative integers already fit and pass.
      const bool fits = v.is_number_integer() &&
                        (!v.is_number_unsigned() ||
                         v.get<uint64_t>() <= uint64_t{std::numeric_limits<int64_t>::max()});
      if (!fits) return type_error(v, "elapsed", "time.Duration");
      s.Elapsed = v.get<int64_t>();
    }
  }
  return s;
}

// ---- AgentConfig ----

base::Result<std::string> AgentConfig::GetText(std::string_view key,
                                               std::optional<std::string_view> absent) {
  auto v = Provider->GetConfigValue(key);
  // With nullopt as absent, a missing key stays the error kErrConfigNoValue. The default replaces
  // a missing key only: a stored empty text is returned as empty, and other errors pass through.
  if (!v.ok() && absent.has_value() && Is(v.status(), sinkkit::kErrConfigNoValue)) {
    return std::string(*absent);
  }
  return v;
}

// A missing key gives the fallback silently, unreadable text gives it with a warning. A failing
// store is returned as an error, so that it is not mistaken for an unset flag.
base::Result<bool> AgentConfig::GetBool(std::string_view key, bool fallback) {
  auto v = Provider->GetConfigValue(key);
  if (!v.ok()) {
    if (Is(v.status(), sinkkit::kErrConfigNoValue)) return fallback;
    return v.status();
  }
  std::optional<bool> b = ParseBool(*v);
  if (!b.has_value()) {
    WarnInvalid(key, SyntaxError("ParseBool", *v, "invalid syntax"));
    return fallback;
  }
  return *b;
}

// The identity values and the commander address have no default: before they are stored, their
// getters return kErrConfigNoValue, which callers must handle.
base::Result<std::string> AgentConfig::GetAgentID() { return GetText(kKeyAgentID, std::nullopt); }
base::Status AgentConfig::SetAgentID(std::string_view id) {
  return Provider->SetConfigValue(kKeyAgentID, id);
}
base::Result<std::string> AgentConfig::GetTenantID() { return GetText(kKeyTenantID, std::nullopt); }
base::Status AgentConfig::SetTenantID(std::string_view id) {
  return Provider->SetConfigValue(kKeyTenantID, id);
}
base::Result<std::string> AgentConfig::GetCommanderAddress() {
  return GetText(kKeyCommanderAddress, std::nullopt);
}
base::Status AgentConfig::SetCommanderAddress(std::string_view address) {
  return Provider->SetConfigValue(kKeyCommanderAddress, address);
}
base::Result<std::string> AgentConfig::GetLegacyAgentID() {
  return GetText(kKeyLegacyAgentID, std::nullopt);
}
base::Status AgentConfig::SetLegacyAgentID(std::string_view id) {
  return Provider->SetConfigValue(kKeyLegacyAgentID, id);
}
base::Result<std::string> AgentConfig::GetRegistrationAddress() {
  return GetText(kKeyRegistrationAddress, DefaultRegistrationAddress());
}
base::Status AgentConfig::SetRegistrationAddress(std::string_view address) {
  return Provider->SetConfigValue(kKeyRegistrationAddress, address);
}
base::Result<std::string> AgentConfig::GetRegistrationToken() {
  return GetText(kKeyRegistrationToken, "");
}
base::Status AgentConfig::SetRegistrationToken(std::string_view token) {
  return Provider->SetConfigValue(kKeyRegistrationToken, token);
}
// Empty means that no backup is pending, whether the key is absent or was reset.
base::Result<std::string> AgentConfig::GetLastBackupID() { return GetText(kKeyLastBackupID, ""); }
base::Status AgentConfig::SetLastBackupID(std::string_view id) {
  return Provider->SetConfigValue(kKeyLastBackupID, id);
}
// Stores an empty text instead of deleting the key; GetLastBackupID returns the same for both.
base::Status AgentConfig::ResetLastBackupID() {
  return Provider->SetConfigValue(kKeyLastBackupID, "");
}
base::Result<std::string> AgentConfig::GetLastUpdateHash() {
  return GetText(kKeyLastUpdateHash, "");
}
base::Status AgentConfig::SetLastUpdateHash(std::string_view hash) {
  return Provider->SetConfigValue(kKeyLastUpdateHash, hash);
}

// Unlike the server config, a policy that was never stored is an error here (kErrConfigNoValue),
// and so is one that does not parse. No default policy is made up.
base::Result<controlrpc::BackupPolicy> AgentConfig::GetBackupPolicy() {
  ASSIGN_OR_RETURN(std::string text, Provider->GetConfigValue(kKeyBackupPolicy));
  controlrpc::BackupPolicy policy;
  RETURN_IF_ERROR(common::UnmarshalJSON(text, &policy));
  return policy;
}

base::Status AgentConfig::SetBackupPolicy(const controlrpc::BackupPolicy& policy) {
  ASSIGN_OR_RETURN(std::string text, common::MarshalJSON(policy));
  return Provider->SetConfigValue(kKeyBackupPolicy, text);
}

// An empty optional means that nothing was stored; a stored text that does not parse is an error.
base::Result<std::optional<controlrpc::ServerConfig>> AgentConfig::GetServerConfig() {
  auto text = Provider->GetConfigValue(kKeyServerConfig);
  if (!text.ok()) {
    if (Is(text.status(), sinkkit::kErrConfigNoValue)) {
      return std::optional<controlrpc::ServerConfig>();
    }
    return text.status();
  }
  controlrpc::ServerConfig config;
  RETURN_IF_ERROR(common::UnmarshalJSON(*text, &config));
  return std::optional<controlrpc::ServerConfig>(std::move(config));
}

base::Status AgentConfig::SetServerConfig(const controlrpc::ServerConfig& config) {
  ASSIGN_OR_RETURN(std::string text, common::MarshalJSON(config));
  return Provider->SetConfigValue(kKeyServerConfig, text);
}

// Without a stored config this hashes a default message, so an unset config and an empty one have
// the same hash.
base::Result<std::string> AgentConfig::GetServerConfigHash() {
  ASSIGN_OR_RETURN(auto stored, GetServerConfig());
  const controlrpc::ServerConfig config = stored.value_or(controlrpc::ServerConfig());
  return common::MessageHash(&config);
}

base::Result<std::optional<RestoreState>> AgentConfig::GetRestoreState(
    std::string_view restore_id) {
  auto text = Provider->GetConfigValue(kKeyRestoreState);
  if (!text.ok()) {
    if (Is(text.status(), sinkkit::kErrConfigNoValue)) return std::optional<RestoreState>();
    return text.status();
  }
  ASSIGN_OR_RETURN(RestoreState state, RestoreState::FromJSON(*text));
  // There is one slot for all restores. A state left by another restore is reported as none, so
  // its offset and counts are not applied to this one; the next SetRestoreState overwrites it.
  if (state.RestoreID != restore_id) return std::optional<RestoreState>();
  return std::optional<RestoreState>(std::move(state));
}

base::Status AgentConfig::SetRestoreState(const RestoreState& state) {
  return Provider->SetConfigValue(kKeyRestoreState, state.ToJSON());
}

base::Status AgentConfig::ResetRestoreState() {
  return Provider->DeleteConfigValue(kKeyRestoreState);
}

// A missing key gives the default time, but malformed text is returned as an error, not replaced
// by the default as GetSyncInterval does.
base::Result<base::Time> AgentConfig::GetLastBackupTime() {
  auto text = Provider->GetConfigValue(kKeyLastBackupTime);
  if (!text.ok()) {
    if (Is(text.status(), sinkkit::kErrConfigNoValue)) {
      return base::Time::Unix(DEFAULT_CONFIG_LAST_BACKUP_TIMESTAMP).Local();
    }
    return text.status();
  }
  ASSIGN_OR_RETURN(int64_t seconds, ParseInt(*text));
  // Only years 1 to 9999 are taken: the agent never writes others, and a damaged value far
  // outside them would overflow the time arithmetic of every reader.
  constexpr int64_t kStartOfYear1 = -62135596800;   // the zero time
  constexpr int64_t kEndOfYear9999 = 253402300799;  // 9999-12-31T23:59:59Z
  if (seconds < kStartOfYear1 || seconds > kEndOfYear9999) {
    return base::Status::FromKind(
        base::kInvalidArgument,
        fmt::format("last backup time {} is out of range", log::Quote(*text)));
  }
  return base::Time::Unix(seconds).Local();
}

// Keeps whole seconds only, so a fraction of a second and the zone offset are lost; the getter
// returns local time.
base::Status AgentConfig::SetLastBackupTime(base::Time t) {
  return Provider->SetConfigValue(kKeyLastBackupTime, std::to_string(t.Unix()));
}

// The locally stored key wins, then the server config, then the default. A malformed local value
// goes straight to the default and does not fall back to the server's: "60" gives 60 s, while "0",
// "-5" and "abc" give the default with a warning.
base::Result<base::Duration> AgentConfig::GetSyncInterval() {
  auto text = Provider->GetConfigValue(kKeyLoopSyncTime);
  if (!text.ok()) {
    if (!Is(text.status(), sinkkit::kErrConfigNoValue)) return text.status();
    auto server = GetServerConfig();
    // An unreadable server config or an interval out of range is passed over without an error. The
    // upper bound keeps the conversion to nanoseconds from overflowing; with 64-bit nanoseconds it
    // is 9223372036 seconds.
    if (server.ok() && server->has_value() && (*server)->has_sync_interval_seconds() &&
        (*server)->sync_interval_seconds() > 0 &&
        (*server)->sync_interval_seconds() <=
            std::chrono::duration_cast<std::chrono::seconds>(base::Duration::max()).count()) {
      return base::Duration(std::chrono::seconds((*server)->sync_interval_seconds()));
    }
    return DEFAULT_CONFIG_LOOP_SYNC_TIME;
  }
  auto seconds = ParseInt(*text);
  if (!seconds.ok()) {
    WarnInvalid(kKeyLoopSyncTime, seconds.status());
    return DEFAULT_CONFIG_LOOP_SYNC_TIME;
  }
  if (*seconds <= 0) {
    WarnInvalid(kKeyLoopSyncTime, base::Status::Error("value is <= 0"));
    return DEFAULT_CONFIG_LOOP_SYNC_TIME;
  }
  // The interval is kept in nanoseconds; a value that does not fit is refused like a bad one.
  if (*seconds > std::chrono::duration_cast<std::chrono::seconds>(base::Duration::max()).count()) {
    WarnInvalid(kKeyLoopSyncTime, base::Status::Error("value is too large"));
    return DEFAULT_CONFIG_LOOP_SYNC_TIME;
  }
  return base::Duration(std::chrono::seconds(*seconds));
}

// An unknown level name costs only a warning and yields the default; a failing store is still an
// error.
base::Result<log::Level> AgentConfig::GetLogLevel() {
  auto text = Provider->GetConfigValue(kKeyLogLevel);
  if (!text.ok()) {
    if (Is(text.status(), sinkkit::kErrConfigNoValue)) return DEFAULT_CONFIG_LOG_LEVEL;
    return text.status();
  }
  auto level = log::ParseLogLevel(*text);
  if (!level.ok()) {
    WarnInvalid(kKeyLogLevel, level.status());
    return DEFAULT_CONFIG_LOG_LEVEL;
  }
  return *level;
}

base::Status AgentConfig::SetLogLevel(log::Level level) {
  return Provider->SetConfigValue(kKeyLogLevel, log::String(level));
}

// A missing or malformed value reads as false, so only an explicit true spelling switches this on.
base::Result<bool> AgentConfig::GetAllowInsecure() {
  return GetBool(kKeyInsecureSkipVerify, false);
}
// The one flag here whose fallback is true: compression stays on until a false spelling is stored.
base::Result<bool> AgentConfig::GetCompression() { return GetBool(kKeyCompression, true); }
base::Result<bool> AgentConfig::GetIgnoreUpdatesFlag() { return GetBool(kKeyIgnoreUpdates, false); }
base::Result<bool> AgentConfig::GetDisableRequestingFlag() {
  return GetBool(kKeyDisableRequesting, false);
}
base::Result<bool> AgentConfig::GetPreserveAgentID() { return GetBool(kKeyPreserveAgentID, false); }
base::Status AgentConfig::ResetPreserveAgentID() {
  return Provider->DeleteConfigValue(kKeyPreserveAgentID);
}

// Missing or malformed text counts as 0. Any number that fits int64_t is returned as it stands,
// negative ones included.
base::Result<int64_t> AgentConfig::GetLastUpdateRetry() {
  auto text = Provider->GetConfigValue(kKeyLastUpdateRetry);
  if (!text.ok()) {
    if (Is(text.status(), sinkkit::kErrConfigNoValue)) return int64_t{0};
    return text.status();
  }
  auto n = ParseInt(*text);
  if (!n.ok()) {
    WarnInvalid(kKeyLastUpdateRetry, n.status());
    return int64_t{0};
  }
  return *n;
}

base::Status AgentConfig::SetLastUpdateRetry(int64_t retry) {
  return Provider->SetConfigValue(kKeyLastUpdateRetry, std::to_string(retry));
}

// Stores what it can: a failed write does not stop the later entries, and the first error is
// returned at the end. Entries are applied in order, so the last of several with the same key
// stands.
base::Status AgentConfig::InitializeConfig(const std::vector<sinkkit::GroupKeyValue>& entries,
                                           SettingsSource source) {
  base::Status first;
  for (const auto& e : entries) {
    // Only keys listed in kOutsideSettings may be set this way; others are dropped without a log
    // line or an error.
    if (std::find(std::begin(kOutsideSettings), std::end(kOutsideSettings), e.Key) ==
        std::end(kOutsideSettings)) {
      continue;
    }
    // From the commander this key is stored only when it plainly reads as false. "0" passes, while
    // "1" and also "maybe", which ParseBool cannot read, are skipped. Other sources may store any
    // value.
    if (source == SettingsSource::kCommander && e.Key == kKeyInsecureSkipVerify &&
        ParseBool(e.Value) != std::optional<bool>(false)) {
      log::Warn("Ignoring a remote setting that would switch off the certificate check", "key",
                e.Key);
      continue;
    }
    if (base::Status st = Provider->SetConfigValue(e.Key, e.Value); !st.ok()) {
      log::Warn("Failed to store config value", "key", e.Key, "error", st);
      if (first.ok()) first = st;
    }
  }
  return first;
}

// Stops at the first failed deletion, with the keys before it already gone, so an error can leave
// a partly reset registration. Keys not listed, such as the registration address and the tenant
// ID, are kept.
base::Status AgentConfig::ResetRegistration() {
  for (std::string_view key :
       {kKeyCommanderAddress, kKeyRegistrationToken, kKeyAgentID, kKeyBackupPolicy,
        kKeyLastBackupTime, kKeyLastBackupID, kKeyRestoreState}) {
    RETURN_IF_ERROR(Provider->DeleteConfigValue(key));
  }
  return base::OkStatus();
}

base::Status AgentConfig::DeleteConfig() { return Provider->DeleteConfig(); }

// ---- folders and host files ----

base::Result<std::string> GetDataDirectory(std::string_view base_folder) {
  // Creates the folder as well as naming it, one level at a time from the top. Levels that already
  // exist keep their mode.
  const std::filesystem::path dir = std::filesystem::path(base_folder) / "data";
  std::filesystem::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    if (part == "/" || part.empty()) continue;
    // Trying mkdir first, without asking whether the folder exists, lets two processes create it
    // at once: the later one gets EEXIST and accepts the folder below.
    if (mkdir(prefix.c_str(), 0755) == 0) {
      // The process umask must not narrow the folder: the updater and tools read it.
      (void)chmod(prefix.c_str(), 0755);  // best effort
      continue;
    }
    // Saved at once because stat may overwrite errno.
    const int err = errno;
    struct stat st;
    // stat follows links, so a link to a folder is accepted. Anything else in the way is reported
    // as ENOTDIR, which says more than "exists".
    if (err == EEXIST && stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return base::Wrap(base::ErrnoStatus("mkdir", prefix.string(), err == EEXIST ? ENOTDIR : err),
                      "failed to create data directory");
  }
  return dir.string();
}

base::Result<std::vector<std::string>> GetSystemLogs(std::string_view base_folder,
                                                     std::string_view root) {
  namespace fs = std::filesystem;
  auto under_root = [&](std::string_view p) {
    // relative_path drops the leading slash; joining an absolute path would discard root. With
    // root "/t", "/var/log/syslog" becomes "/t/var/log/syslog".
    return (fs::path(root) / fs::path(p).relative_path()).string();
  };
  std::vector<std::string> candidates;
  for (std::string_view p : {"/var/log/syslog", "/var/log/messages", "/var/log/kern.log",
                             "/var/log/auth.log", "/var/log/secure", "/var/log/dpkg.log",
                             "/var/log/apt/history.log", "/var/log/dnf.log", "/var/log/yum.log"}) {
    candidates.push_back(under_root(p));
  }
  // This call can create the data folder. If it fails, only the install log is left out.
  // base_folder is used as given, not placed under root.
  if (auto data = GetDataDirectory(base_folder); data.ok()) {
    candidates.push_back((fs::path(*data) / "orvel-backup-agent-install.log").string());
  }
  std::vector<std::string> logs;
  for (const auto& c : candidates) {
    struct stat st;
    if (stat(c.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) logs.push_back(c);
  }
  for (std::string_view crash : {"/var/lib/systemd/coredump", "/var/crash"}) {
    const std::string dir = under_root(crash);
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) continue;
    std::vector<std::string> names;
    bool listed = true;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      // Kept apart from ec, which controls the loop: an entry whose status cannot be read must not
      // end the listing.
      std::error_code tec;
      if (fs::is_directory(it->symlink_status(tec))) continue;  // a link is no folder
      std::string name = it->path().filename().string();
      // The lowered copy serves the match only; the path needs the name as it is on disk.
      std::string lower = name;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (lower.find("orvel") != std::string::npos) names.push_back(std::move(name));
    }
    // When a listing breaks off, the names already gathered from that folder are dropped too, and
    // the next folder is tried.
    if (ec) listed = false;
    if (!listed) continue;
    // Directory order is unspecified; sorting makes the result repeatable within each folder.
    std::sort(names.begin(), names.end());
    for (const auto& n : names) logs.push_back((fs::path(dir) / n).string());
  }
  // Finding nothing is an error, so a successful result holds at least one path.
  if (logs.empty()) return base::Status::FromKind(base::kUnsupported);
  return logs;
}

}  // namespace agent::data
