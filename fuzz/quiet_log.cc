// Linked into every fuzz program: log lines are still formatted (hostile bytes go through the
// log writer's quoting) but dropped, so the fuzzer's own output stays readable and fast.
#include <memory>

#include "pkg/base/io.h"
#include "pkg/sinkkit/log/log.h"

namespace {

class DiscardWriter final : public base::Writer {
 public:
  base::Status Write(std::string_view) override { return base::OkStatus(); }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  sinkkit::log::SetLogWriter(std::make_shared<DiscardWriter>());
  sinkkit::log::SetLogLevel(sinkkit::log::LevelTrace);
  return 0;
}
