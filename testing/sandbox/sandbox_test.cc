#include "testing/sandbox/sandbox.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace testing_sandbox {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (mount namespaces)";
    auto s = Sandbox::Create();
    ASSERT_TRUE(s.ok()) << s.status().message();
    sandbox_ = std::move(*s);
  }
  std::unique_ptr<Sandbox> sandbox_;
};

// The covered folders start empty inside, and what is written there stays inside and lasts from
// one run to the next.
TEST_F(SandboxTest, CoveredFoldersArePrivateAndShared) {
  const std::string marker = "/tmp/sandbox-test-" + std::to_string(getpid());
  ASSERT_TRUE(std::filesystem::create_directory(marker));
  auto first =
      sandbox_->Run({"sh", "-c",
                     "ls -A /tmp /opt/orvel-backup-agent; echo kept > /opt/orvel-backup-agent/f; "
                     "echo oops >&2; exit 3"});
  std::filesystem::remove(marker);
  ASSERT_TRUE(first.ok()) << first.status().message();
  EXPECT_EQ(first->code, 3);
  EXPECT_EQ(first->out, "/opt/orvel-backup-agent:\n\n/tmp:\n");  // both empty
  EXPECT_EQ(first->err, "oops\n");

  EXPECT_EQ(sandbox_->ReadFile("/opt/orvel-backup-agent/f"), "kept\n");
  EXPECT_FALSE(std::filesystem::exists("/opt/orvel-backup-agent/f"));
  ASSERT_TRUE(sandbox_->WriteFile("/tmp/g", "from outside").ok());
  auto second = sandbox_->Run({"cat", "/opt/orvel-backup-agent/f", "/tmp/g"});
  ASSERT_TRUE(second.ok()) << second.status().message();
  EXPECT_EQ(second->out, "kept\nfrom outside");
}

TEST_F(SandboxTest, SignalsAndTimeLimits) {
  auto p = sandbox_->Start({"sleep", "30"});
  ASSERT_TRUE(p.ok()) << p.status().message();
  (*p)->Signal(SIGTERM);
  auto e = (*p)->Wait();
  ASSERT_TRUE(e.ok()) << e.status().message();
  EXPECT_EQ(e->signal, SIGTERM);

  auto late = sandbox_->Run({"sh", "-c", "echo started; exec sleep 30"}, 200ms);
  EXPECT_TRUE(base::Is(late.status(), base::kDeadlineExceeded));
  EXPECT_THAT(late.status().message(), HasSubstr("started"));

  auto missing = sandbox_->Run({"/no/such/program"});
  EXPECT_THAT(missing.status().message(), HasSubstr("No such file"));
}

}  // namespace
}  // namespace testing_sandbox
