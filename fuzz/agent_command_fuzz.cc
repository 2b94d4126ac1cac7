// The status socket's request: any bytes a local client sends.
#include "fuzz/fuzz_check.h"
#include "pkg/agent/status/ipc/ipc.h"

using agent::status::ipc::ParseAgentCommand;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto cmd = ParseAgentCommand(FuzzText(data, size));
  if (!cmd.ok()) return 0;
  const std::string written = cmd->ToJSON();
  auto again = ParseAgentCommand(written);
  FUZZ_CHECK(again.ok() && again->Id == cmd->Id, written);
  return 0;
}
