#include "pkg/filesystem/metadata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "pkg/base/io.h"
#include "pkg/filesystem/path.h"
#include "pkg/sinkkit/log/log.h"

namespace filesystem {
namespace {

base::Status XattrError(std::string_view call, std::string_view path, std::string_view name,
                        int err) {
  if (name.empty()) return base::ErrnoStatus(call, path, err);
  return base::ErrnoStatus(call, fmt::format("{}, {}", path, name), err);
}

// Where extended attributes are read: a path whose final link is not followed, an entry's O_PATH
// handle reached as "/proc/self/fd/<fd>", whose link to the handle must be followed (it leads to
// the entry itself, a symbolic link included, not to what a link points to), or a handle opened
// for reading, which the f* calls take directly.
struct XattrSource {
  std::string sys_path;  // what the path calls are given
  std::string shown;     // what errors name
  bool through_handle = false;
  int fd = -1;  // a handle opened for reading: used instead of sys_path
};

XattrSource PathSource(const std::string& path) { return {path, path, false}; }

ssize_t ListXattr(const XattrSource& src, char* buf, size_t size) {
  if (src.fd >= 0) return ::flistxattr(src.fd, buf, size);
  return src.through_handle ? ::listxattr(src.sys_path.c_str(), buf, size)
                            : ::llistxattr(src.sys_path.c_str(), buf, size);
}

ssize_t GetXattr(const XattrSource& src, const char* name, void* buf, size_t size) {
  if (src.fd >= 0) return ::fgetxattr(src.fd, name, buf, size);
  return src.through_handle ? ::getxattr(src.sys_path.c_str(), name, buf, size)
                            : ::lgetxattr(src.sys_path.c_str(), name, buf, size);
}

// Lists the attribute names; unsupported or no attributes give an empty list.
base::Result<std::vector<std::string>> llistxattrs(const XattrSource& src) {
  std::vector<char> buf(1024);
  for (;;) {
    const ssize_t n = ListXattr(src, buf.data(), buf.size());
    if (n >= 0) {
      std::vector<std::string> names;
      size_t i = 0;
      while (i < static_cast<size_t>(n)) {
        const size_t len = strnlen(buf.data() + i, static_cast<size_t>(n) - i);
        if (len > 0) names.emplace_back(buf.data() + i, len);
        i += len + 1;
      }
      return names;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EOPNOTSUPP || err == ENODATA) return std::vector<std::string>{};
    if (err == ERANGE) {
      const ssize_t need = ListXattr(src, nullptr, 0);
      buf.resize(std::max<size_t>(need > 0 ? static_cast<size_t>(need) : 0, buf.size() * 2));
      continue;
    }
    return XattrError("llistxattr", src.shown, "", err);
  }
}

// Reads one attribute; a vanished attribute or path, or no support, gives an empty value.
// `missing` tells the caller which of those happened (may be null).
base::Result<std::string> lgetxattr(const XattrSource& src, const std::string& name,
                                    bool* missing = nullptr) {
  if (missing != nullptr) *missing = false;
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = GetXattr(src, name.c_str(), buf.data(), buf.size());
    if (n >= 0) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EOPNOTSUPP || err == ENODATA || err == ENOENT) {
      if (missing != nullptr) *missing = true;
      return std::string();
    }
    if (err == ERANGE) {
      const ssize_t need = GetXattr(src, name.c_str(), nullptr, 0);
      buf.resize(std::max<size_t>(need > 0 ? static_cast<size_t>(need) : 0, buf.size() * 2));
      continue;
    }
    return XattrError("lgetxattr", src.shown, name, err);
  }
}

