/*
 * Runs shell tools inside a sandbox and compares what they print with what this process sees on
 * the real file system, so that both sides of the cover are tested. The fixture gives each of its
 * tests a new namespace with nothing kept, while the keep test builds its own sandboxes with other
 * options. Without root the tests are skipped, not failed.
 */
#include "testing/sandbox/sandbox.h"

#include <signal.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>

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
    // The empty list replaces the default one: a checkout under /tmp would otherwise show up in
    // listings that must be empty.
    auto s = Sandbox::Create({.keep = {}});
    ASSERT_TRUE(s.ok()) << s.status().message();
    sandbox_ = std::move(*s);
  }
  std::unique_ptr<Sandbox> sandbox_;
};

// The covered folders start empty inside, and what is written there stays inside and lasts from
// one run to the next.
TEST_F(SandboxTest, CoveredFoldersArePrivateAndShared) {
  // Made in the real /tmp, so an empty listing inside proves the cover even on a machine whose
  // /tmp holds nothing else.
  const std::string marker = "/tmp/sandbox-test-" + std::to_string(getpid());
  ASSERT_TRUE(std::filesystem::create_directory(marker));
  auto first =
      sandbox_->Run({"sh", "-c",
                     "ls -A /tmp /opt/orvel-backup-agent; echo kept > /opt/orvel-backup-agent/f; "
                     "echo oops >&2; exit 3"});
  // Removed before the first assertion, since a failed ASSERT returns at once and would leave the
  // folder behind.
  std::filesystem::remove(marker);
  ASSERT_TRUE(first.ok()) << first.status().message();
  EXPECT_EQ(first->code, 3);
  // ls sorts its folder arguments, so /opt comes first although /tmp was named first.
  EXPECT_EQ(first->out, "/opt/orvel-backup-agent:\n\n/tmp:\n");  // both empty
  EXPECT_EQ(first->err, "oops\n");

  EXPECT_EQ(sandbox_->ReadFile("/opt/orvel-backup-agent/f"), "kept\n");
  EXPECT_FALSE(std::filesystem::exists("/opt/orvel-backup-agent/f"));
  ASSERT_TRUE(sandbox_->WriteFile("/tmp/g", "from outside").ok());
  auto second = sandbox_->Run({"cat", "/opt/orvel-backup-agent/f", "/tmp/g"});
  ASSERT_TRUE(second.ok()) << second.status().message();
  EXPECT_EQ(second->out, "kept\nfrom outside");
}

// A kept folder under a covered one is reachable inside at its own path, and writes into it reach
// the real folder; its neighbours stay hidden. By default the checkout and the build folder are
// kept, wherever they are.
TEST(SandboxKeepTest, KeptFoldersStayAtTheirPathsUnderACover) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (mount namespaces)";
  const std::string top = "/tmp/sandbox-keep-" + std::to_string(getpid());
  const std::string kept = top + "/a/kept";
  std::filesystem::create_directories(kept + "/inner");
  std::filesystem::create_directories(top + "/a/other");
  std::ofstream(kept + "/f") << "content\n";
  {
    // The inner folder is listed before its parent and one entry does not exist; neither may make
    // Create fail or hide the inner folder.
    auto s = Sandbox::Create({.keep = {kept + "/inner", kept, top + "/missing"}});
    ASSERT_TRUE(s.ok()) << s.status().message();
    auto r = (*s)->Run(
        {"sh", "-c",
         "ls -A /tmp " + top + "/a " + kept + "; cat " + kept + "/f; echo new > " + kept + "/g"});
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(r->code, 0) << r->err;
    // Drops the five characters of "/tmp/", leaving the bare name that ls prints.
    const std::string name = top.substr(5);
    EXPECT_EQ(r->out,
              "/tmp:\n" + name + "\n\n" + top + "/a:\nkept\n\n" + kept + ":\nf\ninner\ncontent\n");
  }
  EXPECT_TRUE(std::filesystem::exists(kept + "/g"));
  std::filesystem::remove_all(top);

  // readlink adds no terminator; the zeroed array and the byte held back supply it.
  char self[PATH_MAX] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  auto s = Sandbox::Create();
  ASSERT_TRUE(s.ok()) << s.status().message();
  auto r = (*s)->Run({"test", "-x", self});
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->code, 0) << self << " is not reachable inside";
}

TEST_F(SandboxTest, SignalsAndTimeLimits) {
  auto p = sandbox_->Start({"sleep", "30"});
  ASSERT_TRUE(p.ok()) << p.status().message();
  (*p)->Signal(SIGTERM);
  auto e = (*p)->Wait();
  ASSERT_TRUE(e.ok()) << e.status().message();
  EXPECT_EQ(e->signal, SIGTERM);

  // exec puts sleep in the shell's place, so the process killed at the limit is the sleep itself
  // and no child is left running.
  auto late = sandbox_->Run({"sh", "-c", "echo started; exec sleep 30"}, 200ms);
  EXPECT_TRUE(base::Is(late.status(), base::kDeadlineExceeded));
  EXPECT_THAT(late.status().message(), HasSubstr("started"));

  // A program that cannot be started fails through the status, not through an exit code such as
  // the shell's 127.
  auto missing = sandbox_->Run({"/no/such/program"});
  EXPECT_THAT(missing.status().message(), HasSubstr("No such file"));
}

}  // namespace
}  // namespace testing_sandbox
