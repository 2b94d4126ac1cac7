// Test-only stand-ins for what this machine lacks: the Orvel block-device snapshot driver, and
// loop-mounted volumes of a given file-system type. Never linked into the programs.
//
// StandInDriver answers the three control requests as the driver would, with a real
// point-in-time copy: SETUP_SNAP syncs, copies the volume's block device into the copy-on-write
// file (sparsely), attaches that file read-write to a free loop device and makes a block device
// node "<prefix><minor>" for it; DESTROY undoes all of that except the copy-on-write file (the
// client deletes it). The information file is rewritten after every change. Any request can be
// told to fail. Needs root, /dev/loop-control and losetup. Not thread-safe.
#ifndef ORVEL_TESTING_SNAPSHOTDRIVER_SNAPSHOTDRIVER_H_
#define ORVEL_TESTING_SNAPSHOTDRIVER_SNAPSHOTDRIVER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/status.h"
#include "pkg/filesystem/snapshot.h"

namespace snapshotdriver {

// Why a test cannot run here (not root, no loop devices, a missing program), or "" when it can.
std::string MissingFacility(const std::vector<std::string>& programs);

class StandInDriver final : public filesystem::DriverControl {
 public:
  enum class Request { kGetFree, kSetup, kDestroy };

  // Keeps its control file, information file and device nodes in `dir` (which must exist).
  explicit StandInDriver(std::string dir);
  ~StandInDriver() override;  // destroys what is still set up

  // The paths the client is to use.
  filesystem::DriverPaths Paths() const { return paths_; }

  base::Result<int32_t> GetFree() override;
  base::Status Setup(const filesystem::SetupParams& params) override;
  base::Status Destroy(uint32_t minor) override;

  // The next `request` fails with `err` (an errno value) without doing anything.
  void FailNext(Request request, int err) { fail_[request] = err; }
  // GET_FREE answers -1 while set.
  void SetExhausted(bool exhausted) { exhausted_ = exhausted; }
  // The next copy is made unmountable (its first MiB zeroed), as a failing device would be.
  void CorruptNextCopy() { corrupt_next_ = true; }
  // Snapshots currently set up: minor -> loop device.
  std::map<uint32_t, std::string> Active() const;
  // Every SETUP_SNAP record the driver received, in order.
  const std::vector<filesystem::SetupParams>& Setups() const { return setups_; }
  // Every DESTROY the driver received, in order.
  const std::vector<uint32_t>& Destroys() const { return destroys_; }

 private:
  struct Snap {
    std::string bdev;
    std::string cow;
    std::string loop;
  };
  base::Status WriteInfo() const;
  std::optional<int> TakeFault(Request r);

  filesystem::DriverPaths paths_;
  std::map<uint32_t, Snap> snaps_;
  std::map<Request, int> fail_;
  bool exhausted_ = false;
  bool corrupt_next_ = false;
  std::vector<filesystem::SetupParams> setups_;
  std::vector<uint32_t> destroys_;
};

// An image file formatted with `fstype`, attached to a loop device and mounted at `mountpoint`.
// Removed (unmounted, detached, deleted) on destruction.
class LoopVolume {
 public:
  static base::Result<std::unique_ptr<LoopVolume>> Create(const std::string& image,
                                                          const std::string& mountpoint,
                                                          const std::string& fstype,
                                                          uint64_t sizeMiB,
                                                          const std::string& options = "");
  ~LoopVolume();
  LoopVolume(const LoopVolume&) = delete;
  LoopVolume& operator=(const LoopVolume&) = delete;

  const std::string& device() const { return device_; }
  const std::string& mountpoint() const { return mountpoint_; }
  // "major:minor" of the loop device.
  std::string MajMin() const;
  // The file system's UUID or serial as blkid reports it.
  base::Result<std::string> UUID() const;

 private:
  LoopVolume(std::string image, std::string device, std::string mountpoint)
      : image_(std::move(image)), device_(std::move(device)), mountpoint_(std::move(mountpoint)) {}
  std::string image_;
  std::string device_;
  std::string mountpoint_;
};

// Whether `path` is a mount point in this process's mount table.
bool IsMounted(const std::string& path);
// Loop devices attached to `file`.
std::string LoopsOf(const std::string& file);

}  // namespace snapshotdriver

#endif  // ORVEL_TESTING_SNAPSHOTDRIVER_SNAPSHOTDRIVER_H_