// The ACL blob of `src`. `listed` (when known) holds the entry's extended attribute names: an ACL
// that is not among them is not asked for.
std::string getFileACLFrom(const XattrSource& src,
                           const std::vector<std::string>* listed = nullptr) {
  std::string blob;
  const std::pair<uint8_t, std::string_view> attrs[] = {{kACLTagAccess, kACLAccessXattr},
                                                        {kACLTagDefault, kACLDefaultXattr}};
  for (const auto& [tag, name] : attrs) {
    if (listed != nullptr && std::find(listed->begin(), listed->end(), name) == listed->end()) {
      continue;
    }
    bool missing = false;
    auto value = lgetxattr(src, std::string(name), &missing);
    if (!value.ok() || missing) continue;
    const auto len = static_cast<uint32_t>(value->size());
    blob.push_back(static_cast<char>(tag));
    for (int k = 0; k < 4; ++k) blob.push_back(static_cast<char>((len >> (8 * k)) & 0xFF));
    blob.append(*value);
  }
  return blob;
}

// The link target, the ACL blob and the extended attributes that `which` asks for, read from
// `src`; `read_link` reads the target of a symbolic link of `size` bytes.
template <typename ReadLink>
base::Status ReadExtras(FileInfo& info, const XattrSource& src, WhichMetadata which, int64_t size,
                        ReadLink&& read_link) {
  if (which.Has(MetadataLink) && info.Type == FileType::FILE_SYMLINK) {
    std::string target(size > 0 ? static_cast<size_t>(size) + 1 : 256, '\0');
    for (;;) {
      const ssize_t n = read_link(target.data(), target.size());
      if (n < 0) return base::ErrnoStatus("readlink", src.shown, errno);
      if (static_cast<size_t>(n) < target.size()) {
        target.resize(static_cast<size_t>(n));
        break;
      }
      target.resize(target.size() * 2);
    }
    info.Link = std::move(target);
  }
  if (!which.Has(MetadataACL) && !which.Has(MetadataXAttrs)) return base::Status();
  // One listing serves both: the ACL is read only where the listing names it.
  auto names = llistxattrs(src);
  if (which.Has(MetadataACL)) info.ACL = getFileACLFrom(src, names.ok() ? &*names : nullptr);
  if (which.Has(MetadataXAttrs)) {
    if (!names.ok()) return base::Wrap(names.status(), "error listing xattrs", ": ");
    std::sort(names->begin(), names->end());
    for (const std::string& name : *names) {
      auto value = lgetxattr(src, name);
      if (!value.ok()) {
        return base::Wrap(value.status(), fmt::format("error getting xattr {}", name), ": ");
      }
      info.XAttrs[name] = std::move(*value);
    }
  }
  return base::Status();
}

base::Status lsetxattr(const std::string& path, const std::string& name, std::string_view value) {
  for (;;) {
    if (::lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) == 0) {
      return base::Status();
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EOPNOTSUPP) return base::Status();
    if (err == ERANGE) {
      sinkkit::log::Warn("xattr name too large, skipping", "path", path, "name", name, "size",
                         name.size());
      return base::Status();
    }
    if (err == ENOSPC || err == E2BIG) {
      sinkkit::log::Warn("xattr value too large, skipping", "path", path, "name", name, "size",
                         value.size());
      return base::Status();
    }
    return XattrError("lsetxattr", path, name, err);
  }
}

base::Status lremovexattr(const std::string& path, const std::string& name) {
  for (;;) {
    if (::lremovexattr(path.c_str(), name.c_str()) == 0) return base::Status();
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EOPNOTSUPP || err == ENODATA) return base::Status();
    return XattrError("lremovexattr", path, name, err);
  }
}

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Nanoseconds to a timespec of whole microseconds, rounded up. Floor division keeps times
// before 1970 exact (a truncating split would give a negative nanosecond part).
struct timespec ToMicrosecondTimespec(int64_t ns) {
  const int64_t us = FloorDiv(ns, 1000) + (ns % 1000 != 0 ? 1 : 0);
  const int64_t sec = FloorDiv(us, 1000000);
  struct timespec ts {};
  ts.tv_sec = static_cast<time_t>(sec);
  ts.tv_nsec = static_cast<long>((us - sec * 1000000) * 1000);
  return ts;
}

