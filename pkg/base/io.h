// Byte sinks shared by the logging, bundling and upload code.
#ifndef ORVEL_PKG_BASE_IO_H_
#define ORVEL_PKG_BASE_IO_H_

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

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

// Owns a file descriptor and closes it on destruction. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) Reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held (if any) and takes `fd`.
  void Reset(int fd = -1);
  // Closes now and returns close(2)'s result (0, or -1 with errno set): a late write error on
  // some file systems shows only here.
  int Close();

 private:
  int fd_ = -1;
};

// Writes all of `data` to `fd`, retrying short writes and EINTR; errors name `path`.
Status WriteAll(int fd, std::string_view data, std::string_view path);

// Replaces the file at `path` with `data` in one step: a temporary file "<path>.tmp" in the same
// folder, created without following links and with `mode`, is written, flushed to disk and
// renamed over `path`, then the folder is flushed. On failure the temporary file is removed and
// `path` keeps its old content. Writers of one path must be serialised by the caller.
Status WriteFileAtomically(const std::string& path, std::string_view data, mode_t mode);

// The text of errno for messages of the form "open(/x/y) - No such file or directory".
std::string ErrnoText(int err);
// "<call>(<path>) - <errno text>", kind kNotFound for ENOENT, kPermissionDenied for EACCES/EPERM,
// kAlreadyExists for EEXIST.
Status ErrnoStatus(std::string_view call, std::string_view path, int err);

}  // namespace base

#endif  // ORVEL_PKG_BASE_IO_H_
