#include "pkg/agent/tasks/restore_target.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <utility>

#include "pkg/agent/tasks/restore_state.h"
#include "pkg/base/io.h"
#include "pkg/filesystem/path.h"

namespace agent::tasks {
namespace {

using filesystem::CleanPath;
using filesystem::JoinPath;

bool AtOrBelow(const std::string& path, const std::string& root) {
  if (root == "/") return path.starts_with('/');
  return path == root ||
         (path.starts_with(root) && path.size() > root.size() && path[root.size()] == '/');
}

std::vector<std::string> Split(std::string_view rel) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    if (j > i) out.emplace_back(rel.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Removes `name` in `dirfd` and everything below it, following no link and staying on `dev`.
base::Status RemoveAt(int dirfd, const std::string& name, const std::string& shown, dev_t dev) {
  struct stat st;
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return base::Status();
    return base::ErrnoStatus("lstat", shown, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return base::ErrnoStatus("unlinkat", shown, errno);
    }
    return base::Status();
  }
  if (st.st_dev != dev) return base::ErrnoStatus("unlinkat", shown, EXDEV);
  const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::ErrnoStatus("open", shown, errno);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    return base::ErrnoStatus("readdirent", shown, err);
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const struct dirent* de = ::readdir(dir);
    if (de == nullptr) break;
    const std::string_view n = de->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  base::Status result;
  for (const auto& n : names) {
    base::Status s = RemoveAt(::dirfd(dir), n, JoinPath(shown, n), dev);
    if (!s.ok() && result.ok()) result = s;
  }
  ::closedir(dir);
  RETURN_IF_ERROR(result);
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return base::ErrnoStatus("unlinkat", shown, errno);
  }
  return base::Status();
}

class TargetFilesystem final : public filesystem::FilesystemWrapper {
 public:
  TargetFilesystem(std::shared_ptr<Filesystem> inner, std::vector<std::string> roots)
      : FilesystemWrapper(std::move(inner)) {
    for (auto& r : roots) roots_.push_back(CleanPath(r));
  }

  base::Status CreateAll(std::string_view p, mode_t perm) override {
    const std::string path = CleanPath(p);
    const std::string* root = RootOf(path);
    if (root == nullptr) {
      for (const auto& r : roots_) {
        if (AtOrBelow(r, path)) return inner_->CreateAll(path, perm);
      }
      return Refused(path);
    }
    std::string name;
    ASSIGN_OR_RETURN(base::UniqueFd dir, OpenParent(path, *root, true, &name));
    if (name.empty()) return base::Status();  // "/"
    if (::mkdirat(dir.get(), name.c_str(), perm) != 0 && errno != EEXIST) {
      return base::ErrnoStatus("mkdir", path, errno);
    }
    struct stat st;
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return base::ErrnoStatus("lstat", path, errno);
    }
    if (!S_ISDIR(st.st_mode)) return base::ErrnoStatus("mkdir", path, ENOTDIR);
    return base::Status();
  }

  base::Status CreateLink(std::string_view p, std::string_view target) override {
    const std::string path = CleanPath(p);
    const std::string* root = RootOf(path);
    if (root == nullptr) return Refused(path);
    std::string name;
    ASSIGN_OR_RETURN(base::UniqueFd dir, OpenParent(path, *root, false, &name));
    const std::string t(target);
    for (;;) {
      if (::symlinkat(t.c_str(), dir.get(), name.c_str()) == 0) return base::Status();
      if (errno == EINTR) continue;
      return base::ErrnoStatus("symlink", fmt::format("{} {}", t, path), errno);
    }
  }