base::Status setFileXAttributes(const std::string& path,
                                const std::map<std::string, std::string>& xattrs) {
  auto names = llistxattrs(PathSource(path));
  if (!names.ok()) return base::Wrap(names.status(), "error listing xattrs", ": ");
  for (const std::string& name : *names) {
    if (xattrs.contains(name)) continue;
    base::Status s = lremovexattr(path, name);
    if (!s.ok()) return base::Wrap(s, "error removing existing xattrs", ": ");
  }
  for (const auto& [name, value] : xattrs) {
    base::Status s = lsetxattr(path, name, value);
    if (!s.ok()) {
      return base::Wrap(s, fmt::format("error setting xattr {} [{}]", name, value.size()), ": ");
    }
  }
  return base::Status();
}

}  // namespace

std::string_view String(FileType t) {
  switch (t) {
    case FileType::FILE_FILE:
      return "file";
    case FileType::FILE_DIRECTORY:
      return "directory";
    case FileType::FILE_SYMLINK:
      return "symlink";
    case FileType::FILE_OTHER:
      break;
  }
  return "other";
}

uint32_t ModeFromUnix(mode_t st_mode) {
  uint32_t m = st_mode & 0777;
  switch (st_mode & S_IFMT) {
    case S_IFBLK:
      m |= ModeDevice;
      break;
    case S_IFCHR:
      m |= ModeDevice | ModeCharDevice;
      break;
    case S_IFDIR:
      m |= ModeDir;
      break;
    case S_IFIFO:
      m |= ModeNamedPipe;
      break;
    case S_IFLNK:
      m |= ModeSymlink;
      break;
    case S_IFSOCK:
      m |= ModeSocket;
      break;
    default:
      break;
  }
  if (st_mode & S_ISGID) m |= ModeSetgid;
  if (st_mode & S_ISUID) m |= ModeSetuid;
  if (st_mode & S_ISVTX) m |= ModeSticky;
  return m;
}

FileType FileTypeFromMode(uint32_t mode) {
  switch (mode & ModeType) {
    case 0:
      return FileType::FILE_FILE;
    case ModeSymlink:
      return FileType::FILE_SYMLINK;
    case ModeDir:
      return FileType::FILE_DIRECTORY;
    default:
      return FileType::FILE_OTHER;
  }
}

mode_t toUnixMode(uint32_t mode) {
  mode_t m = mode & ModePerm;
  if (mode & ModeSetuid) m |= S_ISUID;
  if (mode & ModeSetgid) m |= S_ISGID;
  if (mode & ModeSticky) m |= S_ISVTX;
  return m;
}

std::string getFileACL(std::string_view path_view) {
  return getFileACLFrom(PathSource(std::string(path_view)));
}

base::Status setFileACL(std::string_view path_view, std::string_view blob) {
  const std::string path(path_view);
  size_t i = 0;
  while (i < blob.size()) {
    const auto tag = static_cast<uint8_t>(blob[i]);
    ++i;
    if (blob.size() - i < 4) {
      return base::Status::FromKind(base::kEndOfStream, "unexpected EOF");
    }
    uint32_t len = 0;
    for (int k = 0; k < 4; ++k) {
      len |= static_cast<uint32_t>(static_cast<uint8_t>(blob[i + k])) << (8 * k);
    }
    i += 4;
    if (blob.size() - i < len) {
      return base::Status::FromKind(base::kEndOfStream, "unexpected EOF");
    }
    const std::string_view value = blob.substr(i, len);
    i += len;
    std::string name;
    if (tag == kACLTagAccess) {
      name = kACLAccessXattr;
    } else if (tag == kACLTagDefault) {
      name = kACLDefaultXattr;
    } else {
      return base::Status::Error(fmt::format("unknown ACL tag: {}", tag));
    }
    RETURN_IF_ERROR(value.empty() ? lremovexattr(path, name) : lsetxattr(path, name, value));
  }
  return base::Status();
}

FileInfo NativeFilesystemMetadata::fileInfoFromOSInfo(const struct stat& st,
                                                      std::string_view name) {
  FileInfo info;
  info.Name = std::string(name);
  info.Size = static_cast<uint64_t>(st.st_size);
  info.ModTime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  info.AccessTime = static_cast<int64_t>(st.st_atim.tv_sec) * 1000000000 + st.st_atim.tv_nsec;
  info.Attrs = MakeAttrs(st.st_uid, st.st_gid);
  info.Mode = ModeFromUnix(st.st_mode);
  info.Dev = static_cast<uint64_t>(st.st_dev);
  info.Type = FileTypeFromMode(info.Mode);
  info.IsRemote = info.Type == FileType::FILE_SYMLINK;
  return info;
}

