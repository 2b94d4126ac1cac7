// Block-device snapshots through the Orvel snapshot driver, and the file-system view over them.
//
// The driver is a kernel module outside this system. It is reached through its control device
// with three requests (GET_FREE, SETUP_SNAP, DESTROY), lists its snapshots in an information file
// and offers each snapshot as the block device "<device prefix><minor>". A snapshot's files live
// in the volume's hidden folder: "<mountpoint>/.orvel/snapshot/mnt" (mount directory) and
// "<mountpoint>/.orvel/snapshot/cow" (copy-on-write file). zfs and btrfs volumes are never
// snapshotted. The system holds at most one snapshot at a time; nothing here takes locks.
#ifndef ORVEL_PKG_FILESYSTEM_SNAPSHOT_H_
#define ORVEL_PKG_FILESYSTEM_SNAPSHOT_H_

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/status.h"
#include "pkg/filesystem/filesystem.h"
#include "pkg/filesystem/volumes.h"

namespace filesystem {

// The driver's fixed interface.
inline constexpr uint8_t ioctlMagic = 0x91;
inline constexpr unsigned long ioctlSetup = 0x40289101;    // write, 40 bytes, number 1
inline constexpr unsigned long ioctlDestroy = 0x40049104;  // write, 4 bytes, number 4
inline constexpr unsigned long ioctlGetFree = 0x80049109;  // read, 4 bytes, number 9
inline constexpr uint64_t defaultCacheSize = 33554432;     // 32 MiB
inline constexpr uint32_t noMinor = 0xFFFFFFFF;

// Where the driver's files are; tests point these at a stand-in's folder.
struct DriverPaths {
  std::string controlDevice = "/dev/orvel-ctl";
  std::string infoFile = "/proc/orvel-info";
  std::string devicePrefix = "/dev/orvel";  // snapshot block device = prefix + minor
};

// What SETUP_SNAP carries (the paths are copied into the request's record).
struct SetupParams {
  std::string bdev;              // the volume's block device, links resolved
  std::string cow;               // the copy-on-write file
  uint64_t fallocatedSpace = 0;  // MiB to preallocate
  uint64_t cacheSize = defaultCacheSize;
  uint32_t minor = noMinor;
};

// The 40-byte SETUP_SNAP record (machine byte order) with the two path addresses given.
std::array<uint8_t, 40> ioctlSetupParams(uint64_t bdevAddress, uint64_t cowAddress,
                                         const SetupParams& p);

// The driver's three control requests. A failure carries the system error (an errno-based
// Status). Implementations must be usable from one thread at a time.
class DriverControl {
 public:
  virtual ~DriverControl() = default;
  // A free minor number, or a negative value when none is free.
  virtual base::Result<int32_t> GetFree() = 0;
  virtual base::Status Setup(const SetupParams& params) = 0;
  virtual base::Status Destroy(uint32_t minor) = 0;
};

// The real driver: each request opens `controlDevice` read-only (close-on-exec), issues the
// ioctl and closes it ("open <path>: <error>" when it cannot be opened). Nothing is retried.
std::shared_ptr<DriverControl> NewIoctlDriverControl(std::string controlDevice);

struct SnapshotOptions {
  DriverPaths driver;
  HostPaths host;
  // Null: the real driver through driver.controlDevice.
  std::shared_ptr<DriverControl> control;
  // Tests only: runs between the check of the snapshot's folders and their first use.
  std::function<void()> afterFolderCheck;
};

class Snapshot {
 public:
  virtual ~Snapshot() = default;
  // Releases the snapshot: unmounts it, destroys it in the driver and deletes the copy-on-write
  // file. Every step runs even when an earlier one failed; the failures are joined in step order.
  // A step that succeeded is not repeated by a later Close.
  virtual base::Status Close() = 0;
  // The snapshot's mount directory.
  virtual std::string GetMountpoint() const = 0;
};

// True when the driver is present (its control device exists) and the mount point's type is
// neither zfs nor btrfs (an unknown mount point has an empty type).
bool SnapshottingSupported(std::string_view mountpoint, const SnapshotOptions& opts = {});

// Takes a snapshot of the volume mounted at `mountpoint` and mounts it read-only (XFS with
// "nouuid") on its mount directory. Releases whatever a crash left behind first. The hidden
// folder, its snapshot folder and the mount directory must be real directories owned by root (a
// symbolic link or a foreign owner fails the snapshot). The snapshot folder is opened once,
// without following links, and everything after the check goes through that handle: the mount
// and unmount (through "/proc/self/fd/N/mnt"), the copy-on-write file the driver creates (its
// SETUP_SNAP path is "/proc/self/fd/N/cow", so the driver must open it during the request) and
// its removal. A mount directory that no longer leads to the snapshot by name once it is mounted
// fails the snapshot (kPermissionDenied). A leftover copy-on-write entry is removed without
// following links. Any failure after a minor was reserved releases it before returning.
// zfs/btrfs: base::kUnsupported; no driver: "orvelbd: unsupported operation".
base::Result<std::unique_ptr<Snapshot>> createVolumeSnapshot(std::string_view mountpoint,
                                                             const SnapshotOptions& opts = {});

// A relative view over a new snapshot of the volume; closing the view releases the snapshot
// ("failed to release snapshot - <cause>"). On failure: "failed to create <mountpoint> snapshot -
// <cause>" and no view.
base::Result<std::shared_ptr<Filesystem>> CreateSnapshotFilesystem(
    std::string_view mountpoint, const SnapshotOptions& opts = {});

}  // namespace filesystem

#endif  // ORVEL_PKG_FILESYSTEM_SNAPSHOT_H_
