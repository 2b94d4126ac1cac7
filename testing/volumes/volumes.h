// Real volumes for end-to-end tests of the backup and the restore (root only):
//
//   auto vol = testing_volumes::TestVolume::Create(dir.Path("v"), "ext4", 64);
//   testing_volumes::WriteSampleTree(vol->mountpoint());
//   ... GetVolumes(vol->host()) finds it; a backup stores it ...
//   auto want = testing_volumes::ManifestOf(vol->mountpoint());
//   auto image = store.ExportManifest(backup, guid);
//   testing_volumes::SortByPath(*image);
//   EXPECT_EQ(*image, *want);
//
// ManifestOf describes a folder in the form ImageStore::ExportManifest describes an image, so an
// image that equals the manifest of its source holds every entry with its data and metadata.
#ifndef ORVEL_TESTING_VOLUMES_VOLUMES_H_
#define ORVEL_TESTING_VOLUMES_VOLUMES_H_

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/status.h"
#include "pkg/filesystem/volumes.h"
#include "testing/backupservice/image_store.h"
#include "testing/snapshotdriver/snapshotdriver.h"

namespace testing_volumes {

// Why a volume of `fstype` cannot be made here (not root, no loop devices, a missing mkfs), or
// "" when it can.
std::string MissingFacility(std::string_view fstype);

// An image of `fstype` in `dir`, loop-mounted (noatime, so reading a file changes nothing) at
// `dir`/mnt, with a host-paths root in `dir` whose by-UUID folder holds the link udev would make
// for it: GetVolumes(host()) lists this volume and no other of the host. Unmounted and removed on
// destruction.
class TestVolume {
 public:
  static base::Result<std::unique_ptr<TestVolume>> Create(const std::string& dir,
                                                          const std::string& fstype,
                                                          uint64_t sizeMiB);
  const std::string& mountpoint() const { return loop_->mountpoint(); }
  const std::string& device() const { return loop_->device(); }
  const filesystem::HostPaths& host() const { return host_; }
  // mountpoint()/rel.
  std::string Path(std::string_view rel) const;

 private:
  TestVolume() = default;
  std::unique_ptr<snapshotdriver::LoopVolume> loop_;
  filesystem::HostPaths host_;
};

// Fills `root` with a bit of everything a backup must keep: folders (nested, empty), regular and
// empty files, a file of 2.5 MiB, symbolic links (to a file, to a folder, dangling), names with
// blanks, unicode and a leading dash, extended attributes, an access and a default ACL, foreign
// owners, unusual modes (setgid folder, sticky, 0600, 0000) and fixed modification times.
base::Status WriteSampleTree(const std::string& root);

// `n` bytes that differ with `seed`.
std::string Bytes(size_t n, uint32_t seed);
// Writes `data` to `path` (created or truncated).
base::Status WriteFile(const std::string& path, std::string_view data);
// Overwrites `data` at `offset` of the existing file `path`.
base::Status PatchFile(const std::string& path, uint64_t offset, std::string_view data);

// Sorts a manifest by path, so that two manifests compare entry by entry.
void SortByPath(std::vector<testing_backupservice::ManifestEntry>& manifest);

// Every entry under `root` (the root itself as "."), in the form of ImageStore::ExportManifest,
// sorted by path. Entries named in `skip` are left out with everything below them,
// at any depth (by default the agent's hidden folder and lost+found, which a backup leaves out).
base::Result<std::vector<testing_backupservice::ManifestEntry>> ManifestOf(
    const std::string& root, const std::set<std::string>& skip = {".orvel", "lost+found"});

// Each path whose entry differs between `got` and `want` (both sorted or not), with both entries;
// "" when they are equal. `gotName` names `got` in the text ("image", "restored folder").
std::string ManifestDifference(const std::vector<testing_backupservice::ManifestEntry>& got,
                               const std::vector<testing_backupservice::ManifestEntry>& want,
                               const char* gotName = "image");

// A source manifest as a restore can reproduce it: times to the microsecond, rounded up, and no
// change times (no restore can set them).
void RoundAsRestored(std::vector<testing_backupservice::ManifestEntry>& manifest);

// What `sqlite3 -readonly <path> "PRAGMA integrity_check"` prints ("ok" for a sound file), read by
// a separate program so that nothing of this process's SQLite state is shared with the file.
std::string IntegrityCheck(const std::string& path);

}  // namespace testing_volumes

#endif  // ORVEL_TESTING_VOLUMES_VOLUMES_H_
