// The description of this host that the commander keeps (the AgentInfo message), and the small
// host probes it is made of: host name, operating system, boot firmware, network interfaces,
// volumes and local time zone.
//
// Every host fact is read through HostFacts, so tests point the probes at fixture files and a
// fixture interface list instead of the machine's own. All functions are thread-safe and block
// only on the files and system calls they read.
#ifndef ORVEL_PKG_AGENT_TASKS_HELPERS_AGENT_INFO_H_
#define ORVEL_PKG_AGENT_TASKS_HELPERS_AGENT_INFO_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/agent/data/agent_config.h"
#include "pkg/agent/data/agent_secrets.h"
#include "pkg/agent/tasks/helpers/clients.h"
#include "pkg/base/status.h"
#include "pkg/controlrpc/control.pb.h"
#include "pkg/filesystem/volumes.h"

namespace agent::tasks::helpers {

inline constexpr std::string_view kOSType = "linux";
inline constexpr std::string_view kOSArch = "amd64";
inline constexpr std::string_view kBootUEFI = "UEFI";
inline constexpr std::string_view kBootBIOS = "BIOS";

// One network interface as the system lists it.
struct NetInterface {
  int Index = 0;
  std::string Name;
  bool Loopback = false;
  // The hardware address bytes; empty when the interface has none (an all-zero address counts
  // as none).
  std::string HardwareAddr;
};

// One address of an interface: 4 (IPv4) or 16 (IPv6) address bytes, and whether the system
// gave it with a network mask.
struct InterfaceAddr {
  std::string IP;
  bool HasMask = false;
};

// The seam over the host's network interfaces.
class InterfaceLister {
 public:
  virtual ~InterfaceLister() = default;
  // The interfaces in the system's order (by index).
  virtual base::Result<std::vector<NetInterface>> Interfaces() = 0;
  // The addresses of one interface in the system's order.
  virtual base::Result<std::vector<InterfaceAddr>> Addrs(const NetInterface& iface) = 0;
};

// The machine's interfaces (getifaddrs). Shared; never destroyed.
const std::shared_ptr<InterfaceLister>& SystemInterfaces();

// The local time zone in force at one moment: its abbreviation ("CET") and its offset from UTC
// in seconds east.
struct ZoneInfo {
  std::string Abbreviation;
  int Offset = 0;
};

// The local zone in force now (the TZ variable or /etc/localtime, as the C library reads them).
ZoneInfo LocalZone();

// Where the host facts come from. The defaults are the machine's own.
struct HostFacts {
  std::string osRelease = "/etc/os-release";
  std::string firmwareEFI = "/sys/firmware/efi";
  filesystem::HostPaths volumes;
  // null: SystemInterfaces().
  std::shared_ptr<InterfaceLister> interfaces;
  // null: GetHostname.
  std::function<base::Result<std::string>()> hostname;
  // null: LocalZone.
  std::function<ZoneInfo()> zone;
};

// The host name the kernel reports, or the system's error.
base::Result<std::string> GetHostname();
// The host name through `host`.
base::Result<std::string> HostName(const HostFacts& host);

// The operating system's name from an os-release file: the first PRETTY_NAME value; else
// NAME and VERSION_ID, else NAME and VERSION, joined by a space; else NAME alone. Values lose
// surrounding white space, then one leading and one trailing double quote each (single quotes
// stay). Fails with the open error unwrapped, a read error (a line of 64 KiB or more included),
// or base::kUnsupported when the file names no system.
base::Result<std::string> GetOSVersion(const std::string& path = "/etc/os-release");

// "UEFI" when `efi_path` is a folder (not followed when it is a link), "BIOS" when it does not
// exist or is anything else; any other lookup failure is returned.
base::Result<std::string> GetBootType(const std::string& efi_path = "/sys/firmware/efi");

// The compact JSON array of the interfaces that are no loopback and have a hardware address,
// in the lister's order: [{"mac":"aa:bb:..","ip":["10.0.0.2","fe80::1"]}] with the addresses
// that carry a mask, or "ip":null when none does. No interface gives "[]".
// Fails with "failed to get network interfaces - <cause>" or "error getting addresses for
// interface <name>: <cause>".
base::Result<std::string> AddressJSON(InterfaceLister& lister);

// The compact JSON array of `volumes`, each as {"mountpoint":..,"filesystem":..,"device":..,
// "guid":..,"total":..,"block":..}; no volume gives "[]". The used size is left out.
std::string VolumeJSON(const std::vector<filesystem::Volume>& volumes);

// "<abbreviation> (UTC <hours>:<minutes>)": the whole hours of the offset with a sign, the rest
// in minutes as a plain number that keeps the offset's sign ("NST (UTC -3:-30)").
std::string TimeZoneText(const ZoneInfo& zone);

// The text of an IP address of 4 or 16 bytes: dotted IPv4 (also for an IPv4-mapped IPv6
// address), otherwise IPv6 in lower-case hexadecimal groups with the longest run of two or more
// zero groups (the first such run on a tie) written as "::". Other lengths give "?".
std::string FormatIP(std::string_view ip);
// Hardware address bytes as two-digit lower-case hexadecimal joined by ":".
std::string FormatHardwareAddr(std::string_view addr);

// Gathers the agent information, stopping at the first failure:
//   "failed to get host name - ", "failed to get host os version - ",
//   "failed to get legacy agent id - " (an absent setting gives an empty legacy ID),
//   "failed to get host address information - ", "failed to get host volume information - ",
//   "failed to get private key - ", "failed to get customer manged key flag - " (also when the
//   vault holds no encryption key at all), "failed to get boot type - ", each with its cause.
base::Result<controlrpc::AgentInfo> GetAgentInfo(data::AgentConfig& config,
                                                 data::AgentSecrets& secrets,
                                                 ServiceThrottler& throttler,
                                                 const HostFacts& host = {});

}  // namespace agent::tasks::helpers

#endif  // ORVEL_PKG_AGENT_TASKS_HELPERS_AGENT_INFO_H_
