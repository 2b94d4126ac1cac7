#include "pkg/agent/init.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/agent/config_db.h"
#include "pkg/agent/data/agent_secrets.h"
#include "pkg/agent/secrets_setup.h"
#include "pkg/sinkkit/config.h"
#include "testing/util/temp_dir.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using Entries = std::map<std::string, std::string>;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kNewKey[] = "<a new key>";  // in a wanted vault: a freshly generated private key
constexpr char kGarbage[] = "this file was damaged on disk\n";

class InitTest : public ::testing::Test {
 protected:
  std::string Base() const { return dir_.Path("base"); }
  std::string VaultPath() const { return dir_.Path("base/keychain/keychain"); }
  std::string ConfigPath() const { return dir_.Path("base/data/config.sqlite"); }

  // A volume whose tracking folder holds an index.
  std::string MakeVolume(std::string_view name) {
    const std::string mountpoint = dir_.Path(name);
    dir_.WriteFile(std::string(name) + "/.orvel/tracking.sqlite", "index");
    return mountpoint;
  }
  InitOptions Options(std::vector<std::string> mountpoints) {
    return {.base_folder = Base(), .get_volumes = [mountpoints] {
              std::vector<filesystem::Volume> volumes;
              for (const std::string& m : mountpoints) volumes.push_back({.Mountpoint = m});
              return base::Result<std::vector<filesystem::Volume>>(volumes);
            }};
  }

  void WriteConfig(const Entries& entries) {
    auto db = CreateAgentSQLite(Base());
    ASSERT_TRUE(db.ok()) << db.status().message();
    for (const auto& [k, v] : entries) {
      ASSERT_TRUE((*db)->Exec("REPLACE INTO config(key, value) VALUES ($1, $2)", {k, v}).ok());
    }
    ASSERT_TRUE((*db)->Close().ok());
  }
  Entries ReadConfig() {
    Entries out;
    auto db = CreateAgentSQLite(Base());
    EXPECT_TRUE(db.ok()) << db.status().message();
    if (!db.ok()) return out;
    auto rows = (*db)->Query("SELECT key, value FROM config");
    EXPECT_TRUE(rows.ok());
    std::string k, v;
    while (rows->Next()) {
      EXPECT_TRUE(rows->Scan(&k, &v).ok());
      out[k] = v;
    }
    (void)rows->Close();
    (void)(*db)->Close();
    return out;
  }
  void WriteVault(const Entries& entries) {
    auto secrets = CreateAgentSecrets(Base());
    ASSERT_TRUE(secrets.ok());
    for (const auto& [k, v] : entries) {
      ASSERT_TRUE(secrets->Provider->SetSecret(base::Context(), k, v).ok());
    }
  }
  Entries ReadVault() {
    Entries out;
    const std::string text = testing_util::TempDir::ReadFile(VaultPath());
    if (text.empty()) return out;
    const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    EXPECT_TRUE(j.is_object()) << text;
    for (const auto& [k, v] : j.items()) out[k] = v.get<std::string>();
    return out;
  }

  testing_util::TempDir dir_;
};

