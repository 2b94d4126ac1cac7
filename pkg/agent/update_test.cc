/*
 * Runs whole update passes against a fake version service and a local HTTPS server, with shell
 * scripts standing in for dpkg, rpm and systemd-run at the front of PATH. Keys, packages and
 * scripts are made once for the suite; the base folder, config database, servers and captured log
 * are new for each test. A test sets the offer, runs a pass, then judges it by the log text, the
 * files in the updater folder, the stored attempt count and the calls the scripts recorded. Tests
 * that need their own context, clock or size limit call downloadAgent or runInstaller directly.
 */
#include "pkg/agent/update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "pkg/agent/config_db.h"
#include "pkg/agent/tasks/helpers/clients.h"
#include "pkg/sinkkit/log/log.h"
#include "testing/backupservice/fake_backup_service.h"
#include "testing/fakeclock/fake_clock.h"
#include "testing/httpsserver/https_server.h"
#include "testing/pkgsign/pkgsign.h"
#include "testing/util/captured_log.h"
#include "testing/util/temp_dir.h"

namespace agent {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_backupservice::FakeBackupService;
using testing_backupservice::Side;
using testing_https::HttpsServer;
using testing_https::Reply;
using testing_util::TempDir;

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) { return TempDir::ReadFile(path); }

// Shared across the suite: the signing keys, the packages and the stand-in installers.
struct Packages {
  // Declared first and so destroyed last: the keys and package files live in this folder.
  std::unique_ptr<TempDir> dir = std::make_unique<TempDir>();
  // SetUp puts only `key` into the trust folders. `other_key` makes signatures that are well
  // formed but come from a signer the base folder does not know.
  std::unique_ptr<testing_pkgsign::SigningKey> key, other_key;
  std::string signed_deb, signed_deb2, unsigned_deb, foreign_deb, signed_rpm, unsigned_rpm;
  std::string bin;  // stand-in dpkg and rpm
};
// Made in SetUpTestSuite and freed in TearDownTestSuite; valid only between the two.
Packages* packages = nullptr;

class UpdateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    packages = new Packages;
    Packages& p = *packages;
    // Unwraps a result or stops the test program. Recording a failure alone would go on to take
    // the value of a failed result, and the tests could do nothing useful without their packages.
    auto must = [](auto r) {
      if (!r.ok()) {
        ADD_FAILURE() << r.status().message();
        abort();
      }
      return std::move(r).value();
    };
    fs::create_directories(p.dir->Path("key1"));
    fs::create_directories(p.dir->Path("key2"));
    p.key = must(testing_pkgsign::SigningKey::Create(p.dir->Path("key1")));
    p.other_key = must(testing_pkgsign::SigningKey::Create(p.dir->Path("key2")));
    std::string d = p.dir->path().string();
    p.signed_deb = must(testing_pkgsign::BuildDeb(d, "1"));
    p.signed_deb2 = must(testing_pkgsign::BuildDeb(d, "2"));
    p.unsigned_deb = must(testing_pkgsign::BuildDeb(d, "3"));
    p.foreign_deb = must(testing_pkgsign::BuildDeb(d, "4"));
    p.signed_rpm = must(testing_pkgsign::BuildRpm(d, "1"));
    p.unsigned_rpm = must(testing_pkgsign::BuildRpm(d, "2"));
    // Signing changes the built file in place, so it must come before a test reads or hashes the
    // package. The packages named unsigned get no call here, and foreign_deb is signed with the
    // key that is not trusted.
    EXPECT_TRUE(p.key->SignDeb(p.signed_deb).ok());
    EXPECT_TRUE(p.key->SignDeb(p.signed_deb2).ok());
    EXPECT_TRUE(p.other_key->SignDeb(p.foreign_deb).ok());
    EXPECT_TRUE(p.key->SignRpm(p.signed_rpm).ok());
    // Stand-in installers record their arguments in calls.log beside them and their session in
    // sessions.log; a file "fail" there makes them fail. The stand-in systemd-run records its
    // arguments and runs the command after "--".
    p.bin = p.dir->Path("bin");
    fs::create_directories(p.bin);
    for (const char* name : {"dpkg", "rpm"}) {
      std::string script = p.bin + "/" + name;
      // Field 6 of /proc/<pid>/stat is the session ID, and $$ is the script's own shell. The
      // "installing" line goes to standard output, which runInstaller appends to installer.log.
      // The script blocks on "hold" only while that is a FIFO, and writes "released" once it has
      // read a line from it. The check for "fail" comes after the call is recorded, so a failing
      // run is counted too.
      std::ofstream(script) << "#!/bin/sh\necho \"" << name << " $*\" >> " << p.bin
                            << "/calls.log\ncut -d' ' -f6 /proc/$$/stat >> " << p.bin
                            << "/sessions.log\necho installing \"$@\"\n[ -p " << p.bin
                            << "/hold ] && read x < " << p.bin << "/hold && echo released >> "
                            << p.bin << "/calls.log\n[ -e " << p.bin
                            << "/fail ] && exit 1\nexit 0\n";
      // A file made by ofstream has no execute bit, and without it the PATH lookup would pass over
      // the script to a real dpkg or rpm.
      chmod(script.c_str(), 0755);
    }
    const std::string run = p.bin + "/systemd-run";
    std::ofstream(run)
        << "#!/bin/sh\necho \"systemd-run $*\" >> " << p.bin
        << "/calls.log\nwhile [ \"$1\" != -- ]; do shift; done\nshift\nexec \"$@\"\n";
    chmod(run.c_str(), 0755);
    setenv("PATH", (p.bin + ":" + getenv("PATH")).c_str(), 1);
    unsetenv("INVOCATION_ID");  // a test run under systemd is no agent under systemd
  }
  static void TearDownTestSuite() {
    delete packages;
    packages = nullptr;
  }

  void SetUp() override {
    // The bin folder outlives a single test, so records must go before each one. A "fail" file
    // left behind would make the next test's installer exit with 1.
    fs::remove(packages->bin + "/calls.log");
    fs::remove(packages->bin + "/sessions.log");
    fs::remove(packages->bin + "/fail");
    ASSERT_TRUE(svc_.Start().ok());
    ASSERT_TRUE(http_.Start().ok());
    // The same CA file serves the version client here and, through Options(), the package
    // download.
    ca_file_ = base_.WriteFile("ca.pem", testing_tls::Shared().ca_pem);
    clients_ = tasks::helpers::CreateGRPCServiceClientCreator(
        {tasks::helpers::WithCACertificates(ca_file_)});
    auto db = CreateAgentSQLite(base_.path().string());
    ASSERT_TRUE(db.ok()) << db.status().message();
    config_ = std::make_unique<data::AgentConfig>(sinkkit::CreateSQLConfig(std::move(*db)));
    // The address is known only once the service has started, so Start() has to come first.
    ASSERT_TRUE(config_->SetRegistrationAddress(svc_.Address(Side::kRegistration)).ok());
    ASSERT_TRUE(config_->SetAgentID("asset-7").ok());
    // Trust goes into the folders that RunUpdate derives from the same base folder, which
    // Options() passes on.
    ASSERT_TRUE(packages->key
                    ->TrustForDebsig(DebsigPoliciesDirectory(base_.path().string()),
                                     DebsigKeyringsDirectory(base_.path().string()))
                    .ok());
    ASSERT_TRUE(packages->key->TrustForRpm(RpmKeysDirectory(base_.path().string())).ok());
  }

  UpdateOptions Options(std::string type = "deb") const {
    return UpdateOptions{.base_folder = base_.path().string(),
                         .installer_type = std::move(type),
                         .ca_file = ca_file_};
  }
  // One pass; returns what it logged.
  std::string Pass(std::string type = "deb") {
    RunUpdate(base::Context::Background(), *config_, *clients_, Options(std::move(type)));
    return log_.Take();
  }
  // The version stays the same in tests that swap the package, since attempts are counted by the
  // package's hash and not by its version.
  void Offer(const std::string& path) { svc_.SetAgentVersion("1.16.0", http_.Url(path)); }
  std::string Updater() const { return base_.Path("data/updater"); }
  // Without an installer run there is no calls.log, and the tests then expect an empty string
  // here.
  std::string Calls() const { return ReadFile(packages->bin + "/calls.log"); }
  // A count that cannot be read shows up as -1, which no expected count equals.
  int64_t Retry() { return config_->GetLastUpdateRetry().value_or(-1); }
  // Asks the provider for the stored key itself, to tell "no attempt was ever written" from a
  // count.
  bool RetryStored() { return config_->Provider->GetConfigValue("last_update_retry").ok(); }

  // Members are destroyed in reverse order: the config and the clients go before the servers, and
  // the base folder with the database file goes last.
  TempDir base_;
  FakeBackupService svc_;
  HttpsServer http_;
  std::string ca_file_;
  std::unique_ptr<tasks::helpers::ServiceClientCreator> clients_;
  std::unique_ptr<data::AgentConfig> config_;
  testing_util::CapturedLog log_;
};

