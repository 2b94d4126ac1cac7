// Byte sinks shared by the logging, bundling and upload code.
#ifndef ORVEL_PKG_BASE_IO_H_
#define ORVEL_PKG_BASE_IO_H_

#include <string_view>

#include "pkg/base/status.h"

namespace base {

// A destination for bytes. Write either takes all of `data` or fails.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status Write(std::string_view data) = 0;
};

// Writes to a file descriptor it does not own (standard output, for instance). Thread-compatible;
// a single Write is one write(2) loop, so callers serialise lines themselves.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Status Write(std::string_view data) override;

 private:
  const int fd_;
};

// The text of errno for messages of the form "open(/x/y) - No such file or directory".
std::string ErrnoText(int err);
// "<call>(<path>) - <errno text>", kind kNotFound for ENOENT, kPermissionDenied for EACCES/EPERM,
// kAlreadyExists for EEXIST.
Status ErrnoStatus(std::string_view call, std::string_view path, int err);

}  // namespace base

#endif  // ORVEL_PKG_BASE_IO_H_
