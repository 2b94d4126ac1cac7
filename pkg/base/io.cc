#include "pkg/base/io.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace base {

Status FdWriter::Write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoStatus("write", fmt::format("fd {}", fd_), errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Status();
}

std::string ErrnoText(int err) {
  char buf[256];
  return std::string(strerror_r(err, buf, sizeof(buf)));
}

Status ErrnoStatus(std::string_view call, std::string_view path, int err) {
  std::string msg = fmt::format("{}({}) - {}", call, path, ErrnoText(err));
  switch (err) {
    case ENOENT:
      return Status::FromKind(kNotFound, std::move(msg));
    case EACCES:
    case EPERM:
      return Status::FromKind(kPermissionDenied, std::move(msg));
    case EEXIST:
      return Status::FromKind(kAlreadyExists, std::move(msg));
    default:
      return Status::Error(std::move(msg));
  }
}

}  // namespace base
