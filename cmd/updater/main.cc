// The updater: one self-update pass (check for a newer agent package, download it when it
// changed, install it), then exit with status 0 whatever happened.
#include "pkg/agent/updater.h"
#include "pkg/controldb/controldb.h"
#include "pkg/daemon/crash.h"

int main() {
  daemon_frame::InstallCrashHandler();
  controldb::RunStartupChecks();
  agent::RunUpdaterProgram();
  return 0;
}
