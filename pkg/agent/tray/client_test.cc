/*
 * Runs the tray's commands through RunCLI and checks their exit codes and printed text, log lines
 * included. The agent's side varies by test: the real notifier, nothing at all, a listener that
 * stays silent, a process of another user, or a server with canned replies; one test leaves out
 * the socket and calls the notifier's handler directly. Command output and log meet in one
 * process-wide Output, which RunCLI empties before a command and takes after it, so runs must not
 * overlap.
 */
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "pkg/agent/status/ipc/ipc.h"
#include "pkg/agent/status/status.h"
#include "pkg/agent/tray/cli.h"
#include "pkg/agent/tray/client.h"
#include "pkg/sinkkit/log/log.h"
#include "testing/util/temp_dir.h"

namespace agent::tray {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Collects the command's output and the log, in the order they are written, as the tray's
// standard output would. Installed as the log's writer once, before any test starts a server
// whose thread logs.
class Output final : public base::Writer {
 public:
  base::Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_ += data;
    return base::OkStatus();
  }
  // Returns the text and empties the buffer in one step under the lock, so a line logged meanwhile
  // by a server thread lands in this result or in the next and is not lost.
  std::string Take() {
    std::lock_guard lock(mu_);
    return std::exchange(text_, {});
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Allocated once and never deleted: a server thread that still logs while the process exits would
// otherwise write to a destroyed object.
Output& SharedOutput() {
  static Output* out = new Output();
  return *out;
}

class CaptureLogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The empty deleter makes this a non-owning pointer: the logger can drop its writer without
    // deleting the object that RunCLI still uses.
    sinkkit::log::SetLogWriter(std::shared_ptr<base::Writer>(&SharedOutput(), [](auto*) {}));
  }
};
// Initialising this constant registers the environment before main runs. GoogleTest takes
// ownership of it, so nothing deletes it here.
[[maybe_unused]] const auto* const kCaptureLog =
    ::testing::AddGlobalTestEnvironment(new CaptureLogEnvironment());

struct CliRun {
  int code;
  std::string out;
};

CliRun RunCLI(StatusRequester& requester, std::vector<std::string> args) {
  Output& out = SharedOutput();
  (void)out.Take();  // whatever a server logged between runs
  const int code = RunCommand(args, requester, out);
  return {code, out.Take()};
}

// What get-status prints for a stopped record whose other fields are empty. The tests match it as
// the end of the output, since a warning is logged ahead of it.
constexpr std::string_view kStoppedBlock =
    "Orvel Backup Agent Status:\n"
    "     Status: stopped\n"
    "    Version: \n"
    "   Agent ID: \n"
    "  Tenant ID: \n"
    "      Error: \n";

TEST(CommandLineTest, CommandsAgainstARunningAgent) {
  testing_util::TempDir dir;
  const std::string path = dir.Path("tray.sock");
  auto [notifier, started] = status::CreateIPCStatusNotifier(base::Context::Background(), path);
  ASSERT_TRUE(started.ok()) << started.message();
  notifier->SetAgentID("agent-1");
  notifier->SetTenantID("tenant-1");
  notifier->SetState(status::StateIdle);
  auto requester = CreateIPCStatusRequester({.socket_path = path});

  CliRun r = RunCLI(*requester, {"get-status"});
  EXPECT_EQ(r.code, ExitCodeSuccess);
  EXPECT_EQ(r.out,
            "Orvel Backup Agent Status:\n"
            "     Status: idle\n"
            "    Version: 1.15.21\n"
            "   Agent ID: agent-1\n"
            "  Tenant ID: tenant-1\n"
            "      Error: \n");

  r = RunCLI(*requester, {"get-registration"});
  EXPECT_EQ(r.code, ExitCodeSuccess);
  EXPECT_EQ(r.out, " Agent ID: agent-1\nTenant ID: tenant-1\n");

  // Read before the command too, so that the true below comes from the request.
  EXPECT_FALSE(notifier->GetBackupRequestFlag());
  r = RunCLI(*requester, {"backup-now", "ignored"});
  EXPECT_EQ(r.code, ExitCodeSuccess);
  EXPECT_EQ(r.out, "Backup request is sent to the agent\n");  // nothing logged
  EXPECT_TRUE(notifier->GetBackupRequestFlag());
}

