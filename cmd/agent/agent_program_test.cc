// The built agent program, run as root in a private mount namespace.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/sandbox/sandbox.h"

namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_sandbox::Exit;
using testing_sandbox::Sandbox;

constexpr char kAgent[] = ORVEL_AGENT_PATH;
constexpr char kData[] = "/opt/orvel-backup-agent/data";
constexpr char kConfig[] = "/opt/orvel-backup-agent/data/config.sqlite";
constexpr char kVault[] = "/opt/orvel-backup-agent/keychain/keychain";

class AgentProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (mount namespaces)";
    auto s = Sandbox::Create();
    ASSERT_TRUE(s.ok()) << s.status().message();
    sandbox_ = std::move(*s);
  }

  Exit Agent(std::vector<std::string> args) {
    args.insert(args.begin(), kAgent);
    auto e = sandbox_->Run(args);
    EXPECT_TRUE(e.ok()) << e.status().message();
    return e.ok() ? *e : Exit{};
  }
  // The rows of the configuration table as "key=value" lines, read with the sqlite3 shell.
  std::string Settings() {
    auto e =
        sandbox_->Run({"sqlite3", kConfig, "SELECT key || '=' || value FROM config ORDER BY key"});
    EXPECT_TRUE(e.ok() && e->code == 0) << e.status().message() << (e.ok() ? e->err : "");
    return e.ok() ? e->out : "";
  }
  nlohmann::json Vault() {
    return nlohmann::json::parse(sandbox_->ReadFile(kVault), nullptr, false);
  }
  // Everything in the data folder's daily log files.
  std::string Logs() {
    std::string text;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(sandbox_->Outside(kData), ec)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("log-")) text += sandbox_->ReadFile(std::string(kData) + "/" + name);
    }
    return text;
  }

  std::unique_ptr<Sandbox> sandbox_;
};