// The first pass downloads and installs, passes 2 to 5 reuse the file after a 304, and pass 6 is
// turned away. A changed package then starts the count over.
TEST_F(UpdateTest, InstallsReusesTheETagAndStopsAfterFiveAttempts) {
  const std::string deb = ReadFile(packages->signed_deb);
  http_.Handle("/agent.deb", testing_https::Package(deb, "\"v1\""));
  Offer("/agent.deb");

  std::string out = Pass();
  EXPECT_THAT(out, AllOf(HasSubstr("msg=\"Checking for updates\" version=1.15.21 ignore=false"),
                         HasSubstr("msg=\"New agent version found\" version=1.16.0"),
                         HasSubstr("New agent installer downloaded"),
                         HasSubstr("msg=\"Installing new agent version\" version=1.16.0"),
                         HasSubstr("retry=1")));
  EXPECT_THAT(out, Not(HasSubstr("level=ERROR")));
  const std::string package = Updater() + "/agent.deb";
  // Comparing the whole record, not a part of it, also shows that the installer ran just once.
  EXPECT_EQ(Calls(), "dpkg -i " + package + "\n");
  EXPECT_EQ(ReadFile(package), deb);
  EXPECT_EQ(ReadFile(package + ".etag"), "\"v1\"");
  EXPECT_FALSE(fs::exists(package + ".part"));
  struct stat st;
  ASSERT_EQ(stat(package.c_str(), &st), 0);
  // The mode comes from the temporary file, as the rename over the package file keeps it. The mask
  // removes the file type bits from st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THAT(ReadFile(Updater() + "/installer.log"), HasSubstr("installing -i " + package));
  auto requests = http_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // With no package in the updater folder yet, the first request must not be conditional.
  EXPECT_FALSE(requests[0].HasHeader("if-none-match"));

  auto calls = svc_.server().Calls(testing_backupservice::kGetVersionMethod);
  ASSERT_EQ(calls.size(), 1u);
  const auto* req = calls[0].Request<registerrpc::GetVersionRequest>();
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(req->asset_id(), "asset-7");
  EXPECT_EQ(req->agent_version(), "1.15.21");
  EXPECT_EQ(req->os(), "linux");
  EXPECT_EQ(req->arch(), "amd64");
  EXPECT_EQ(req->package_type(), "deb");
  EXPECT_EQ(calls[0].Metadata("id"), "");

  // Unchanged package: the stored tag comes back, the server answers 304, the package present
  // is installed again as the next attempt.
  for (int attempt = 2; attempt <= 5; ++attempt) {
    out = Pass();
    EXPECT_THAT(out, AllOf(HasSubstr("Agent installer has not changed, download skipped"),
                           HasSubstr("retry=" + std::to_string(attempt))));
    EXPECT_EQ(http_.Requests().back().Header("if-none-match"), "\"v1\"");
  }
  EXPECT_EQ(Retry(), 5);
  // The stored count is now 5, equal to maxUpdateRetries, for an unchanged hash, so the pass ends
  // before the installer and the count stays at 5.
  out = Pass();
  EXPECT_THAT(out, AllOf(HasSubstr("level=WARN msg=\"Skipping update: package hash reached max "
                                   "retries\" version=1.16.0"),
                         HasSubstr("retry=5 max=5")));
  std::string calls_log = Calls();
  // Each dpkg run adds one line, so five newlines mean that the sixth pass started nothing.
  EXPECT_EQ(std::count(calls_log.begin(), calls_log.end(), '\n'), 5);

  // A new package starts again at attempt 1.
  http_.Handle("/agent.deb", testing_https::Package(ReadFile(packages->signed_deb2), "\"v2\""));
  out = Pass();
  EXPECT_THAT(out, AllOf(HasSubstr("New agent installer downloaded"), HasSubstr("retry=1")));
  EXPECT_EQ(Retry(), 1);
  // The two fallbacks differ on purpose: if both reads failed, equal fallbacks would let the
  // comparison pass.
  EXPECT_EQ(config_->GetLastUpdateHash().value_or(""),
            internal::packageSHA256(packages->signed_deb2).value_or("?"));
  EXPECT_EQ(ReadFile(package + ".etag"), "\"v2\"");
}

