// Test fixtures for the host probes: a host made of files in a temporary folder and an interface
// list given by the test.
#ifndef ORVEL_PKG_AGENT_TASKS_HELPERS_HOST_FACTS_TESTING_H_
#define ORVEL_PKG_AGENT_TASKS_HELPERS_HOST_FACTS_TESTING_H_

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/agent/tasks/helpers/agent_info.h"
#include "testing/util/temp_dir.h"

namespace agent::tasks::helpers::testing {

// Interfaces as the test lists them; an interface whose addresses are an error fails Addrs.
class FixtureInterfaces final : public InterfaceLister {
 public:
  struct Entry {
    NetInterface iface;
    base::Result<std::vector<InterfaceAddr>> addrs = std::vector<InterfaceAddr>{};
  };
  explicit FixtureInterfaces(std::vector<Entry> entries,
                             std::optional<base::Status> fail = std::nullopt)
      : entries_(std::move(entries)), fail_(std::move(fail)) {}

  base::Result<std::vector<NetInterface>> Interfaces() override {
    if (fail_) return *fail_;
    std::vector<NetInterface> out;
    for (const Entry& e : entries_) out.push_back(e.iface);
    return out;
  }
  base::Result<std::vector<InterfaceAddr>> Addrs(const NetInterface& iface) override {
    for (const Entry& e : entries_) {
      if (e.iface.Name == iface.Name) return e.addrs;
    }
    return std::vector<InterfaceAddr>{};
  }

 private:
  std::vector<Entry> entries_;
  std::optional<base::Status> fail_;
};

inline InterfaceAddr V4(unsigned char a, unsigned char b, unsigned char c, unsigned char d,
                        bool mask = true) {
  const char bytes[4] = {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                         static_cast<char>(d)};
  return InterfaceAddr{std::string(bytes, 4), mask};
}

// A host of fixture files under `dir`: an os-release naming "Fixture Linux 1.0", no EFI folder,
// host name "fixture-host", zone CET, one ethernet interface with one IPv4 address, and one ext4
// volume "uuid-a" mounted at dir/mnt from dir/dev/sda1.
inline HostFacts FixtureHost(const testing_util::TempDir& dir) {
  HostFacts host;
  host.osRelease = dir.WriteFile("os-release", "NAME=\"Fixture Linux\"\nVERSION_ID=1.0\n");
  host.firmwareEFI = dir.Path("sys/firmware/efi");
  host.hostname = [] { return base::Result<std::string>(std::string("fixture-host")); };
  host.zone = [] { return ZoneInfo{"CET", 3600}; };
  host.interfaces = std::make_shared<FixtureInterfaces>(std::vector<FixtureInterfaces::Entry>{
      {NetInterface{1, "lo", true, std::string(6, '\0')}, std::vector{V4(127, 0, 0, 1)}},
      {NetInterface{2, "eth0", false, std::string("\x02\x42\xac\x11\x00\x02", 6)},
       std::vector{V4(172, 17, 0, 2)}}});
  dir.WriteFile("dev/sda1", "");
  ::mkdir(dir.Path("mnt").c_str(), 0755);
  ::mkdir(dir.Path("by-uuid").c_str(), 0755);
  ::mkdir(dir.Path("sys-block").c_str(), 0755);
  (void)::symlink(dir.Path("dev/sda1").c_str(), dir.Path("by-uuid/uuid-a").c_str());
  dir.WriteFile("mountinfo", "21 1 8:1 / " + dir.Path("mnt") + " rw,relatime - ext4 " +
                                 dir.Path("dev/sda1") + " rw\n");
  host.volumes.mountinfo = dir.Path("mountinfo");
  host.volumes.byUUID = dir.Path("by-uuid");
  host.volumes.sysBlock = dir.Path("sys-block");
  return host;
}

}  // namespace agent::tasks::helpers::testing

#endif  // ORVEL_PKG_AGENT_TASKS_HELPERS_HOST_FACTS_TESTING_H_
