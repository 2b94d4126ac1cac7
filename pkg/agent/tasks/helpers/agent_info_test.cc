/*
 * Checks the host probes one by one and then GetAgentInfo as a whole. The probe tests feed release
 * files, paths, zones, raw address bytes and fixture interfaces to a single function and compare
 * exact text, while two tests touch the real process or machine: one sets TZ, the other lists the
 * actual interfaces. AgentInfoTest builds a configuration database, a key vault and fixture host
 * facts in a temporary folder, then changes them step by step between calls to Info(). The order
 * of those steps matters, because GetAgentInfo reports just the first failure it meets.
 */
#include "pkg/agent/tasks/helpers/agent_info.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/agent/tasks/helpers/host_facts_testing.h"
#include "pkg/security/rsa.h"
#include "pkg/security/secrets/secrets.h"
#include "pkg/sinkkit/config.h"
#include "testing/util/config_db.h"
#include "testing/util/temp_dir.h"

namespace agent::tasks::helpers {
namespace {

using testing::FixtureInterfaces;
using ::testing::HasSubstr;
using testing::V4;

TEST(OSVersionTest, NamesTheSystemFromItsReleaseFile) {
  struct Case {
    const char* content;
    const char* want;
  };
  // In the first case PRETTY_NAME comes third and still wins, and the NAME=Other after it is not
  // reached. "Open only" shows that an opening quote needs no closing one, and "Hidden" that an
  // empty PRETTY_NAME still counts as the answer. The "\r" after Upper goes with the white space.
  const Case cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nPRETTY_NAME=\"Debian GNU/Linux 12 "
       "(bookworm)\"\nNAME=Other\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME=\"Ubuntu 24.04 LTS\"\nNAME=Ubuntu\n", "Ubuntu 24.04 LTS"},
      {"NAME=\"Alpine\"\nVERSION_ID=3.19\n", "Alpine 3.19"},
      {"NAME=Fedora\nVERSION=\"40 (Server Edition)\"\n", "Fedora 40 (Server Edition)"},
      {"NAME=Arch\nVERSION_ID=\nVERSION=\n", "Arch"},
      {"NAME=First\nNAME=Last\n", "Last"},
      {"  NAME  =  'Quoted'  \n", "'Quoted'"},
      {"NAME=\"Open only\nVERSION_ID=1\"\n", "Open only 1"},
      {"PRETTY_NAME=\nNAME=Hidden\n", ""},
      {"# comment\nno equals sign\nname=lower\nNAME=Upper\r\n", "Upper"},
      {"NAME=NoNewlineAtEnd", "NoNewlineAtEnd"},
      {"PRETTY_NAME=\"a=b\"", "a=b"},
  };
  testing_util::TempDir dir;
  for (const Case& c : cases) {
    auto got = GetOSVersion(dir.WriteFile("os-release", c.content));
    ASSERT_TRUE(got.ok()) << c.content << ": " << got.status().message();
    EXPECT_EQ(*got, c.want) << c.content;
  }
}

// A version or ID without a name is not enough, and NAME= counts as no name. Further down, 70000
// letters push the JUNK line over the 65535-byte limit, so the call fails although NAME=x was
// already read. A folder can be opened for reading, so the error there comes from read, not open.
TEST(OSVersionTest, FailsWithoutAName) {
  testing_util::TempDir dir;
  for (const char* content : {"", "VERSION_ID=12\nID=debian\n", "NAME=\n"}) {
    auto got = GetOSVersion(dir.WriteFile("os-release", content));
    EXPECT_TRUE(base::Is(got.status(), base::kUnsupported)) << content;
    EXPECT_EQ(got.status().message(), "unsupported operation");
  }
  const std::string missing = dir.Path("missing");
  EXPECT_EQ(GetOSVersion(missing).status().message(),
            "open(" + missing + ") - No such file or directory");
  // A line the reader cannot hold fails rather than being cut.
  EXPECT_FALSE(
      GetOSVersion(dir.WriteFile("os-release", "NAME=x\nJUNK=" + std::string(70000, 'a') + "\n"))
          .ok());
  // A folder in its place: the read fails.
  EXPECT_THAT(GetOSVersion(dir.path().string()).status().message(), HasSubstr("read("));
}

