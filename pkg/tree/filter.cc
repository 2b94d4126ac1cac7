#include "pkg/tree/filter.h"

#include "pkg/filesystem/path.h"
#include "pkg/sinkkit/log/log.h"

namespace tree {

bool PathFilter::IsPathIncluded(std::string_view relative_path, bool folder) const {
  if (relative_path == ".") return true;
  if (Exclude != nullptr && Exclude->Match(relative_path, false)) {
    sinkkit::log::Trace("Explicitly excluding path", "path", relative_path);
    return false;
  }
  if (Include == nullptr || Include->Match(relative_path, folder)) return true;
  sinkkit::log::Trace("Implicitly excluding path", "path", relative_path);
  return false;
}

const std::vector<std::string>& DefaultExclusions() {
  static const std::vector<std::string>* const defaults = [] {
    auto* d = new std::vector<std::string>{
        // System and volatile folders.
        "/swapfile",
        "/sys/",
        "/proc/",
        "/dev/",
        "/run/",
        "/var/run/",
        "/var/lock/",
        "/tmp/",
        "/var/tmp/",
        "/var/log/",
        "/var/cache/",
        "/usr/share/cache/",
        "/usr/local/share/.cache/",
        "/home/**/.cache/",
        "/root/.cache/",
        "/var/lib/systemd/coredump/",
        "/var/crash/",
        "/lost+found/",
        "**/lost+found/",
        "/var/lib/mlocate/",
        "/var/lib/plocate/",
        "/snap/",
        "/var/snap/",
        // Trash, thumbnails and desktop indexers.
        "/home/**/.local/share/Trash/",
        "/root/.local/share/Trash/",
        "/home/**/.thumbnails/",
        "/home/**/.local/share/thumbnails/",
        "/home/**/.local/share/baloo/",
        "/home/**/.local/share/tracker/",
        "/home/**/.local/share/tracker3/",
        "/home/**/.local/share/zeitgeist/",
    };
    // Browser caches.
    for (const char* profile :
         {"/home/*/.config/google-chrome/Default/", "/home/*/.config/chromium/Default/"}) {
      for (const char* sub : {"Cache", "Code Cache", "GPUCache", "Media Cache", "ShaderCache",
                              "Application Cache", "Session Storage", "IndexedDB", "Local Storage",
                              "Service Worker", "Shared Proto Resources"}) {
        d->push_back(std::string(profile) + sub + "/");
      }
    }
    d->insert(d->end(), {
                            "/home/*/snap/firefox/common/.cache/",
                            "/home/**/.mozilla/firefox/*/cache2/",
                            "/home/**/.mozilla/firefox/*/startupCache/",
                            // The agent's own files.
                            "**/.orvel/",
                            "**/config.sqlite-wal",
                            "**/config.sqlite-shm",
                            // Development caches.
                            "*/__pycache__/",
                            "*/node_modules/",
                        });
    return d;
  }();
  return *defaults;
}

std::vector<std::string> GetRelativeInclusions(std::string_view mountpoint,
                                               const std::vector<std::string>& inclusions) {
  std::string mount = filesystem::GetComparablePath(mountpoint);
  while (mount.size() > 1 && mount.back() == '/') mount.pop_back();
  std::vector<std::string> paths;
  paths.reserve(inclusions.size());
  for (const std::string& p : inclusions) {
    // Naming the mount point without a trailing "/" means the whole volume, as it does with one.
    if (!p.ends_with('/') && filesystem::GetComparablePath(p) == mount) {
      paths.push_back(p + "/");
    } else {
      paths.push_back(p);
    }
  }
  return filesystem::GetRelativePaths(mountpoint, paths);
}

}  // namespace tree
