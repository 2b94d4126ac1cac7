/*
 * Turns a restore request to and from JSON, decides where each backed-up entry may land on disk,
 * and keeps the point from which an interrupted restore goes on. A path must pass the selection
 * check before it is mapped under Base, and the mapped result is checked again. RestoreRunState
 * counts progress and hands a fresh state to resumePoint with each commit. resumePoint holds the
 * newest state in memory, while a ticker writes it to the configuration. Close makes a last save,
 * whereas Clear drops the state in both places.
 */
#include "pkg/agent/tasks/restore_state.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "pkg/filesystem/path.h"
#include "pkg/sinkkit/log/log.h"

namespace agent::tasks {
namespace {

namespace log = sinkkit::log;
using nlohmann::ordered_json;

// All path refusals share one kind, so callers can tell them from other errors. The {:?} format
// quotes and escapes the path, which keeps control characters out of the message.
base::Status Refuse(std::string_view path, std::string_view why) {
  return base::Status::FromKind(kErrRestorePathRefused,
                                fmt::format("restore path {:?} refused: {}", path, why));
}

// Compares whole components, so "/a/../b" is a match and "/a..b" is not. The loop runs while i <=
// size so that a last component is tested too: in "a/.." it starts at 2 and ends at 4.
bool HasDotDot(std::string_view path) {
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (path.substr(i, j - i) == "..") return true;
    i = j + 1;
  }
  return false;
}

// True when `path` is `root` or lies below it (both clean and absolute).
bool AtOrBelow(std::string_view path, std::string_view root) {
  // The root needs its own case: the test below expects a slash right after the root's text, and
  // for "/etc" under "/" that position holds "e".
  if (root == "/") return path.starts_with('/');
  // The slash after the prefix keeps siblings apart: "/home/ab" starts with "/home/a" but does not
  // lie below it.
  return path == root ||
         (path.starts_with(root) && path.size() > root.size() && path[root.size()] == '/');
}

}  // namespace

// The keys must stay the same as those FromJSON reads, including the capital letters of
// "RestoreOwnership". The result holds the encryption key and the access token in plain text; use
// String() where they must not appear.
std::string RestoreRequest::ToJSON() const {
  ordered_json j;
  j["storage"] = StorageHost;
  j["commander"] = CommanderHost;
  j["key"] = EncryptionKey;
  j["token"] = AccessToken;
  j["agentID"] = AgentID;
  j["backupID"] = BackupID;
  j["restoreID"] = RestoreID;
  // An unset Base is written as null, which FromJSON reads back as unset; an empty text would come
  // back as a Base that is set.
  j["base"] = Base ? ordered_json(*Base) : ordered_json(nullptr);
  j["inclusions"] = Inclusions;
  j["exclusions"] = Exclusions;
  j["conflict"] = Conflict;
  j["purge"] = PurgeUnrestored;
  j["RestoreOwnership"] = RestoreOwnership;
  j["disableRequesting"] = DisableRequesting;
  j["firstBackupTime"] = FirstBackupTime.FormatRFC3339Nano();
  j["lastBackupTime"] = LastBackupTime.FormatRFC3339Nano();
  j["restoreType"] = static_cast<int32_t>(RestoreType);
  j["replaceBasePrefix"] = ReplaceBasePrefix;
  return j.dump();
}

