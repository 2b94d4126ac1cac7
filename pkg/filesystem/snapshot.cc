#include "pkg/filesystem/snapshot.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <vector>

#include "pkg/base/io.h"
#include "pkg/filesystem/internal/base_filesystem.h"
#include "pkg/filesystem/path.h"
#include "pkg/sinkkit/json_depth.h"
#include "pkg/sinkkit/log/log.h"

namespace filesystem {
namespace {

base::Status SysError(int err) { return base::Status::Error(base::ErrnoText(err)); }

std::string EvalSymlinksOr(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return path;
  return buf;
}

class IoctlDriverControl final : public DriverControl {
 public:
  explicit IoctlDriverControl(std::string device) : device_(std::move(device)) {}

  base::Result<int32_t> GetFree() override {
    int32_t minor = 0;
    RETURN_IF_ERROR(withIOCtl(ioctlGetFree, &minor));
    return minor;
  }

  base::Status Setup(const SetupParams& p) override {
    const std::string bdev = p.bdev;  // both copies outlive the request
    const std::string cow = p.cow;
    auto record = ioctlSetupParams(reinterpret_cast<uintptr_t>(bdev.c_str()),
                                   reinterpret_cast<uintptr_t>(cow.c_str()), p);
    return withIOCtl(ioctlSetup, record.data());
  }

  base::Status Destroy(uint32_t minor) override { return withIOCtl(ioctlDestroy, &minor); }

 private:
  base::Status withIOCtl(unsigned long request, void* arg) {
    const base::UniqueFd fd(::open(device_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return base::Wrap(SysError(errno), fmt::format("open {}", device_), ": ");
    const int rc = ::ioctl(fd.get(), request, arg);
    const int err = errno;
    if (rc < 0) return SysError(err);
    return base::Status();
  }

  const std::string device_;
};

struct Env {
  const DriverPaths& driver;
  const HostPaths& host;
  DriverControl& control;
  const std::function<void()>& afterFolderCheck;
};

bool orvelBDAvailable(const DriverPaths& driver) {
  sinkkit::log::Debug("Checking OrvelBD availability");
  struct stat st;
  return ::stat(driver.controlDevice.c_str(), &st) == 0;
}

struct VolumeMount {
  std::string device;
  std::string fstype;
};

base::Result<VolumeMount> resolveVolumeMount(std::string_view mountpoint, const HostPaths& host) {
  ASSIGN_OR_RETURN(auto mounts, listMounts(host));
  for (const mountInfoEntry& e : mounts) {
    if (e.Target != mountpoint) continue;
    if (e.Source.empty()) {
      return base::Status::Error(fmt::format("no block device for mountpoint {}", mountpoint));
    }
    return VolumeMount{EvalSymlinksOr(e.Source), e.FSType};
  }
  return base::Status::Error(fmt::format("mountpoint {} not found in mountinfo", mountpoint));
}

std::optional<uint32_t> orvelMinorFromDevice(std::string_view source, const DriverPaths& driver) {
  if (!source.starts_with(driver.devicePrefix)) return std::nullopt;
  const std::string_view digits = source.substr(driver.devicePrefix.size());
  if (digits.empty()) return std::nullopt;
  uint32_t minor = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), minor, 10);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return minor;
}

// The snapshot folder (".orvel/snapshot"), opened once without following links and checked on
// the handle. Its entries are reached through the handle only: the folders above it belong to a
// volume whose top folder a user may own, and such a user could rename them away and put a link
// in their place between a check by name and a use by name.
class SnapshotDir {
 public:
  SnapshotDir() = default;
  explicit SnapshotDir(base::UniqueFd fd) : fd_(std::move(fd)) {}

  int fd() const { return fd_.get(); }
  // A path to `name` inside the folder that the kernel resolves through the handle, for calls
  // that take only a path (mount, umount, the driver's copy-on-write file).
  std::string Entry(std::string_view name) const {
    return fmt::format("/proc/self/fd/{}/{}", fd_.get(), name);
  }

