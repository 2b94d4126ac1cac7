/*
 * Swaps the process-wide log writer for one that appends to a string, and installs a writer on
 * descriptor 1 on destruction. As the setting is global, a second instance takes the output from
 * the first, and destroying either one ends the capture.
 */
#include "testing/util/captured_log.h"

#include <mutex>
#include <string_view>
#include <utility>

#include "pkg/base/io.h"

namespace testing_util {

class CapturedLog::Writer : public base::Writer {
 public:
  base::Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_.append(data);
    return base::OkStatus();
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  std::string Take() {
    std::lock_guard lock(mu_);
    // Reading and clearing under one lock means a concurrent line lands in this Take or the next,
    // never in neither.
    return std::exchange(text_, "");
  }

 private:
  std::mutex mu_;
  std::string text_;
};

CapturedLog::CapturedLog(std::optional<sinkkit::log::Level> level)
    : set_level_(level.has_value()), writer_(std::make_shared<Writer>()) {
  sinkkit::log::SetLogWriter(writer_);
  if (level) sinkkit::log::SetLogLevel(*level);
}

CapturedLog::~CapturedLog() {
  if (set_level_) sinkkit::log::SetLogLevel(sinkkit::log::LevelInfo);
  sinkkit::log::SetLogWriter(std::make_shared<base::FdWriter>(1));
}

std::string CapturedLog::Text() const { return writer_->Text(); }

std::string CapturedLog::Take() { return writer_->Take(); }

}  // namespace testing_util
