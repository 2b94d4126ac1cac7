// Test helper: what the process log says while one is alive.
#ifndef ORVEL_TESTING_UTIL_CAPTURED_LOG_H_
#define ORVEL_TESTING_UTIL_CAPTURED_LOG_H_

#include <memory>
#include <optional>
#include <string>

#include "pkg/sinkkit/log/log.h"

namespace testing_util {

// Sends the log to memory until destroyed, then back to standard output. With `level` the log
// level is set too, and put back to INFO on destruction.
class CapturedLog {
 public:
  explicit CapturedLog(std::optional<sinkkit::log::Level> level = std::nullopt);
  ~CapturedLog();
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // Everything logged so far.
  std::string Text() const;
  // Everything logged since the last Take, which it clears.
  std::string Take();

 private:
  class Writer;
  const bool set_level_;
  std::shared_ptr<Writer> writer_;
};

}  // namespace testing_util

#endif  // ORVEL_TESTING_UTIL_CAPTURED_LOG_H_