// A key that is absent or null leaves the field's default, and unknown keys are ignored. A value
// of the wrong type ends the parse with kInvalidArgument, and the partly filled request is
// dropped.
base::Result<RestoreRequest> RestoreRequest::FromJSON(std::string_view text) {
  // The last argument turns exceptions off: malformed text gives a discarded value, tested below,
  // instead of a throw.
  const ordered_json j = ordered_json::parse(text, nullptr, false);
  auto bad = [](std::string_view what) {
    return base::Status::FromKind(base::kInvalidArgument,
                                  fmt::format("invalid restore request: {}", what));
  };
  if (j.is_discarded() || !j.is_object()) return bad("not a JSON object");
  RestoreRequest r;
  auto text_of = [&](const char* key, std::string& out) -> base::Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return base::OkStatus();
    if (!it->is_string()) return bad(fmt::format("{:?} is not a text", key));
    out = it->get<std::string>();
    return base::OkStatus();
  };
  auto bool_of = [&](const char* key, bool& out) -> base::Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return base::OkStatus();
    if (!it->is_boolean()) return bad(fmt::format("{:?} is not a boolean", key));
    out = it->get<bool>();
    return base::OkStatus();
  };
  auto list_of = [&](const char* key, std::vector<std::string>& out) -> base::Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return base::OkStatus();
    if (!it->is_array()) return bad(fmt::format("{:?} is not a list", key));
    for (const auto& v : *it) {
      if (!v.is_string()) return bad(fmt::format("{:?} holds a value that is not a text", key));
      out.push_back(v.get<std::string>());
    }
    return base::OkStatus();
  };
  auto time_of = [&](const char* key, base::Time& out) -> base::Status {
    std::string s;
    RETURN_IF_ERROR(text_of(key, s));
    // An empty text counts as absent and keeps the default time, rather than failing as a bad
    // date.
    if (s.empty()) return base::OkStatus();
    base::Result<base::Time> t = base::Time::ParseRFC3339(s);
    if (!t.ok()) return bad(fmt::format("{:?}: {}", key, t.status().message()));
    out = *t;
    return base::OkStatus();
  };
  RETURN_IF_ERROR(text_of("storage", r.StorageHost));
  RETURN_IF_ERROR(text_of("commander", r.CommanderHost));
  RETURN_IF_ERROR(text_of("key", r.EncryptionKey));
  RETURN_IF_ERROR(text_of("token", r.AccessToken));
  RETURN_IF_ERROR(text_of("agentID", r.AgentID));
  RETURN_IF_ERROR(text_of("backupID", r.BackupID));
  RETURN_IF_ERROR(text_of("restoreID", r.RestoreID));
  if (auto it = j.find("base"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return bad("\"base\" is not a text");
    r.Base = it->get<std::string>();
  }
  RETURN_IF_ERROR(list_of("inclusions", r.Inclusions));
  RETURN_IF_ERROR(list_of("exclusions", r.Exclusions));
  RETURN_IF_ERROR(text_of("conflict", r.Conflict));
  RETURN_IF_ERROR(bool_of("purge", r.PurgeUnrestored));
  RETURN_IF_ERROR(bool_of("RestoreOwnership", r.RestoreOwnership));
  RETURN_IF_ERROR(bool_of("disableRequesting", r.DisableRequesting));
  RETURN_IF_ERROR(time_of("firstBackupTime", r.FirstBackupTime));
  RETURN_IF_ERROR(time_of("lastBackupTime", r.LastBackupTime));
  if (auto it = j.find("restoreType"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return bad("\"restoreType\" is not a number");
    r.RestoreType = static_cast<controlrpc::RestoreType>(it->get<int32_t>());
  }
  RETURN_IF_ERROR(bool_of("replaceBasePrefix", r.ReplaceBasePrefix));
  return r;
}

// Drops EncryptionKey and AccessToken from the full JSON. It removes by name, so a new secret
// field in ToJSON has to be erased here as well.
std::string RestoreRequest::String() const {
  ordered_json j = ordered_json::parse(ToJSON());
  j.erase("key");
  j.erase("token");
  return j.dump();
}

// Names an entry as it was in the backup, for the resume point. It neither checks nor maps the
// path, so getRestoredFilePath must supply the path to write to.
std::string backedUpPath(const datatransport::File& file) {
  return filesystem::JoinPath(file.path(), file.name());
}

// OK when `path` is absolute, holds no ".." and lies in the selection (any path when there are no
// inclusions).
static base::Status CheckSelected(const RestoreRequest& req, std::string_view path) {
  if (!path.starts_with('/')) return Refuse(path, "not an absolute path");
  // This has to come before CleanPath, which resolves ".." and would turn "/other/../sel/x" into
  // "/sel/x", a path that seems to lie in the selection.
  if (HasDotDot(path)) return Refuse(path, "it holds \"..\"");
  if (req.Inclusions.empty()) return base::OkStatus();
  const std::string comparable = filesystem::GetComparablePath(filesystem::CleanPath(path));
  for (const auto& inc : req.Inclusions) {
    const std::string root = filesystem::GetComparablePath(filesystem::CleanPath(inc));
    if (AtOrBelow(comparable, root)) return base::OkStatus();
  }
  return Refuse(path, "outside the restored selection");
}

// Maps a backed-up path to its target. Without Base the target is the cleaned original path. With
// ReplaceBasePrefix the first matching inclusion is cut off: Base "/r", inclusion "/home/a" and
// path "/home/a/x" give "/r/x". Otherwise the whole escaped path goes below Base.
base::Result<std::string> getRestoredFilePath(const RestoreRequest& req, std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return Refuse(path, "it holds NUL");
  RETURN_IF_ERROR(CheckSelected(req, path));
  if (!req.Base) return filesystem::CleanPath(path);
  const std::string& base = *req.Base;
  std::string out;
  bool mapped = false;
  if (req.ReplaceBasePrefix) {
    const std::string comparable = filesystem::GetComparablePath(path);
    for (const auto& inc : req.Inclusions) {
      // The lower-cased form may differ in length from the original; the cut takes the
      // inclusion's own length in bytes, as the path begins with it.
      if (comparable.starts_with(filesystem::GetComparablePath(inc)) && inc.size() <= path.size()) {
        out = filesystem::JoinPath(base, path.substr(inc.size()));
        mapped = true;
        break;
      }
    }
  }
  if (!mapped) out = filesystem::JoinPath(base, filesystem::EscapePath(path));
  // Tests the finished target, whichever way it was built, so that neither the cut nor the
  // escaping can lead out of Base.
  const std::string root = filesystem::CleanPath(base);
  if (out.empty() || !AtOrBelow(out, root)) return Refuse(path, "outside the restore folder");
  return out;
}

base::Result<std::string> getRestoredFilePath(const RestoreRequest& req,
                                              const datatransport::File& file) {
  const std::string& name = file.name();
  // An entry without a name would map to its parent folder. A name of ".." passes both tests here
  // and is refused by CheckSelected once it is joined to the folder.
  if (name.empty()) return Refuse(file.path(), "an entry without a name");
  if (name.find('/') != std::string::npos) {
    return Refuse(file.path() + "/" + name, "its name holds \"/\"");
  }
  // Checked before cleaning, which would hide a ".." in the folder.
  return getRestoredFilePath(req, file.path() + "/" + name);
}

resumePoint::resumePoint(data::AgentConfig* config, std::string restore_id)
    : config_(config), restoreID(std::move(restore_id)) {}

// Stops the ticker, whose callback holds a raw pointer to this object. Nothing is saved here, so
// commits since the last save are lost unless Close ran first.
resumePoint::~resumePoint() { StopSaver(); }

std::unique_ptr<resumePoint> newResumePoint(data::AgentConfig* config, const RestoreRequest& req,
                                            const base::Clock& clock) {
  // Without a configuration, or for a MULTI_VERSION restore, the point gets a null config and
  // lives in memory only: nothing is read, and save() does nothing.
  const bool stored = config != nullptr && req.RestoreType != controlrpc::MULTI_VERSION;
  std::unique_ptr<resumePoint> p(new resumePoint(stored ? config : nullptr, req.RestoreID));
  if (!stored) return p;
  base::Result<std::optional<data::RestoreState>> got = config->GetRestoreState(req.RestoreID);
  if (!got.ok()) {
    // A failed read is not fatal: the restore starts without a resume point, and later saves still
    // go to the configuration.
    log::Warn("Failed to read the restore resume point", "error", got.status());
  } else if (got->has_value()) {
    auto state = std::make_shared<const data::RestoreState>(std::move(**got));
    log::Info("Resuming restore", "path", state->Path, "offset", state->Offset);
    p->current_.Store(state);
    // Marks the loaded state as already stored, so the ticker writes nothing until a commit
    // changes it.
    p->stored_ = state;
  }
  resumePoint* raw = p.get();
  auto ticker = sinkkit::CreateTicker(
      kResumePointSaveInterval, [raw] { raw->save(); }, clock);
  if (ticker.ok()) {
    p->saver_ = std::move(*ticker);
  } else {
    // Without the ticker the state is still written, but only by Close.
    log::Warn("Failed to start the restore resume point saver", "error", ticker.status());
  }
  return p;
}

void resumePoint::save() {
  if (config_ == nullptr) return;
  // Loaded once, so the state written and the one remembered in stored_ are the same even if a
  // commit replaces current_ meanwhile.
  std::shared_ptr<const data::RestoreState> cur = current_.Load();
  if (cur == nullptr || cur == stored_ || (stored_ != nullptr && *cur == *stored_)) return;
  base::Status s = config_->SetRestoreState(*cur);
  if (!s.ok()) {
    log::Warn("Failed to store the restore resume point", "error", s);
    // stored_ stays as it was, so the next tick tries this state again.
    return;
  }
  stored_ = std::move(cur);
}

void resumePoint::StopSaver() {
  // saver_ is null for a point kept in memory and when the ticker failed to start. The destructor
  // calls this again after Close or Clear, so closing the ticker must be repeatable.
  if (saver_ != nullptr) saver_->Close();
}

void resumePoint::Close() {
  if (config_ == nullptr) return;
  // The ticker stops before the last save because both use stored_, and no lock is taken around it
  // here.
  StopSaver();
  save();
}

void resumePoint::Clear() {
  // Emptied before the ticker stops, so that a tick starting from here on finds nothing to save
  // and cannot write the old state back after the reset.
  current_.Store(nullptr);
  if (config_ == nullptr) return;
  StopSaver();
  stored_.reset();
  base::Status s = config_->ResetRestoreState();
  if (!s.ok()) log::Warn("Failed to clear the restore resume point", "error", s);
}

RestoreRunState::RestoreRunState(RestoreRequest req, resumePoint& p, bool purging_on,
                                 const data::RestoreState* resume, const base::Clock& clk)
    : request(std::move(req)), point(p), purging(purging_on), clock(clk) {
  const uint64_t progress = resume != nullptr ? resume->Progress : 0;
  const uint64_t offset = resume != nullptr ? resume->Offset : 0;
  // Progress covers the bytes before the active entry and Offset those inside it. With Progress
  // 1000 and Offset 200 the total resumes at 1200, while committedProgress restarts at 1000,
  // because each commit stores the offset separately.
  totalProgress = progress + offset;
  restoredFiles = resume != nullptr ? resume->Files : 0;
  activeFile.Store(resume != nullptr ? resume->Path : std::string());
  storageToken.Store(request.AccessToken);
  committedProgress = progress;
  lastProgressBytes = progress + offset;
  const base::Duration elapsed{resume != nullptr ? resume->Elapsed : 0};
  // Moved back by the time already spent, so Elapsed adds up over the runs and leaves out the
  // pause between them.
  startTime = clock.Now().Add(-elapsed);
}

void RestoreRunState::updateProgress(std::string_view path, uint64_t n) {
  // Progress withdraws an error recorded earlier, even when n is 0.
  restoreError.Store(base::OkStatus());
  totalProgress.fetch_add(n);
  activeFile.Store(std::string(path));
}

void RestoreRunState::commitProgress(const datatransport::File& file, uint64_t offset,
                                     uint64_t progress) {
  // `progress` is what to add to the committed sum, while `offset` replaces the former one. From
  // 1000, a commit with offset 300 and progress 0 stores 1000 and 300, and a resume then starts at
  // 1300.
  committedProgress += progress;
  // A new object for each commit, since save() may still be reading the previous one.
  auto state = std::make_shared<data::RestoreState>();
  state->RestoreID = request.RestoreID;
  state->Path = backedUpPath(file);
  state->Offset = offset;
  state->Progress = committedProgress;
  state->Files = restoredFiles.load();
  state->Elapsed = clock.Now().Sub(startTime).count();
  point.Commit(std::move(state));
}

}  // namespace agent::tasks
