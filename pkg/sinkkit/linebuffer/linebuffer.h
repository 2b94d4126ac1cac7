// A bounded list of text lines, oldest first, for lines waiting to be shipped.
#ifndef ORVEL_PKG_SINKKIT_LINEBUFFER_LINEBUFFER_H_
#define ORVEL_PKG_SINKKIT_LINEBUFFER_LINEBUFFER_H_

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/mutex.h"

namespace sinkkit::linebuffer {

// Lines are only appended at the end and only removed from the front, so a task that copies n
// lines and later cuts n lines removes exactly the lines it copied, even when others added lines
// in between, as long as no other task cuts.
//
// Thread-safe: every operation holds the buffer's lock for its whole run.
class LineBuffer {
 public:
  // An empty buffer that holds at most `max_lines` lines.
  explicit LineBuffer(size_t max_lines) : max_lines_(max_lines) {}
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;

  // Appends the line when fewer than the maximum are held; otherwise drops it (the newest lines
  // are lost, the held ones stay). Returns whether the line was taken.
  bool AddLine(std::string line);
  // Copies of the oldest min(n, held) lines, oldest first; the buffer is unchanged.
  std::vector<std::string> CopyLines(size_t n) const;
  // Removes the oldest min(n, held) lines.
  void CutLines(size_t n);

 private:
  const size_t max_lines_;
  mutable base::Mutex mu_;
  std::deque<std::string> lines_ ORVEL_GUARDED_BY(mu_);
};

// A shared buffer, for the log hook that adds and the runner that ships.
std::shared_ptr<LineBuffer> NewLineBuffer(size_t max_lines);

}  // namespace sinkkit::linebuffer

#endif  // ORVEL_PKG_SINKKIT_LINEBUFFER_LINEBUFFER_H_
