/*
 * Parses stored JSON into its message type and hashes that message rather than the raw text,
 * returning early with an error that names the bad stored value when parsing fails.
 */
#include "pkg/controlrpc/hashes.h"

#include "pkg/common/protojson.h"

namespace controlrpc {

base::Result<std::string> BackupPolicyHash(const std::optional<std::string_view>& stored) {
  if (!stored.has_value()) return common::MessageHash(nullptr);
  BackupPolicy policy;
  // Wrapping before the check relies on Wrap leaving an OK status OK.
  RETURN_IF_ERROR(base::Wrap(common::UnmarshalJSON(*stored, &policy), "stored backup policy"));
  return common::MessageHash(&policy);
}

base::Result<std::string> ServerConfigHash(const std::optional<std::string_view>& stored) {
  ServerConfig config;
  if (stored.has_value()) {
    RETURN_IF_ERROR(base::Wrap(common::UnmarshalJSON(*stored, &config), "stored server config"));
  }
  return common::MessageHash(&config);
}

base::Result<std::string> AgentInfoHash(const AgentInfo& info) {
  return common::MessageHash(&info);
}

}  // namespace controlrpc
