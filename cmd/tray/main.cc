// The tray: the desktop status icon and the status command line.
#include "pkg/sinkkit/log/log.h"

int main() {
  sinkkit::log::Info("Tray is not built yet");
  return 0;
}
