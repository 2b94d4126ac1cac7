#include "pkg/filesystem/snapshot.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <fstream>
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

base::Result<std::optional<mountInfoEntry>> findMountEntry(const std::string& target,
                                                           const HostPaths& host) {
  ASSIGN_OR_RETURN(auto mounts, listMounts(host));
  for (mountInfoEntry& e : mounts) {
    if (e.Target == target) return std::optional<mountInfoEntry>(std::move(e));
  }
  return std::optional<mountInfoEntry>();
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

base::Status unmountSnapshot(const std::string& snapMount) {
  sinkkit::log::Debug("Unmounting OrvelBD snapshot", "snapMount", snapMount);
  int err = ::umount2(snapMount.c_str(), 0) == 0 ? 0 : errno;
  if (err == EBUSY) err = ::umount2(snapMount.c_str(), MNT_DETACH) == 0 ? 0 : errno;
  if (err == 0 || err == EINVAL || err == ENOENT) return base::Status();
  return base::Wrap(SysError(err), fmt::format("unmount orvelbd snapshot {}", snapMount), ": ");
}

// Removes `path` itself (a link is removed, never followed); a missing entry is success.
base::Status RemoveEntry(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return base::Status();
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

  base::Status Close() override { return destroyOrvelBDSnapshot(); }
  std::string GetMountpoint() const override { return snapMount_; }

  base::Status destroyOrvelBDSnapshot() {
    sinkkit::log::Info("Destroying volume snapshot", "volumeMount", volumeMount_, "minor", minor_);
    std::vector<base::Status> errs;
    if (!snapMount_.empty()) {
      base::Status s = unmountSnapshot(snapMount_);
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
      base::Status s = RemoveEntry(cowPath_);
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

// Makes `path` a directory if it is missing and checks that it is a real directory owned by root:
// a user who can write the volume's root must not steer root's mounts and deletions. `parentDev`
// is the device of the checked folder holding `path`, or 0: a file system mounted on `path` (a
// snapshot a crash left mounted there) is accepted whoever owns its top folder, so that the stale
// clean-up can unmount it; only root can mount, and its parent was checked.
base::Status EnsureRootDirectory(const std::string& path, dev_t parentDev, dev_t* dev) {
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    return base::ErrnoStatus("mkdir", path, errno);
  }
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return base::ErrnoStatus("lstat", path, errno);
  if (!S_ISDIR(st.st_mode)) {
    return base::Status::FromKind(base::kPermissionDenied,
                                  fmt::format("{} is not a directory", path));
  }
  *dev = st.st_dev;
  const bool mounted = parentDev != 0 && st.st_dev != parentDev;
  if (st.st_uid != 0 && !mounted) {
    return base::Status::FromKind(base::kPermissionDenied,
                                  fmt::format("{} is not owned by root", path));
  }
  return base::Status();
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

base::Status cleanupStaleOrvelBDSnapshot(const std::string& snapMount, const std::string& cowPath,
                                         const Env& env) {
  ASSIGN_OR_RETURN(auto entry, findMountEntry(snapMount, env.host));
  if (entry) {
    sinkkit::log::Warn("Cleaning up stale OrvelBD snapshot mount", "snapMount", snapMount, "source",
                       entry->Source);
    RETURN_IF_ERROR(unmountSnapshot(snapMount));
    if (auto minor = orvelMinorFromDevice(entry->Source, env.driver)) {
      RETURN_IF_ERROR(base::Wrap(env.control.Destroy(*minor), "ioctl DESTROY", ": "));
    }
  }
  // A leftover copy-on-write entry goes in every case, so the driver never writes through a
  // link someone left in its place.
  if (!cowPath.empty()) {
    base::Status s = RemoveEntry(cowPath);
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

base::Status mountOrvelBDSnapshot(const std::string& device, const std::string& snapMount,
                                  const std::string& fstype) {
  sinkkit::log::Debug("Mounting OrvelBD snapshot", "device", device, "snapMount", snapMount,
                      "fstype", fstype);
  // A block copy of a mounted XFS volume carries the volume's UUID, which XFS refuses to mount
  // twice without "nouuid".
  const char* data = fstype == "xfs" ? "nouuid" : nullptr;
  if (::mount(device.c_str(), snapMount.c_str(), fstype.c_str(), MS_RDONLY, data) != 0) {
    return base::Wrap(SysError(errno), fmt::format("mount {} on {}", device, snapMount), ": ");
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
  dev_t parentDev = 0;
  for (const std::string& dir : {hidden, snapDir, snapMount}) {
    dev_t dev = 0;
    base::Status s = EnsureRootDirectory(dir, dir == snapMount ? parentDev : 0, &dev);
    if (!s.ok()) {
      return base::Wrap(s, fmt::format("create snapshot mount dir on {}", mountpoint), ": ");
    }
    parentDev = dev;
  }

  ASSIGN_OR_RETURN(const uint32_t tracked, trackedMinor(device, env.driver));
  if (tracked != noMinor) {
    snap->minor_ = tracked;
    base::Status s = snap->destroyOrvelBDSnapshot();
    if (!s.ok()) return base::Wrap(s, "cleanup existing snapshot", ": ");
    snap->minor_ = noMinor;
    snap->snapMount_ = snapMount;
    snap->cowPath_ = cowPath;
  }

  base::Status s = cleanupStaleOrvelBDSnapshot(snapMount, cowPath, env);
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
  SetupParams params{.bdev = device,
                     .cow = cowPath,
                     .fallocatedSpace = 0,
                     .cacheSize = defaultCacheSize,
                     .minor = snap->minor_};
  s = setupSnapshot(env.control, params);
  if (!s.ok()) {
    return fail(
        base::Wrap(s, fmt::format("orvelbd setup snap on {} (cow {})", device, cowPath), ": "));
  }
  s = mountOrvelBDSnapshot(fmt::format("{}{}", env.driver.devicePrefix, snap->minor_), snapMount,
                           fstype);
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
  const Env env{opts.driver, opts.host, *control};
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
