// Volume discovery: the local file systems of a supported type, mounted read-write from a
// non-removable device, one entry per volume, each with an identifier that survives remounts and
// reboots. Built afresh from the kernel's mount table on every call.
#ifndef ORVEL_PKG_FILESYSTEM_VOLUMES_H_
#define ORVEL_PKG_FILESYSTEM_VOLUMES_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/status.h"

namespace filesystem {

struct Volume {
  std::string Mountpoint;  // "mountpoint"
  std::string Filesystem;  // "filesystem": one of supportedFilesystems
  std::string Device;      // "device": mount source (a device path, or the zfs dataset)
  std::string GUID;        // "guid": the volume identifier
  uint64_t TotalSize = 0;  // "total": fragment size x total blocks
  uint64_t UsedSize = 0;   // "used": fragment size x (total - blocks available to users)
  int32_t BlockSize = 0;   // "block": fragment size

  // The JSON object of the seven fields in this order under the keys above, as the Go peers
  // write it: {"mountpoint":"/","filesystem":"ext4",...,"block":4096}.
  std::string ToJSON() const;
  // Reads such an object: keys are matched exactly, others are ignored, missing ones leave the
  // zero value. Fails with kInvalidArgument for text that is not such an object or a value of
  // the wrong type or range.
  static base::Result<Volume> FromJSON(std::string_view text);

  bool operator==(const Volume&) const = default;
};

// One parsed line of the mount table. Fields written with the table's octal escapes (a blank as
// \040) are decoded.
struct mountInfoEntry {
  std::string MajMin;
  std::string FSRoot;
  std::string Target;
  std::string Options;
  std::string FSType;
  std::string Source;

  bool operator==(const mountInfoEntry&) const = default;
};

inline constexpr std::string_view supportedFilesystems[] = {"ext4", "xfs", "vfat", "zfs", "btrfs"};

// Where the host keeps what discovery reads; tests point these at fixture folders.
struct HostPaths {
  std::string mountinfo = "/proc/self/mountinfo";
  std::string byUUID = "/dev/disk/by-uuid";
  std::string sysBlock = "/sys/dev/block";
};

// The volumes, in the order they were accepted (mounts of a whole file system first). Fails only
// when the mount table cannot be read; every problem with one mount excludes that mount with a
// log line. Runs the zfs or btrfs program once per mount of those types. Blocking; thread-safe.
base::Result<std::vector<Volume>> GetVolumes(const HostPaths& host = {});

// The supported-type entries of the mount table in table order ("failed to read mountinfo: ..."
// when it cannot be read); malformed lines are logged and left out.
base::Result<std::vector<mountInfoEntry>> listMounts(const HostPaths& host = {});

// Parsing steps, exposed for tests.
std::vector<mountInfoEntry> parseMountInfoData(std::string_view data);
base::Result<mountInfoEntry> parseMountInfoLine(std::string_view line);
base::Result<std::string> vfatSerialToVolumeUUID(std::string_view serial);
base::Result<std::string> zfsGuidToVolumeUUID(std::string_view guid);
base::Result<std::string> parseBtrfsSubvolumeUUID(std::string_view output);
bool isReadOnly(std::string_view options);
bool isRemovable(std::string_view majMin, const HostPaths& host = {});

// Runs a program found on the search path with `args`; returns standard output and standard
// error together, or "<failure>: <trimmed output>" when it cannot run or exits non-zero.
base::Result<std::string> RunProgram(const std::vector<std::string>& argv);

}  // namespace filesystem

#endif  // ORVEL_PKG_FILESYSTEM_VOLUMES_H_
