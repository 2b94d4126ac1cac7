// The agent: the backup service's resident program.
#include <string>
#include <vector>

#include "pkg/agent/program.h"
#include "pkg/agent/run.h"
#include "pkg/controldb/controldb.h"
#include "pkg/daemon/crash.h"

int main(int argc, char** argv) {
  daemon_frame::InstallCrashHandler();
  controldb::RunStartupChecks();
  return agent::Main(std::vector<std::string>(argv, argv + argc),
                     {.run = [](const base::Context& ctx, const agent::AgentRunRequest& req) {
                       return agent::Run(ctx, req);
                     }});
}