TEST(BootTypeTest, UEFIOnlyForAFolder) {
  testing_util::TempDir dir;
  ASSERT_EQ(::mkdir(dir.Path("efi-dir").c_str(), 0755), 0);
  dir.WriteFile("efi-file", "");
  // The link points to a real folder, so a probe that followed links would answer "UEFI" for it;
  // the expected "BIOS" pins the use of lstat.
  ASSERT_EQ(::symlink(dir.Path("efi-dir").c_str(), dir.Path("efi-link").c_str()), 0);
  struct Case {
    const char* name;
    const char* want;
  };
  // The lookup of "efi-file/efi" after the loop fails with ENOTDIR because a regular file stands
  // in the path. That is different from "missing", which gives ENOENT and counts as BIOS.
  for (const Case& c : {Case{"efi-dir", "UEFI"}, Case{"missing", "BIOS"}, Case{"efi-file", "BIOS"},
                        Case{"efi-link", "BIOS"}}) {
    auto got = GetBootType(dir.Path(c.name));
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // Any other lookup failure is an error, not a guess.
  EXPECT_FALSE(GetBootType(dir.Path("efi-file/efi")).ok());
}

TEST(TimeZoneTest, HoursAndMinutesKeepTheOffsetsSign) {
  struct Case {
    ZoneInfo zone;
    const char* want;
  };
  // Minutes are not padded, hence "+0:0" and "+1:0". For -34200 the hours are -9 and the rest is
  // -1800 seconds, so the minutes read -30; 20700 leaves 2700 seconds, which is 45 minutes.
  const Case cases[] = {
      {{"UTC", 0}, "UTC (UTC +0:0)"},
      {{"CET", 3600}, "CET (UTC +1:0)"},
      {{"IST", 19800}, "IST (UTC +5:30)"},
      {{"+0545", 20700}, "+0545 (UTC +5:45)"},
      {{"EST", -18000}, "EST (UTC -5:0)"},
      {{"NST", -12600}, "NST (UTC -3:-30)"},
      {{"-0930", -34200}, "-0930 (UTC -9:-30)"},
      {{"LINT", 50400}, "LINT (UTC +14:0)"},
  };
  for (const Case& c : cases) EXPECT_EQ(TimeZoneText(c.zone), c.want);
}

TEST(TimeZoneTest, LocalZoneFollowsTZ) {
  const char* old = getenv("TZ");
  // The value is copied because setenv may invalidate the text that getenv returned. `old` is
  // later compared with null and not read, which tells an unset TZ from an empty one.
  const std::string saved = old != nullptr ? old : "";
  // POSIX TZ strings count hours west of UTC as positive, so "NST3:30" means an offset of -12600
  // seconds.
  ASSERT_EQ(setenv("TZ", "NST3:30", 1), 0);  // a fixed zone 3.5 hours west of UTC
  const ZoneInfo zone = LocalZone();
  // TZ belongs to the whole process, so it is put back, and tzset rereads it, before the
  // expectations run; later tests then see the original zone.
  old != nullptr ? setenv("TZ", saved.c_str(), 1) : unsetenv("TZ");
  tzset();
  EXPECT_EQ(zone.Abbreviation, "NST");
  EXPECT_EQ(zone.Offset, -12600);
  EXPECT_EQ(TimeZoneText(zone), "NST (UTC -3:-30)");
}

// Builds the string byte by byte so that zero bytes are kept, where construction from a plain C
// string would stop at the first one. Taking int lets callers write values such as 0xfe without a
// narrowing error.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

TEST(AddressTest, IPTextAsTheServiceWritesIt) {
  struct Case {
    std::string ip;
    const char* want;
  };
  // Two cases differ just in the ff ff bytes: with them the address is IPv4-mapped and prints
  // dotted, without them 0,0,1,2,3,4 at the end stays IPv6 and prints "::102:304". The all-zero
  // and "1::" cases cover a run that reaches the last group.
  const Case cases[] = {
      {Bytes({10, 0, 0, 2}), "10.0.0.2"},
      {Bytes({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), "fe80::1"},
      {Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}),
       "2001:db8:0:1:1:1:1:1"},  // one zero group is not shortened
      {Bytes({0, 1, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 3}), "1:0:0:2::3"},    // longest run
      {Bytes({0, 1, 0, 0, 0, 0, 0, 2, 0, 3, 0, 0, 0, 0, 0, 4}), "1::2:3:0:0:4"},  // first on tie
      {std::string(16, '\0'), "::"},
      {Bytes({0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), "1::"},
      {Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}), "192.0.2.1"},
      {Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}), "::102:304"},
      {Bytes({0x20, 0x01, 0x0d, 0xb8, 0xab, 0xcd, 0, 0, 0, 0, 0, 0, 0, 0, 0x0a, 0xbc}),
       "2001:db8:abcd::abc"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatIP(c.ip), c.want);
}

