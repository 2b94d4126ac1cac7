/*
 * Plays the snapshot driver in user space, with loop devices and full copies in place of a kernel
 * module. Setup turns a volume into a copy, a loop device and a device node, then records them in
 * snaps_; GetFree, Destroy, Active and the information file all work from that map, so an entry
 * must exist exactly while its snapshot counts as set up. LoopVolume supplies file systems to take
 * snapshots of, and its destructor undoes the steps of Create in reverse.
 */
#include "testing/snapshotdriver/snapshotdriver.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <span>
#include <sstream>
#include <vector>

#include "pkg/base/io.h"
#include "pkg/filesystem/volumes.h"

namespace snapshotdriver {
namespace {

base::Status Errno(int err) { return base::Status::Error(base::ErrnoText(err)); }

// Callers use the returned output directly as a path, such as the loop device losetup prints, so
// it must come without a trailing newline.
base::Result<std::string> Run(const std::vector<std::string>& argv) {
  return filesystem::RunProgram(argv);
}

bool AllZero(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// Copies the device into `cow`, leaving holes where the device reads zeros.
base::Status SparseCopy(const std::string& bdev, const std::string& cow, bool corrupt) {
  // Direct reads: the device's page cache may still hold blocks from an earlier copy, since the
  // file system writes past it.
  const int in = ::open(bdev.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
  if (in < 0) return base::ErrnoStatus("open", bdev, errno);
  // O_EXCL and O_NOFOLLOW make the copy fail where the name is already taken, be it by a file or a
  // link, instead of writing over it.
  const int out = ::open(cow.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    // Saved first because close may change errno.
    const int err = errno;
    ::close(in);
    return base::ErrnoStatus("open", cow, err);
  }
  constexpr size_t kChunk = 1 << 20;
  // O_DIRECT needs an aligned buffer as well as aligned offsets and lengths; 4096 suits devices
  // with sectors of up to 4 KiB.
  std::unique_ptr<char, decltype(&std::free)> mem(
      static_cast<char*>(std::aligned_alloc(4096, kChunk)), &std::free);
  std::span<char> buf(mem.get(), kChunk);
  off_t offset = 0;
  base::Status status;
  for (;;) {
    const ssize_t n = ::pread(in, buf.data(), buf.size(), offset);
    if (n < 0) {
      status = base::ErrnoStatus("read", bdev, errno);
      break;
    }
    if (n == 0) break;
    // The zeroed chunk then passes AllZero and is not written, so the start of the copy becomes a
    // hole where the file system's own data would be.
    if (corrupt && offset == 0) std::fill(buf.begin(), buf.begin() + n, 0);
    if (!AllZero(buf.data(), static_cast<size_t>(n)) &&
        ::pwrite(out, buf.data(), static_cast<size_t>(n), offset) != n) {
      status = base::ErrnoStatus("write", cow, errno);
      break;
    }
    offset += n;
  }
  // Skipped chunks at the end do not count towards the file's size. For a 3 MiB device with data
  // only in its second MiB, the single write ends at 2 MiB and this extends the file to the full
  // 3.
  if (status.ok() && ::ftruncate(out, offset) != 0)
    status = base::ErrnoStatus("truncate", cow, errno);
  ::close(in);
  ::close(out);
  return status;
}

}  // namespace

std::string MissingFacility(const std::vector<std::string>& programs) {
  if (::geteuid() != 0) return "needs root";
  struct stat st;
  if (::stat("/dev/loop-control", &st) != 0) return "no /dev/loop-control";
  for (const std::string& p : programs) {
    // "command" is built into the shell, hence sh. The name goes into the shell text as it stands,
    // so it must be a plain program name.
    if (!Run({"sh", "-c", "command -v " + p}).ok()) return p + " is missing";
  }
  return "";
}

StandInDriver::StandInDriver(std::string dir) {
  paths_.controlDevice = dir + "/orvel-ctl";
  paths_.infoFile = dir + "/orvel-info";
  paths_.devicePrefix = dir + "/orvel";
  std::ofstream(paths_.controlDevice) << "";
  (void)WriteInfo();  // best effort: a test sees a missing file as a driver failure
}

// Destroy erases the entry when it succeeds. When it fails the entry is dropped here, as the loop
// would otherwise try the same minor forever.
StandInDriver::~StandInDriver() {
  fail_.clear();  // a fault armed but never taken must not leave a loop device attached
  while (!snaps_.empty()) {
    const uint32_t minor = snaps_.begin()->first;
    if (!Destroy(minor).ok()) snaps_.erase(minor);
  }
}

// Hands out an armed fault once: the entry is erased as it is read, so the following request of
// that kind works again.
std::optional<int> StandInDriver::TakeFault(Request r) {
  auto it = fail_.find(r);
  if (it == fail_.end()) return std::nullopt;
  const int err = it->second;
  fail_.erase(it);
  return err;
}

// Gives the lowest minor not in use: with 0 and 2 set up, it answers 1. Nothing is reserved, so a
// second call before Setup gives the same number. Exhaustion is a successful answer of -1, not an
// error.
base::Result<int32_t> StandInDriver::GetFree() {
  if (auto err = TakeFault(Request::kGetFree)) return Errno(*err);
  if (exhausted_) return -1;
  int32_t minor = 0;
  while (snaps_.contains(static_cast<uint32_t>(minor))) ++minor;
  return minor;
}

base::Status StandInDriver::Setup(const filesystem::SetupParams& p) {
  // Recorded before any check, so Setups() also shows requests that were refused.
  setups_.push_back(p);
  if (auto err = TakeFault(Request::kSetup)) return Errno(*err);
  if (p.minor == filesystem::noMinor || snaps_.contains(p.minor)) return Errno(EINVAL);
  ::sync();  // what the volume holds now must be on the device before it is copied
  // Cleared as it is read, so one copy is affected; a request refused above leaves it armed for
  // the next.
  const bool corrupt = std::exchange(corrupt_next_, false);
  RETURN_IF_ERROR(SparseCopy(p.bdev, p.cow, corrupt));
  // Like the driver, the copy is made in the caller's context, where a path through the caller's
  // descriptors ("/proc/self/fd/N/cow") leads to the file; losetup runs in a process of its own
  // and is given the file's name.
  char cow[PATH_MAX];
  if (::realpath(p.cow.c_str(), cow) == nullptr) return base::ErrnoStatus("realpath", p.cow, errno);
  auto loop = Run({"losetup", "--find", "--show", cow});
  if (!loop.ok()) return loop.status();
  struct stat st;
  const std::string node = fmt::format("{}{}", paths_.devicePrefix, p.minor);
  // The node carries the loop device's own device number and so is a second name for it. The
  // number in the node's name is the snapshot's minor, which need not match the loop device's.
  if (::stat(loop->c_str(), &st) != 0 || ::mknod(node.c_str(), S_IFBLK | 0600, st.st_rdev) != 0) {
    const int err = errno;
    (void)Run({"losetup", "--detach", *loop});  // best effort
    return Errno(err);
  }
  // Entered only once the copy, loop device and node all exist; a Setup that failed earlier leaves
  // the minor free.
  snaps_[p.minor] = Snap{p.bdev, cow, *loop};
  return WriteInfo();
}

// Removes the node, then the loop device, then the entry. If detaching fails the entry stays, so
// the request can be repeated; a node already gone (ENOENT) is accepted for that reason.
base::Status StandInDriver::Destroy(uint32_t minor) {
  destroys_.push_back(minor);
  if (auto err = TakeFault(Request::kDestroy)) return Errno(*err);
  auto it = snaps_.find(minor);
  if (it == snaps_.end()) return Errno(EINVAL);
  const std::string node = fmt::format("{}{}", paths_.devicePrefix, minor);
  if (::unlink(node.c_str()) != 0 && errno != ENOENT) return Errno(errno);
  auto detached = Run({"losetup", "--detach", it->second.loop});
  if (!detached.ok()) return detached.status();
  snaps_.erase(it);
  return WriteInfo();
}

std::map<uint32_t, std::string> StandInDriver::Active() const {
  std::map<uint32_t, std::string> out;
  for (const auto& [minor, s] : snaps_) out[minor] = s.loop;
  return out;
}

// Rebuilds the whole file from snaps_, so callers must change the map first. With no snapshots
// "devices" is an empty array.
base::Status StandInDriver::WriteInfo() const {
  nlohmann::json devices = nlohmann::json::array();
  for (const auto& [minor, s] : snaps_) {
    devices.push_back(
        {{"minor", minor}, {"cow_file", s.cow}, {"block_device", s.bdev}, {"state", 3}});
  }
  const nlohmann::json info = {{"version", "0.0-standin"}, {"devices", devices}};
  std::ofstream out(paths_.infoFile, std::ios::trunc);
  out << info.dump();
  return out ? base::Status() : base::ErrnoStatus("write", paths_.infoFile, errno);
}

base::Result<std::unique_ptr<LoopVolume>> LoopVolume::Create(const std::string& image,
                                                             const std::string& mountpoint,
                                                             const std::string& fstype,
                                                             uint64_t sizeMiB,
                                                             const std::string& options) {
  RETURN_IF_ERROR(Run({"truncate", "-s", fmt::format("{}M", sizeMiB), image}).status());
  std::vector<std::string> mkfs = {"mkfs." + fstype};
  // These two refuse to format an image that already holds a file system unless forced.
  if (fstype == "xfs" || fstype == "btrfs") mkfs.push_back("-f");
  if (fstype.starts_with("ext")) mkfs.push_back("-q");
  mkfs.push_back(image);
  RETURN_IF_ERROR(Run(mkfs).status());
  ASSIGN_OR_RETURN(std::string device, Run({"losetup", "--find", "--show", image}));
  // Owned from here on, so that each later failure detaches the loop device and deletes the image
  // through the destructor. The mount point stays empty until the mount succeeds, which keeps the
  // destructor from unmounting something else there.
  auto vol = std::unique_ptr<LoopVolume>(new LoopVolume(image, device, ""));
  if (::mkdir(mountpoint.c_str(), 0755) != 0 && errno != EEXIST) {
    return base::ErrnoStatus("mkdir", mountpoint, errno);
  }
  std::vector<std::string> mount = {"mount", "-t", fstype};
  if (!options.empty()) {
    mount.push_back("-o");
    mount.push_back(options);
  }
  mount.push_back(device);
  mount.push_back(mountpoint);
  RETURN_IF_ERROR(Run(mount).status());
  vol->mountpoint_ = mountpoint;
  return vol;
}

// Unmounts before detaching, since a mounted file system keeps its loop device in use. The loop
// runs until umount2 fails, which it does with EINVAL once nothing is mounted there; a busy mount
// is detached lazily instead.
LoopVolume::~LoopVolume() {
  if (!mountpoint_.empty()) {
    while (::umount2(mountpoint_.c_str(), 0) == 0) {
    }  // every mount stacked on the directory
    if (errno == EBUSY) (void)::umount2(mountpoint_.c_str(), MNT_DETACH);
  }
  (void)Run({"losetup", "--detach", device_});  // best effort
  ::unlink(image_.c_str());
}

// Takes the number from the device node itself, for example "7:3" for /dev/loop3, or "" when the
// node cannot be read.
std::string LoopVolume::MajMin() const {
  struct stat st;
  if (::stat(device_.c_str(), &st) != 0) return "";
  return fmt::format("{}:{}", major(st.st_rdev), minor(st.st_rdev));
}

base::Result<std::string> LoopVolume::UUID() const {
  // With -p blkid probes the device itself and bypasses its cache, which could still describe an
  // earlier file system on a reused loop device.
  return Run({"blkid", "-p", "-s", "UUID", "-o", "value", device_});
}

// findmnt fails when nothing matches, so an error counts as not mounted, as does a findmnt that
// cannot run.
bool IsMounted(const std::string& path) {
  auto mounts = filesystem::RunProgram({"findmnt", "--noheadings", "--mountpoint", path});
  return mounts.ok() && !mounts->empty();
}

// Gives one name per line when several devices share the file. No devices and a failed losetup
// both give "".
std::string LoopsOf(const std::string& file) {
  auto out = Run({"losetup", "--noheadings", "--output", "NAME", "--associated", file});
  return out.ok() ? *out : "";
}

}  // namespace snapshotdriver