 private:
  base::UniqueFd fd_;
};

constexpr char kMountDirName[] = "mnt";
constexpr char kCowName[] = "cow";

// Unmounts what is mounted on the snapshot folder's mount directory (`snapMount` names it in
// messages).
base::Status unmountSnapshot(const SnapshotDir& dir, const std::string& snapMount) {
  sinkkit::log::Debug("Unmounting OrvelBD snapshot", "snapMount", snapMount);
  const std::string target = dir.Entry(kMountDirName);
  int err = ::umount2(target.c_str(), UMOUNT_NOFOLLOW) == 0 ? 0 : errno;
  if (err == EBUSY) err = ::umount2(target.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0 ? 0 : errno;
  if (err == 0 || err == EINVAL || err == ENOENT) return base::Status();
  return base::Wrap(SysError(err), fmt::format("unmount orvelbd snapshot {}", snapMount), ": ");
}

// Removes the copy-on-write entry of the snapshot folder (a link is removed, never followed); a
// missing entry is success.
base::Status RemoveCow(const SnapshotDir& dir) {
  if (::unlinkat(dir.fd(), kCowName, 0) == 0 || errno == ENOENT) return base::Status();
  return SysError(errno);
}

class OrvelBDSnapshot final : public Snapshot {
 public:
  OrvelBDSnapshot(std::string volumeMount, std::string snapMount, std::string cowPath,
                  std::shared_ptr<DriverControl> control)
      : volumeMount_(std::move(volumeMount)),
        snapMount_(std::move(snapMount)),
        cowPath_(std::move(cowPath)),
        control_(std::move(control)) {}

  // The folders' handle; set once, before anything is set up.
  SnapshotDir dir_;

  base::Status Close() override { return destroyOrvelBDSnapshot(); }
  std::string GetMountpoint() const override { return snapMount_; }

  base::Status destroyOrvelBDSnapshot() {
    sinkkit::log::Info("Destroying volume snapshot", "volumeMount", volumeMount_, "minor", minor_);
    std::vector<base::Status> errs;
    if (!snapMount_.empty()) {
      base::Status s = unmountSnapshot(dir_, snapMount_);
      if (s.ok()) snapMount_.clear();
      errs.push_back(s);
    }
    if (minor_ != noMinor) {
      base::Status s = control_->Destroy(minor_);
      if (s.ok()) {
        minor_ = noMinor;
      } else {
        errs.push_back(base::Wrap(s, "ioctl DESTROY", ": "));
      }
    }
    if (!cowPath_.empty()) {
      base::Status s = RemoveCow(dir_);
      if (s.ok()) {
        cowPath_.clear();
      } else {
        errs.push_back(base::Wrap(s, fmt::format("remove cow {}", cowPath_), ": "));
      }
    }
    return base::Join(std::move(errs));
  }

  std::string volumeMount_;
  std::string snapMount_;
  std::string cowPath_;
  uint32_t minor_ = noMinor;
  const std::shared_ptr<DriverControl> control_;
};

base::Status NotRootDirectory(const std::string& path, std::string_view what) {
  return base::Status::FromKind(base::kPermissionDenied, fmt::format("{} {}", path, what));
}

// What is at `name` in the folder `dirfd`, mounts crossed, the final link not followed.
struct EntryStat {
  struct statx st;
  bool mountRoot;  // a file system is mounted there
};

base::Result<EntryStat> StatEntry(int dirfd, const char* name, dev_t parentDev,
                                  const std::string& path) {
  EntryStat e{};
  if (::statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS, &e.st) != 0) {
    return base::ErrnoStatus("statx", path, errno);
  }
  if ((e.st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    e.mountRoot = (e.st.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  } else {
    e.mountRoot = makedev(e.st.stx_dev_major, e.st.stx_dev_minor) != parentDev;
  }
  return e;
}

// Makes `name` in the folder `dirfd` a directory if it is missing, opens it without following a
// link and checks on the handle that it is a real directory owned by root: a user who can write
// the volume's root must not steer root's mounts, writes and deletions.
base::Result<base::UniqueFd> OpenRootDirectory(int dirfd, const char* name,
                                               const std::string& path) {
  if (::mkdirat(dirfd, name, 0755) != 0 && errno != EEXIST) {
    return base::ErrnoStatus("mkdir", path, errno);
  }
  base::UniqueFd fd(::openat(dirfd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOTDIR || errno == ELOOP) return NotRootDirectory(path, "is not a directory");
    return base::ErrnoStatus("open", path, errno);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::ErrnoStatus("fstat", path, errno);
  if (!S_ISDIR(st.st_mode)) return NotRootDirectory(path, "is not a directory");
  if (st.st_uid != 0) return NotRootDirectory(path, "is not owned by root");
  return fd;
}

// Opens and checks the hidden folder and its snapshot folder, and makes and checks the mount
// directory in it. A file system mounted on the mount directory (a snapshot a crash left mounted
// there) is accepted whoever owns its top folder, so that the stale clean-up can unmount it; only
// root can mount, and the folder holding it was checked.
base::Result<SnapshotDir> OpenSnapshotDir(const std::string& mountpoint, const std::string& hidden,
                                          const std::string& snapDir,
                                          const std::string& snapMount) {
  const base::UniqueFd volume(::open(mountpoint.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!volume.valid()) return base::ErrnoStatus("open", mountpoint, errno);
  ASSIGN_OR_RETURN(const base::UniqueFd hiddenFd,
                   OpenRootDirectory(volume.get(), ".orvel", hidden));
  ASSIGN_OR_RETURN(base::UniqueFd snapFd, OpenRootDirectory(hiddenFd.get(), "snapshot", snapDir));
  if (::mkdirat(snapFd.get(), kMountDirName, 0755) != 0 && errno != EEXIST) {
    return base::ErrnoStatus("mkdir", snapMount, errno);
  }
  struct stat parent;
  if (::fstat(snapFd.get(), &parent) != 0) return base::ErrnoStatus("fstat", snapDir, errno);
  ASSIGN_OR_RETURN(const EntryStat mnt,
                   StatEntry(snapFd.get(), kMountDirName, parent.st_dev, snapMount));
  if (!S_ISDIR(mnt.st.stx_mode)) return NotRootDirectory(snapMount, "is not a directory");
  if (mnt.st.stx_uid != 0 && !mnt.mountRoot) {
    return NotRootDirectory(snapMount, "is not owned by root");
  }
  return SnapshotDir(std::move(snapFd));
}

base::Result<uint32_t> trackedMinor(const std::string& device, const DriverPaths& driver) {
  std::ifstream in(driver.infoFile, std::ios::binary);
  if (!in) {
    return base::Wrap(base::ErrnoStatus("open", driver.infoFile, errno),
                      fmt::format("read {}", driver.infoFile), ": ");
  }
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  if (base::Status st = sinkkit::gojson::CheckNesting(text); !st.ok()) {
    return base::Wrap(st, fmt::format("parse {}", driver.infoFile), ": ");
  }
  const auto info = nlohmann::json::parse(text, nullptr, false);
  if (info.is_discarded() || !info.is_object()) {
    return base::Status::Error(fmt::format("parse {}: invalid JSON", driver.infoFile));
  }
  const std::string want = EvalSymlinksOr(device);
  auto devices = info.find("devices");
  if (devices == info.end() || devices->is_null()) return noMinor;
  if (!devices->is_array()) {
    return base::Status::Error(
        fmt::format("parse {}: \"devices\" is not an array", driver.infoFile));
  }
  for (const auto& d : *devices) {
    if (!d.is_object()) continue;
    const auto bd = d.find("block_device");
    const auto minor = d.find("minor");
    if (bd == d.end() || !bd->is_string() || minor == d.end() || !minor->is_number_unsigned()) {
      continue;
    }
    const uint64_t m = minor->get<uint64_t>();
    if (m > UINT32_MAX) continue;
    if (EvalSymlinksOr(bd->get<std::string>()) == want) return static_cast<uint32_t>(m);
  }
  return noMinor;
}

// The mount-table entry of what is mounted on the snapshot folder's mount directory, found by its
// device (the directory may have been renamed since it was mounted); none when nothing is.
base::Result<std::optional<mountInfoEntry>> findMountEntry(const SnapshotDir& dir,
                                                           const std::string& snapMount,
                                                           const HostPaths& host) {
  struct stat parent;
  if (::fstat(dir.fd(), &parent) != 0) return base::ErrnoStatus("fstat", snapMount, errno);
  ASSIGN_OR_RETURN(const EntryStat mnt,
                   StatEntry(dir.fd(), kMountDirName, parent.st_dev, snapMount));
  if (!mnt.mountRoot) return std::optional<mountInfoEntry>();
  const std::string majMin = fmt::format("{}:{}", mnt.st.stx_dev_major, mnt.st.stx_dev_minor);
  ASSIGN_OR_RETURN(auto mounts, listMounts(host));
  std::optional<mountInfoEntry> found;
  for (mountInfoEntry& e : mounts) {
    if (e.MajMin != majMin) continue;
    if (!found || e.Target == snapMount) found = std::move(e);
  }
  // A file system of a type the table's reader leaves out: unmounted all the same.
  if (!found) found = mountInfoEntry{.MajMin = majMin, .Target = snapMount};
  return found;
}

base::Status cleanupStaleOrvelBDSnapshot(const SnapshotDir& dir, const std::string& snapMount,
                                         const std::string& cowPath, const Env& env) {
  ASSIGN_OR_RETURN(auto entry, findMountEntry(dir, snapMount, env.host));
  if (entry) {
    sinkkit::log::Warn("Cleaning up stale OrvelBD snapshot mount", "snapMount", snapMount, "source",
                       entry->Source);
    RETURN_IF_ERROR(unmountSnapshot(dir, snapMount));
    if (auto minor = orvelMinorFromDevice(entry->Source, env.driver)) {
      RETURN_IF_ERROR(base::Wrap(env.control.Destroy(*minor), "ioctl DESTROY", ": "));
    }
  }
  // A leftover copy-on-write entry goes in every case, so the driver never writes through a
  // link someone left in its place.
  if (!cowPath.empty()) {
    base::Status s = RemoveCow(dir);
    if (!s.ok()) return base::Wrap(s, fmt::format("remove stale cow {}", cowPath), ": ");
  }
  return base::Status();
}

base::Status setupSnapshot(DriverControl& control, const SetupParams& p) {
  sinkkit::log::Debug("Setting up OrvelBD snapshot", "bdev", p.bdev, "cowPath", p.cow, "fallocMiB",
                      p.fallocatedSpace, "cacheSize", p.cacheSize);
  if (p.minor == noMinor)
    return base::Status::Error(fmt::format("orvelbd: invalid minor {}", p.minor));
  if (p.bdev.find('\0') != std::string::npos || p.cow.find('\0') != std::string::npos) {
    return base::Status::FromKind(base::kInvalidArgument, base::ErrnoText(EINVAL));
  }
  return base::Wrap(control.Setup(p), "ioctl SETUP_SNAP", ": ");
}

base::Status mountOrvelBDSnapshot(const std::string& device, const SnapshotDir& dir,
                                  const std::string& snapMount, const std::string& fstype) {
  sinkkit::log::Debug("Mounting OrvelBD snapshot", "device", device, "snapMount", snapMount,
                      "fstype", fstype);
  // A block copy of a mounted XFS volume carries the volume's UUID, which XFS refuses to mount
  // twice without "nouuid".
  const char* data = fstype == "xfs" ? "nouuid" : nullptr;
  const std::string target = dir.Entry(kMountDirName);
  if (::mount(device.c_str(), target.c_str(), fstype.c_str(), MS_RDONLY, data) != 0) {
    return base::Wrap(SysError(errno), fmt::format("mount {} on {}", device, snapMount), ": ");
  }
  return base::Status();
}

// The snapshot is read through its mount directory by name: that name must still lead to it.
base::Status CheckMountDirName(const SnapshotDir& dir, const std::string& snapMount) {
  struct stat byName, byHandle;
  if (::stat(snapMount.c_str(), &byName) != 0) return base::ErrnoStatus("stat", snapMount, errno);
  if (::stat(dir.Entry(kMountDirName).c_str(), &byHandle) != 0) {
    return base::ErrnoStatus("stat", snapMount, errno);
  }
  if (byName.st_dev != byHandle.st_dev || byName.st_ino != byHandle.st_ino) {
    return base::Status::FromKind(
        base::kPermissionDenied,
        fmt::format("{} no longer leads to the snapshot: its folders were replaced", snapMount));
  }
  return base::Status();
}

base::Result<std::unique_ptr<Snapshot>> createOrvelBDVolumeSnapshot(
    const std::string& mountpoint, const std::string& device, const std::string& fstype,
    const Env& env, std::shared_ptr<DriverControl> control) {
  if (!orvelBDAvailable(env.driver)) {
    return base::Wrap(base::Status::FromKind(base::kUnsupported), "orvelbd", ": ");
  }
  sinkkit::log::Info("Creating OrvelBD volume snapshot", "mountpoint", mountpoint);
  const std::string hidden = JoinPath(mountpoint, ".orvel");
  const std::string snapDir = JoinPath(hidden, "snapshot");
  const std::string snapMount = JoinPath(snapDir, "mnt");
  const std::string cowPath = JoinPath(snapDir, "cow");
  auto snap = std::make_unique<OrvelBDSnapshot>(mountpoint, snapMount, cowPath, control);

  // One after the other: a folder is made only inside one that passed its check.
  auto dir = OpenSnapshotDir(mountpoint, hidden, snapDir, snapMount);
  if (!dir.ok()) {
    return base::Wrap(dir.status(), fmt::format("create snapshot mount dir on {}", mountpoint),
                      ": ");
  }
  snap->dir_ = std::move(*dir);
  if (env.afterFolderCheck) env.afterFolderCheck();

  ASSIGN_OR_RETURN(const uint32_t tracked, trackedMinor(device, env.driver));
  if (tracked != noMinor) {
    snap->minor_ = tracked;
    base::Status s = snap->destroyOrvelBDSnapshot();
    if (!s.ok()) return base::Wrap(s, "cleanup existing snapshot", ": ");
    snap->minor_ = noMinor;
    snap->snapMount_ = snapMount;
    snap->cowPath_ = cowPath;
  }

  base::Status s = cleanupStaleOrvelBDSnapshot(snap->dir_, snapMount, cowPath, env);
  if (!s.ok())
    return base::Wrap(s, fmt::format("cleanup stale snapshot mount on {}", mountpoint), ": ");

  auto free = env.control.GetFree();
  if (!free.ok()) return base::Wrap(free.status(), "ioctl GET_FREE", ": ");
  if (*free < 0) return base::Status::Error("no orvelbd minor available to reserve");
  snap->minor_ = static_cast<uint32_t>(*free);

  // From here on a failure releases what was set up; the release's own result is not reported.
  // The mount directory is not mounted yet, so the release must not try to unmount it.
  const auto fail = [&](base::Status err) -> base::Status {
    (void)snap->destroyOrvelBDSnapshot();  // best effort
    return err;
  };
  // The driver creates the copy-on-write file in the caller's context, through the handle.
  SetupParams params{.bdev = device,
                     .cow = snap->dir_.Entry(kCowName),
                     .fallocatedSpace = 0,
                     .cacheSize = defaultCacheSize,
                     .minor = snap->minor_};
  s = setupSnapshot(env.control, params);
  if (!s.ok()) {
    return fail(
        base::Wrap(s, fmt::format("orvelbd setup snap on {} (cow {})", device, cowPath), ": "));
  }
  s = mountOrvelBDSnapshot(fmt::format("{}{}", env.driver.devicePrefix, snap->minor_), snap->dir_,
                           snapMount, fstype);
  if (!s.ok()) return fail(s);
  s = CheckMountDirName(snap->dir_, snapMount);
  if (!s.ok()) return fail(s);
  return std::unique_ptr<Snapshot>(std::move(snap));
}

class SnapshotAccess final : public internal::FilesystemAccess {
 public:
  explicit SnapshotAccess(std::unique_ptr<Snapshot> snapshot)
      : prefix_(snapshot->GetMountpoint()), snapshot_(std::move(snapshot)) {}
  base::Status Close() override {
    return base::Wrap(snapshot_->Close(), "failed to release snapshot");
  }
  std::string Resolve(std::string_view path) const override {
    return ResolveRelative(prefix_, path);
  }
  std::string Prefix() const override { return prefix_; }

 private:
  const std::string prefix_;
  const std::unique_ptr<Snapshot> snapshot_;
};

}  // namespace

std::array<uint8_t, 40> ioctlSetupParams(uint64_t bdevAddress, uint64_t cowAddress,
                                         const SetupParams& p) {
  std::array<uint8_t, 40> r{};
  std::memcpy(r.data() + 0, &bdevAddress, 8);
  std::memcpy(r.data() + 8, &cowAddress, 8);
  std::memcpy(r.data() + 16, &p.fallocatedSpace, 8);
  std::memcpy(r.data() + 24, &p.cacheSize, 8);
  std::memcpy(r.data() + 32, &p.minor, 4);
  return r;
}

std::shared_ptr<DriverControl> NewIoctlDriverControl(std::string controlDevice) {
  return std::make_shared<IoctlDriverControl>(std::move(controlDevice));
}

bool SnapshottingSupported(std::string_view mountpoint, const SnapshotOptions& opts) {
  std::string fstype;
  if (auto vm = resolveVolumeMount(mountpoint, opts.host); vm.ok()) fstype = vm->fstype;
  return orvelBDAvailable(opts.driver) && fstype != "zfs" && fstype != "btrfs";
}

base::Result<std::unique_ptr<Snapshot>> createVolumeSnapshot(std::string_view mountpoint,
                                                             const SnapshotOptions& opts) {
  sinkkit::log::Info("Creating volume snapshot", "mountpoint", mountpoint);
  ASSIGN_OR_RETURN(const VolumeMount vm, resolveVolumeMount(mountpoint, opts.host));
  if (vm.fstype == "zfs" || vm.fstype == "btrfs") {
    return base::Status::FromKind(base::kUnsupported);
  }
  std::shared_ptr<DriverControl> control =
      opts.control ? opts.control : NewIoctlDriverControl(opts.driver.controlDevice);
  const Env env{opts.driver, opts.host, *control, opts.afterFolderCheck};
  return createOrvelBDVolumeSnapshot(std::string(mountpoint), vm.device, vm.fstype, env, control);
}

base::Result<std::shared_ptr<Filesystem>> CreateSnapshotFilesystem(std::string_view mountpoint,
                                                                   const SnapshotOptions& opts) {
  auto snap = createVolumeSnapshot(mountpoint, opts);
  if (!snap.ok()) {
    return base::Wrap(snap.status(), fmt::format("failed to create {} snapshot", mountpoint));
  }
  return internal::NewBaseFilesystem(std::make_unique<SnapshotAccess>(std::move(*snap)));
}

}  // namespace filesystem
