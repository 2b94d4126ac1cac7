// The stored JSON form of the policy, the server configuration and the agent information, and of
// two messages that use the rest of the form (a oneof, a map, nested and repeated messages,
// timestamps, enums); the first input byte picks the message. Reading any text, and for a text
// that reads, the written form reading back to a message that writes the same text.
#include <memory>

#include "fuzz/fuzz_check.h"
#include "pkg/common/protojson.h"
#include "pkg/controlrpc/control.pb.h"

namespace {

std::unique_ptr<google::protobuf::Message> NewMessage(uint8_t which) {
  switch (which % 5) {
    case 0:
      return std::make_unique<controlrpc::BackupPolicy>();
    case 1:
      return std::make_unique<controlrpc::ServerConfig>();
    case 2:
      return std::make_unique<controlrpc::AgentInfo>();
    case 3:
      return std::make_unique<controlrpc::Task>();
    default:
      return std::make_unique<controlrpc::FinalizeBackupRequest>();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto msg = NewMessage(data[0]);
  if (!common::UnmarshalJSON(FuzzText(data + 1, size - 1), msg.get()).ok()) return 0;
  auto written = common::MarshalJSON(*msg);
  if (!written.ok()) return 0;
  (void)common::MessageHash(msg.get());

  auto again = NewMessage(data[0]);
  const base::Status read = common::UnmarshalJSON(*written, again.get());
  FUZZ_CHECK(read.ok(), *written + ": " + read.message());
  auto rewritten = common::MarshalJSON(*again);
  FUZZ_CHECK(rewritten.ok() && *rewritten == *written, *written);
  return 0;
}
