#include "pkg/daemon/crash.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/util/temp_dir.h"

namespace daemon_frame {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

int OpenAppend(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

// The report goes to standard error and to the file set last, not to the one it replaced.
TEST(CrashDeathTest, ReportGoesToStandardErrorAndTheCurrentFile) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must see this test's folder
  struct Case {
    int signo;
    const char* name;
    void (*crash)();
  };
  const Case cases[] = {
      {SIGABRT, "SIGABRT", [] { std::abort(); }},
      {SIGSEGV, "SIGSEGV", [] { raise(SIGSEGV); }},
  };
  for (const Case& c : cases) {
    testing_util::TempDir dir;
    const std::string old_path = dir.Path("log-old.log");
    const std::string new_path = dir.Path("log-new.log");
    EXPECT_EXIT(
        {
          InstallCrashHandler();
          const int old_fd = OpenAppend(old_path);
          SetCrashOutputFile(old_fd);
          const int new_fd = OpenAppend(new_path);
          SetCrashOutputFile(new_fd);
          ::close(new_fd);  // the handler keeps its own copy
          c.crash();
        },
        ::testing::KilledBySignal(c.signo), std::string("fatal error: ") + c.name);
    const std::string report = testing_util::TempDir::ReadFile(new_path);
    EXPECT_THAT(report, HasSubstr(std::string("fatal error: ") + c.name)) << c.name;
    EXPECT_THAT(report, HasSubstr("daemon_test(")) << "no stack trace: " << report;
    EXPECT_EQ(testing_util::TempDir::ReadFile(old_path), "") << c.name;
  }
}

}  // namespace
}  // namespace daemon_frame
