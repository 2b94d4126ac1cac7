// The three hashes a sync carries, and the policy hash of a backup approval request.
//
// Each is the content hash of a message in its stored JSON form (common::MessageHash). The
// commander compares them with its own view and answers with the changed flags of SyncReply.
// Thread-safe; no state.
#ifndef ORVEL_PKG_CONTROLRPC_HASHES_H_
#define ORVEL_PKG_CONTROLRPC_HASHES_H_

#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/status.h"
#include "pkg/controlrpc/control.pb.h"

namespace controlrpc {

// The hash of the stored policy text (the configuration value "backup_policy"): the text is
// decoded and written again, so keys that BackupPolicy does not know do not count. No stored
// policy (nullopt) hashes the text null. Fails when the stored text cannot be read back.
base::Result<std::string> BackupPolicyHash(const std::optional<std::string_view>& stored);

// The hash of the stored server settings ("server_config"), decoded and written again; no stored
// settings hash as an empty ServerConfig, the text {}. Fails when the stored text cannot be read.
base::Result<std::string> ServerConfigHash(const std::optional<std::string_view>& stored);

// The hash of agent information built for a sync.
base::Result<std::string> AgentInfoHash(const AgentInfo& info);

}  // namespace controlrpc

#endif  // ORVEL_PKG_CONTROLRPC_HASHES_H_
