// The status record as the tray reads it from the socket; an accepted record writes a text that
// reads back as the same text.
#include "fuzz/fuzz_check.h"
#include "pkg/agent/status/status.h"

using agent::status::AgentStatus;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto status = AgentStatus::FromJSON(FuzzText(data, size));
  if (!status.ok()) return 0;
  auto written = status->ToJSON();
  if (!written.ok()) return 0;
  auto again = AgentStatus::FromJSON(*written);
  FUZZ_CHECK(again.ok(), *written + ": " + again.status().message());
  auto rewritten = again->ToJSON();
  FUZZ_CHECK(rewritten.ok() && *rewritten == *written, *written);
  return 0;
}
