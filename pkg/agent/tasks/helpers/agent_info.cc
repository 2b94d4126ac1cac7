/*
 * Probes the Linux host and packs the results into one AgentInfo message. GetAgentInfo drives the
 * work: it runs the probes one after another, wraps a failure with the name of its step and
 * returns at once, so callers get a full message or an error. Interfaces go from an
 * InterfaceLister through AddressJSON, which turns raw address bytes into text with
 * FormatHardwareAddr and FormatIP; volumes and the zone go through VolumeJSON and TimeZoneText.
 * The probes keep no state between calls except the shared lister behind SystemInterfaces.
 */
#include "pkg/agent/tasks/helpers/agent_info.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "pkg/agent/status/status.h"
#include "pkg/base/io.h"
#include "pkg/security/rsa.h"
#include "pkg/sinkkit/config.h"
#include "pkg/sinkkit/gojson.h"
#include "pkg/sinkkit/log/log.h"

namespace agent::tasks::helpers {
namespace {

// Lines longer than this make the os-release reader fail, as a line scanner with a 64 KiB
// buffer does.
constexpr size_t kMaxOSReleaseLine = 64 * 1024 - 1;

// The result is a view into the caller's buffer, so that buffer must outlive it. Carriage returns
// count as space, which lets files with "\r\n" line ends parse like the rest.
std::string_view TrimSpace(std::string_view s) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Frees a getifaddrs list.
struct IfAddrsDeleter {
  void operator()(ifaddrs* p) const { freeifaddrs(p); }
};
using IfAddrs = std::unique_ptr<ifaddrs, IfAddrsDeleter>;

base::Result<IfAddrs> ReadIfAddrs() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return base::ErrnoStatus("getifaddrs", "", errno);
  return IfAddrs(list);
}

// Tunnel devices report their endpoint address as the link address; it is no hardware address.
bool IsTunnelEndpoint(unsigned short hatype, size_t len) {
  constexpr unsigned short kIP6GRE = 823;  // ARPHRD_IP6GRE, missing from the C library's list
  if (len == 4) {
    return hatype == ARPHRD_TUNNEL || hatype == ARPHRD_IPGRE || hatype == ARPHRD_SIT;
  }
  if (len == 16) return hatype == ARPHRD_TUNNEL6 || hatype == kIP6GRE;
  return false;
}

// Holds no state: each call takes its own getifaddrs snapshot. An interface that disappears
// between Interfaces() and Addrs() therefore gives an empty address list, not an error.
class SystemInterfaceLister final : public InterfaceLister {
 public:
  base::Result<std::vector<NetInterface>> Interfaces() override {
    ASSIGN_OR_RETURN(IfAddrs list, ReadIfAddrs());
    std::vector<NetInterface> out;
    for (const ifaddrs* a = list.get(); a != nullptr; a = a->ifa_next) {
      // getifaddrs mixes link entries and IP entries in one list, and ifa_addr may be null. The
      // AF_PACKET entries carry the index and hardware address, so they stand for the interfaces
      // themselves.
      if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET) continue;
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      NetInterface iface;
      iface.Index = ll->sll_ifindex;
      iface.Name = a->ifa_name;
      iface.Loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
      // sll_halen can be larger than the 8 bytes of sll_addr, as with 20-byte InfiniBand
      // addresses; the clamp keeps the copy inside the array.
      const size_t len = std::min<size_t>(ll->sll_halen, sizeof(ll->sll_addr));
      const std::string hw(reinterpret_cast<const char*>(ll->sll_addr), len);
      // any_of is false for an empty string too, so a zero-length address and an all-zero one (as
      // loopback has) both leave HardwareAddr empty.
      if (!IsTunnelEndpoint(ll->sll_hatype, len) &&
          std::any_of(hw.begin(), hw.end(), [](char c) { return c != 0; })) {
        iface.HardwareAddr = hw;
      }
      out.push_back(std::move(iface));
    }
    // getifaddrs promises no order, so the index order that the interface asks for is made here.
    std::stable_sort(out.begin(), out.end(), [](const NetInterface& a, const NetInterface& b) {
      return a.Index < b.Index;
    });
    return out;
  }

