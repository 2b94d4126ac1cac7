/*
 * Converts a backup request to and from JSON, applies its policy to volumes and paths, and manages
 * the state a run shares with its attempts. The policy works in two stages: IsVolumeIncluded makes
 * a coarse choice by mount point, and CreatePathFilter then builds the tries that decide on single
 * paths within an admitted volume. The run state cancels its context and closes its clients when
 * it is destroyed.
 */
#include "pkg/agent/tasks/backup_request.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <utility>

#include "pkg/common/protojson.h"
#include "pkg/filesystem/path.h"
#include "pkg/sinkkit/gojson.h"
#include "pkg/sinkkit/json_depth.h"
#include "pkg/sinkkit/log/log.h"
#include "pkg/tree/matcher/matcher.h"

namespace agent::tasks {

namespace {

namespace log = sinkkit::log;

// A list of patterns as the log shows lists: "[a b c]".
std::string ListText(const std::vector<std::string>& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

base::Status BadRequestJSON(std::string_view what) {
  return base::Status::FromKind(base::kInvalidArgument,
                                "failed to parse backup request: " + std::string(what));
}

}  // namespace

// The string fields are written without a check each; w.status() is read once at the end, before
// the text is taken.
base::Result<std::string> BackupRequest::ToJSON() const {
  sinkkit::gojson::Writer w;
  w.BeginObject();
  w.StringField("commander", CommanderHost);
  w.StringField("storage", StorageHost);
  w.StringField("token", AccessToken);
  w.StringField("agentID", AgentID);
  w.StringField("backupID", BackupID);
  w.StringField("key", EncryptionKey);
  // Leaves the writer expecting a value, which the policy message then supplies.
  w.Key("policy");
  RETURN_IF_ERROR(common::WriteMessageJSON(w, Policy));
  w.EndObject();
  RETURN_IF_ERROR(w.status());
  return w.Take();
}

base::Result<BackupRequest> BackupRequest::FromJSON(std::string_view text) {
  // Before anything recurses over the text: writing "policy" back out below recurses per level.
  if (base::Status st = sinkkit::gojson::CheckNesting(text); !st.ok()) {
    return BadRequestJSON(st.message());
  }
  // With exceptions turned off, bad text yields a discarded value, which the next line tests.
  nlohmann::json obj = nlohmann::json::parse(text, nullptr, false);
  if (obj.is_discarded() || !obj.is_object()) return BadRequestJSON("not a JSON object");
  BackupRequest r;
  // Each key is paired with a pointer into r, so one loop applies the same rules to all six:
  // absent or null keeps the empty string, and another non-string type is an error.
  const std::pair<const char*, std::string*> texts[] = {
      {"commander", &r.CommanderHost}, {"storage", &r.StorageHost}, {"token", &r.AccessToken},
      {"agentID", &r.AgentID},         {"backupID", &r.BackupID},   {"key", &r.EncryptionKey}};
  for (const auto& [key, field] : texts) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) continue;
    if (!it->is_string())
      return BadRequestJSON(fmt::format("value of \"{}\" is not a string", key));
    *field = it->get<std::string>();
  }
  if (auto it = obj.find("policy"); it != obj.end()) {
    // The policy is turned back into text because the protobuf JSON reader takes text, not a
    // parsed tree.
    RETURN_IF_ERROR(common::UnmarshalJSON(it->dump(), &r.Policy));
  }
  return r;
}

// Exclusions are tested first and so win over inclusions. Only an exact match counts there:
// excluding "/data/a" does not keep out the volume at "/data", it is left to the path filter.
bool BackupRequest::IsVolumeIncluded(std::string_view mountpoint) const {
  const std::string mount = filesystem::GetComparablePath(mountpoint);
  for (const std::string& exclusion : Policy.exclusions()) {
    if (filesystem::GetComparablePath(exclusion) == mount) return false;
  }
  if (Policy.inclusions().empty()) return true;
  for (const std::string& inclusion : Policy.inclusions()) {
    const std::string p = filesystem::GetComparablePath(inclusion);
    if (p == mount || p.starts_with("*") || p.starts_with(mount)) return true;
  }
  return false;
}

tree::PathFilter BackupRequest::CreatePathFilter(std::string_view mountpoint) const {
  const std::vector<std::string> policy_inclusions(Policy.inclusions().begin(),
                                                   Policy.inclusions().end());
  const std::vector<std::string> policy_exclusions(Policy.exclusions().begin(),
                                                   Policy.exclusions().end());
  const std::vector<std::string> inclusions =
      tree::GetRelativeInclusions(mountpoint, policy_inclusions);
  std::vector<std::string> exclusions = filesystem::GetRelativePaths(mountpoint, policy_exclusions);
  const std::vector<std::string> defaults =
      filesystem::GetRelativePaths(mountpoint, tree::DefaultExclusions());
  // Logged before the defaults are merged into the exclusions, so the two lists can be told apart.
  log::Debug("Loaded backup filters", "inclusions", ListText(inclusions), "exclusions",
             ListText(exclusions), "defaults", ListText(defaults));

  tree::PathFilter filter;
  // Tests the policy's own list, not the relative one: with inclusions that all lie on other
  // volumes the trie is empty but still set, which differs from a policy without inclusions.
  if (!policy_inclusions.empty()) {
    filter.Include =
        std::make_shared<tree::matcher::PathTrie>(tree::matcher::NewPathTrie(inclusions));
  }
  exclusions.insert(exclusions.end(), defaults.begin(), defaults.end());
  filter.Exclude =
      std::make_shared<tree::matcher::PathTrie>(tree::matcher::NewPathTrie(exclusions));
  return filter;
}

BackupRunState::BackupRunState(const base::Context& ctx) {
  std::tie(backupCtx, backupCancel) = base::WithCancel(ctx);
}

// Cancelling comes first, so that work under the backup context is told to stop before its clients
// close. Either client may be null if the run ended before creating it.
BackupRunState::~BackupRunState() {
  backupCancel();
  if (commander) (void)commander->Close();  // always OK
  if (storage) (void)storage->Close();
}

// Looks up with find, so asking about an unknown volume adds no entry to the table.
datatransport::BackupType BackupRunState::BackupTypeOf(const std::string& guid) const {
  const auto& table = createReply.volume_backup_types().map();
  auto it = table.find(guid);
  return it == table.end() ? datatransport::IGNORE : it->second;
}

// Adds or overwrites the entry in the stored reply itself, so later BackupTypeOf calls return the
// new type.
void BackupRunState::SetBackupType(const std::string& guid, datatransport::BackupType type) {
  (*createReply.mutable_volume_backup_types()->mutable_map())[guid] = type;
}

}  // namespace agent::tasks
