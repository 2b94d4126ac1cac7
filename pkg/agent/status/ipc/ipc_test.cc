#include "pkg/agent/status/ipc/ipc.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace agent::status::ipc