  base::Result<std::vector<InterfaceAddr>> Addrs(const NetInterface& iface) override {
    ASSIGN_OR_RETURN(IfAddrs list, ReadIfAddrs());
    std::vector<InterfaceAddr> out;
    for (const ifaddrs* a = list.get(); a != nullptr; a = a->ifa_next) {
      if (a->ifa_addr == nullptr) continue;
      // IPv4 addresses may carry a label "<interface>:<alias>" in place of the interface name.
      const std::string_view name = a->ifa_name;
      // For "eth0" this accepts "eth0" and "eth0:1" but not "eth01". The size test comes first so
      // that the index of the ':' lookup is in range.
      if (name != iface.Name && !(name.size() > iface.Name.size() && name.starts_with(iface.Name) &&
                                  name[iface.Name.size()] == ':')) {
        continue;
      }
      InterfaceAddr addr;
      if (a->ifa_addr->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        addr.IP.assign(reinterpret_cast<const char*>(&in->sin_addr), 4);
      } else if (a->ifa_addr->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
        addr.IP.assign(reinterpret_cast<const char*>(&in6->sin6_addr), 16);
      } else {
        continue;
      }
      addr.HasMask = a->ifa_netmask != nullptr;
      out.push_back(std::move(addr));
    }
    return out;
  }
};

}  // namespace

const std::shared_ptr<InterfaceLister>& SystemInterfaces() {
  // The pointer is left allocated on purpose: the reference stays valid even in destructors of
  // other statics at exit. Concurrent first calls still create one lister, since the language
  // guards the static's initialisation.
  static const auto* lister =
      new std::shared_ptr<InterfaceLister>(std::make_shared<SystemInterfaceLister>());
  return *lister;
}

ZoneInfo LocalZone() {
  tzset();  // localtime_r need not look at a changed TZ by itself
  const time_t now = time(nullptr);
  struct tm tm {};
  if (localtime_r(&now, &tm) == nullptr) return ZoneInfo{"UTC", 0};
  // tm_zone points to storage owned by the C library, so the text is copied into the result. The
  // offset includes daylight saving time when it is in force.
  return ZoneInfo{tm.tm_zone != nullptr ? tm.tm_zone : "", static_cast<int>(tm.tm_gmtoff)};
}

base::Result<std::string> GetHostname() {
  struct utsname u;
  if (uname(&u) != 0) return base::ErrnoStatus("uname", "", errno);
  return std::string(u.nodename);
}

base::Result<std::string> HostName(const HostFacts& host) {
  return host.hostname ? host.hostname() : GetHostname();
}

// Reads the file in chunks and hands whole lines to the `line` lambda, keeping an unfinished line
// in `pending`. PRETTY_NAME ends the reading at once; the other keys are collected up to the end
// of the file, a later line replacing an earlier one.
base::Result<std::string> GetOSVersion(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::ErrnoStatus("open", path, errno);

  std::string name, version, version_id;
  std::string pending;  // the part of the current line read so far
  bool eof = false;
  char buf[16 * 1024];
  // Handles one whole line; true when it ends the reading with `*result`.
  auto line = [&](std::string_view l, std::string* result) {
    // Splitting at the first '=' keeps later ones in the value: PRETTY_NAME="a=b" gives a=b.
    const size_t eq = l.find('=');
    if (eq == std::string_view::npos) return false;
    const std::string_view key = TrimSpace(l.substr(0, eq));
    std::string_view value = TrimSpace(l.substr(eq + 1));
    // The two quotes are removed independently. A value of one lone quote is already empty at the
    // second test, so nothing is removed twice.
    if (value.starts_with('"')) value.remove_prefix(1);
    if (value.ends_with('"')) value.remove_suffix(1);
    // An empty PRETTY_NAME also ends the reading and gives a successful empty result; NAME is not
    // used as a fallback then.
    if (key == "PRETTY_NAME") {
      *result = std::string(value);
      return true;
    }
    if (key == "NAME") name = value;
    if (key == "VERSION") version = value;
    if (key == "VERSION_ID") version_id = value;
    return false;
  };
  while (!eof) {
    const ssize_t n = ::read(fd.get(), buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoStatus("read", path, errno);
    }
    // The last pass still runs the code below with nothing appended, so that a final line without
    // a newline is handled.
    if (n == 0) eof = true;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      // Leaves `start` at the overlong line; the erase below then puts it at the front of
      // `pending`, where the size check turns it into the error.
      if (nl - start > kMaxOSReleaseLine) break;
      std::string result;
      if (line(std::string_view(pending).substr(start, nl - start), &result)) return result;
    }
    pending.erase(0, start);
    // Also catches a line whose newline has not arrived yet, which bounds `pending` to 65535 bytes
    // plus one 16384-byte chunk.
    if (pending.size() > kMaxOSReleaseLine) {
      return base::Status::Error(fmt::format("read {}: line too long", path));
    }
    if (eof && !pending.empty()) {
      std::string result;
      if (line(pending, &result)) return result;
    }
  }
  if (!name.empty() && !version_id.empty()) return name + " " + version_id;
  if (!name.empty() && !version.empty()) return name + " " + version;
  if (!name.empty()) return name;
  return base::Status::FromKind(base::kUnsupported);
}

