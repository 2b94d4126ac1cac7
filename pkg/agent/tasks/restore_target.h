// The view a restore writes through: below each of its roots (the target folder, or in place the
// selected paths) nothing is created, opened, changed or removed through a symbolic link, so a
// link already on disk, or one this restore made, cannot redirect a write. The roots' own
// components are followed as the system resolves them; everything below them is reached with
// openat without following links.
#ifndef ORVEL_PKG_AGENT_TASKS_RESTORE_TARGET_H_
#define ORVEL_PKG_AGENT_TASKS_RESTORE_TARGET_H_

#include <memory>
#include <string>
#include <vector>

#include "pkg/filesystem/filesystem.h"

namespace agent::tasks {

// A view over `inner` (the global view) whose write operations (CreateAll, CreateLink, OpenFile,
// RemoveAll, SetFileMetadata) on a path at or below one of `roots` resolve every component below
// the root without following a link: a link in the way fails the operation (ELOOP or ENOTDIR).
// OpenFile opens only regular files (a pipe or a device in the way is refused). RemoveAll never
// follows a link and never enters another file system (EXDEV). A write outside every root fails
// with kErrRestorePathRefused, except CreateAll of a folder on the way to a root. Reads outside
// the roots go to `inner` unchanged. Thread-safe.
std::shared_ptr<filesystem::Filesystem> NewRestoreTargetFilesystem(
    std::shared_ptr<filesystem::Filesystem> inner, std::vector<std::string> roots);

}  // namespace agent::tasks

#endif  // ORVEL_PKG_AGENT_TASKS_RESTORE_TARGET_H_