  base::Result<filesystem::FileInfo> GetFileMetadata(std::string_view p,
                                                     filesystem::WhichMetadata which) override {
    const std::string path = CleanPath(p);
    const std::string* root = RootOf(path);
    if (root == nullptr) return inner_->GetFileMetadata(p, which);
    std::string name;
    ASSIGN_OR_RETURN(base::UniqueFd dir, OpenParent(path, *root, false, &name));
    base::UniqueFd fd(
        ::openat(dir.get(), name.empty() ? "." : name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return base::ErrnoStatus("lstat", path, errno);
    return filesystem::NativeFilesystemMetadata::GetFileMetadataAt(fd.get(), path, which);
  }

  base::Result<std::unique_ptr<filesystem::FileReadWriter>> OpenFile(std::string_view p, int flag,
                                                                     mode_t perm) override {
    const std::string path = CleanPath(p);
    const std::string* root = RootOf(path);
    const bool writes = (flag & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0;
    if (root == nullptr) {
      if (writes) return Refused(path);
      return inner_->OpenFile(p, flag, perm);
    }
    std::string name;
    ASSIGN_OR_RETURN(base::UniqueFd dir, OpenParent(path, *root, false, &name));
    if (name.empty()) return base::ErrnoStatus("open", path, EISDIR);
    // Not truncated before the entry is known to be a regular file.
    base::UniqueFd fd;
    for (;;) {
      fd.Reset(::openat(dir.get(), name.c_str(),
                        (flag & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, perm));
      if (fd.valid() || errno != EINTR) break;
    }
    if (!fd.valid()) return base::ErrnoStatus("open", path, errno);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return base::ErrnoStatus("fstat", path, errno);
    if (!S_ISREG(st.st_mode)) {
      return base::Status::FromKind(base::kInvalidArgument,
                                    fmt::format("open({}) - not a regular file", path));
    }
    const int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl >= 0) (void)::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
    if ((flag & O_TRUNC) != 0 && ::ftruncate(fd.get(), 0) != 0) {
      return base::ErrnoStatus("truncate", path, errno);
    }
    return filesystem::NewFileReadWriter(std::move(fd), path);
  }

  base::Status RemoveAll(std::string_view p) override {
    const std::string path = CleanPath(p);
    const std::string* root = RootOf(path);
    if (root == nullptr) return Refused(path);
    std::string name;
    base::Result<base::UniqueFd> dir = OpenParent(path, *root, false, &name);
    if (!dir.ok()) {
      // A missing folder on the way: nothing to remove.
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return base::Status();
      return dir.status();
    }
    if (name.empty()) return base::ErrnoStatus("unlinkat", path, EBUSY);
    struct stat st;
    if (::fstat(dir->get(), &st) != 0) return base::ErrnoStatus("fstat", path, errno);
    return RemoveAt(dir->get(), name, path, st.st_dev);
  }

  base::Status SetFileMetadata(std::string_view p, filesystem::WhichMetadata which,
                               const filesystem::FileMetadata& md) override {
    const std::string path = CleanPath(p);
    const std::string* root = RootOf(path);
    if (root == nullptr) return Refused(path);
    std::string name;
    ASSIGN_OR_RETURN(base::UniqueFd dir, OpenParent(path, *root, false, &name));
    if (name.empty()) return inner_->SetFileMetadata(path, which, md);
    struct stat st;
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return base::ErrnoStatus("lstat", path, errno);
    }
    // The folder is the handle just opened; the entry's own name is never followed by the
    // metadata layer.
    return filesystem::NativeFilesystemMetadata::SetFileMetadata(
        fmt::format("/proc/self/fd/{}/{}", dir.get(), name), which, md);
  }

 private:
  static base::Status Refused(const std::string& path) {
    return base::Status::FromKind(kErrRestorePathRefused,
                                  fmt::format("{:?} lies outside the restore's target", path));
  }

  // The outermost root that holds `path`.
  const std::string* RootOf(const std::string& path) const {
    const std::string* best = nullptr;
    for (const auto& r : roots_) {
      if (AtOrBelow(path, r) && (best == nullptr || r.size() < best->size())) best = &r;
    }
    return best;
  }

  // A handle of the folder that holds `path` and the entry's name in it (empty for "/"). The
  // root is resolved as the system does; each folder below it is opened without following a
  // link, and made (0755) when missing and `create` is set.
  base::Result<base::UniqueFd> OpenParent(const std::string& path, const std::string& root,
                                          bool create, std::string* name) {
    if (path == "/") {
      name->clear();
      base::UniqueFd fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!fd.valid()) return base::ErrnoStatus("open", "/", errno);
      return fd;
    }
    std::string start = root;
    std::vector<std::string> parts;
    if (path == root) {
      const size_t slash = root.rfind('/');
      start = slash == 0 ? "/" : root.substr(0, slash);
      parts.push_back(root.substr(slash + 1));
    } else {
      parts = Split(std::string_view(path).substr(root == "/" ? 1 : root.size() + 1));
    }
    if (create) RETURN_IF_ERROR(inner_->CreateAll(start, 0755));
    base::UniqueFd fd(::open(start.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return base::ErrnoStatus("open", start, errno);
    *name = parts.back();
    if (parts.size() > 1) {
      // The folders on the way in one call that follows no link and stays beneath the root;
      // where it fails (a folder to make, a link in the way, a kernel without openat2), the
      // walk below makes or names it.
      std::string rel;
      for (size_t i = 0; i + 1 < parts.size(); ++i) {
        if (i > 0) rel += '/';
        rel += parts[i];
      }
      struct open_how how {};
      how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
      how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
      long folder;
      do {
        folder = ::syscall(SYS_openat2, fd.get(), rel.c_str(), &how, sizeof how);
      } while (folder < 0 && errno == EINTR);
      if (folder >= 0) {
        fd.Reset(static_cast<int>(folder));
        return fd;
      }
    }
    std::string shown = start;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      shown = JoinPath(shown, parts[i]);
      int next =
          ::openat(fd.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0 && errno == ENOENT && create) {
        if (::mkdirat(fd.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
          return base::ErrnoStatus("mkdir", shown, errno);
        }
        next = ::openat(fd.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (next < 0) {
        const int err = errno;
        base::Status s = base::ErrnoStatus("open", shown, err == ELOOP ? ENOTDIR : err);
        errno = err;
        return s;
      }
      fd.Reset(next);
    }
    return fd;
  }

  std::vector<std::string> roots_;
};

}  // namespace

std::shared_ptr<filesystem::Filesystem> NewRestoreTargetFilesystem(
    std::shared_ptr<filesystem::Filesystem> inner, std::vector<std::string> roots) {
  return std::make_shared<TargetFilesystem>(std::move(inner), std::move(roots));
}

}  // namespace agent::tasks
