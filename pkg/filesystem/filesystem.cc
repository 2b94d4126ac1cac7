#include "pkg/filesystem/filesystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "pkg/base/io.h"
#include "pkg/filesystem/internal/base_filesystem.h"
#include "pkg/filesystem/path.h"

namespace filesystem {
namespace {

#ifndef SYS_listxattrat
#define SYS_listxattrat 465  // the same number on every architecture (Linux 6.13)
#endif

// Kernels before 6.13 lack the call: once it answers ENOSYS it is not tried again.
std::atomic<bool> listxattrat_missing{false};

// The size of the attribute listing of `name` in `dirfd`, the entry itself (never a link's
// target); -1 with errno set where the kernel cannot say so.
ssize_t ListedXattrBytes(int dirfd, const char* name) {
  if (listxattrat_missing.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return -1;
  }
  const long n = ::syscall(SYS_listxattrat, dirfd, name, AT_SYMLINK_NOFOLLOW, nullptr, 0);
  if (n < 0 && errno == ENOSYS) listxattrat_missing.store(true, std::memory_order_relaxed);
  return n;
}

// Whether `name` in `dirfd` is still the entry `seen` describes, unchanged.
bool SameEntry(int dirfd, const char* name, const struct stat& seen) {
  struct stat now;
  return ::fstatat(dirfd, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_ino == seen.st_ino &&
         now.st_dev == seen.st_dev && now.st_mode == seen.st_mode &&
         now.st_ctim.tv_sec == seen.st_ctim.tv_sec && now.st_ctim.tv_nsec == seen.st_ctim.tv_nsec;
}

class OsFile final : public FileReadWriter {
 public:
  OsFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~OsFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  OsFile(const OsFile&) = delete;
  OsFile& operator=(const OsFile&) = delete;

  base::Status Close() override {
    if (fd_ < 0) return base::ErrnoStatus("close", path_, EBADF);
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && errno != EINTR) return base::ErrnoStatus("close", path_, errno);
    return base::Status();
  }

  base::Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      const ssize_t r = ::read(fd_, buf, n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno == EINTR) continue;
      return base::ErrnoStatus("read", path_, errno);
    }
  }

  base::Result<size_t> ReadAt(char* buf, size_t n, int64_t offset) override {
    size_t done = 0;
    while (done < n) {
      const ssize_t r = ::pread(fd_, buf + done, n - done, static_cast<off_t>(offset + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        return base::ErrnoStatus("pread", path_, errno);
      }
      if (r == 0) break;
      done += static_cast<size_t>(r);
    }
    return done;
  }

  base::Status Write(std::string_view data) override {
    while (!data.empty()) {
      const ssize_t r = ::write(fd_, data.data(), data.size());
      if (r < 0) {
        if (errno == EINTR) continue;
        return base::ErrnoStatus("write", path_, errno);
      }
      data.remove_prefix(static_cast<size_t>(r));
    }
    return base::Status();
  }

  base::Status WriteAt(std::string_view data, int64_t offset) override {
    while (!data.empty()) {
      const ssize_t r = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(offset));
      if (r < 0) {
        if (errno == EINTR) continue;
        return base::ErrnoStatus("pwrite", path_, errno);
      }
      data.remove_prefix(static_cast<size_t>(r));
      offset += r;
    }
    return base::Status();
  }

  base::Status Truncate(int64_t size) override {
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
      return base::ErrnoStatus("truncate", path_, errno);
    }
    return base::Status();
  }

 private:
  int fd_;
  const std::string path_;
};

}  // namespace

std::unique_ptr<FileReadWriter> NewFileReadWriter(base::UniqueFd fd, std::string path) {
  return std::make_unique<OsFile>(fd.release(), std::move(path));
}

