#include "pkg/agent/status/ipc/ipc.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fakeclock/fake_clock.h"
#include "testing/util/captured_log.h"
#include "testing/util/temp_dir.h"

namespace agent::status::ipc {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

TEST(ReadAvailableTest, MessageEndsWithARoomyReadOrTheEndOfStream) {
  struct Case {
    size_t size;
    bool close_after;
    bool want_ok;
  };
  const Case cases[] = {
      {0, true, true},      // nothing, then the end of the stream: an empty message
      {20, false, true},    // a short request while the peer waits
      {512, true, true},    // exactly the buffer: complete at the end of the stream
      {512, false, false},  // ... and undecided until the deadline otherwise
      {3000, true, true},   // the buffer grows
      {5000, true, false},  // beyond the limit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << (c.close_after ? " closed" : " open"));
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    const std::string sent(c.size, 'x');
    ASSERT_EQ(write(fds[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    if (c.close_after) close(fds[1]);
    auto got = ReadAvailable(fds[0], steady_clock::now() + milliseconds(200), 4096);
    EXPECT_EQ(got.ok(), c.want_ok) << got.status().message();
    if (got.ok()) {
      EXPECT_EQ(*got, sent);
    }
    close(fds[0]);
    if (!c.close_after) close(fds[1]);
  }
}

TEST(AgentCommandTest, RoundTrip) {
  EXPECT_EQ(AgentCommand{Command::CmdBackupNow}.ToJSON(), R"({"Id":1})");
  auto cmd = ParseAgentCommand(AgentCommand{Command::CmdUploadLogs}.ToJSON());
  ASSERT_TRUE(cmd.ok());
  EXPECT_EQ(cmd->Id, Command::CmdUploadLogs);
  EXPECT_FALSE(ParseAgentCommand(R"({"Id":18446744073709551615})").ok());
}

// A local client's request nested past the kit's bound is refused before it is parsed; at the
// bound it is read, and a deep "Id" of the wrong type is named by its kind alone.
TEST(AgentCommandTest, DeeplyNestedRequestsAreRefused) {
  const auto arrays = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  struct Case {
    std::string text;
    std::string error;  // empty: the request is read
  } cases[] = {
      {R"({"Id":1,"x":)" + arrays(511) + "}", ""},
      {R"({"Id":)" + arrays(511) + "}",
       "cannot unmarshal array into field AgentCommand.Id of type Command"},
      {R"({"Id":1.5})", "cannot unmarshal number 1.5 into field AgentCommand.Id of type Command"},
      {R"({"Id":1,"x":)" + arrays(512) + "}", "JSON nested deeper than 512 levels"},
      // As much as one request may hold.
      {R"({"Id":)" + arrays(kMaxRequestSize / 2 - 4) + "}", "JSON nested deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto cmd = ParseAgentCommand(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(cmd.ok()) << cmd.status().message();
      EXPECT_EQ(cmd->Id, Command::CmdBackupNow);
    } else {
      EXPECT_EQ(cmd.status().message(), c.error);
      EXPECT_TRUE(base::Is(cmd.status(), base::kInvalidArgument));
    }
  }
}

TEST(AgentCommandTest, LastMatchingKeyWins) {
  struct Case {
    const char* text;
    int64_t want;
    bool ok = true;
  };
  const Case cases[] = {
      {R"({"iD":2,"Id":1})", 1},
      {R"({"Id":1,"iD":2})", 2},
      {R"({"Id":1,"id":2,"Id":0})", 0},  // a repeated exact key counts where it stands
      {R"({"id":2,"ID":null})", 2},      // null changes nothing
      {R"({"Id":1,"x":{"Id":2}})", 1},   // nested keys are not the field
      {R"({"Idx":5,"ID":-3})", -3},
      {"null", 0},
      {"{}", 0},
      {R"({"Id":"1"})", 0, false},
      {R"({"Id":1.5})", 0, false},
      {R"({"Id":{"a":1}})", 0, false},
      {R"([{"Id":1}])", 0, false},
      {R"({"Id":1)", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto cmd = ParseAgentCommand(c.text);
    if (!c.ok) {
      EXPECT_FALSE(cmd.ok());
      continue;
    }
    ASSERT_TRUE(cmd.ok()) << cmd.status().message();
    EXPECT_EQ(static_cast<int64_t>(cmd->Id), c.want);
  }
}

// A local user floods the socket with bad clients: 200 at a time, every second for a minute and
// more (on the server's clock). The log gets the first few warnings and a line with the count of
// the rest, a few hundred bytes in all; stopping logs the count still open.
TEST(ServerTest, AFloodOfBadClientsCostsTheLogAFewLines) {
  testing_util::TempDir dir;
  const std::string path = dir.Path("s.sock");
  testing_fakeclock::FakeClock clock;
  testing_util::CapturedLog log;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background(clock));
  auto server = StartIPCServer(ctx, path, [](std::string_view) -> base::Result<std::string> {
    return base::Status::Error("unknown command received: 7");
  });
  ASSERT_TRUE(server.ok()) << server.status().message();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  const auto flood = [&](int clients) {
    std::vector<int> fds;
    for (int i = 0; i < clients; ++i) {
      const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
      ASSERT_EQ(write(fd, R"({"Id":7})", 8), 8);
      fds.push_back(fd);
    }
    for (int fd : fds) {  // served: the server closed the connection without a reply
      char c;
      EXPECT_EQ(read(fd, &c, 1), 0);
      close(fd);
    }
  };
  for (int second = 0; second <= 60; ++second) {
    flood(200);
    clock.Advance(std::chrono::seconds(1));
  }
  const std::string during = log.Text();
  size_t full = 0;
  for (size_t at = during.find("failed to handle request"); at != std::string::npos;
       at = during.find("failed to handle request", at + 1)) {
    ++full;
  }
  EXPECT_EQ(full, 10u) << during;
  // The first count is due a minute after the first warning, with the first bad client after.
  EXPECT_THAT(during, testing::HasSubstr("msg=\"IPC server: warnings suppressed\" count=11990"));
  EXPECT_LT(during.size(), 3000u);

  // The next count is due two minutes later; stopping logs what is counted until then.
  flood(200);
  cancel();
  (*server)->Stop();
  const std::string after = log.Text().substr(during.size());
  EXPECT_THAT(after, testing::HasSubstr("msg=\"IPC server: warnings suppressed\" count=400"));
  EXPECT_LT(log.Text().size(), 3200u);
}

}  // namespace
}  // namespace agent::status::ipc
