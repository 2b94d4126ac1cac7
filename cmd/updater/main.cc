// The updater: checks for a newer agent package and installs it.
#include "pkg/sinkkit/log/log.h"

int main() {
  sinkkit::log::Info("Updater is not built yet");
  return 0;
}
