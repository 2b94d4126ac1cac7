// The view a restore writes through. Each of its roots (the target folder, or in place each
// selected path) is resolved once and its folder handle kept; every write and every listing at or
// below a root is then done beneath that handle with openat and friends, never following a
// symbolic link. In place, the root's own path is resolved from "/" refusing a link on any of its
// components (the root itself included), so a user who owns a folder on the way cannot steer the
// restore elsewhere by swapping it for a link. The target folder, chosen by the administrator, is
// resolved as the system does; nothing below it follows a link.
#ifndef ORVEL_PKG_AGENT_TASKS_RESTORE_TARGET_H_
#define ORVEL_PKG_AGENT_TASKS_RESTORE_TARGET_H_

#include <memory>

#include "pkg/agent/tasks/restore_state.h"
#include "pkg/filesystem/filesystem.h"

namespace agent::tasks {

// A view over `inner` (the global view) with the roots of `req` (Base, else the inclusions).
// On a path at or below a root, CreateAll, CreateLink, GetFileMetadata, OpenFile, ReadDirectory,
// ReadFile, RemoveAll and SetFileMetadata resolve every component without following a link: a
// link in the way fails the operation (ENOTDIR or ELOOP; a link on an in-place root's own path
// fails with kErrRestorePathRefused naming it). OpenFile and ReadFile open only regular files,
// without blocking (a pipe or a device in the way is refused). RemoveAll never enters another
// file system (EXDEV). A write outside every root fails with kErrRestorePathRefused, except
// CreateAll of a folder on the way to a root. ReadFile outside the roots opens as the global
// view's reads do (no final link followed, non-blocking, regular files only); other reads
// outside the roots go to `inner` unchanged. Thread-safe.
std::shared_ptr<filesystem::Filesystem> NewRestoreTargetFilesystem(
    std::shared_ptr<filesystem::Filesystem> inner, const RestoreRequest& req);

}  // namespace agent::tasks

#endif  // ORVEL_PKG_AGENT_TASKS_RESTORE_TARGET_H_
