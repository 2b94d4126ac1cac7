#include "pkg/sinkkit/internal/sqlite_folder_vfs.h"

#include <sqlite3.h>

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace sinkkit::internal {
namespace {

constexpr std::string_view kHandlePrefix = "/proc/self/fd/";

sqlite3_vfs* base_vfs = nullptr;

// Keeps a name under kHandlePrefix as it is; resolving its link would reopen the folder by path.
int FullPathname(sqlite3_vfs*, const char* path, int out_size, char* out) {
  if (std::string_view(path).starts_with(kHandlePrefix)) {
    const size_t n = std::strlen(path);
    if (n + 1 > static_cast<size_t>(out_size)) return SQLITE_CANTOPEN;
    std::memcpy(out, path, n + 1);
    return SQLITE_OK;
  }
  return base_vfs->xFullPathname(base_vfs, path, out_size, out);
}

}  // namespace

const char* FolderHandleVfs() {
  static const char* const name = [] {
    static sqlite3_vfs vfs;
    if (sqlite3_initialize() != SQLITE_OK) std::abort();
    base_vfs = sqlite3_vfs_find("unix");
    if (base_vfs == nullptr) std::abort();  // SQLite is built for unix here
    vfs = *base_vfs;
    vfs.pNext = nullptr;
    vfs.zName = "orvel-folder-handle";
    vfs.xFullPathname = FullPathname;
    if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) std::abort();
    return vfs.zName;
  }();
  return name;
}

std::string FolderHandlePath(int folder_fd, std::string_view name) {
  return fmt::format("{}{}/{}", kHandlePrefix, folder_fd, name);
}

}  // namespace sinkkit::internal
