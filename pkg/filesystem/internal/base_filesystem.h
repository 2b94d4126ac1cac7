// The one implementation behind every view: an access layer that resolves paths (and owns what
// the view owns) joined with the native metadata layer.
#ifndef ORVEL_PKG_FILESYSTEM_INTERNAL_BASE_FILESYSTEM_H_
#define ORVEL_PKG_FILESYSTEM_INTERNAL_BASE_FILESYSTEM_H_

#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/status.h"
#include "pkg/filesystem/filesystem.h"

namespace filesystem::internal {

class FilesystemAccess {
 public:
  virtual ~FilesystemAccess() = default;
  // Releases what the view owns; called by the view's Close.
  virtual base::Status Close() { return base::Status(); }
  // The real path for a caller's path. Must be thread-safe.
  virtual std::string Resolve(std::string_view path) const = 0;
  // The directory paths are resolved beneath ("" for the global view). Data reads and listings
  // follow no symbolic link below it; the prefix itself may be one.
  virtual std::string Prefix() const { return ""; }
};

std::shared_ptr<Filesystem> NewBaseFilesystem(std::unique_ptr<FilesystemAccess> access);

}  // namespace filesystem::internal

#endif  // ORVEL_PKG_FILESYSTEM_INTERNAL_BASE_FILESYSTEM_H_
