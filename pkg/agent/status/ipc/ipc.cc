#include "pkg/agent/status/ipc/ipc.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <stop_token>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/base/io.h"
#include "pkg/sinkkit/gojson_kind.h"
#include "pkg/sinkkit/json_depth.h"
#include "pkg/sinkkit/log/log.h"

namespace agent::status::ipc {
namespace {

namespace log = sinkkit::log;
using Clock = std::chrono::steady_clock;

constexpr size_t kInitialBufferSize = 512;
constexpr std::chrono::seconds kAcceptPause{1};

using Fd = base::UniqueFd;

// Milliseconds left until `deadline` for poll(2), at least 0.
int PollTimeout(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, std::numeric_limits<int>::max()));
}

// Waits until `fd` is ready for `events` or the deadline passes.
base::Status WaitFd(int fd, short events, Clock::time_point deadline, std::string_view call) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, PollTimeout(deadline));
    if (n > 0) return base::OkStatus();
    if (n == 0) {
      return base::Status::FromKind(base::kDeadlineExceeded, fmt::format("{}: i/o timeout", call));
    }
    if (errno != EINTR) return base::ErrnoStatus("poll", "", errno);
  }
}

base::Status WriteAll(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    RETURN_IF_ERROR(WaitFd(fd, POLLOUT, deadline, "write"));
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::ErrnoStatus("write", "", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::OkStatus();
}

void HandleConnection(int fd, const Handler& handler, Clock::time_point deadline) {
  auto request = ReadAvailable(fd, deadline);
  if (!request.ok()) {
    log::Warn("IPC server: failed to read request", "error", request.status());
    return;
  }
  auto reply = handler(*request);
  if (!reply.ok()) {
    log::Warn("IPC server: failed to handle request", "error", reply.status());
    return;
  }
  if (base::Status st = WriteAll(fd, *reply, deadline); !st.ok()) {
    log::Warn("IPC server: failed to send response", "error", st);
  }
}

}  // namespace

std::string AgentCommand::ToJSON() const {
  return fmt::format("{{\"Id\":{}}}", static_cast<int64_t>(Id));
}

base::Result<AgentCommand> ParseAgentCommand(std::string_view text) {
  RETURN_IF_ERROR(sinkkit::gojson::CheckNesting(text));
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) {
    return base::Status::FromKind(base::kInvalidArgument, "invalid character in JSON input");
  }
  AgentCommand cmd;
  if (j.is_null()) return cmd;
  if (!j.is_object()) {
    return base::Status::FromKind(
        base::kInvalidArgument, fmt::format("cannot unmarshal {} into a value of type AgentCommand",
                                            sinkkit::gojson::KindName(j)));
  }
  // An exact match wins over case-insensitive ones.
  const nlohmann::json* id = nullptr;
  for (const auto& [key, value] : j.items()) {
    if (key == "Id") {
      id = &value;
      break;
    }
    if (key.size() == 2 && std::tolower(static_cast<unsigned char>(key[0])) == 'i' &&
        std::tolower(static_cast<unsigned char>(key[1])) == 'd') {
      id = &value;
    }
  }
  if (id == nullptr || id->is_null()) return cmd;
  if (!id->is_number_integer()) {
    // Only a number is quoted: a local client's array or object may be large.
    return base::Status::FromKind(
        base::kInvalidArgument,
        fmt::format("cannot unmarshal {}{} into field AgentCommand.Id of type Command",
                    sinkkit::gojson::KindName(*id), id->is_number() ? " " + id->dump() : ""));
  }
  if (id->is_number_unsigned() &&
      id->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return base::Status::FromKind(
        base::kInvalidArgument,
        fmt::format("cannot unmarshal number {} into field AgentCommand.Id of type Command",
                    id->dump()));
  }
  cmd.Id = static_cast<Command>(id->get<int64_t>());
  return cmd;
}

base::Result<std::string> ReadAvailable(int fd, Clock::time_point deadline, size_t max_size) {
  std::string buf;
  size_t len = 0;
  buf.resize(std::min(kInitialBufferSize, max_size));
  for (;;) {
    if (len == buf.size()) {
      // The last read filled the buffer: the message may go on.
      if (buf.size() >= max_size) {
        return base::Status::FromKind(
            kErrMessageTooLarge, fmt::format("message exceeds the limit of {} bytes", max_size));
      }
      buf.resize(std::min(buf.size() * 2, max_size));
    }
    if (base::Status st = WaitFd(fd, POLLIN, deadline, "read"); !st.ok()) return st;
    const ssize_t n = recv(fd, buf.data() + len, buf.size() - len, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::ErrnoStatus("read", "", errno);
    }
    if (n == 0) break;  // end of stream
    len += static_cast<size_t>(n);
    if (len < buf.size()) break;
  }
  buf.resize(len);
  return buf;
}

