// The agent: the backup service's resident program.
#include "pkg/sinkkit/log/log.h"

int main() {
  sinkkit::log::Info("Agent runtime is not built yet");
  return 0;
}