// The agent's own request handler answers without the socket's one-second turn, so that every
// state can be shown quickly; the socket itself is covered above and below.
TEST(CommandLineTest, OutputAndExitCodeByState) {
  struct Case {
    std::string name;
    std::function<void(status::ImplStatusNotifier&)> set_up;
    std::vector<std::string> args;
    // Given as plain numbers, so renumbering an exit code fails the test: 0 once a tenant ID is
    // known, 30 for an error without one, 31 for neither, 1 for an unknown command.
    int want_code;
    std::string want_out;
  };
  const std::string usage =
      "Orvel Backup Agent Status CLI usage:\n"
      "  get-status : Get agent status\n"
      "  get-registration : Get agent registration status\n"
      "  backup-now : Backup now request\n";
  auto unpaired = [](status::ImplStatusNotifier& n) {
    n.SetAgentID("a1");
    n.SetState(status::StateUnpaired);
  };
  auto failed = [](status::ImplStatusNotifier& n) {
    n.SetAgentID("a1");
    n.SetError(status::StateExecutionError, "registration refused");
  };
  auto paired_with_error = [](status::ImplStatusNotifier& n) {
    n.SetAgentID("a1");
    n.SetTenantID("t1");
    n.SetError(status::StateExecutionError, "sync failed");
  };
  auto backing_up = [](status::ImplStatusNotifier& n) {
    n.SetAgentID("a1");
    n.SetTenantID("t1");
    n.SetProgressState(status::StateBackupRunning, 42.5f, 100, 1000, 425, "/etc/x", std::nullopt);
  };
  const Case cases[] = {
      {"pending", unpaired, {"get-registration"}, 31, "Registration is pending\n"},
      {"failed", failed, {"get-registration"}, 30, "Error: registration refused\n"},
      {"tenant wins over error",
       paired_with_error,
       {"get-registration"},
       0,
       " Agent ID: a1\nTenant ID: t1\n"},
      {"error state",
       failed,
       {"get-status", "--verbose"},
       0,
       "Orvel Backup Agent Status:\n     Status: execution_error\n    Version: 1.15.21\n"
       "   Agent ID: a1\n  Tenant ID: \n      Error: registration refused\n"},
      {"backing up",
       backing_up,
       {"get-status"},
       0,
       "Orvel Backup Agent Status:\n     Status: backup_running\n    Version: 1.15.21\n"
       "   Agent ID: a1\n  Tenant ID: t1\n      Error: \n"},
      {"letter case matters", backing_up, {"Get-Status"}, 1, usage},
      {"unknown", backing_up, {"status"}, 1, usage},
      {"empty word", backing_up, {""}, 1, usage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh notifier keeps one case's IDs and errors out of the next. It is declared before the
    // requester, whose sender refers to it, and so outlives it.
    status::ImplStatusNotifier notifier;
    c.set_up(notifier);
    ImplStatusRequester requester(
        [&notifier](std::string_view request) { return notifier.HandleRequest(request); });
    CliRun r = RunCLI(requester, c.args);
    EXPECT_EQ(r.code, c.want_code);
    EXPECT_EQ(r.out, c.want_out);
  }
}

TEST(CommandLineTest, NoAgentRunning) {
  testing_util::TempDir dir;
  // No socket at all, and a socket file that nobody listens on (left by a crashed agent).
  const std::string stale = dir.Path("stale.sock");
  {
    // Closing the descriptor does not remove the file that bind created, so a path without a
    // listener remains after this block. Connecting to it is refused, while missing.sock does not
    // exist; both must lead to the same output.
    base::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, stale.c_str());
    ASSERT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  }
  for (const std::string& path : {dir.Path("missing.sock"), stale}) {
    SCOPED_TRACE(path);
    auto requester = CreateIPCStatusRequester({.socket_path = path});
    CliRun r = RunCLI(*requester, {"get-status"});
    EXPECT_EQ(r.code, ExitCodeSuccess);
    EXPECT_THAT(r.out, StartsWith("time="));
    EXPECT_THAT(r.out, HasSubstr("level=WARN msg=\"Failed to send command\" error=\"failed to "
                                 "connect to dial unix domain socket: connect("));
    EXPECT_THAT(r.out, ::testing::EndsWith(std::string("\n") + std::string(kStoppedBlock)));

    r = RunCLI(*requester, {"get-registration"});
    EXPECT_EQ(r.code, ExitCodeRegistrationPending);
    EXPECT_THAT(r.out, ::testing::EndsWith("\nRegistration is pending\n"));

    // BackupNow returns nothing, so the command cannot tell that sending failed: it prints its
    // usual line and exits with success, and the failure shows in the log.
    r = RunCLI(*requester, {"backup-now"});
    EXPECT_EQ(r.code, ExitCodeSuccess);
    EXPECT_THAT(r.out, HasSubstr("Failed to send command"));
    EXPECT_THAT(r.out, ::testing::EndsWith("\nBackup request is sent to the agent\n"));
  }
}

