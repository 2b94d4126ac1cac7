// The tray: the desktop status icon and the status command line.
#include "pkg/controldb/controldb.h"
#include "pkg/sinkkit/log/log.h"

int main() {
  controldb::RunStartupChecks();
  sinkkit::log::Info("Tray is not built yet");
  return 0;
}
