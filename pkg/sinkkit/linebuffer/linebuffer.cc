/*
 * Keeps the lines in a deque under one mutex; adding checks the limit, while copying and cutting
 * clamp their count to what is held.
 */
#include "pkg/sinkkit/linebuffer/linebuffer.h"

#include <algorithm>
#include <iterator>

namespace sinkkit::linebuffer {

bool LineBuffer::AddLine(std::string line) {
  base::MutexLock lock(&mu_);
  // Checked under the same lock as the append, so concurrent adders cannot pass the limit
  // together.
  if (lines_.size() >= max_lines_) return false;
  lines_.push_back(std::move(line));
  return true;
}

std::vector<std::string> LineBuffer::CopyLines(size_t n) const {
  base::MutexLock lock(&mu_);
  // Clamped because an iterator past the end is undefined: n = 10 with 3 lines held copies 3.
  const auto count = static_cast<std::ptrdiff_t>(std::min(n, lines_.size()));
  return std::vector<std::string>(lines_.begin(), lines_.begin() + count);
}

void LineBuffer::CutLines(size_t n) {
  base::MutexLock lock(&mu_);
  const auto count = static_cast<std::ptrdiff_t>(std::min(n, lines_.size()));
  lines_.erase(lines_.begin(), lines_.begin() + count);
}

std::shared_ptr<LineBuffer> NewLineBuffer(size_t max_lines) {
  return std::make_shared<LineBuffer>(max_lines);
}

}  // namespace sinkkit::linebuffer