TEST(CommandLineTest, AgentThatListensButNeverAnswers) {
  testing_util::TempDir dir;
  const std::string path = dir.Path("silent.sock");
  base::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // Nobody calls accept, yet the kernel completes connections up to the backlog. Connecting and
  // writing therefore succeed, and it is the read that runs into the deadline, cut to 200 ms from
  // the default 4 seconds to keep the test short.
  ASSERT_EQ(listen(fd.get(), 4), 0);

  auto requester =
      CreateIPCStatusRequester({.socket_path = path, .deadline = std::chrono::milliseconds(200)});
  CliRun r = RunCLI(*requester, {"get-status"});
  EXPECT_EQ(r.code, ExitCodeSuccess);
  EXPECT_THAT(r.out, HasSubstr("msg=\"Failed to send command\" error=\"failed to read from "
                               "connection: read: i/o timeout\""));
  EXPECT_THAT(r.out, ::testing::EndsWith(std::string(kStoppedBlock)));
}

// While the agent is not running, any local user can bind the socket path. The tray believes only
// a server of the agent's user: another user's answers are not read, the agent counts as not
// running and the tray says why; once the agent serves the path again, it is believed.
TEST(CommandLineTest, ASocketServedByAnotherUserIsNotBelieved) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (to serve the socket as another user)";
  testing_util::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  const std::string path = dir.Path("tray.sock");
  // One byte on ready tells the parent that the child is listening. Nothing is written to quit:
  // closing its write end is the message.
  int ready[2], quit[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(quit), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // As nobody: serve a status that a dead agent would never give, until told to quit.
    close(ready[0]);
    // A pipe reports hang-up only when the last write end is closed. If the child kept this copy,
    // its poll would not notice the parent closing the other one.
    close(quit[1]);
    // The group is changed first, because after setuid the process no longer has the right to do
    // it. _exit leaves without running the exit handlers inherited from the test process.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 8) != 0) {
      _exit(3);
    }
    if (write(ready[1], "r", 1) != 1) _exit(4);
    for (;;) {
      pollfd p[2] = {{fd, POLLIN, 0}, {quit[0], POLLIN, 0}};
      if (poll(p, 2, -1) < 0 || p[1].revents != 0) _exit(0);
      const int conn = accept(fd, nullptr, nullptr);
      static const char kFake[] = R"({"state":"idle","agent_id":"fake","tenant_id":"fake"})";
      (void)!write(conn, kFake, sizeof(kFake) - 1);
      close(conn);
    }
  }
  // With the parent's copy closed, a child that dies early makes the read below return 0 and the
  // assertion fail; otherwise that read would block for good.
  close(ready[1]);
  close(quit[0]);
  struct Reaper {  // tells the server to quit and waits for it, on every way out
    int quit;
    pid_t pid;
    ~Reaper() {
      close(quit);
      waitpid(pid, nullptr, 0);
    }
  } reaper{quit[1], child};
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1) << "the other user's server did not start";
  close(ready[0]);

  auto requester = CreateIPCStatusRequester({.socket_path = path});
  CliRun r = RunCLI(*requester, {"get-status"});
  EXPECT_EQ(r.code, ExitCodeSuccess);
  const std::string why = fmt::format(
      "the status socket {} is served by another user (uid 65534, pid {}), not by the agent", path,
      child);
  EXPECT_THAT(r.out, HasSubstr("level=WARN msg=\"Failed to send command\" error=\"" + why));
  EXPECT_THAT(r.out, HasSubstr("     Status: stopped\n    Version: \n   Agent ID: \n  Tenant "
                               "ID: \n      Error: " +
                               why + "\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("fake")));
  r = RunCLI(*requester, {"get-registration"});
  // The record carries an error but no tenant ID, so the registration counts as failed; with no
  // agent at all the error is empty and it counts as pending.
  EXPECT_EQ(r.code, ExitCodeRegistrationFailed);
  EXPECT_THAT(r.out, HasSubstr("Error: " + why + "\n"));

  // The agent starts: it takes the path over and is believed.
  auto [notifier, started] = status::CreateIPCStatusNotifier(base::Context::Background(), path);
  ASSERT_TRUE(started.ok()) << started.message();
  notifier->SetState(status::StateIdle);
  // The same requester is used again, as each request opens its own connection. The other user's
  // process has not been told to quit yet; that happens when reaper is destroyed.
  r = RunCLI(*requester, {"get-status"});
  EXPECT_THAT(r.out, StartsWith("Orvel Backup Agent Status:\n     Status: idle\n"));
}

// Replies of the agent's server code with handlers that stand in for a broken agent.
TEST(CommandLineTest, RepliesThatAreNoStatus) {
  status::AgentStatus record;
  record.State = status::StateIdle;
  record.AgentID = "a1";
  std::string exact = record.ToJSON().value();
  // Each x adds one byte to the JSON, so a record of 100 bytes would get 412 of them to reach 512.
  // The subtraction needs a record shorter than that to begin with.
  record.AgentID += std::string(512 - exact.size(), 'x');
  exact = record.ToJSON().value();
  ASSERT_EQ(exact.size(), 512u);

  // Longer than the socket's buffer, so that it reaches the tray in pieces.
  record.AgentID = "a1";
  // 400 KiB is 409600 bytes, below the limit of 1048576, so this reply must be decoded. The
  // oversized case is one byte above the limit and fails while being read, before any decoding.
  record.Error = std::string(400 * 1024, 'e');
  const std::string long_reply = record.ToJSON().value();

  struct Case {
    std::string name;
    std::string reply;
    std::string want_log;  // empty: decoded
  };
  const Case cases[] = {
      {"not JSON", "<html>", "msg=\"Failed to unmarshall status\""},
      {"empty", "", "msg=\"Failed to unmarshall status\""},
      {"wrong kind", R"({"state":5})", "msg=\"Failed to unmarshall status\""},
      {"oversized", std::string(kMaxReplySize + 1, ' '),
       "msg=\"Failed to send command\" error=\"failed to read from connection: message exceeds"},
      {"exactly the first buffer", exact, ""},
      {"long", long_reply, ""},
  };
  testing_util::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Path("agent.sock");
    // The handler ignores the request and returns the canned reply. It refers to the case, which
    // outlives the server: the server goes out of scope at the end of each pass, before the next
    // one starts on the same path.
    auto server = status::ipc::StartIPCServer(
        base::Context::Background(), path,
        [&c](std::string_view) -> base::Result<std::string> { return c.reply; });
    ASSERT_TRUE(server.ok()) << server.status().message();
    auto requester = CreateIPCStatusRequester({.socket_path = path});
    CliRun r = RunCLI(*requester, {"get-status"});
    EXPECT_EQ(r.code, ExitCodeSuccess);
    if (c.want_log.empty()) {
      EXPECT_THAT(r.out, StartsWith("Orvel Backup Agent Status:\n     Status: idle\n"));
    } else {
      EXPECT_THAT(r.out, HasSubstr(c.want_log));
      EXPECT_THAT(r.out, ::testing::EndsWith(std::string(kStoppedBlock)));
    }
  }
}

}  // namespace
}  // namespace agent::tray
