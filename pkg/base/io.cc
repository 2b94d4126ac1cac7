/*
 * Writes bytes to descriptors and replaces files by rename, so that a reader of the path meets
 * either the old content or the new. WriteFileAtomically holds its descriptors in UniqueFd, sends
 * the bytes through WriteAll, which FdWriter also uses, and turns a failed call into a Status
 * through ErrnoStatus.
 */
#include "pkg/base/io.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <cerrno>
#include <cstring>
#include <string>

namespace base {

Status FdWriter::Write(std::string_view data) {
  return WriteAll(fd_, data, fmt::format("fd {}", fd_));
}

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// Forgets the descriptor even when close fails, so the destructor cannot close that number again
// after another open has reused it.
int UniqueFd::Close() {
  const int rc = ::close(fd_);
  fd_ = -1;
  return rc;
}

Status WriteAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoStatus("write", path, errno);
    }
    // A write may take only part of the data: if 4 of 10 bytes go out, the next round sends the
    // other 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Status();
}

Status WriteFileAtomically(const std::string& path, std::string_view data, mode_t mode) {
  const std::string tmp = path + ".tmp";
  // A leftover temporary file would make the O_EXCL open fail, so it goes first; ENOENT only means
  // there was none.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return ErrnoStatus("unlink", tmp, errno);
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd.valid()) return ErrnoStatus("open", tmp, errno);
  // The Status argument is built before this body runs, so errno is read before unlink can change
  // it.
  auto fail = [&](Status s) {
    (void)::unlink(tmp.c_str());  // best effort: the old file is still in place
    return s;
  };
  // The umask may have narrowed the mode further than asked; set it exactly.
  if (::fchmod(fd.get(), mode) != 0) return fail(ErrnoStatus("fchmod", tmp, errno));
  if (Status s = WriteAll(fd.get(), data, tmp); !s.ok()) return fail(s);
  // The data must be on disk before the rename, or a crash could leave the final name on
  // incomplete content.
  if (::fsync(fd.get()) != 0) return fail(ErrnoStatus("fsync", tmp, errno));
  if (fd.Close() != 0) return fail(ErrnoStatus("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(ErrnoStatus("rename", path, errno));
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // A bare name such as "vault" has an empty parent, so the current folder is the one flushed.
  const std::string dir = parent.empty() ? std::string(".") : parent.string();
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd.valid()) return ErrnoStatus("open", dir, errno);
  if (::fsync(dfd.get()) != 0) return ErrnoStatus("fsync", dir, errno);
  return Status();
}

std::string ErrnoText(int err) {
  char buf[256];
  // Relies on the GNU strerror_r, which returns a pointer to the text and may leave buf unused.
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