namespace {

base::Result<int> OpenFd(const std::string& path, int flag, mode_t perm,
                         std::string_view call = "open") {
  for (;;) {
    const int fd = ::open(path.c_str(), flag | O_CLOEXEC, perm);
    if (fd >= 0) return fd;
    if (errno == EINTR) continue;
    return base::ErrnoStatus(call, path, errno);
  }
}

// Opens `resolved`, a path resolved beneath `prefix`, without following a symbolic link anywhere
// below the prefix (the prefix itself, and the view's root, are followed). Between listing and
// reading, a user could swap a folder on the way for a link to a place they may not read. A path
// outside the prefix (through "..") or the global view (empty prefix) is opened as it is.
// Failures name `call`.
base::Result<int> OpenBeneath(const std::string& prefix, const std::string& resolved, int flag,
                              std::string_view call = "open") {
  if (prefix.empty()) return OpenFd(resolved, flag, 0, call);
  const std::string root = CleanPath(prefix);
  std::string rest;
  if (root == "/") {
    if (resolved.starts_with("/")) rest = resolved.substr(1);
  } else if (root == ".") {
    if (resolved != ".." && !resolved.starts_with("../") && !resolved.starts_with("/")) {
      rest = resolved;
    }
  } else if (resolved.starts_with(root + "/")) {
    rest = resolved.substr(root.size() + 1);
  }
  if (rest.empty() || rest == ".") return OpenFd(resolved, flag, 0, call);
  const int dirfd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return base::ErrnoStatus(call, resolved, errno);
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flag | O_CLOEXEC);
  how.resolve = RESOLVE_NO_SYMLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dirfd, rest.c_str(), &how, sizeof how);
    if (fd >= 0) {
      ::close(dirfd);
      return static_cast<int>(fd);
    }
    const int err = errno;
    if (err == EINTR) continue;
    ::close(dirfd);
    // A kernel without openat2: the final component is still not followed where asked.
    if (err == ENOSYS) return OpenFd(resolved, flag, 0, call);
    return base::ErrnoStatus(call, resolved, err);
  }
}

}  // namespace

base::Result<DirPtr> OpenDirectoryAt(int dirfd, const std::string& name, const std::string& shown) {
  const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::ErrnoStatus("open", shown, errno);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    return base::ErrnoStatus("readdirent", shown, err);
  }
  return DirPtr(dir);
}

base::Status ForEachListed(DIR* dir, const std::string& resolved,
                           const std::function<base::Status(const struct dirent&)>& each) {
  for (;;) {
    errno = 0;
    const struct dirent* de = ::readdir(dir);
    if (de == nullptr) {
      if (errno != 0) return base::ErrnoStatus("readdirent", resolved, errno);
      return base::Status();
    }
    const std::string_view name = de->d_name;
    if (name == "." || name == "..") continue;
    RETURN_IF_ERROR(each(*de));
  }
}

namespace {

// Opens `resolved` below `prefix` for listing. O_DIRECTORY: an entry swapped for a named pipe or
// a device is refused instead of opened (a pipe without a writer would block the walk for good).
base::Result<DirPtr> OpenDirectoryBeneath(const std::string& prefix, const std::string& resolved) {
  ASSIGN_OR_RETURN(const int fd, OpenBeneath(prefix, resolved, O_RDONLY | O_DIRECTORY));
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    return base::ErrnoStatus("readdirent", resolved, err);
  }
  return DirPtr(dir);
}

class BaseFilesystem final : public Filesystem {
 public:
  explicit BaseFilesystem(std::unique_ptr<internal::FilesystemAccess> access)
      : access_(std::move(access)) {}

  base::Status Close() override { return access_->Close(); }