base::Result<FileInfo> NativeFilesystemMetadata::GetFileMetadata(const struct stat& st,
                                                                 std::string_view path_view,
                                                                 WhichMetadata which) {
  const std::string path(path_view);
  FileInfo info = fileInfoFromOSInfo(st, BasePath(path));
  RETURN_IF_ERROR(ReadExtras(info, PathSource(path), which, st.st_size, [&](char* buf, size_t n) {
    return ::readlink(path.c_str(), buf, n);
  }));
  return info;
}

base::Result<FileInfo> NativeFilesystemMetadata::GetFileMetadataAt(int fd,
                                                                   std::string_view path_view,
                                                                   WhichMetadata which) {
  struct stat st;
  if (::fstatat(fd, "", &st, AT_EMPTY_PATH) != 0) {
    return base::ErrnoStatus("lstat", std::string(path_view), errno);
  }
  return GetFileMetadataAt(fd, st, path_view, which);
}

base::Result<FileInfo> NativeFilesystemMetadata::GetFileMetadataAt(int fd, const struct stat& st,
                                                                   std::string_view path_view,
                                                                   WhichMetadata which) {
  const std::string path(path_view);
  FileInfo info = fileInfoFromOSInfo(st, BasePath(path));
  const XattrSource src{fmt::format("/proc/self/fd/{}", fd), path, true};
  RETURN_IF_ERROR(ReadExtras(info, src, which, st.st_size,
                             [&](char* buf, size_t n) { return ::readlinkat(fd, "", buf, n); }));
  return info;
}

base::Result<FileInfo> NativeFilesystemMetadata::GetFileMetadataOpen(int fd, const struct stat& st,
                                                                     std::string_view path_view,
                                                                     WhichMetadata which) {
  const std::string path(path_view);
  FileInfo info = fileInfoFromOSInfo(st, BasePath(path));
  XattrSource src{std::string(), path, false, fd};
  // A handle opened for reading is never a symbolic link's, so there is no target to read.
  RETURN_IF_ERROR(ReadExtras(info, src, which, st.st_size, [&](char*, size_t) -> ssize_t {
    errno = EINVAL;
    return -1;
  }));
  return info;
}

base::Status NativeFilesystemMetadata::SetFileMetadata(std::string_view path_view,
                                                       WhichMetadata which,
                                                       const FileMetadata& md) {
  const std::string path(path_view);
  if (which.Has(MetadataAttrs)) {
    const auto uid = static_cast<uid_t>(md.Attrs >> 32);
    const auto gid = static_cast<gid_t>(md.Attrs & 0xFFFFFFFF);
    if (::lchown(path.c_str(), uid, gid) != 0) {
      return base::Wrap(base::ErrnoStatus("lchown", path, errno), "failed to set file attributes",
                        ": ");
    }
  }
  if (which.Has(MetadataMode) && (md.Mode & ModeSymlink) == 0) {
    if (::fchmodat(AT_FDCWD, path.c_str(), toUnixMode(md.Mode), AT_SYMLINK_NOFOLLOW) != 0) {
      return base::Wrap(base::ErrnoStatus("fchmodat", path, errno), "failed to set file mode",
                        ": ");
    }
  }
  if (which.Has(MetadataXAttrs)) RETURN_IF_ERROR(setFileXAttributes(path, md.XAttrs));
  if (which.Has(MetadataACL)) RETURN_IF_ERROR(setFileACL(path, md.ACL));
  if (which.Has(MetadataTimes)) {
    const struct timespec times[2] = {ToMicrosecondTimespec(md.AccessTime),
                                      ToMicrosecondTimespec(md.ModTime)};
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
      return base::Wrap(base::ErrnoStatus("utimensat", path, errno), "failed to set file times",
                        ": ");
    }
  }
  return base::Status();
}

}  // namespace filesystem
