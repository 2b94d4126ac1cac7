#include "pkg/sinkkit/internal/sqlite_folder_vfs.h"

#include <errno.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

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

// The shared-memory file of a WAL database is mapped into memory. SQLite's unix VFS grows it by
// writing one byte at the end of each 4 KiB page; on a file system with smaller blocks the rest of
// the page stays a hole, and when the disk is full the first store into that hole raises SIGBUS
// and kills the process. So every region SQLite maps is first faulted in writable
// (MADV_POPULATE_WRITE), which allocates its blocks or reports the failure: a full disk then fails
// the statement with SQLITE_FULL instead. (The file is never opened a second time: closing that
// descriptor would drop the process's locks on it.)
//
// Each open main database file carries, after the unix VFS's own file object, the name of its
// shared-memory file; its methods are the unix ones with xShmMap replaced.
struct ShmName {
  char path[1024];
};

size_t ShmNameOffset() { return (static_cast<size_t>(base_vfs->szOsFile) + 15) / 16 * 16; }
ShmName& ShmNameOf(sqlite3_file* file) {
  return *reinterpret_cast<ShmName*>(reinterpret_cast<char*>(file) + ShmNameOffset());
}

struct AllocatingMethods {
  sqlite3_io_methods methods;  // first: a file's pMethods points here
  const sqlite3_io_methods* original;
};

int AllocatingShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  const auto* self = reinterpret_cast<const AllocatingMethods*>(file->pMethods);
  const int rc = self->original->xShmMap(file, region, size, extend, out);
  if (rc != SQLITE_OK || *out == nullptr) return rc;
  if (madvise(const_cast<void*>(*out), static_cast<size_t>(size), MADV_POPULATE_WRITE) == 0 ||
      errno != EFAULT) {
    return rc;  // allocated, or a kernel without the call: SQLite's own way
  }
  // A mapping SQLite only reads (a file it may not write) cannot be faulted in writable, and
  // needs no blocks of ours.
  const char* path = ShmNameOf(file).path;
  if (access(path, W_OK) != 0) return rc;
  *out = nullptr;
  struct statvfs fs {};
  const bool full = statvfs(path, &fs) == 0 && fs.f_bavail == 0;
  return full ? SQLITE_FULL : SQLITE_IOERR_SHMMAP;
}

const sqlite3_io_methods* AllocatingMethodsFor(const sqlite3_io_methods* original) {
  static std::mutex mu;
  static auto* made = new std::vector<AllocatingMethods*>();  // never freed: files point here
  std::lock_guard lock(mu);
  for (const AllocatingMethods* m : *made) {
    if (m->original == original) return &m->methods;
  }
  auto* m = new AllocatingMethods{*original, original};
  m->methods.xShmMap = AllocatingShmMap;
  made->push_back(m);
  return &m->methods;
}

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  const int rc = base_vfs->xOpen(base_vfs, name, file, flags, out_flags);
  if (rc != SQLITE_OK || file->pMethods == nullptr || name == nullptr ||
      (flags & SQLITE_OPEN_MAIN_DB) == 0 || file->pMethods->iVersion < 2 ||
      file->pMethods->xShmMap == nullptr) {
    return rc;
  }
  const size_t n = std::strlen(name);
  ShmName& shm = ShmNameOf(file);
  if (n + sizeof "-shm" > sizeof shm.path) return rc;
  std::memcpy(shm.path, name, n);
  std::memcpy(shm.path + n, "-shm", sizeof "-shm");
  file->pMethods = AllocatingMethodsFor(file->pMethods);
  return rc;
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
    vfs.szOsFile = static_cast<int>(ShmNameOffset() + sizeof(ShmName));
    vfs.xOpen = Open;
    if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) std::abort();
    return vfs.zName;
  }();
  return name;
}

std::string FolderHandlePath(int folder_fd, std::string_view name) {
  return fmt::format("{}{}/{}", kHandlePrefix, folder_fd, name);
}

}  // namespace sinkkit::internal
