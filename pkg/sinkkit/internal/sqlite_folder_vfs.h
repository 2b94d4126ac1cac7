// Opening an SQLite file through a folder handle: the file is named "/proc/self/fd/<fd>/<name>",
// which the kernel resolves through the open handle, and a VFS of ours keeps that name as it is
// (SQLite's own "unix" VFS would resolve the link back to the folder's path and open by that).
// Everything else is SQLite's "unix" VFS, which opens every file without following a final link,
// except that each region of a WAL database's shared-memory file is allocated on disk before it is
// used: on a full disk that fails the statement (SQLITE_FULL) where a hole in the mapped file
// would kill the process with SIGBUS.
#ifndef ORVEL_PKG_SINKKIT_INTERNAL_SQLITE_FOLDER_VFS_H_
#define ORVEL_PKG_SINKKIT_INTERNAL_SQLITE_FOLDER_VFS_H_

#include <string>
#include <string_view>

namespace sinkkit::internal {

// The name of the VFS, registered on first use. Thread-safe.
const char* FolderHandleVfs();

// "/proc/self/fd/<folder_fd>/<name>".
std::string FolderHandlePath(int folder_fd, std::string_view name);

}  // namespace sinkkit::internal

#endif  // ORVEL_PKG_SINKKIT_INTERNAL_SQLITE_FOLDER_VFS_H_
