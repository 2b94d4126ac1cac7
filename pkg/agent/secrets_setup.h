// The agent's secret vault: the file "keychain" in the key-store folder "keychain" of the base
// folder, with its lock file beside it.
#ifndef ORVEL_PKG_AGENT_SECRETS_SETUP_H_
#define ORVEL_PKG_AGENT_SECRETS_SETUP_H_

#include <memory>
#include <string_view>

#include "pkg/agent/data/agent_config.h"
#include "pkg/agent/data/agent_secrets.h"
#include "pkg/base/status.h"

namespace agent {

// Creates the key-store folder (and missing parents) with mode 0700 (an existing folder keeps
// its mode) and returns the secrets over the vault in it; the vault file is made by the first
// write. Fails with "failed to create keychain directory - ...".
base::Result<data::AgentSecrets> CreateAgentSecrets(
    std::string_view base_folder = data::kBaseFolder);

}  // namespace agent

#endif  // ORVEL_PKG_AGENT_SECRETS_SETUP_H_
