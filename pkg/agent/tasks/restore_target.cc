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
#include "pkg/base/mutex.h"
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
  base::Status result;
  {
    ASSIGN_OR_RETURN(const filesystem::DirPtr dir, filesystem::OpenDirectoryAt(dirfd, name, shown));
    std::vector<std::string> names;
    for (;;) {
      errno = 0;
      const struct dirent* de = ::readdir(dir.get());
      if (de == nullptr) break;
      const std::string_view n = de->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    for (const auto& n : names) {
      base::Status s = RemoveAt(::dirfd(dir.get()), n, JoinPath(shown, n), dev);
      if (!s.ok() && result.ok()) result = s;
    }
  }
  RETURN_IF_ERROR(result);
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return base::ErrnoStatus("unlinkat", shown, errno);
  }
  return base::Status();
}

// A handle of the regular file `name` in `dirfd`, opened with `flag` (never truncated before the
// entry is known to be a regular file), without following a final link and without blocking on
// a pipe or a device.
base::Result<std::unique_ptr<filesystem::FileReadWriter>> OpenRegularAt(int dirfd,
                                                                        const std::string& name,
                                                                        int flag, mode_t perm,
                                                                        const std::string& shown) {
  base::UniqueFd fd;
  for (;;) {
    fd.Reset(::openat(dirfd, name.c_str(), (flag & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                      perm));
    if (fd.valid() || errno != EINTR) break;
  }
  if (!fd.valid()) return base::ErrnoStatus("open", shown, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::ErrnoStatus("fstat", shown, errno);
  if (!S_ISREG(st.st_mode)) {
    return base::Status::FromKind(base::kInvalidArgument,
                                  fmt::format("open({}) - not a regular file", shown));
  }
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) (void)::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  if ((flag & O_TRUNC) != 0 && ::ftruncate(fd.get(), 0) != 0) {
    return base::ErrnoStatus("truncate", shown, errno);
  }
  return filesystem::NewFileReadWriter(std::move(fd), shown);
}

// One root of the view and the folder handle everything at or below it is reached through.
struct Root {
  std::string path;  // clean
  std::string
      anchor;  // the folder of the handle: the root itself (own path followed) or its parent
  bool follow = false;  // the root's own path is resolved as the system does
  base::Mutex mu;
  base::UniqueFd fd ORVEL_GUARDED_BY(mu);  // once valid, kept as long as the view
};

// A folder handle, borrowed from a root or owned, and the entry's name in it (empty: the folder).
struct Parent {
  base::UniqueFd owned;
  int fd = -1;
};

class TargetFilesystem final : public filesystem::FilesystemWrapper {
 public:
  TargetFilesystem(std::shared_ptr<Filesystem> inner, const RestoreRequest& req)
      : FilesystemWrapper(std::move(inner)) {
    auto add = [&](const std::string& p, bool follow) {
      auto r = std::make_unique<Root>();
      r->path = CleanPath(p);
      r->follow = follow;
      if (follow || r->path == "/") {
        r->anchor = r->path;
      } else {
        const size_t slash = r->path.rfind('/');
        r->anchor = slash == 0 || slash == std::string::npos ? "/" : r->path.substr(0, slash);
      }
      roots_.push_back(std::move(r));
    };
    if (req.Base) {
      add(*req.Base, true);
    } else {
      for (const auto& inc : req.Inclusions) add(inc, false);
    }
  }

  base::Status CreateAll(std::string_view p, mode_t perm) override {
    const std::string path = CleanPath(p);
    Root* root = RootOf(path);
    if (root == nullptr) {
      // A folder on the way to a root is made (or found) when the root's handle is.
      for (const auto& r : roots_) {
        if (AtOrBelow(r->path, path)) return Anchor(*r, true).status();
      }
      return Refused(path);
    }
    std::string name;
    ASSIGN_OR_RETURN(Parent dir, OpenParent(path, *root, true, &name));
    if (name.empty()) return base::Status();  // the root's own folder
    if (::mkdirat(dir.fd, name.c_str(), perm) != 0 && errno != EEXIST) {
      return base::ErrnoStatus("mkdir", path, errno);
    }
    struct stat st;
    if (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return base::ErrnoStatus("lstat", path, errno);
    }
    if (!S_ISDIR(st.st_mode)) return base::ErrnoStatus("mkdir", path, ENOTDIR);
    return base::Status();
  }

  base::Status CreateLink(std::string_view p, std::string_view target) override {
    const std::string path = CleanPath(p);
    Root* root = RootOf(path);
    if (root == nullptr) return Refused(path);
    std::string name;
    ASSIGN_OR_RETURN(Parent dir, OpenParent(path, *root, false, &name));
    if (name.empty()) return base::ErrnoStatus("symlink", path, EEXIST);
    const std::string t(target);
    for (;;) {
      if (::symlinkat(t.c_str(), dir.fd, name.c_str()) == 0) return base::Status();
      if (errno == EINTR) continue;
      return base::ErrnoStatus("symlink", fmt::format("{} {}", t, path), errno);
    }
  }

  base::Result<filesystem::FileInfo> GetFileMetadata(std::string_view p,
                                                     filesystem::WhichMetadata which) override {
    const std::string path = CleanPath(p);
    Root* root = RootOf(path);
    if (root == nullptr) return inner_->GetFileMetadata(p, which);
    std::string name;
    ASSIGN_OR_RETURN(Parent dir, OpenParent(path, *root, false, &name));
    base::UniqueFd fd(
        ::openat(dir.fd, name.empty() ? "." : name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return base::ErrnoStatus("lstat", path, errno);
    return filesystem::NativeFilesystemMetadata::GetFileMetadataAt(fd.get(), path, which);
  }

  base::Result<std::unique_ptr<filesystem::FileReadWriter>> OpenFile(std::string_view p, int flag,
                                                                     mode_t perm) override {
    const std::string path = CleanPath(p);
    Root* root = RootOf(path);
    const bool writes = (flag & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0;
    if (root == nullptr) {
      if (writes) return Refused(path);
      return inner_->OpenFile(p, flag, perm);
    }
    std::string name;
    ASSIGN_OR_RETURN(Parent dir, OpenParent(path, *root, false, &name));
    if (name.empty()) return base::ErrnoStatus("open", path, EISDIR);
    return OpenRegularAt(dir.fd, name, flag, perm, path);
  }

  base::Status ReadDirectory(std::string_view p, filesystem::WhichMetadata which,
                             std::vector<filesystem::FileInfo>& entries) override {
    entries.clear();
    const std::string path = CleanPath(p);
    Root* root = RootOf(path);
    if (root == nullptr) return inner_->ReadDirectory(p, which, entries);
    std::string name;
    ASSIGN_OR_RETURN(Parent parent, OpenParent(path, *root, false, &name));
    ASSIGN_OR_RETURN(const filesystem::DirPtr dir,
                     filesystem::OpenDirectoryAt(parent.fd, name.empty() ? "." : name, path));
    const bool stat_only = !which.Has(filesystem::MetadataLink) &&
                           !which.Has(filesystem::MetadataACL) &&
                           !which.Has(filesystem::MetadataXAttrs);
    const int fd = ::dirfd(dir.get());
    return filesystem::ForEachListed(dir.get(), path, [&](const struct dirent& de) -> base::Status {
      const std::string n = de.d_name;
      if (stat_only) {
        struct stat st;
        if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) return base::Status();  // vanished since the listing
          return base::ErrnoStatus("lstat", JoinPath(path, n), errno);
        }
        entries.push_back(filesystem::NativeFilesystemMetadata::fileInfoFromOSInfo(st, n));
        return base::Status();
      }
      const base::UniqueFd handle(::openat(fd, n.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!handle.valid()) {
        if (errno == ENOENT) return base::Status();
        return base::ErrnoStatus("lstat", JoinPath(path, n), errno);
      }
      ASSIGN_OR_RETURN(filesystem::FileInfo info,
                       filesystem::NativeFilesystemMetadata::GetFileMetadataAt(
                           handle.get(), JoinPath(path, n), which));
      entries.push_back(std::move(info));
      return base::Status();
    });
  }

  base::Result<std::unique_ptr<filesystem::FileReader>> ReadFile(std::string_view p) override {
    const std::string path = CleanPath(p);
    if (RootOf(path) == nullptr) return inner_->ReadFile(p);
    ASSIGN_OR_RETURN(std::unique_ptr<filesystem::FileReadWriter> f, OpenFile(path, O_RDONLY, 0));
    return std::unique_ptr<filesystem::FileReader>(std::move(f));
  }

  base::Status RemoveAll(std::string_view p) override {
    const std::string path = CleanPath(p);
    Root* root = RootOf(path);
    if (root == nullptr) return Refused(path);
    std::string name;
    base::Result<Parent> dir = OpenParent(path, *root, false, &name);
    if (!dir.ok()) {
      // A missing folder on the way: nothing to remove.
      if (base::Is(dir.status(), base::kNotFound)) return base::Status();
      return dir.status();
    }
    if (name.empty()) return base::ErrnoStatus("unlinkat", path, EBUSY);
    struct stat st;
    if (::fstat(dir->fd, &st) != 0) return base::ErrnoStatus("fstat", path, errno);
    return RemoveAt(dir->fd, name, path, st.st_dev);
  }

  base::Status SetFileMetadata(std::string_view p, filesystem::WhichMetadata which,
                               const filesystem::FileMetadata& md) override {
    const std::string path = CleanPath(p);
    Root* root = RootOf(path);
    if (root == nullptr) return Refused(path);
    std::string name;
    ASSIGN_OR_RETURN(Parent dir, OpenParent(path, *root, false, &name));
    struct stat st;
    if (::fstatat(dir.fd, name.empty() ? "." : name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return base::ErrnoStatus("lstat", path, errno);
    }
    // The folder is the handle just opened; the entry's own name is never followed by the
    // metadata layer.
    return filesystem::NativeFilesystemMetadata::SetFileMetadata(
        fmt::format("/proc/self/fd/{}/{}", dir.fd, name.empty() ? "." : name), which, md);
  }

 private:
  static base::Status Refused(const std::string& path) {
    return base::Status::FromKind(kErrRestorePathRefused,
                                  fmt::format("{:?} lies outside the restore's target", path));
  }

  // The outermost root that holds `path`.
  Root* RootOf(const std::string& path) const {
    Root* best = nullptr;
    for (const auto& r : roots_) {
      if (AtOrBelow(path, r->path) && (best == nullptr || r->path.size() < best->path.size())) {
        best = r.get();
      }
    }
    return best;
  }

  // The root's folder handle, opened at the first call that finds it (and, with `create`, makes
  // the missing folders on the way, 0755) and kept from then on. In place, the way from "/" is
  // walked one folder at a time without following a link. Borrowed: valid as long as the view.
  base::Result<int> Anchor(Root& r, bool create) {
    base::MutexLock lock(&r.mu);
    if (r.fd.valid()) return r.fd.get();
    base::UniqueFd fd;
    if (r.follow) {
      // The administrator's folder: its own path as the system resolves it.
      if (create) RETURN_IF_ERROR(inner_->CreateAll(r.anchor, 0755));
      fd.Reset(::open(r.anchor.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!fd.valid()) return base::ErrnoStatus("open", r.anchor, errno);
    } else {
      if (!r.anchor.starts_with('/')) {
        return base::Status::FromKind(
            kErrRestorePathRefused,
            fmt::format("restore root {:?} is not an absolute path", r.path));
      }
      fd.Reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!fd.valid()) return base::ErrnoStatus("open", "/", errno);
      std::string shown;
      for (const std::string& part : Split(r.anchor)) {
        shown += "/" + part;
        int next = ::openat(fd.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && create) {
          if (::mkdirat(fd.get(), part.c_str(), 0755) != 0 && errno != EEXIST) {
            return base::ErrnoStatus("mkdir", shown, errno);
          }
          next = ::openat(fd.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (next < 0) {
          const int err = errno;
          struct stat st;
          if (::fstatat(fd.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
              S_ISLNK(st.st_mode)) {
            return base::Status::FromKind(
                kErrRestorePathRefused,
                fmt::format("restore root {:?}: {:?} is a symbolic link", r.path, shown));
          }
          return base::ErrnoStatus("open", shown, err);
        }
        fd.Reset(next);
      }
    }
    r.fd = std::move(fd);
    return r.fd.get();
  }

  // A handle of the folder that holds `path` and the entry's name in it (empty when `path` is
  // the folder of the root's handle). Each folder below the root's handle is opened without
  // following a link, and made (0755) when missing and `create` is set.
  base::Result<Parent> OpenParent(const std::string& path, Root& root, bool create,
                                  std::string* name) {
    ASSIGN_OR_RETURN(const int anchor, Anchor(root, create));
    std::vector<std::string> parts;
    if (path != root.anchor) {
      parts = Split(std::string_view(path).substr(root.anchor == "/" ? 1 : root.anchor.size() + 1));
    }
    Parent out;
    out.fd = anchor;
    name->clear();
    if (parts.empty()) return out;
    *name = parts.back();
    if (parts.size() == 1) return out;
    // The folders on the way in one call that follows no link and stays beneath the handle;
    // where it fails (a folder to make, a link in the way, a kernel without openat2), the walk
    // below makes or names it.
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
      folder = ::syscall(SYS_openat2, anchor, rel.c_str(), &how, sizeof how);
    } while (folder < 0 && errno == EINTR);
    if (folder >= 0) {
      out.owned.Reset(static_cast<int>(folder));
      out.fd = out.owned.get();
      return out;
    }
    std::string shown = root.anchor;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      shown = JoinPath(shown, parts[i]);
      int next = ::openat(out.fd, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0 && errno == ENOENT && create) {
        if (::mkdirat(out.fd, parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
          return base::ErrnoStatus("mkdir", shown, errno);
        }
        next = ::openat(out.fd, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (next < 0) {
        return base::ErrnoStatus("open", shown, errno == ELOOP ? ENOTDIR : errno);
      }
      out.owned.Reset(next);
      out.fd = next;
    }
    return out;
  }

  std::vector<std::unique_ptr<Root>> roots_;
};

}  // namespace

std::shared_ptr<filesystem::Filesystem> NewRestoreTargetFilesystem(
    std::shared_ptr<filesystem::Filesystem> inner, const RestoreRequest& req) {
  return std::make_shared<TargetFilesystem>(std::move(inner), req);
}

}  // namespace agent::tasks