  base::Status CreateAll(std::string_view path, mode_t perm) override {
    const std::string p = access_->Resolve(path);
    // Walk down from the longest existing ancestor, making each missing element.
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return base::Status();
      return base::ErrnoStatus("mkdir", p, ENOTDIR);
    }
    std::string prefix;
    size_t i = 0;
    while (i <= p.size()) {
      size_t j = p.find('/', i);
      if (j == std::string::npos) j = p.size();
      prefix = p.substr(0, j);
      i = j + 1;
      if (prefix.empty() || prefix == "/") continue;
      if (::mkdir(prefix.c_str(), perm) == 0) continue;
      const int err = errno;
      if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return base::ErrnoStatus("mkdir", prefix, err);
    }
    return base::Status();
  }

  base::Status CreateLink(std::string_view path, std::string_view target) override {
    const std::string p = access_->Resolve(path);
    const std::string t(target);
    for (;;) {
      if (::symlinkat(t.c_str(), AT_FDCWD, p.c_str()) == 0) return base::Status();
      if (errno == EINTR) continue;
      return base::ErrnoStatus("symlink", fmt::format("{} {}", t, p), errno);
    }
  }

  base::Result<FileInfo> GetFileMetadata(std::string_view path, WhichMetadata which) override {
    const std::string p = access_->Resolve(path);
    // Everything is read through one handle of the entry, opened beneath the prefix without
    // following a link on the way: owner, times, link target, attributes and ACL of a file that
    // a folder swapped for a link leads to never enter a backup in the entry's name.
    ASSIGN_OR_RETURN(const int fd, OpenBeneath(access_->Prefix(), p, O_PATH | O_NOFOLLOW, "lstat"));
    const base::UniqueFd handle(fd);
    return NativeFilesystemMetadata::GetFileMetadataAt(fd, p, which);
  }

  base::Result<SizeInfo> GetSizeInfo() override {
    return base::Status::FromKind(base::kUnsupported);
  }

  bool IsAvailable() override { return true; }

  base::Result<std::unique_ptr<FileReadWriter>> OpenFile(std::string_view path, int flag,
                                                         mode_t perm) override {
    const std::string p = access_->Resolve(path);
    ASSIGN_OR_RETURN(const int fd, OpenFd(p, flag, perm));
    return std::unique_ptr<FileReadWriter>(std::make_unique<OsFile>(fd, p));
  }

  base::Status ReadDirectory(std::string_view path, WhichMetadata which,
                             std::vector<FileInfo>& entries) override {
    entries.clear();
    const std::string p = access_->Resolve(path);
    ASSIGN_OR_RETURN(const DirPtr opened, OpenDirectoryBeneath(access_->Prefix(), p));
    DIR* const dir = opened.get();

    std::vector<std::pair<std::string, struct stat>> listed;
    RETURN_IF_ERROR(ForEachListed(dir, p, [&](const struct dirent& de) {
      struct stat st;
      if (::fstatat(::dirfd(dir), de.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return base::Status();  // vanished since the listing
        return base::ErrnoStatus("lstat", JoinPath(p, de.d_name), errno);
      }
      listed.emplace_back(std::string(de.d_name), st);
      return base::Status();
    }));
    // What the listing's lstat cannot give is read through a handle of each entry, opened in
    // the listed directory without following it.
    const bool stat_only =
        !which.Has(MetadataLink) && !which.Has(MetadataACL) && !which.Has(MetadataXAttrs);
    for (const auto& [name, st] : listed) {
      const std::string entry = JoinPath(p, name);
      if (stat_only) {
        entries.push_back(NativeFilesystemMetadata::fileInfoFromOSInfo(st, name));
        continue;
      }
      const base::UniqueFd handle(
          ::openat(::dirfd(dir), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!handle.valid()) {
        if (errno == ENOENT) continue;  // vanished since the listing
        return base::ErrnoStatus("lstat", entry, errno);
      }
      auto info = NativeFilesystemMetadata::GetFileMetadataAt(handle.get(), entry, which);
      if (!info.ok()) return info.status();
      entries.push_back(std::move(*info));
    }
    return base::Status();
  }

  base::Status ReadDirectoryWith(std::string_view path, WhichMetadata which,
                                 const std::function<bool(const FileInfo&)>& want,
                                 std::vector<ListedEntry>& entries) override {
    entries.clear();
    const std::string p = access_->Resolve(path);
    ASSIGN_OR_RETURN(const DirPtr opened, OpenDirectoryBeneath(access_->Prefix(), p));
    DIR* const dir = opened.get();
    std::vector<std::pair<std::string, unsigned char>> names;  // with the listing's type
    RETURN_IF_ERROR(ForEachListed(dir, p, [&](const struct dirent& de) {
      names.emplace_back(de.d_name, de.d_type);
      return base::Status();
    }));
    // Each entry once: a handle opened in the listed directory without following it, one lstat
    // through it, and (when wanted) the rest read through the same handle. A regular file or a
    // folder is opened for reading where it may be, so that its attributes are listed through the
    // handle itself; anything else (or one that may not be opened so) gets an O_PATH handle, read
    // through /proc. Non-blocking: an entry swapped for a pipe since the listing does not stall.
    //
    // A regular file or folder without attributes (most of them) needs no handle: an lstat and an
    // attribute listing by name in the listed directory, neither following a link, say all there
    // is. A second lstat shows the listing was of the entry the first one saw (same inode, and no
    // attribute set since, which would have moved its change time). The handle is opened only
    // when the listing names something, cannot be had, or the entry changed in between.
    const bool extras = which.Has(MetadataACL) || which.Has(MetadataXAttrs);
    entries.reserve(names.size());
    for (auto& [name, type] : names) {
      if (type == DT_REG || type == DT_DIR) {
        struct stat st;
        if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;  // vanished since the listing
          return base::ErrnoStatus("lstat", JoinPath(p, name), errno);
        }
        if ((S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) &&
            (!extras || (ListedXattrBytes(::dirfd(dir), name.c_str()) == 0 &&
                         SameEntry(::dirfd(dir), name.c_str(), st)))) {
          ListedEntry e;
          e.info = NativeFilesystemMetadata::fileInfoFromOSInfo(st, name);
          e.wanted = want(e.info);
          entries.push_back(std::move(e));
          continue;
        }
      }
      base::UniqueFd handle;
      bool readable = false;
      if (type == DT_REG || type == DT_DIR) {
        handle.Reset(::openat(::dirfd(dir), name.c_str(),
                              O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        readable = handle.valid();
        if (!readable && errno == ENOENT) continue;  // vanished since the listing
      }
      if (!readable) {
        handle.Reset(::openat(::dirfd(dir), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      }
      struct stat st;
      if (!handle.valid() || ::fstatat(handle.get(), "", &st, AT_EMPTY_PATH) != 0) {
        if (errno == ENOENT) continue;  // vanished since the listing
        return base::ErrnoStatus("lstat", JoinPath(p, name), errno);
      }
      ListedEntry e;
      e.info = NativeFilesystemMetadata::fileInfoFromOSInfo(st, name);
      e.wanted = want(e.info);
      if (e.wanted) {
        auto info = readable ? NativeFilesystemMetadata::GetFileMetadataOpen(
                                   handle.get(), st, JoinPath(p, name), which)
                             : NativeFilesystemMetadata::GetFileMetadataAt(
                                   handle.get(), st, JoinPath(p, name), which);
        if (info.ok()) {
          e.info = std::move(*info);
        } else {
          e.err = info.status();
          e.info = FileInfo{};
          e.info.Name = std::move(name);
        }
      }
      entries.push_back(std::move(e));
    }
    return base::Status();
  }

  base::Result<std::unique_ptr<FileReader>> ReadFile(std::string_view path) override {
    const std::string p = access_->Resolve(path);
    ASSIGN_OR_RETURN(const int fd,
                     OpenBeneath(access_->Prefix(), p, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
    auto file = std::make_unique<OsFile>(fd, p);
    struct stat st;
    if (::fstat(fd, &st) != 0) return base::ErrnoStatus("fstat", p, errno);
    if (!S_ISREG(st.st_mode)) {
      return base::Status::FromKind(base::kInvalidArgument,
                                    fmt::format("open({}) - not a regular file", p));
    }
    // Back to blocking reads now that the entry is known to be a regular file.
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return std::unique_ptr<FileReader>(std::move(file));
  }

  base::Status RemoveAll(std::string_view path) override {
    const std::string p = access_->Resolve(path);
    std::error_code ec;
    std::filesystem::remove_all(p, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return base::ErrnoStatus("unlinkat", p, ec.value());
    }
    return base::Status();
  }

  base::Status SetFileMetadata(std::string_view path, WhichMetadata which,
                               const FileMetadata& md) override {
    const std::string p = access_->Resolve(path);
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return base::ErrnoStatus("lstat", p, errno);
    return NativeFilesystemMetadata::SetFileMetadata(p, which, md);
  }

 private:
  const std::unique_ptr<internal::FilesystemAccess> access_;
};

class GlobalAccess final : public internal::FilesystemAccess {
 public:
  std::string Resolve(std::string_view path) const override { return std::string(path); }
};

class RelativeAccess final : public internal::FilesystemAccess {
 public:
  explicit RelativeAccess(std::string prefix) : prefix_(std::move(prefix)) {}
  std::string Resolve(std::string_view path) const override {
    return ResolveRelative(prefix_, path);
  }
  std::string Prefix() const override { return prefix_; }

 private:
  const std::string prefix_;
};

}  // namespace

std::string ResolveRelative(std::string_view prefix, std::string_view path) {
  if (CleanPath(path) == ".") {
    std::string root(prefix);
    if (root.empty() || root.back() != '/') root.push_back('/');
    return root;
  }
  return JoinPath(prefix, path);
}

namespace internal {
std::shared_ptr<Filesystem> NewBaseFilesystem(std::unique_ptr<FilesystemAccess> access) {
  return std::make_shared<BaseFilesystem>(std::move(access));
}
}  // namespace internal

base::Result<std::shared_ptr<Filesystem>> CreateGlobalFilesystem() {
  return internal::NewBaseFilesystem(std::make_unique<GlobalAccess>());
}

std::shared_ptr<Filesystem> CreateRelativeFilesystem(std::string_view mountpoint) {
  return internal::NewBaseFilesystem(std::make_unique<RelativeAccess>(std::string(mountpoint)));
}

base::Status Filesystem::ReadDirectoryWith(std::string_view path, WhichMetadata which,
                                           const std::function<bool(const FileInfo&)>& want,
                                           std::vector<ListedEntry>& entries) {
  entries.clear();
  std::vector<FileInfo> listed;
  RETURN_IF_ERROR(ReadDirectory(path, MetadataStat, listed));
  entries.reserve(listed.size());
  for (FileInfo& l : listed) {
    ListedEntry e;
    e.wanted = want(l);
    if (e.wanted) {
      auto info = GetFileMetadata(std::string(path) + "/" + l.Name, which);
      if (info.ok()) {
        e.info = std::move(*info);
      } else {
        e.err = info.status();
        e.info.Name = std::move(l.Name);
      }
    } else {
      e.info = std::move(l);
    }
    entries.push_back(std::move(e));
  }
  return base::Status();
}

}  // namespace filesystem
