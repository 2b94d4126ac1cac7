// File-system views: every file access of the backup, the restore and the telemetry bundler goes
// through a Filesystem, which maps the caller's paths to real paths.
//
//   - the global view uses paths unchanged (restore, telemetry);
//   - the relative view resolves every path beneath a prefix, the live mount point of a volume:
//     "." is the prefix itself (with a "/" appended, so a prefix that is a symbolic link is
//     examined through), an absolute path is placed beneath the prefix, ".." is resolved
//     lexically against the joined text;
//   - the snapshot view (snapshot.h) is a relative view over a block-device snapshot's mount
//     directory; closing it releases the snapshot.
//
// A view has no mutable state apart from the snapshot it owns, so its operations may run from
// several threads at once. Errors are the system calls' own ("open(/x) - No such file or
// directory"); nothing is retried except an interrupted symlink creation.
#ifndef ORVEL_PKG_FILESYSTEM_FILESYSTEM_H_
#define ORVEL_PKG_FILESYSTEM_FILESYSTEM_H_

#include <dirent.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/io.h"
#include "pkg/base/status.h"
#include "pkg/filesystem/metadata.h"

namespace filesystem {

// An open file for reading. Owned by the caller, who closes it (the destructor closes it too).
// Not thread-safe except ReadAt.
class FileReader {
 public:
  virtual ~FileReader() = default;
  virtual base::Status Close() = 0;
  // Reads up to `n` bytes at the current position; 0 means end of file (for n > 0).
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  // Reads up to `n` bytes at `offset` without moving the position; fewer than `n` only at end of
  // file.
  virtual base::Result<size_t> ReadAt(char* buf, size_t n, int64_t offset) = 0;
};

// An open file for reading and writing. Write (from base::Writer) writes all of `data` at the
// current position or fails.
class FileReadWriter : public FileReader, public base::Writer {
 public:
  virtual base::Status Truncate(int64_t size) = 0;
  virtual base::Status WriteAt(std::string_view data, int64_t offset) = 0;
};

// The open file over `fd`, which it takes over (closed by Close or on destruction); errors name
// `path`.
std::unique_ptr<FileReadWriter> NewFileReadWriter(base::UniqueFd fd, std::string path);

struct SizeInfo {
  uint64_t total = 0;
  uint64_t free = 0;
};

// One entry listed by Filesystem::ReadDirectoryWith.
struct ListedEntry {
  FileInfo info;     // the entry's metadata (only the lstat part when it was not wanted)
  base::Status err;  // why its metadata could not be read (then `info` holds only its Name)
  bool wanted = false;
};

class Filesystem {
 public:
  virtual ~Filesystem() = default;