base::Result<std::string> GetBootType(const std::string& efi_path) {
  struct stat st;
  if (::lstat(efi_path.c_str(), &st) != 0) {
    // Other errors are not taken as absence: a path that runs through a regular file gives ENOTDIR
    // and is returned.
    if (errno == ENOENT) return std::string(kBootBIOS);
    return base::ErrnoStatus("lstat", efi_path, errno);
  }
  return std::string(S_ISDIR(st.st_mode) ? kBootUEFI : kBootBIOS);
}

std::string FormatHardwareAddr(std::string_view addr) {
  std::string out;
  for (size_t i = 0; i < addr.size(); ++i) {
    if (i > 0) out.push_back(':');
    out += fmt::format("{:02x}", static_cast<unsigned char>(addr[i]));
  }
  return out;
}

std::string FormatIP(std::string_view ip) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(ip[i]); };
  if (ip.size() == 16) {
    static constexpr unsigned char kV4Mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip.data(), kV4Mapped, sizeof(kV4Mapped)) == 0) ip.remove_prefix(12);
  }
  if (ip.size() == 4) return fmt::format("{}.{}.{}.{}", byte(0), byte(1), byte(2), byte(3));
  if (ip.size() != 16) return "?";
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = (byte(2 * i) << 8) | byte(2 * i + 1);
  // The longest run of zero groups, at least two long; the first one wins a tie.
  int best = -1, best_len = 0;
  // For the groups 1,0,0,2,0,0,0,3 the run at 1 (length 2) is replaced by the run at 4 (length 3),
  // giving "1:0:0:2::3". The strict comparison keeps the first of two equal runs.
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own ++i steps over the last group of the run.
      i += best_len - 1;
      continue;
    }
    // After "::" no further colon is due, so fe80 followed by the run and 1 becomes "fe80::1".
    if (!out.empty() && !out.ends_with(':')) out.push_back(':');
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

base::Result<std::string> AddressJSON(InterfaceLister& lister) {
  auto ifaces = lister.Interfaces();
  if (!ifaces.ok()) return base::Wrap(ifaces.status(), "failed to get network interfaces");
  sinkkit::gojson::Writer w;
  w.BeginArray();
  for (const NetInterface& iface : *ifaces) {
    if (iface.Loopback || iface.HardwareAddr.empty()) continue;
    auto addrs = lister.Addrs(iface);
    if (!addrs.ok()) {
      return base::Wrap(addrs.status(),
                        fmt::format("error getting addresses for interface {}", iface.Name), ": ");
    }
    w.BeginObject();
    w.StringField("mac", FormatHardwareAddr(iface.HardwareAddr));
    w.Key("ip");
    bool any = false;
    for (const InterfaceAddr& a : *addrs) {
      if (!a.HasMask) continue;
      // The array is opened at the first masked address, so that with none the key can still take
      // null instead of an empty array.
      if (!any) w.BeginArray();
      any = true;
      w.String(FormatIP(a.IP));
    }
    if (any) {
      w.EndArray();
    } else {
      w.Null();
    }
    w.EndObject();
  }
  w.EndArray();
  if (!w.status().ok()) return base::Wrap(w.status(), "failed to marshal address info");
  return w.Take();
}