// A tag is useful only together with the file it describes. Sending it without the package could
// bring a 304 and leave nothing to install.
TEST_F(UpdateTest, ETagIsSentOnlyWithItsPackageAndKeptWhenAReplyHasNone) {
  fs::create_directories(Updater());
  // A tag with no package beside it, so the first request must leave it out.
  std::ofstream(Updater() + "/agent.deb.etag") << "\"old\"";
  http_.Handle("/agent.deb", testing_https::Package(ReadFile(packages->signed_deb), ""));
  Offer("/agent.deb");
  std::string out = Pass();
  EXPECT_THAT(out, HasSubstr("New agent installer downloaded"));
  EXPECT_FALSE(http_.Requests().at(0).HasHeader("if-none-match"));
  // A reply without a tag leaves the stored one alone, even though the package was replaced.
  EXPECT_EQ(ReadFile(Updater() + "/agent.deb.etag"), "\"old\"");
  EXPECT_EQ(ReadFile(Updater() + "/agent.deb"), ReadFile(packages->signed_deb));
  // Now that the package is there, the old tag goes with the next request.
  (void)Pass();
  EXPECT_EQ(http_.Requests().at(1).Header("if-none-match"), "\"old\"");
}

// Both hops are on the HTTPS server whose CA is trusted. The redirect to plain http is covered
// with the failed downloads.
TEST_F(UpdateTest, RedirectsAreFollowedOverHttps) {
  http_.Handle("/latest", testing_https::Redirect(http_.Url("/agent.deb")));
  http_.Handle("/agent.deb", testing_https::Package(ReadFile(packages->signed_deb), "\"r\""));
  Offer("/latest");
  EXPECT_THAT(Pass(), HasSubstr("retry=1"));
  EXPECT_THAT(Calls(), HasSubstr("dpkg -i"));
}

