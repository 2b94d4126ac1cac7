// The tray: the status command line when started with an argument, else the status-area icon.
#include <string>
#include <vector>

#include "pkg/agent/tray/cli.h"
#include "pkg/agent/tray/client.h"
#include "pkg/agent/tray/tray.h"
#include "pkg/base/io.h"
#include "pkg/controldb/controldb.h"
#include "pkg/sinkkit/log/log.h"

namespace {

int runGUI() {
  auto requester = agent::tray::CreateIPCStatusRequester();
  base::Status st = agent::tray::CreateTrayUI(
      agent::tray::NormalIcon(), agent::tray::WarningIcon(),
      [&requester](const base::Context& ctx, agent::tray::TrayUI& ui) {
        agent::tray::PollLoop(ctx, *requester, ui);
      },
      [&requester] { requester->BackupNow(); });
  if (!st.ok()) {
    sinkkit::log::Error("Failed to start the tray icon", "error", st);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  controldb::RunStartupChecks();
  sinkkit::log::SetLogLevel(sinkkit::log::LevelInfo);
  if (argc < 2) return runGUI();
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto requester = agent::tray::CreateIPCStatusRequester();
  base::FdWriter out(1);
  return agent::tray::RunCommand(args, *requester, out);
}
