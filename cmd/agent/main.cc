// The agent: the backup service's resident program.
#include "pkg/controldb/controldb.h"
#include "pkg/sinkkit/log/log.h"

int main() {
  controldb::RunStartupChecks();
  sinkkit::log::Info("Agent runtime is not built yet");
  return 0;
}