// Ignoring updates, a missing URL or a missing version is each enough to end the pass, but only
// after the service was asked.
TEST_F(UpdateTest, NoOfferOrIgnoredUpdatesEndThePassAfterAskingTheService) {
  struct Case {
    const char* name;
    std::string version, url;
    bool ignore;
  };
  http_.Handle("/agent.deb", testing_https::Package(ReadFile(packages->signed_deb), "\"v1\""));
  for (const Case& c : {Case{"ignored", "1.16.0", http_.Url("/agent.deb"), true},
                        Case{"no url", "1.16.0", "", false},
                        Case{"no version", "", http_.Url("/agent.deb"), false}}) {
    SCOPED_TRACE(c.name);
    // Clears the record so that the count of one call below belongs to this case alone.
    svc_.server().ClearCalls();
    svc_.SetAgentVersion(c.version, c.url);
    ASSERT_TRUE(
        config_->Provider->SetConfigValue("ignore_updates", c.ignore ? "true" : "false").ok());
    std::string out = Pass();
    EXPECT_THAT(out, HasSubstr("No new agent version available."));
    EXPECT_THAT(out, HasSubstr(std::string("ignore=") + (c.ignore ? "true" : "false")));
    EXPECT_EQ(svc_.server().Calls(testing_backupservice::kGetVersionMethod).size(), 1u);
  }
  // Checked after the loop, so it covers the three cases together: none of them downloaded or
  // installed anything.
  EXPECT_TRUE(http_.Requests().empty());
  EXPECT_EQ(Calls(), "");

  svc_.faults().Fail(testing_backupservice::kGetVersionMethod,
                     grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  EXPECT_THAT(Pass(),
              HasSubstr("msg=\"Error checking for updates\" error=\"failed to send "
                        "GetVersion request - rpc error: code = Unavailable desc = down\""));
}

TEST_F(UpdateTest, FailedDownloadsInstallNothingAndKeepTheEarlierPackage) {
  // An earlier complete download with its tag.
  fs::create_directories(Updater());
  const std::string package = Updater() + "/agent.deb";
  std::ofstream(package) << "earlier package";
  std::ofstream(package + ".etag") << "\"earlier\"";

  const std::string deb = ReadFile(packages->signed_deb);
  const testing_tls::Certificates other_certs = testing_tls::Generate();
  // Uses certificates generated separately from the shared ones, so its CA is not in ca_file_ and
  // the handshake has to fail.
  HttpsServer other_ca(other_certs);
  ASSERT_TRUE(other_ca.Start().ok());
  other_ca.Handle("/agent.deb", testing_https::Package(deb, "\"x\""));
  // The connection breaks after half of the body, when part of the package has already arrived.
  // This is the case where a partial file could be left behind.
  Reply broken{.body = deb, .fault = Reply::Fault::kBreak, .fault_after = deb.size() / 2};
  http_.Handle("/broken", testing_https::Fixed(broken));
  http_.Handle("/to-http", testing_https::Redirect(
                               "http://127.0.0.1:" + std::to_string(http_.port()) + "/agent.deb"));
  struct Case {
    const char* name;
    std::string url;
    // Matched against the printed log line, where quotes inside the error value are escaped; hence
    // the extra backslashes in some expected texts.
    std::string error;
  };
  for (const Case& c : {
           Case{"404", http_.Url("/missing"), "unexpected HTTP status: 404 Not Found"},
           Case{"broken body", http_.Url("/broken"), "failed to send request - transfer closed"},
           Case{"plain http", "http://127.0.0.1:1/agent.deb",
                "failed to send request - refusing to download from "},
           Case{"redirect to http", http_.Url("/to-http"),
                "failed to send request - Protocol \\\"http\\\" not supported"},
           Case{"unknown CA", other_ca.Url("/agent.deb"),
                "failed to send request - SSL certificate problem"},
       }) {
    SCOPED_TRACE(c.name);
    svc_.SetAgentVersion("1.16.0", c.url);
    std::string out = Pass();
    EXPECT_THAT(out,
                AllOf(HasSubstr("msg=\"Error downloading agent installer\""), HasSubstr(c.error)));
    // Since each case must leave the package and tag untouched, the cases can share one folder
    // without setting it up again.
    EXPECT_EQ(ReadFile(package), "earlier package");
    EXPECT_EQ(ReadFile(package + ".etag"), "\"earlier\"");
    EXPECT_FALSE(fs::exists(package + ".part"));
  }
  EXPECT_EQ(Calls(), "");
  // Attempts are counted after a successful download, so a server that keeps failing does not use
  // up the package's five tries.
  EXPECT_FALSE(RetryStored());
  EXPECT_EQ(other_ca.Requests().size(), 0u);  // the handshake failed before any request
}

// The signature check comes before the attempt is counted and before the installer runs, so a
// refused package leaves neither a stored count nor a call.
TEST_F(UpdateTest, OnlyPackagesSignedByATrustedKeyAreInstalled) {
  struct Case {
    const char* name;
    std::string type;
    std::string package;
    // The removal lasts for the rest of the test. The cases after it are two rpm packages, which
    // use the separate rpm key folder, and an unknown type, so none of them needs the debsig
    // folders.
    bool remove_trust;
    std::string error;  // "" when it is installed
  };
  for (const Case& c : {
           Case{"unsigned deb", "deb", packages->unsigned_deb, false, "debsig-verify refused"},
           Case{"deb by another key", "deb", packages->foreign_deb, false, "debsig-verify refused"},
           Case{"no trust folders", "deb", packages->signed_deb, true, "no trusted signing keys"},
           Case{"unsigned rpm", "rpm", packages->unsigned_rpm, false, "rpmkeys refused"},
           Case{"signed rpm", "rpm", packages->signed_rpm, false, ""},
           Case{"unknown type", "zip", packages->signed_deb, false,
                "unsupported Linux package type: \\\"zip\\\""},
       }) {
    SCOPED_TRACE(c.name);
    // Records and the stored count are reset for each case. The signed rpm stores a count, for
    // example, and the unknown type after it expects none.
    fs::remove(packages->bin + "/calls.log");
    fs::remove(packages->bin + "/sessions.log");
    (void)config_->Provider->DeleteConfigValue("last_update_retry");
    if (c.remove_trust) fs::remove_all(base_.Path("debsig"));
    std::string path = "/" + c.type + "/" + internal::packageName(c.type);
    // Served without a tag, so no pass can keep the previous case's package through a 304; the deb
    // cases share one path.
    http_.Handle(path, testing_https::Package(ReadFile(c.package), ""));
    Offer(path);
    std::string out = Pass(c.type);
    if (c.error.empty()) {
      EXPECT_THAT(out, HasSubstr("retry=1"));
      EXPECT_EQ(Calls(), "rpm -Uvh " + Updater() + "/agent.rpm\n");
      continue;
    }
    EXPECT_THAT(out, AllOf(HasSubstr("level=ERROR msg=\"Agent installer failed the signature "
                                     "check\""),
                           HasSubstr(c.error)));
    EXPECT_EQ(Calls(), "");
    EXPECT_FALSE(RetryStored());
  }
}

// The attempt is stored before the installer starts, so a failing or interrupted installer cannot
// be retried without end.
TEST_F(UpdateTest, AFailingInstallerStillUsesUpAnAttempt) {
  std::ofstream(packages->bin + "/fail") << "";
  http_.Handle("/agent.deb", testing_https::Package(ReadFile(packages->signed_deb), ""));
  Offer("/agent.deb");
  EXPECT_THAT(Pass(), HasSubstr("msg=\"Error running installer\" error=\"failed to run installer "
                                "process: exit status 1\" version=1.16.0 retry=1"));
  EXPECT_EQ(Retry(), 1);

  // The installer helper on its own: an unknown type still creates the log first.
  TempDir dir;
  // Called directly because in a whole pass the signature check refuses an unknown type before the
  // installer is reached.
  base::Status s = internal::runInstaller(packages->signed_deb, dir.path().string(), "zip");
  EXPECT_EQ(s.message(), "unsupported Linux package type: \"zip\"");
  EXPECT_TRUE(fs::exists(dir.Path("installer.log")));
  // The parent folder does not exist, so the log cannot be created and the installer is not
  // started.
  s = internal::runInstaller(packages->signed_deb, dir.Path("missing"), "deb");
  EXPECT_THAT(s.message(), HasSubstr("failed to open installer log: open("));
}

// The installer runs in a session of its own, and under systemd (INVOCATION_ID set) in a scope
// of its own through systemd-run, so that a restart of the agent's service cannot kill it.
TEST_F(UpdateTest, InstallerRunsOutsideTheAgentsSessionAndService) {
  TempDir dir;
  const std::string package = packages->signed_deb;
  for (bool systemd : {false, true}) {
    SCOPED_TRACE(systemd ? "under systemd" : "without systemd");
    fs::remove(packages->bin + "/calls.log");
    fs::remove(packages->bin + "/sessions.log");
    if (systemd) {
      setenv("INVOCATION_ID", "0123456789abcdef0123456789abcdef", 1);
    } else {
      unsetenv("INVOCATION_ID");
    }
    base::Status s = internal::runInstaller(package, dir.path().string(), "deb");
    // Unset before the assertions, because a failed ASSERT leaves the test at once and would
    // otherwise leave the variable set for later tests.
    unsetenv("INVOCATION_ID");
    ASSERT_TRUE(s.ok()) << s.message();
    // Under systemd two lines are expected: the one from systemd-run and the one from the dpkg it
    // turns into. Otherwise there is just the dpkg line.
    EXPECT_EQ(
        Calls(),
        std::string(systemd ? "systemd-run --scope --quiet -- dpkg -i " + package + "\n" : "") +
            "dpkg -i " + package + "\n");
    const std::string session = ReadFile(packages->bin + "/sessions.log");
    ASSERT_FALSE(session.empty());
    // The script wrote the session it ran in; getsid(0) is the session of this test process, which
    // plays the agent.
    EXPECT_NE(std::stol(session), static_cast<long>(getsid(0)));
  }

  // The agent stops while the installer runs: the wait ends, the installer goes on.
  fs::remove(packages->bin + "/calls.log");
  const std::string hold = packages->bin + "/hold";
  ASSERT_EQ(mkfifo(hold.c_str(), 0600), 0);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  base::Status result;
  std::atomic<bool> returned{false};
  // The thread holds its own copy of the context. It writes `result` before setting `returned`,
  // and the test reads `result` only after join, so no lock is needed.
  std::thread agent([&, c = ctx] {
    result = internal::runInstaller(package, dir.path().string(), "deb", c);
    returned = true;
  });
  // Polls up to 1000 times with 10 ms between, about 10 s, then asks once more so that a change
  // during the last sleep still counts.
  auto waitFor = [](const std::function<bool()>& done) {
    for (int i = 0; i < 1000 && !done(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  };
  // The cancel must come after the installer has started; its line in calls.log is the sign of
  // that.
  EXPECT_TRUE(waitFor([&] { return Calls().find("dpkg -i") != std::string::npos; }));
  cancel();
  // The installer is still blocked on the FIFO at this point, so a return can only come from the
  // cancelled context.
  EXPECT_TRUE(waitFor([&] { return returned.load(); })) << "the agent waits for the installer";
  {
    // Opening the FIFO for writing waits for the script to open it for reading. It also frees an
    // agent thread that did not return on the cancel, so the join below can end.
    std::ofstream(hold) << "go\n";  // lets the installer end
  }
  agent.join();
  // SetUp does not remove this file; left in place, it would block the installers of later tests.
  fs::remove(hold);
  EXPECT_TRUE(base::Is(result, base::kCanceled)) << result.message();
  // The script writes "released" only after it has read the line, which happens after the wait was
  // cancelled, so the installer outlived it.
  EXPECT_TRUE(waitFor([&] { return Calls().find("released") != std::string::npos; }));
}

TEST_F(UpdateTest, ASecondPassOnTheSameFolderSkips) {
  fs::create_directories(Updater());
  // The lock is held by the test's own process, which shows that it also keeps out a second pass
  // within one process.
  auto held = internal::FolderLock::TryAcquire(Updater());
  ASSERT_TRUE(held.ok());
  ASSERT_NE(*held, nullptr);
  EXPECT_THAT(Pass(), HasSubstr("level=INFO msg=\"Another update pass is running, skipping this "
                                "one\""));
  // The lock is tried before the service is asked, so a skipped pass makes no version call.
  EXPECT_TRUE(svc_.server().Calls(testing_backupservice::kGetVersionMethod).empty());
  // Resets the unique_ptr inside the result; destroying the FolderLock closes its descriptor and
  // frees the lock.
  held->reset();
  EXPECT_THAT(Pass(), HasSubstr("Checking for updates"));
}

TEST_F(UpdateTest, DownloadEndsOnShutdownAndWhenNoByteArrives) {
  // The server sends the headers and then nothing. Time runs on a fake clock, so the stall limit
  // passes only when the test advances it.
  const std::string deb = ReadFile(packages->signed_deb);
  http_.Handle("/stalled", testing_https::Fixed(Reply{.body = deb, .fault = Reply::Fault::kStall}));
  fs::create_directories(Updater());
  const std::string package = Updater() + "/agent.deb";
  std::ofstream(package) << "earlier package";
  for (bool shutdown : {true, false}) {
    SCOPED_TRACE(shutdown ? "shutdown" : "stall");
    testing_fakeclock::FakeClock clock;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background(clock));
    // Counted before the download starts, so the stopper waits for this round's request and is not
    // misled by one from the round before.
    const size_t requests = http_.Requests().size();
    std::thread stopper([&, cancel = cancel] {
      // Waits up to 2000 times 5 ms, about 10 s, for the server to see the request, so that the
      // download is under way before it is ended.
      for (int i = 0; i < 2000 && http_.Requests().size() == requests; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (shutdown) {
        cancel();
      } else {
        // 59 s without a byte is still under the 60 s limit; 2 s more make 61 s and pass it. The
        // real sleep gives the download time to look at the clock in between. The "1m0s" in the
        // expected message is the limit, not the time that passed.
        clock.Advance(std::chrono::seconds(59));  // not yet
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        clock.Advance(std::chrono::seconds(2));
      }
    });
    base::Status s =
        internal::downloadAgent(ctx, http_.Url("/stalled"), package,
                                {.ca_file = ca_file_, .stall_limit = std::chrono::seconds(60)});
    stopper.join();
    EXPECT_EQ(s.message(), shutdown ? "failed to send request - context canceled"
                                    : "failed to send request - download stalled: no data "
                                      "received for 1m0s");
    EXPECT_EQ(ReadFile(package), "earlier package");
    EXPECT_FALSE(fs::exists(package + ".part"));
  }
}

// A server that sends without end, or announces a body beyond the limit: the download stops at
// the limit with a clear error; the earlier package and its entity tag stay, nothing partial is
// left.
TEST_F(UpdateTest, DownloadStopsAtTheSizeLimit) {
  // This tag must not be stored when the download fails. Kept beside the earlier package, it could
  // bring a 304 later and make the old file pass for the new one.
  const std::vector<std::pair<std::string, std::string>> etag = {{"ETag", "\"new\""}};
  http_.Handle("/endless",
               testing_https::Fixed(Reply{.headers = etag, .fault = Reply::Fault::kEndless}));
  // 3 << 20 is 3145728 bytes against a limit of 2 << 20, 2097152, so the announced length alone is
  // enough to refuse it.
  http_.Handle("/announced",
               testing_https::Fixed(Reply{.headers = etag, .body = std::string(3 << 20, 'x')}));
  fs::create_directories(Updater());
  const std::string package = Updater() + "/agent.deb";
  std::ofstream(package) << "earlier package";
  std::ofstream(package + ".etag") << "\"old\"";
  for (const char* path : {"/endless", "/announced"}) {
    SCOPED_TRACE(path);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // Only a safety net: without the limit the endless body would keep the download going.
    std::atomic<bool> done{false};
    std::thread guard([&done, cancel = cancel] {
      // Gives up after 3000 times 10 ms, about 30 s. The cancel would then end the download with
      // another message, so the test fails instead of hanging. After a normal end it changes
      // nothing, as the result is already there.
      for (int i = 0; i < 3000 && !done; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      cancel();
    });
    base::Status s = internal::downloadAgent(ctx, http_.Url(path), package,
                                             {.ca_file = ca_file_, .max_size = 2 << 20});
    // Set before the join, so that the guard leaves its loop at the next check and not after 30 s.
    done = true;
    guard.join();
    EXPECT_EQ(s.message(),
              "failed to store installer - the download exceeds the limit of 2097152 "
              "bytes");
    EXPECT_EQ(ReadFile(package), "earlier package");
    EXPECT_EQ(ReadFile(package + ".etag"), "\"old\"");
    EXPECT_FALSE(fs::exists(package + ".part"));
  }
}

TEST(PackageHelpers, NamesAndHashes) {
  EXPECT_EQ(internal::packageName("deb"), "agent.deb");
  EXPECT_EQ(internal::packageName("RPM"), "agent.rpm");
  // The default argument is the type fixed at build time, so this line holds only in a build whose
  // type is deb.
  EXPECT_EQ(internal::packageName(), "agent.deb");
  TempDir dir;
  EXPECT_EQ(internal::packageSHA256(dir.WriteFile("p", "abc")).value_or(""),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_THAT(internal::packageSHA256(dir.Path("none")).status().message(),
              HasSubstr("failed to open package for hashing - open("));
}

}  // namespace
}  // namespace agent
