// The built updater program, run as root in a private mount namespace with tmpfs over the
// installed base folder, /tmp and the system's CA folder (which then trusts the test CA only).
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/agent/update.h"
#include "testing/backupservice/fake_backup_service.h"
#include "testing/httpsserver/https_server.h"
#include "testing/pkgsign/pkgsign.h"
#include "testing/sandbox/sandbox.h"
#include "testing/util/temp_dir.h"

namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_sandbox::Exit;
using testing_sandbox::Sandbox;

constexpr char kUpdater[] = ORVEL_UPDATER_PATH;
constexpr char kBase[] = "/opt/orvel-backup-agent";
constexpr char kConfig[] = "/opt/orvel-backup-agent/data/config.sqlite";
constexpr char kUpdaterDir[] = "/opt/orvel-backup-agent/data/updater";
constexpr char kBin[] = "/tmp/standin-bin";

class UpdaterProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (mount namespaces)";
    auto s = Sandbox::Create({.tmpfs = {"/opt/orvel-backup-agent", "/tmp", "/etc/ssl/certs"}});
    ASSERT_TRUE(s.ok()) << s.status().message();
    sandbox_ = std::move(*s);
    ASSERT_TRUE(
        sandbox_->WriteFile("/etc/ssl/certs/ca-certificates.crt", testing_tls::Shared().ca_pem)
            .ok());
    std::filesystem::create_directories(sandbox_->Outside(kBin));
    ASSERT_TRUE(sandbox_
                    ->WriteFile(std::string(kBin) + "/dpkg",
                                "#!/bin/sh\necho \"dpkg $*\" >> /tmp/standin-bin/calls.log\n", 0755)
                    .ok());
  }

  Exit Updater() {
    // The child takes this process's environment: the stand-in dpkg comes first on its PATH.
    std::string path = getenv("PATH");
    setenv("PATH", (std::string(kBin) + ":" + path).c_str(), 1);
    auto e = sandbox_->Run({kUpdater});
    setenv("PATH", path.c_str(), 1);
    EXPECT_TRUE(e.ok()) << e.status().message();
    return e.ok() ? *e : Exit{};
  }
  void Sql(const std::string& statement) {
    auto e = sandbox_->Run({"sqlite3", kConfig, statement});
    ASSERT_TRUE(e.ok() && e->code == 0) << e.status().message() << (e.ok() ? e->err : "");
  }
  // Everything in the updater folder's daily log files.
  std::string Logs() {
    std::string text;
    std::error_code ec;
    for (const auto& entry :
         std::filesystem::directory_iterator(sandbox_->Outside(kUpdaterDir), ec)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("log-"))
        text += sandbox_->ReadFile(std::string(kUpdaterDir) + "/" + name);
    }
    return text;
  }

  std::unique_ptr<Sandbox> sandbox_;
};

TEST_F(UpdaterProgramTest, WithoutADataFolderOneErrorOnStandardOutput) {
  ASSERT_TRUE(sandbox_->WriteFile(std::string(kBase) + "/data", "not a folder").ok());
  Exit e = Updater();
  EXPECT_EQ(e.code, 0);
  EXPECT_THAT(e.out, HasSubstr("level=ERROR msg=\"Failed to get agent data directory\""));
  EXPECT_EQ(std::count(e.out.begin(), e.out.end(), '\n'), 1) << e.out;
}

TEST_F(UpdaterProgramTest, RecreatesACorruptDatabaseThenInstallsASignedPackage) {
  // A damaged database is recreated; the pass then runs with the default registration address,
  // which cannot be reached here.
  std::filesystem::create_directories(sandbox_->Outside(std::string(kBase) + "/data"));
  ASSERT_TRUE(sandbox_->WriteFile(kConfig, std::string(4096, 'x')).ok());
  Exit first = Updater();
  EXPECT_EQ(first.code, 0);
  EXPECT_EQ(first.out, "");
  EXPECT_THAT(Logs(), AllOf(HasSubstr("Config sqlite is corrupted, recreating config sqlite"),
                            HasSubstr("msg=\"Checking for updates\" version=1.15.21"),
                            HasSubstr("msg=\"Error checking for updates\"")));

  testing_util::TempDir dir;
  auto key = testing_pkgsign::SigningKey::Create(dir.path().string());
  ASSERT_TRUE(key.ok()) << key.status().message();
  auto deb = testing_pkgsign::BuildDeb(dir.path().string(), "1");
  ASSERT_TRUE(deb.ok()) << deb.status().message();
  ASSERT_TRUE((*key)->SignDeb(*deb).ok());
  ASSERT_TRUE((*key)
                  ->TrustForDebsig(sandbox_->Outside(agent::DebsigPoliciesDirectory(kBase)),
                                   sandbox_->Outside(agent::DebsigKeyringsDirectory(kBase)))
                  .ok());
  testing_https::HttpsServer http;
  ASSERT_TRUE(http.Start().ok());
  http.Handle("/agent.deb",
              testing_https::Package(testing_util::TempDir::ReadFile(*deb), "\"etag-1\""));
  testing_backupservice::FakeBackupService svc;
  ASSERT_TRUE(svc.Start().ok());
  svc.SetAgentVersion("1.16.0", http.Url("/agent.deb"));

  Sql("INSERT INTO config (key, value) VALUES ('registration_address', '" +
      svc.Address(testing_backupservice::Side::kRegistration) +
      "'), ('agent_id', 'asset-3'), ('insecure_skip_verify', 'maybe')");
  Exit second = Updater();
  EXPECT_EQ(second.code, 0);
  EXPECT_EQ(second.out, "");
  std::string logs = Logs();
  EXPECT_THAT(logs, AllOf(HasSubstr("msg=\"Returning default config value because stored one is "
                                    "invalid\" key=insecure_skip_verify"),
                          HasSubstr("msg=\"New agent version found\" version=1.16.0"),
                          HasSubstr("msg=\"Installing new agent version\" version=1.16.0"),
                          HasSubstr("retry=1")));
  EXPECT_EQ(sandbox_->ReadFile(std::string(kBin) + "/calls.log"),
            std::string("dpkg -i ") + kUpdaterDir + "/agent.deb\n");
  EXPECT_EQ(sandbox_->ReadFile(std::string(kUpdaterDir) + "/agent.deb.etag"), "\"etag-1\"");
  auto calls = svc.server().Calls(testing_backupservice::kGetVersionMethod);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Request<registerrpc::GetVersionRequest>()->asset_id(), "asset-3");
}

}  // namespace