TEST(AddressTest, JSONOfInterfacesWithAHardwareAddress) {
  // Holds letters and a byte below 0x10, so the expected text checks both lower case and the
  // leading zero of "0f".
  const std::string mac = Bytes({0x02, 0x42, 0xAC, 0x11, 0x00, 0x0F});
  const InterfaceAddr v6{Bytes({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), true};
  struct Case {
    const char* name;
    std::vector<FixtureInterfaces::Entry> entries;
    const char* want;
  };
  const Case cases[] = {
      {"nothing", {}, "[]"},
      {"loopback only",
       {{NetInterface{1, "lo", true, std::string(6, '\1')}, std::vector{V4(127, 0, 0, 1)}}},
       "[]"},
      {"no hardware address",
       {{NetInterface{3, "tun0", false, ""}, std::vector{V4(10, 8, 0, 1)}}},
       "[]"},
      {"no masked address",
       {{NetInterface{2, "eth0", false, mac}, std::vector{V4(10, 0, 0, 1, false)}}},
       R"([{"mac":"02:42:ac:11:00:0f","ip":null}])"},
      {"addresses in order",
       {{NetInterface{2, "eth0", false, mac},
         std::vector{V4(10, 0, 0, 1), V4(10, 0, 0, 9, false), v6}},
        {NetInterface{4, "eth1", false, Bytes({1, 2, 3, 4, 5, 6})}, std::vector<InterfaceAddr>{}}},
       R"([{"mac":"02:42:ac:11:00:0f","ip":["10.0.0.1","fe80::1"]},)"
       R"({"mac":"01:02:03:04:05:06","ip":null}])"},
  };
  for (const Case& c : cases) {
    FixtureInterfaces lister(c.entries);
    auto got = AddressJSON(lister);
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }

  // Here the listing itself fails, so no interface is looked at.
  FixtureInterfaces down({}, base::Status::Error("netlink down"));
  EXPECT_EQ(AddressJSON(down).status().message(),
            "failed to get network interfaces - netlink down");
  // The addresses of eth0 can be read, but the failure of eth1 discards the whole result. This
  // message joins its cause with ": ", unlike the " - " of the listing failure.
  FixtureInterfaces broken(
      {{NetInterface{2, "eth0", false, mac}, std::vector{V4(10, 0, 0, 1)}},
       {NetInterface{3, "eth1", false, mac}, base::Status::Error("no such device")}});
  EXPECT_EQ(AddressJSON(broken).status().message(),
            "error getting addresses for interface eth1: no such device");
}

// The interfaces differ from machine to machine, so this checks properties and no exact text. It
// needs a loopback interface named "lo" to be present.
TEST(AddressTest, TheMachinesOwnInterfacesGiveAnArray) {
  auto ifaces = SystemInterfaces()->Interfaces();
  ASSERT_TRUE(ifaces.ok()) << ifaces.status().message();
  bool loopback = false;
  for (const NetInterface& i : *ifaces) loopback |= i.Loopback && i.Name == "lo";
  EXPECT_TRUE(loopback);
  auto text = AddressJSON(*SystemInterfaces());
  ASSERT_TRUE(text.ok()) << text.status().message();
  // With exceptions turned off, bad JSON gives a discarded value, which is no array and so fails
  // the next check with the text shown.
  const auto json = nlohmann::json::parse(*text, nullptr, false);
  ASSERT_TRUE(json.is_array()) << *text;
  EXPECT_THAT(*text, ::testing::Not(HasSubstr("127.0.0.1")));
}

TEST(VolumeJSONTest, SixFieldsWithoutTheUsedSize) {
  EXPECT_EQ(VolumeJSON({}), "[]");
  // The sizes are total, used and block, so 400 and 1 must not appear in the output. The second
  // total is the largest unsigned 64-bit number and would come out wrong through a signed field;
  // its mount point checks that angle brackets are escaped.
  const std::vector<filesystem::Volume> volumes = {
      {"/", "ext4", "/dev/sda1", "uuid-a", 1000, 400, 4096},
      {"/srv/<x>", "xfs", "/dev/sdb1", "uuid-b", 18446744073709551615ull, 1, 512},
  };
  EXPECT_EQ(VolumeJSON(volumes),
            R"([{"mountpoint":"/","filesystem":"ext4","device":"/dev/sda1","guid":"uuid-a",)"
            R"("total":1000,"block":4096},)"
            R"({"mountpoint":"/srv/\u003cx\u003e","filesystem":"xfs","device":"/dev/sdb1",)"
            R"("guid":"uuid-b","total":18446744073709551615,"block":512}])");
}

// Returns a recognisable number, so the test can tell that throttling_target came from the
// throttler.
class FixedThrottle final : public ServiceThrottler {
 public:
  int64_t GetActiveThrottle() override { return 123456; }
};

class AgentInfoTest : public ::testing::Test {
 protected:
  // GoogleTest creates a new fixture object for each test, so the database and vault changes of
  // one test do not reach the next.
  void SetUp() override {
    auto db = testing_util::CreateConfigDatabase(dir_);
    ASSERT_TRUE(db.ok()) << db.status().message();
    config_ = std::make_unique<data::AgentConfig>(std::move(db).value());
    host_ = testing::FixtureHost(dir_);
  }

  // Gathers everything anew from the current members, so a change to the files, vault, database or
  // host_ shows in the next call.
  base::Result<controlrpc::AgentInfo> Info() {
    return GetAgentInfo(*config_, secrets_, throttle_, host_);
  }

  // Must stay the first member: the initialiser of secrets_ uses its path, and members are
  // destroyed in reverse order, so the folder outlives the objects that keep files in it.
  testing_util::TempDir dir_;
  std::unique_ptr<data::AgentConfig> config_;
  data::AgentSecrets secrets_{
      security::secrets::NewInsecureKeyVault({.InsecurePath = dir_.Path("keychain")})};
  FixedThrottle throttle_;
  HostFacts host_;
};

TEST_F(AgentInfoTest, EveryFieldFromItsSource) {
  // Both a private key and an encryption key have to be stored first, since GetAgentInfo fails
  // without either.
  auto key = secrets_.SetPrivateKey();
  ASSERT_TRUE(key.ok());
  ASSERT_TRUE(secrets_.SetOrvelEncryptionKey("service-key").ok());

  auto info = Info();
  ASSERT_TRUE(info.ok()) << info.status().message();
  // The volume's sizes depend on the file system that holds the temporary folder, so the expected
  // numbers are worked out here: fragment size times blocks for the total, the fragment size for
  // the block.
  struct statfs st;
  ASSERT_EQ(::statfs(dir_.Path("mnt").c_str(), &st), 0);
  EXPECT_EQ(info->hostname(), "fixture-host");
  EXPECT_EQ(info->agent_version(), "1.15.21");
  EXPECT_EQ(info->os_version(), "Fixture Linux 1.0");
  EXPECT_EQ(info->public_key(), security::EncodeRsaPublicKey(key->PublicKey()));
  EXPECT_FALSE(info->has_customer_managed_key());
  EXPECT_EQ(info->address(), R"([{"mac":"02:42:ac:11:00:02","ip":["172.17.0.2"]}])");
  EXPECT_EQ(info->timezone(), "CET (UTC +1:0)");
  EXPECT_EQ(
      info->volumes(),
      fmt::format(R"([{{"mountpoint":"{}","filesystem":"ext4","device":"{}",)"
                  R"("guid":"uuid-a","total":{},"block":{}}}])",
                  dir_.Path("mnt"), dir_.Path("dev/sda1"), st.f_frsize * st.f_blocks, st.f_frsize));
  EXPECT_EQ(info->throttling_target(), 123456);
  EXPECT_EQ(info->legacy_id(), "");
  EXPECT_FALSE(info->metered());
  EXPECT_EQ(info->os_type(), "linux");
  EXPECT_EQ(info->os_arch(), "amd64");
  EXPECT_EQ(info->boot_type(), "BIOS");

  // A customer key wins over the service's key; the legacy ID and the EFI folder show.
  ASSERT_TRUE(secrets_.SetCustomerEncryptionKey("customer-key").ok());
  ASSERT_TRUE(config_->SetLegacyAgentID("legacy-7").ok());
  // mkdir makes one level at a time, so the parents come first. Until the last of them exists the
  // probe finds no EFI folder, which is why the first half expects "BIOS".
  ASSERT_EQ(::mkdir(dir_.Path("sys").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir_.Path("sys/firmware").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(host_.firmwareEFI.c_str(), 0755), 0);
  info = Info();
  ASSERT_TRUE(info.ok()) << info.status().message();
  EXPECT_TRUE(info->has_customer_managed_key());
  EXPECT_EQ(info->legacy_id(), "legacy-7");
  EXPECT_EQ(info->boot_type(), "UEFI");
}

TEST_F(AgentInfoTest, EachMissingFactFailsTheWhole) {
  // The fixture already satisfies the host name, system, address and volume steps, so the empty
  // vault is the first thing to fail. Storing the private key then uncovers the next missing
  // record.
  EXPECT_EQ(Info().status().message(), "failed to get private key - record does not exist");
  ASSERT_TRUE(secrets_.SetPrivateKey().ok());
  // A vault without any encryption key cannot describe the agent yet.
  EXPECT_EQ(Info().status().message(),
            "failed to get customer manged key flag - record does not exist");
  ASSERT_TRUE(secrets_.SetOrvelEncryptionKey("service-key").ok());
  // Proves that the setup is complete, so the failures below come from the one fact changed in
  // each step.
  ASSERT_TRUE(Info().ok());

  dir_.WriteFile("os-release", "ID=unknown\n");
  EXPECT_EQ(Info().status().message(), "failed to get host os version - unsupported operation");
  // Has to be repaired before going on: the system version is read before the addresses and
  // volumes, and its error would hide theirs.
  dir_.WriteFile("os-release", "NAME=x\n");

  host_.hostname = [] { return base::Result<std::string>(base::Status::Error("uname failed")); };
  EXPECT_EQ(Info().status().message(), "failed to get host name - uname failed");
  // An empty function makes HostName fall back to GetHostname, so the call gets past its first
  // step again.
  host_.hostname = nullptr;  // the machine's own

  // The expected message has two prefixes: AddressJSON adds the inner one and GetAgentInfo the
  // outer one.
  host_.interfaces = std::make_shared<FixtureInterfaces>(std::vector<FixtureInterfaces::Entry>{},
                                                         base::Status::Error("netlink down"));
  EXPECT_EQ(Info().status().message(),
            "failed to get host address information - failed to get network interfaces - netlink "
            "down");
  host_.interfaces = nullptr;  // the machine's own

  // Only the start of the message is compared, which leaves the underlying cause open.
  host_.volumes.mountinfo = dir_.Path("no-mountinfo");
  EXPECT_THAT(Info().status().message(),
              ::testing::StartsWith("failed to get host volume information - failed to get volume "
                                    "information - failed to read mountinfo"));
}

}  // namespace
}  // namespace agent::tasks::helpers