TEST_F(InitTest, PriorStates) {
  const std::string kOldKey = "stored private key";
  struct Case {
    std::string name;
    Entries config;            // settings before
    Entries vault;             // secrets before
    const char* damaged = "";  // "config" or "vault": that file is garbage
    AgentRunRequest req;
    std::string want_error;  // prefix; "" for success
    Entries want_config;
    Entries want_vault;
    bool tracking_removed = false;
  };
  const std::string seed = dir_.WriteFile(
      "seed.ini",
      "[agent]\nlog_level = WARN\nagent_id = injected\nregistration_address = seed:1\n");
  const Case cases[] = {
      {.name = "fresh",
       .req = {.RegistrationToken = "tok", .RegistrationHost = "reg:1", .EncryptionKey = "ck"},
       .want_config = {{"registration_address", "reg:1"}, {"registration_token", "tok"}},
       .want_vault = {{data::kSecretPrivateKey.data(), kNewKey},
                      {data::kSecretCustomerEncryptionKey.data(), "ck"}}},
      // An enrolled agent keeps its key, and its customer key cannot be changed.
      {.name = "identity present",
       .config = {{"agent_id", "a1"}},
       .vault = {{data::kSecretPrivateKey.data(), kOldKey}},
       .req = {.EncryptionKey = "ck"},
       .want_config = {{"agent_id", "a1"}},
       .want_vault = {{data::kSecretPrivateKey.data(), kOldKey}}},
      {.name = "identity only in the vault",
       .vault = {{data::kSecretAgentID.data(), "a2"}, {data::kSecretPrivateKey.data(), kOldKey}},
       .want_config = {{"agent_id", "a2"}},
       .want_vault = {{data::kSecretAgentID.data(), "a2"},
                      {data::kSecretPrivateKey.data(), kOldKey}}},
      {.name = "preserve marker",
       .config = {{"agent_id", "a3"}, {"preserve_agent_id", "true"}},
       .vault = {{data::kSecretPrivateKey.data(), kOldKey}},
       .want_config = {{"agent_id", "a3"}},
       .want_vault = {{data::kSecretAgentID.data(), "a3"},
                      {data::kSecretPrivateKey.data(), kOldKey}}},
      // The database is recreated empty and the identity comes back from the vault.
      {.name = "damaged database",
       .vault = {{data::kSecretAgentID.data(), "a4"}, {data::kSecretPrivateKey.data(), kOldKey}},
       .damaged = "config",
       .want_config = {{"agent_id", "a4"}},
       .want_vault = {{data::kSecretAgentID.data(), "a4"},
                      {data::kSecretPrivateKey.data(), kOldKey}}},
      // Nothing is written over a vault that cannot be read.
      {.name = "damaged vault",
       .damaged = "vault",
       .req = {.EncryptionKey = "ck"},
       .want_error = "failed to recover agent ID from secrets - failed to unmarshal insecure "
                     "secrets: "},
      // Clean-up forgets the identity: the seed applies afterwards, the customer key is taken and
      // a new key pair is made.
      {.name = "clean-up with seed",
       .config = {{"agent_id", "a5"}, {"commander_address", "c:1"}, {"log_level", "DEBUG"}},
       .vault = {{data::kSecretAgentID.data(), "a5"},
                 {data::kSecretPrivateKey.data(), kOldKey},
                 {data::kSecretOrvelEncryptionKey.data(), "service key"}},
       .req = {.EncryptionKey = "ck", .SeedFile = seed, .CleanUp = true},
       .want_config = {{"log_level", "WARN"}, {"registration_address", "seed:1"}},
       .want_vault = {{data::kSecretPrivateKey.data(), kNewKey},
                      {data::kSecretCustomerEncryptionKey.data(), "ck"}},
       .tracking_removed = true},
      // Stopping after the overrides leaves no key: the next normal start makes one.
      {.name = "init-only clean-up",
       .config = {{"agent_id", "a6"}},
       .vault = {{data::kSecretAgentID.data(), "a6"}, {data::kSecretPrivateKey.data(), kOldKey}},
       .req = {.RegistrationHost = "reg:2", .CleanUp = true, .Init = true},
       .want_error = "initialization done",
       .want_config = {{"registration_address", "reg:2"}},
       .tracking_removed = true},
      {.name = "missing seed file",
       .req = {.SeedFile = dir_.Path("absent.ini")},
       .want_error = "failed to parse seed file - failed to open file - "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Base());
    const std::string volume = MakeVolume("volume");
    WriteConfig(c.config);
    WriteVault(c.vault);
    std::string damaged_path;
    if (c.damaged == std::string("config")) damaged_path = ConfigPath();
    if (c.damaged == std::string("vault")) damaged_path = VaultPath();
    if (!damaged_path.empty()) {
      fs::remove(ConfigPath() + "-wal");
      fs::remove(ConfigPath() + "-shm");
      std::FILE* f = std::fopen(damaged_path.c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fputs(kGarbage, f);
      std::fclose(f);
    }

    const base::Status st = Init(base::Context(), c.req, Options({volume}));
    if (c.want_error.empty()) {
      EXPECT_TRUE(st.ok()) << st.message();
    } else {
      EXPECT_THAT(st.message(), StartsWith(c.want_error));
    }
    if (c.damaged == std::string("vault")) {
      EXPECT_EQ(testing_util::TempDir::ReadFile(VaultPath()), kGarbage);
    } else {
      Entries vault = ReadVault();
      const auto key = vault.find(data::kSecretPrivateKey.data());
      if (key != vault.end() && key->second != kOldKey) {
        EXPECT_THAT(key->second, StartsWith("-----BEGIN RSA PRIVATE KEY-----"));
        key->second = kNewKey;
      }
      EXPECT_EQ(vault, c.want_vault);
    }
    if (c.want_error.empty() || c.want_error == "initialization done") {
      EXPECT_EQ(ReadConfig(), c.want_config);
    }
    EXPECT_EQ(!fs::exists(volume + "/.orvel"), c.tracking_removed);
  }
}

// Once the marker has done its work, a second start changes nothing.
TEST_F(InitTest, PreservingTheIdentityHappensOnce) {
  WriteConfig({{"agent_id", "a1"}, {"preserve_agent_id", "true"}});
  ASSERT_TRUE(Init(base::Context(), {}, Options({})).ok());
  const Entries vault = ReadVault();
  EXPECT_EQ(vault.at(data::kSecretAgentID.data()), "a1");
  WriteVault({{data::kSecretAgentID.data(), "changed elsewhere"}});
  ASSERT_TRUE(Init(base::Context(), {}, Options({})).ok());
  EXPECT_EQ(ReadVault().at(data::kSecretAgentID.data()), "changed elsewhere");
  EXPECT_EQ(ReadConfig(), (Entries{{"agent_id", "a1"}}));
}

// Volumes that cannot be listed or cleaned do not stop a clean-up.
TEST_F(InitTest, CleanUpPassesOverVolumesItCannotClean) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mark a file immutable";
  const std::string stuck = MakeVolume("stuck");
  const std::string clean = MakeVolume("clean");
  const std::string pinned = stuck + "/.orvel/tracking.sqlite";
  const int fd = ::open(pinned.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int flags = 0;
  const bool immutable = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                         (flags |= FS_IMMUTABLE_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
  if (!immutable) {
    ::close(fd);
    GTEST_SKIP() << "the file system does not support the immutable flag";
  }
  WriteConfig({{"agent_id", "a1"}});
  const AgentRunRequest req = {.CleanUp = true, .Init = true};
  const base::Status st = Init(base::Context(), req, Options({stuck, clean}));
  flags &= ~FS_IMMUTABLE_FL;
  ioctl(fd, FS_IOC_SETFLAGS, &flags);
  ::close(fd);
  EXPECT_TRUE(base::Is(st, kErrInitDone)) << st.message();
  EXPECT_TRUE(fs::exists(pinned));
  EXPECT_FALSE(fs::exists(clean + "/.orvel"));
  EXPECT_EQ(ReadConfig(), Entries{});

  InitOptions unlisted = Options({});
  unlisted.get_volumes = [] {
    return base::Result<std::vector<filesystem::Volume>>(base::Status::Error("no mount table"));
  };
  WriteConfig({{"agent_id", "a2"}});
  EXPECT_TRUE(base::Is(Init(base::Context(), req, unlisted), kErrInitDone));
  EXPECT_EQ(ReadConfig(), Entries{});
}

}  // namespace
}  // namespace agent