  // Global and relative views: nothing to do. Snapshot view: releases the snapshot; on failure
  // "failed to release snapshot - <cause>".
  virtual base::Status Close() = 0;
  // Creates the directory and its missing parents with `perm` (umask applies); an existing
  // directory is success, an existing non-directory fails.
  virtual base::Status CreateAll(std::string_view path, mode_t perm) = 0;
  // Creates a symbolic link at `path` holding `target`. An existing entry is not replaced.
  virtual base::Status CreateLink(std::string_view path, std::string_view target) = 0;
  // lstat of the path plus the metadata `which` selects. The FileInfo's Name is the resolved
  // path's last element.
  virtual base::Result<FileInfo> GetFileMetadata(std::string_view path, WhichMetadata which) = 0;
  // Every view: the unsupported-operation error (base::kUnsupported).
  virtual base::Result<SizeInfo> GetSizeInfo() = 0;
  // Every view: true. The backup asks it after a traversal error.
  virtual bool IsAvailable() = 0;
  // Opens the path with the system's open flags (O_CLOEXEC is always added) and `perm` for a
  // created file (umask applies).
  virtual base::Result<std::unique_ptr<FileReadWriter>> OpenFile(std::string_view path, int flag,
                                                                 mode_t perm) = 0;
  // Lists the directory's entries in the system's order (unsorted; no "." and ".."), each read
  // with `which`. On failure returns the error; `entries` then holds the entries read before it
  // (none when the directory could not be opened or listed).
  virtual base::Status ReadDirectory(std::string_view path, WhichMetadata which,
                                     std::vector<FileInfo>& entries) = 0;
  // Lists the directory like ReadDirectory with MetadataStat, and reads `which` of each entry
  // that `want` admits (given its lstat) as GetFileMetadata(path + "/" + name) would; an entry
  // whose read fails carries its error. The default does exactly that; the native views take one
  // lstat per entry and read everything through a handle opened in the listed directory.
  virtual base::Status ReadDirectoryWith(std::string_view path, WhichMetadata which,
                                         const std::function<bool(const FileInfo&)>& want,
                                         std::vector<ListedEntry>& entries);
  // Opens a regular file for reading. The final path component is never followed when it is a
  // symbolic link (ELOOP), and anything that is not a regular file is refused, so an entry
  // swapped for a link or a device between listing and reading is not read.
  virtual base::Result<std::unique_ptr<FileReader>> ReadFile(std::string_view path) = 0;
  // Removes the path and everything beneath it (links are removed, never followed); a missing
  // path is success.
  virtual base::Status RemoveAll(std::string_view path) = 0;
  // lstat first (a missing entry fails and nothing is written), then applies the selected parts
  // (see NativeFilesystemMetadata::SetFileMetadata).
  virtual base::Status SetFileMetadata(std::string_view path, WhichMetadata which,
                                       const FileMetadata& md) = 0;
};

// Forwards every call to another view; tests derive from it to fail one operation.
class FilesystemWrapper : public Filesystem {
 public:
  explicit FilesystemWrapper(std::shared_ptr<Filesystem> inner) : inner_(std::move(inner)) {}

  base::Status Close() override { return inner_->Close(); }
  base::Status CreateAll(std::string_view p, mode_t perm) override {
    return inner_->CreateAll(p, perm);
  }
  base::Status CreateLink(std::string_view p, std::string_view t) override {
    return inner_->CreateLink(p, t);
  }
  base::Result<FileInfo> GetFileMetadata(std::string_view p, WhichMetadata w) override {
    return inner_->GetFileMetadata(p, w);
  }
  base::Result<SizeInfo> GetSizeInfo() override { return inner_->GetSizeInfo(); }
  bool IsAvailable() override { return inner_->IsAvailable(); }
  base::Result<std::unique_ptr<FileReadWriter>> OpenFile(std::string_view p, int flag,
                                                         mode_t perm) override {
    return inner_->OpenFile(p, flag, perm);
  }
  base::Status ReadDirectory(std::string_view p, WhichMetadata w,
                             std::vector<FileInfo>& entries) override {
    return inner_->ReadDirectory(p, w, entries);
  }
  base::Result<std::unique_ptr<FileReader>> ReadFile(std::string_view p) override {
    return inner_->ReadFile(p);
  }
  base::Status RemoveAll(std::string_view p) override { return inner_->RemoveAll(p); }
  base::Status SetFileMetadata(std::string_view p, WhichMetadata w,
                               const FileMetadata& md) override {
    return inner_->SetFileMetadata(p, w, md);
  }

 protected:
  const std::shared_ptr<Filesystem> inner_;
};

// The view that uses paths unchanged. Never fails.
base::Result<std::shared_ptr<Filesystem>> CreateGlobalFilesystem();

// The view that resolves paths beneath `mountpoint`. Never fails and checks nothing.
std::shared_ptr<Filesystem> CreateRelativeFilesystem(std::string_view mountpoint);

// How the relative and snapshot views map a caller's path beneath `prefix`.
std::string ResolveRelative(std::string_view prefix, std::string_view path);

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Opens the folder `name` in `dirfd` for listing, never following a link (a link or anything
// but a folder is refused); `shown` names it in errors.
base::Result<DirPtr> OpenDirectoryAt(int dirfd, const std::string& name, const std::string& shown);

// Calls `each` for every entry of `dir` but "." and "..", in the listing's order, and stops at its
// first error; `resolved` names the folder in a listing error.
base::Status ForEachListed(DIR* dir, const std::string& resolved,
                           const std::function<base::Status(const struct dirent&)>& each);

}  // namespace filesystem

#endif  // ORVEL_PKG_FILESYSTEM_FILESYSTEM_H_
