/*
 * Talks to the agent over its Unix domain socket, with a new connection for each request. The
 * requester encodes a command as JSON and hands it to its sender, which connects, checks who
 * serves the socket, writes the request and reads until the other side closes. Writing and reading
 * share one deadline. Transport errors travel back as results; the requester logs them, and a
 * status query then answers with a stopped status instead of failing.
 */
#include "pkg/agent/tray/client.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "pkg/base/io.h"
#include "pkg/sinkkit/log/log.h"

namespace agent::tray {
namespace {

namespace log = sinkkit::log;
namespace ipc = status::ipc;
using Clock = std::chrono::steady_clock;

// Polls before each non-blocking send, so that one absolute deadline holds however many partial
// writes are needed. Empty data succeeds at once.
base::Status WriteAll(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    // Rounding up matters: 0.4 ms left becomes 1 ms, where rounding down would give 0 and time out
    // early. The clamp turns a deadline already passed into 0, because poll takes a negative
    // time-out as waiting forever.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLOUT, 0};
    const int n = poll(&p, 1, static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT32_MAX)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoStatus("poll", "", errno);
    }
    if (n == 0) return base::Status::FromKind(base::kDeadlineExceeded, "write: i/o timeout");
    // MSG_NOSIGNAL makes a closed peer come back as an EPIPE error; otherwise SIGPIPE could end
    // the process.
    const ssize_t w = send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::ErrnoStatus("write", "", errno);
    }
    // If 4 of 10 bytes were taken, the next round sends the remaining 6.
    data.remove_prefix(static_cast<size_t>(w));
  }
  return base::OkStatus();
}

// Reads the reply to the end of the stream: the agent closes each connection right after its
// reply, and a long reply may reach the socket in pieces, so a read that leaves room in the
// buffer is no sign that the reply is complete.
base::Result<std::string> ReadReply(int fd, Clock::time_point deadline, size_t max_size) {
  std::string reply;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT32_MAX)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoStatus("poll", "", errno);
    }
    if (n == 0) return base::Status::FromKind(base::kDeadlineExceeded, "read: i/o timeout");
    const ssize_t r = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::ErrnoStatus("read", "", errno);
    }
    // The peer's close is the one successful way out. A peer that closes without sending yields an
    // empty reply, which is left to the decoder to judge.
    if (r == 0) return reply;
    // Checked before appending, so the reply never grows past the limit. With a limit of 100 and
    // 60 bytes held, 40 more are accepted and 41 are refused.
    if (reply.size() + static_cast<size_t>(r) > max_size) {
      return base::Status::FromKind(ipc::kErrMessageTooLarge,
                                    fmt::format("message exceeds the limit of {} bytes", max_size));
    }
    reply.append(buf, static_cast<size_t>(r));
  }
}

status::AgentStatus StoppedStatus() {
  status::AgentStatus s;
  s.State = status::StateStopped;
  return s;
}

}  // namespace

base::Result<std::string> SendIPCMessage(std::string_view request, const ClientOptions& options) {
  const std::string& path = options.socket_path;
  // Fixed before connecting, so time spent on the connection is taken from what is left for
  // writing and reading.
  const Clock::time_point deadline = Clock::now() + options.deadline;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // One byte must stay free for the terminating zero, which the zeroed `addr` provides since the
  // copy below brings none.
  if (path.size() >= sizeof(addr.sun_path)) {
    return base::Wrap(base::Status::FromKind(base::kInvalidArgument,
                                             fmt::format("socket path too long: {}", path)),
                      "failed to connect to dial unix domain socket", ": ");
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  base::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    return base::Wrap(base::ErrnoStatus("socket", path, errno),
                      "failed to connect to dial unix domain socket", ": ");
  }
  // A connect to an agent whose queue is full would block: it gets the deadline too.
  const auto total = std::chrono::duration_cast<std::chrono::microseconds>(options.deadline);
  // Splits the deadline into whole seconds and the rest: 2.5 s gives 2 and 500000. A zero timeval
  // would mean no limit to the kernel.
  const timeval tv{static_cast<time_t>(total.count() / 1000000),
                   static_cast<suseconds_t>(total.count() % 1000000)};
  if (setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) {
    return base::Wrap(base::ErrnoStatus("setsockopt", path, errno),
                      "failed to set connection deadline", ": ");
  }
  int rc;
  do {
    rc = connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    return base::Wrap(base::ErrnoStatus("connect", path, errno),
                      "failed to connect to dial unix domain socket", ": ");
  }
  // The path is in a folder every user can write: while the agent is not running, anyone can
  // serve it. The credentials are those the server had when it began to listen.
  ucred peer{};
  socklen_t peer_len = sizeof(peer);
  if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &peer_len) != 0) {
    return base::Wrap(base::ErrnoStatus("getsockopt", path, errno),
                      "failed to connect to dial unix domain socket", ": ");
  }
  // Must come before the write, so that another user's process neither receives the request nor
  // has its reply taken for the agent's.
  if (peer.uid != options.agent_uid) {
    return base::Status::FromKind(
        kErrForeignServer,
        fmt::format("the status socket {} is served by another user (uid {}, pid {}), not by the "
                    "agent",
                    path, peer.uid, peer.pid));
  }
  if (base::Status st = WriteAll(fd.get(), request, deadline); !st.ok()) {
    return base::Wrap(st, "failed to write to connection", ": ");
  }
  auto reply = ReadReply(fd.get(), deadline, options.max_reply_size);
  if (!reply.ok()) return base::Wrap(reply.status(), "failed to read from connection", ": ");
  return reply;
}

// Has no result to return: a failure ends up in the log, and the content of a successful reply is
// not looked at.
void ImplStatusRequester::BackupNow() {
  const std::string request = ipc::AgentCommand{ipc::Command::CmdBackupNow}.ToJSON();
  if (auto reply = sender_(request); !reply.ok()) {
    log::Warn("Failed to send command", "error", reply.status());
  }
}

// A failed exchange and a reply that does not decode both give a stopped status.
status::AgentStatus ImplStatusRequester::GetStatus() {
  const std::string request = ipc::AgentCommand{ipc::Command::CmdStatus}.ToJSON();
  auto reply = sender_(request);
  if (!reply.ok()) {
    log::Warn("Failed to send command", "error", reply.status());
    status::AgentStatus stopped = StoppedStatus();
    // Whoever looks at the status learns why the agent counts as not running.
    if (base::Is(reply.status(), kErrForeignServer)) stopped.Error = reply.status().message();
    return stopped;
  }
  auto decoded = status::AgentStatus::FromJSON(*reply);
  if (!decoded.ok()) {
    log::Warn("Failed to unmarshall status", "error", decoded.status());
    return StoppedStatus();
  }
  return std::move(decoded).value();
}

// The lambda keeps its own copy of the options, because the requester goes on using them after
// this function has returned.
std::unique_ptr<StatusRequester> CreateIPCStatusRequester(ClientOptions options) {
  return std::make_unique<ImplStatusRequester>(
      [options = std::move(options)](std::string_view request) {
        return SendIPCMessage(request, options);
      });
}

}  // namespace agent::tray