struct Server::Listener {
  std::string path;
  Fd fd;
  Fd wake;  // eventfd signalled when the server stops
  dev_t dev = 0;
  ino_t ino = 0;

  ~Listener() { Shutdown(); }

  // Closes the listener and removes the socket file while it is still ours. Idempotent.
  void Shutdown() {
    if (fd.get() < 0) return;
    fd.Reset();
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev &&
        st.st_ino == ino) {
      unlink(path.c_str());
    }
  }
};

Server::Server() = default;

Server::~Server() { Stop(); }

void Server::Stop() { (void)task_.Stop(); }  // the accept task only fails on start-up

base::Result<std::unique_ptr<Server>> StartIPCServer(const base::Context& ctx,
                                                     const std::string& path, Handler handler) {
  // Only what a previous run can have left is removed: a socket, a file or a link (unlink never
  // follows it). A directory is someone else's and stays.
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return base::Wrap(
          base::Status::FromKind(base::kAlreadyExists,
                                 fmt::format("{} is a directory; refusing to remove it", path)),
          "failed to reset unix domain socket", ": ");
    }
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      return base::Wrap(base::ErrnoStatus("remove", path, errno),
                        "failed to reset unix domain socket", ": ");
    }
  } else if (errno != ENOENT) {
    return base::Wrap(base::ErrnoStatus("lstat", path, errno), "failed to reset unix domain socket",
                      ": ");
  }

  auto listener = std::make_unique<Server::Listener>();
  listener->path = path;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) {
    return base::Wrap(base::Status::FromKind(base::kInvalidArgument,
                                             fmt::format("socket path too long: {}", path)),
                      "failed to listen on unix domain socket", ": ");
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  listener->fd = Fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener->fd.get() < 0) {
    return base::Wrap(base::ErrnoStatus("socket", path, errno),
                      "failed to listen on unix domain socket", ": ");
  }
  if (bind(listener->fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    return base::Wrap(base::ErrnoStatus("bind", path, errno),
                      "failed to listen on unix domain socket", ": ");
  }
  if (lstat(path.c_str(), &st) == 0) {
    listener->dev = st.st_dev;
    listener->ino = st.st_ino;
  }
  if (listen(listener->fd.get(), SOMAXCONN) != 0) {
    return base::Wrap(base::ErrnoStatus("listen", path, errno),
                      "failed to listen on unix domain socket", ": ");
  }
  if (chmod(path.c_str(), 0666) != 0) {
    return base::Wrap(base::ErrnoStatus("chmod", path, errno),
                      "failed to set permissions on unix domain socket", ": ");
  }
  listener->wake = Fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (listener->wake.get() < 0) return base::ErrnoStatus("eventfd", "", errno);

  std::unique_ptr<Server> server(new Server());
  server->listener_ = std::move(listener);
  Server::Listener* l = server->listener_.get();
  RETURN_IF_ERROR(
      server->task_.Start(ctx, [l, handler = std::move(handler)](const base::Context& task_ctx) {
        const int wake = l->wake.get();
        std::stop_callback cb(task_ctx.StopToken(), [wake] {
          const uint64_t one = 1;
          (void)!write(wake, &one, sizeof(one));
        });
        for (;;) {
          if (!task_ctx.Sleep(kAcceptPause).ok()) break;
          // Wait for a client or for the stop, whichever comes first.
          pollfd fds[2] = {{l->fd.get(), POLLIN, 0}, {wake, POLLIN, 0}};
          if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            log::Warn("IPC server: failed to accept connection", "error",
                      base::ErrnoStatus("poll", l->path, errno));
            continue;
          }
          if (task_ctx.Done()) break;
          if ((fds[0].revents & POLLIN) == 0) continue;
          Fd conn(accept4(l->fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
          if (conn.get() < 0) {
            log::Warn("IPC server: failed to accept connection", "error",
                      base::ErrnoStatus("accept", l->path, errno));
            continue;
          }
          HandleConnection(conn.get(), handler, Clock::now() + kConnectionDeadline);
        }
        l->Shutdown();
        return base::OkStatus();
      }));
  return server;
}

}  // namespace agent::status::ipc