TEST_F(AgentProgramTest, InitWithSeedFileThenAgainKeepsTheIdentity) {
  ASSERT_TRUE(sandbox_
                  ->WriteFile("/tmp/seed.ini",
                              "[agent]\nlog_level = DEBUG\nagent_id = injected\n"
                              "[registration]\nregistration_address = seed.example:443\n")
                  .ok());
  Exit first = Agent({"daemon", "-seed-path", "/tmp/seed.ini", "-reg-token", "tok-5ecret",
                      "-encryption-key", "customer key", "-init"});
  EXPECT_EQ(first.code, 0) << first.out << first.err;
  EXPECT_EQ(first.out, "");  // daemon mode logs to the daily file
  EXPECT_THAT(Logs(), AllOf(HasSubstr("msg=\"Starting agent initialization\""),
                            HasSubstr("msg=\"Daemon got request to stop during start\""),
                            Not(HasSubstr("customer key")), Not(HasSubstr("tok-5ecret"))));
  EXPECT_EQ(Settings(),
            "log_level=DEBUG\nregistration_address=seed.example:443\n"
            "registration_token=tok-5ecret\n");
  // Init stops before making a key pair.
  EXPECT_EQ(Vault(), nlohmann::json({{"orvel/backup/customer-encryption-key", "customer key"}}));
  struct stat st;
  ASSERT_EQ(stat(sandbox_->Outside(kVault).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Enrolled meanwhile: a second init keeps the identity and refuses a new customer key.
  auto enrol =
      sandbox_->Run({"sqlite3", kConfig, "INSERT INTO config VALUES ('agent_id', 'asset-1')"});
  ASSERT_TRUE(enrol.ok() && enrol->code == 0);
  const std::string vault_before = sandbox_->ReadFile(kVault);
  Exit second = Agent({"terminal", "-init", "-encryption-key", "other key"});
  EXPECT_EQ(second.code, 0) << second.out << second.err;
  EXPECT_THAT(second.out, Not(HasSubstr("Received override for encryption key")));
  EXPECT_THAT(Settings(), HasSubstr("agent_id=asset-1\n"));
  EXPECT_EQ(sandbox_->ReadFile(kVault), vault_before);
}

TEST_F(AgentProgramTest, FailuresEndWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // the "error" of "Agent execution failed"
    std::string usage;  // heading expected on standard error, if any
  };
  const Case cases[] = {
      {{"manual"}, "unsupported operation", ""},
      {{"Daemon"}, "unknown mode 'Daemon'", ""},
      {{"-init"}, "unknown mode '-init'", ""},
      {{"terminal", "-bogus"},
       "flag provided but not defined: -bogus",
       std::string("Usage of ") + kAgent + " terminal:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Exit e = Agent(c.args);
    EXPECT_EQ(e.code, 1);
    EXPECT_THAT(e.out,
                HasSubstr("level=ERROR msg=\"Agent execution failed\" error=\"" + c.error + "\""));
    if (!c.usage.empty()) {
      EXPECT_THAT(e.err, HasSubstr(c.usage));
    }
  }
  // None of them started anything.
  EXPECT_TRUE(std::filesystem::is_empty(sandbox_->Outside("/opt/orvel-backup-agent")));

  // In daemon mode the failure goes to the daily file, the usage to standard error.
  Exit e = Agent({"daemon", "-reg-token"});
  EXPECT_EQ(e.code, 1);
  EXPECT_EQ(e.out, "");
  EXPECT_THAT(e.err, HasSubstr(std::string("Usage of ") + kAgent + " daemon:"));
  EXPECT_THAT(Logs(), HasSubstr("msg=\"Agent execution failed\" error=\"flag needs an argument: "
                                "-reg-token\""));
}

// A stop signal ends terminal mode with status 0, after a normal start made the key pair.
TEST_F(AgentProgramTest, TerminalModeStopsOnSigterm) {
  auto agent = sandbox_->Start({kAgent, "terminal", "-reg-service", "r.example:443"});
  ASSERT_TRUE(agent.ok()) << agent.status().message();
  ASSERT_TRUE(testing_sandbox::WaitFor([&] {
    return (*agent)->Out().find("Starting agent execution loop") != std::string::npos;
  })) << (*agent)->Out()
      << (*agent)->Err();
  (*agent)->Signal(SIGTERM);
  auto e = (*agent)->Wait();
  ASSERT_TRUE(e.ok()) << e.status().message();
  EXPECT_EQ(e->code, 0) << e->out << e->err;
  EXPECT_THAT(e->out, AllOf(HasSubstr("version=1.15.21 fips=false"),
                            HasSubstr("msg=\"Received interrupt signal\""),
                            HasSubstr("msg=\"Daemon stopped gracefully\"")));
  EXPECT_THAT(Vault().value("orvel/backup/private-key", ""),
              HasSubstr("-----BEGIN RSA PRIVATE KEY-----"));
  EXPECT_EQ(Settings(), "registration_address=r.example:443\n");
}

// The secrets given on the command line do not stay readable in the process list, yet are used.
TEST_F(AgentProgramTest, SecretFlagsAreBlankedInTheProcessList) {
  auto agent = sandbox_->Start({kAgent, "terminal", "-reg-service", "r.example:443", "-reg-token",
                                "tok-5ecret", "-encryption-key=key-5ecret"});
  ASSERT_TRUE(agent.ok()) << agent.status().message();
  ASSERT_TRUE(testing_sandbox::WaitFor([&] {
    return (*agent)->Out().find("Starting agent execution loop") != std::string::npos;
  })) << (*agent)->Out()
      << (*agent)->Err();
  std::string cmdline;
  {
    std::ifstream in("/proc/" + std::to_string((*agent)->pid()) + "/cmdline", std::ios::binary);
    cmdline.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_THAT(cmdline, AllOf(HasSubstr("-reg-token"), HasSubstr("-encryption-key="),
                             HasSubstr("r.example:443"), Not(HasSubstr("5ecret"))));
  (*agent)->Signal(SIGTERM);
  auto e = (*agent)->Wait();
  ASSERT_TRUE(e.ok()) << e.status().message();
  EXPECT_EQ(e->code, 0) << e->out << e->err;
  EXPECT_THAT(Settings(), HasSubstr("registration_token=tok-5ecret\n"));
  EXPECT_EQ(Vault().value("orvel/backup/customer-encryption-key", ""), "key-5ecret");
}

// A crash in daemon mode writes its report to standard error and to the current log file.
TEST_F(AgentProgramTest, CrashReportReachesTheLogFile) {
  auto agent = sandbox_->Start({kAgent});  // no argument: daemon mode
  ASSERT_TRUE(agent.ok()) << agent.status().message();
  ASSERT_TRUE(testing_sandbox::WaitFor([&] {
    return Logs().find("Starting agent execution loop") != std::string::npos;
  })) << Logs()
      << (*agent)->Err();
  (*agent)->Signal(SIGSEGV);
  auto e = (*agent)->Wait();
  ASSERT_TRUE(e.ok()) << e.status().message();
  EXPECT_EQ(e->signal, SIGSEGV);
  EXPECT_THAT(e->err, HasSubstr("fatal error: SIGSEGV"));
  const std::string logs = Logs();
  EXPECT_THAT(logs, HasSubstr("fatal error: SIGSEGV"));
  EXPECT_THAT(logs, HasSubstr("/agent("));  // a stack frame of the program
}

}  // namespace
