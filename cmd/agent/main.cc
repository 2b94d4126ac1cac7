// The agent: the backup service's resident program.
#include <string>
#include <utility>
#include <vector>

#include "pkg/agent/program.h"
#include "pkg/agent/run.h"
#include "pkg/agent/run_request.h"
#include "pkg/controldb/controldb.h"
#include "pkg/daemon/crash.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // The secrets are taken out of what every local user can read as soon as they are copied.
  agent::BlankSecretArguments(argc, argv);
  daemon_frame::InstallCrashHandler();
  controldb::RunStartupChecks();
  return agent::Main(std::move(args),
                     {.run = [](const base::Context& ctx, const agent::AgentRunRequest& req) {
                       return agent::Run(ctx, req);
                     }});
}
