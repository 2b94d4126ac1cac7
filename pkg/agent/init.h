// Initialisation: the start function of both agent modes. It brings the stored state into the
// shape the agent's run expects before anything talks to the backup service.
#ifndef ORVEL_PKG_AGENT_INIT_H_
#define ORVEL_PKG_AGENT_INIT_H_

#include <functional>
#include <string>
#include <vector>

#include "pkg/agent/data/agent_config.h"
#include "pkg/agent/run_request.h"
#include "pkg/base/context.h"
#include "pkg/base/status.h"
#include "pkg/filesystem/volumes.h"

namespace agent {

// Init finished and the request asked to stop there. Compare with base::Is.
inline constexpr base::Kind kErrInitDone{"initialization done"};

struct InitOptions {
  // The installed base folder (data folder, key store).
  std::string base_folder = std::string(data::kBaseFolder);
  // Lists the volumes whose tracking folders a clean-up removes.
  std::function<base::Result<std::vector<filesystem::Volume>>()> get_volumes = [] {
    return filesystem::GetVolumes();
  };
};

// In order: opens the configuration database and the secret vault; takes the agent ID from the
// settings, or restores it from the vault's copy when the settings have none ("Recovered agent ID
// from secrets"); with CleanUp, deletes every setting, the vault's agent-ID copy and the keys,
// removes the tracking folder of every volume (failures to list volumes or to remove a folder are
// logged at WARN and passed over) and forgets the agent ID; applies the seed file's whitelisted
// settings; stores the registration address and token given on the command line; stores a
// customer encryption key only while the agent ID is empty (an enrolled agent's key cannot be
// changed); with Init, returns kErrInitDone here; makes a new key pair when the agent ID is
// empty; copies the agent ID to the vault and drops the "preserve_agent_id" marker when set.
//
// Returns OK, kErrInitDone, or the first failure wrapped as "failed to <step> - <cause>". Steps
// done before a failure stay done. The database is closed on every way out. Blocking; not to be
// run beside another Init on the same base folder. `ctx` is not consulted.
base::Status Init(const base::Context& ctx, const AgentRunRequest& req,
                  const InitOptions& options = {});

}  // namespace agent

#endif  // ORVEL_PKG_AGENT_INIT_H_
