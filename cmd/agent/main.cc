// The agent: the backup service's resident program.
#include <string>
#include <vector>

#include "pkg/agent/program.h"
#include "pkg/agent/status/status.h"
#include "pkg/controldb/controldb.h"
#include "pkg/daemon/crash.h"
#include "pkg/security/fips.h"
#include "pkg/sinkkit/log/log.h"

namespace {

// Stands in for the agent's run until its executer is built: reports the cryptographic module's
// approved mode (a module that cannot serve it stops the agent), then idles until the daemon
// frame stops it.
base::Status RunUntilStopped(const base::Context& ctx, const agent::AgentRunRequest&) {
  ASSIGN_OR_RETURN(const bool fips, security::CheckFipsMode());
  sinkkit::log::Info("Starting agent execution loop", "version", agent::status::kAgentVersion,
                     "fips", fips);
  ctx.Wait();
  return base::OkStatus();
}

}  // namespace

int main(int argc, char** argv) {
  daemon_frame::InstallCrashHandler();
  controldb::RunStartupChecks();
  return agent::Main(std::vector<std::string>(argv, argv + argc), {.run = RunUntilStopped});
}
