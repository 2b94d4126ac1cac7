// The updater: checks for a newer agent package and installs it.
#include "pkg/controldb/controldb.h"
#include "pkg/sinkkit/log/log.h"

int main() {
  controldb::RunStartupChecks();
  sinkkit::log::Info("Updater is not built yet");
  return 0;
}