std::string VolumeJSON(const std::vector<filesystem::Volume>& volumes) {
  sinkkit::gojson::Writer w;
  w.BeginArray();
  for (const filesystem::Volume& v : volumes) {
    w.BeginObject();
    w.StringField("mountpoint", v.Mountpoint);
    w.StringField("filesystem", v.Filesystem);
    w.StringField("device", v.Device);
    w.StringField("guid", v.GUID);
    // Written as unsigned, so sizes above the signed 64-bit range keep their value.
    w.UintField("total", v.TotalSize);
    w.IntField("block", v.BlockSize);
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

std::string TimeZoneText(const ZoneInfo& zone) {
  // Division and remainder both truncate toward zero: -12600 gives -3 hours and a rest of -1800
  // seconds, which is -30 minutes. An offset of -1800 gives "+0:-30", as the zero hours carry no
  // minus sign.
  return fmt::format("{} (UTC {:+d}:{})", zone.Abbreviation, zone.Offset / 3600,
                     zone.Offset % 3600 / 60);
}

base::Result<controlrpc::AgentInfo> GetAgentInfo(data::AgentConfig& config,
                                                 data::AgentSecrets& secrets,
                                                 ServiceThrottler& throttler,
                                                 const HostFacts& host) {
  controlrpc::AgentInfo info;

  auto hostname = HostName(host);
  if (!hostname.ok()) return base::Wrap(hostname.status(), "failed to get host name");
  info.set_hostname(*hostname);
  info.set_os_type(std::string(kOSType));
  info.set_os_arch(std::string(kOSArch));

  auto os = GetOSVersion(host.osRelease);
  if (!os.ok()) return base::Wrap(os.status(), "failed to get host os version");
  info.set_os_version(*os);
  info.set_agent_version(std::string(status::kAgentVersion));

  auto legacy = config.GetLegacyAgentID();
  if (legacy.ok()) {
    info.set_legacy_id(*legacy);
  } else if (!base::Is(legacy.status(), sinkkit::kErrConfigNoValue)) {
    return base::Wrap(legacy.status(), "failed to get legacy agent id");
  }

  auto address = AddressJSON(host.interfaces ? *host.interfaces : *SystemInterfaces());
  if (!address.ok()) return base::Wrap(address.status(), "failed to get host address information");
  info.set_address(*address);

  auto volumes = filesystem::GetVolumes(host.volumes);
  if (!volumes.ok()) {
    return base::Wrap(base::Wrap(volumes.status(), "failed to get volume information"),
                      "failed to get host volume information");
  }
  info.set_volumes(VolumeJSON(*volumes));
  info.set_timezone(TimeZoneText(host.zone ? host.zone() : LocalZone()));

  // The key pair is loaded just to derive its public half, the part that goes into the message.
  auto key = secrets.GetPrivateKey();
  if (!key.ok()) return base::Wrap(key.status(), "failed to get private key");
  info.set_public_key(security::EncodeRsaPublicKey(key->PublicKey()));

  auto encryption = secrets.GetEncryptionKey();
  if (!encryption.ok()) {
    return base::Wrap(encryption.status(), "failed to get customer manged key flag");
  }
  info.set_has_customer_managed_key(encryption->Customer);

  info.set_throttling_target(throttler.GetActiveThrottle());
  sinkkit::log::Debug("MeteredNetwork API is unsupported");
  info.set_metered(false);

  auto boot = GetBootType(host.firmwareEFI);
  if (!boot.ok()) return base::Wrap(boot.status(), "failed to get boot type");
  info.set_boot_type(*boot);
  return info;
}

}  // namespace agent::tasks::helpers
