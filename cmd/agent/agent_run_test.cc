// The whole agent program against the test backup service program, both in a private mount
// namespace where the service's CA is the system's CA bundle.
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/sandbox/sandbox.h"

namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using testing_sandbox::Process;
using testing_sandbox::Sandbox;

constexpr char kAgent[] = ORVEL_AGENT_PATH;
constexpr char kService[] = ORVEL_BACKUPSERVICE_PATH;
constexpr char kTray[] = ORVEL_TRAY_PATH;

class AgentRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (mount namespaces)";
    auto s = Sandbox::Create();
    ASSERT_TRUE(s.ok()) << s.status().message();
    sandbox_ = std::move(*s);
  }
  void TearDown() override {
    for (auto* p : {agent_.get(), service_.get()}) {
      if (p != nullptr) {
        p->Signal(SIGKILL);
        (void)p->Wait();
      }
    }
  }

  // Starts the service with `args` and makes its CA the namespace's trusted bundle.
  void StartService(std::vector<std::string> args) {
    args.insert(args.begin(), {kService, "/tmp/svc"});
    auto started = testing_sandbox::StartBackupService(*sandbox_, args);
    ASSERT_TRUE(started.ok()) << started.status().message();
    service_ = std::move(started->process);
    registration_ = started->registration;
  }
  void StartAgent() {
    auto p = sandbox_->Start({kAgent, "terminal", "-reg-service", registration_});
    ASSERT_TRUE(p.ok()) << p.status().message();
    agent_ = std::move(*p);
  }
  bool AgentLogged(const std::string& text, base::Duration timeout = std::chrono::seconds(20)) {
    return testing_sandbox::WaitFor([&] { return agent_->Out().find(text) != std::string::npos; },
                                    timeout);
  }
  std::string TrayStatus() {
    auto e = sandbox_->Run({kTray, "get-status"});
    return e.ok() ? e->out : e.status().message();
  }

  std::unique_ptr<Sandbox> sandbox_;
  std::unique_ptr<Process> service_, agent_;
  std::string registration_;
};

TEST_F(AgentRunTest, EnrolsWaitsForPairingSyncsAndStopsOnSigterm) {
  ASSERT_NO_FATAL_FAILURE(
      StartService({"--not-paired", "2", "--tenant", "tenant-demo", "--inclusion", "/srv",
                    "--schedule", R"({"type":"interval","interval":"24h"})"}));
  ASSERT_NO_FATAL_FAILURE(StartAgent());

  ASSERT_TRUE(AgentLogged("msg=\"Agent has not been paired yet\"")) << agent_->Out();
  ASSERT_TRUE(AgentLogged("msg=\"Deployment phase completed\" tenantID=tenant-demo"))
      << agent_->Out();
  ASSERT_TRUE(AgentLogged("msg=\"Received new backup policy\"")) << agent_->Out();
  ASSERT_TRUE(AgentLogged("msg=\"Backup runner started\"")) << agent_->Out();
  EXPECT_THAT(TrayStatus(), AllOf(HasSubstr("Tenant ID: tenant-demo"), HasSubstr("Agent ID: ")));

  const std::string calls = sandbox_->ReadFile("/tmp/svc/calls.jsonl");
  EXPECT_THAT(calls, AllOf(HasSubstr("/registerrpc.Asset/Register"),
                           HasSubstr("/registerrpc.Asset/GetControlDeployment"),
                           HasSubstr("/controlrpc.Control/Sync")));

  agent_->Signal(SIGTERM);
  auto e = agent_->Wait();
  agent_.reset();
  ASSERT_TRUE(e.ok()) << e.status().message();
  EXPECT_EQ(e->code, 0) << e->out;
  EXPECT_THAT(e->out, AllOf(HasSubstr("msg=\"Update phase completed\""),
                            HasSubstr("msg=\"Agent registered\""),
                            HasSubstr("msg=\"Agent execution loop returned, waiting for runners "
                                      "to return\"")));
  // The status socket answers no more: the tray reports the agent stopped.
  EXPECT_THAT(TrayStatus(), HasSubstr("Status: stopped"));
}

}  // namespace
