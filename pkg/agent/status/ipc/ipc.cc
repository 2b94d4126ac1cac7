#include "pkg/agent/status/ipc/ipc.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <stop_token>
#include <vector>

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
// How long listening pauses when an accept fails for want of descriptors or memory.
constexpr std::chrono::milliseconds kAcceptBackoff{100};
// Rounds of clearing the path before the bind gives up.
constexpr int kResetAttempts = 5;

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

// Clears the socket path. What a previous run can have left (a socket, a file, a link) is
// removed; unlink never follows a link. Anything else, such as a folder that a local user made
// there, may hold someone's files: it is renamed to a new unique name beside the path (the
// rename follows no link and replaces nothing) and left alone, so that nobody can stop the agent
// from serving its status by occupying the path.
base::Status ResetSocketPath(const std::string& path) {
  const auto fail = [](base::Status s) {
    return base::Wrap(std::move(s), "failed to reset unix domain socket", ": ");
  };
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::OkStatus();
    return fail(base::ErrnoStatus("lstat", path, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      return fail(base::ErrnoStatus("remove", path, errno));
    }
    return base::OkStatus();
  }
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string aside = fmt::format("{}.aside-{:08x}", path, random());
    if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      log::Warn("Moved a folder out of the status socket's way", "path", path, "moved_to", aside);
      return base::OkStatus();
    }
    if (errno == EINVAL) {
      // A file system without RENAME_NOREPLACE: the random name is checked to be free first.
      struct stat taken;
      if (lstat(aside.c_str(), &taken) == 0) continue;
      if (rename(path.c_str(), aside.c_str()) == 0) {
        log::Warn("Moved a folder out of the status socket's way", "path", path, "moved_to", aside);
        return base::OkStatus();
      }
    }
    if (errno == ENOENT) return base::OkStatus();  // gone meanwhile
    if (errno != EEXIST) return fail(base::ErrnoStatus("rename", path, errno));
  }
  return fail(base::ErrnoStatus("rename", path, EEXIST));
}

}  // namespace

std::string AgentCommand::ToJSON() const {
  return fmt::format("{{\"Id\":{}}}", static_cast<int64_t>(Id));
}

namespace {

bool IsIdKey(std::string_view key) {
  return key.size() == 2 && std::tolower(static_cast<unsigned char>(key[0])) == 'i' &&
         std::tolower(static_cast<unsigned char>(key[1])) == 'd';
}

// Reads the members of the top-level object in document order, so that of several keys that
// name the field (in any letter case) the last one wins. A JSON null leaves the field as it is;
// a value of another type is remembered as the first type error and decoding goes on.
class CommandReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  AgentCommand cmd;
  std::string type_error;
  std::string shape_error;

  bool null() override { return Value(nullptr, "null", "null"); }
  bool boolean(bool v) override { return Value(nullptr, "bool", v ? "true" : "false"); }
  bool number_integer(number_integer_t v) override {
    return Value(&v, "number", std::to_string(v));
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Value(nullptr, "number", std::to_string(v));
    }
    const int64_t i = static_cast<int64_t>(v);
    return Value(&i, "number", std::to_string(v));
  }
  bool number_float(number_float_t, const string_t& text) override {
    return Value(nullptr, "number", text);
  }
  bool string(string_t&) override { return Value(nullptr, "string", ""); }
  bool binary(binary_t&) override { return Value(nullptr, "string", ""); }
  bool start_object(std::size_t) override { return Open("object"); }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open("array"); }
  bool end_array() override { return Close(); }
  bool key(string_t& k) override {
    if (depth_ == 1) matching_ = IsIdKey(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // A scalar: the whole document at depth 0, a member's value at depth 1, nested below.
  bool Value(const int64_t* v, const char* type, const std::string& text) {
    if (depth_ == 0) {
      if (std::string_view(type) != "null") NotAnObject(type);
      return true;
    }
    if (depth_ != 1 || !matching_) return true;
    matching_ = false;
    if (std::string_view(type) == "null") return true;
    if (v != nullptr) {
      cmd.Id = static_cast<Command>(*v);
    } else {
      TypeError(type, text);
    }
    return true;
  }
  bool Open(const char* type) {
    if (depth_ == 0 && std::string_view(type) != "object") NotAnObject(type);
    if (depth_ == 1 && matching_) {
      matching_ = false;
      TypeError(type, "");
    }
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    return true;
  }
  void NotAnObject(const char* type) {
    if (shape_error.empty()) {
      shape_error = fmt::format("cannot unmarshal {} into a value of type AgentCommand", type);
    }
  }
  void TypeError(const char* type, const std::string& text) {
    if (!type_error.empty()) return;
    type_error =
        text.empty()
            ? fmt::format("cannot unmarshal {} into field AgentCommand.Id of type Command", type)
            : fmt::format("cannot unmarshal {} {} into field AgentCommand.Id of type Command", type,
                          text);
  }

  int depth_ = 0;
  bool matching_ = false;
};

}  // namespace

base::Result<AgentCommand> ParseAgentCommand(std::string_view text) {
  RETURN_IF_ERROR(sinkkit::gojson::CheckNesting(text));
  CommandReader reader;
  if (!nlohmann::json::sax_parse(text, &reader)) {
    return base::Status::FromKind(base::kInvalidArgument, "invalid character in JSON input");
  }
  if (!reader.shape_error.empty()) {
    return base::Status::FromKind(base::kInvalidArgument, reader.shape_error);
  }
  if (!reader.type_error.empty()) {
    return base::Status::FromKind(base::kInvalidArgument, reader.type_error);
  }
  return reader.cmd;
}

namespace {

// The framing of ReadAvailable, one read at a time, so that a server can read many messages at
// once without a thread each.
class MessageReader {
 public:
  explicit MessageReader(size_t max_size) : max_size_(max_size) {}

  // Reads what `fd` holds now (one recv, not waiting). True when that ended the message: the
  // read left room in the buffer or reported the end of the stream. False when nothing could
  // be read yet or the buffer filled up.
  base::Result<bool> ReadSome(int fd) {
    if (buf_.empty()) buf_.resize(std::min(kInitialBufferSize, max_size_));
    if (len_ == buf_.size()) {
      // The last read filled the buffer: the message may go on.
      if (buf_.size() >= max_size_) {
        return base::Status::FromKind(
            kErrMessageTooLarge, fmt::format("message exceeds the limit of {} bytes", max_size_));
      }
      buf_.resize(std::min(buf_.size() * 2, max_size_));
    }
    const ssize_t n = recv(fd, buf_.data() + len_, buf_.size() - len_, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) return false;
      return base::ErrnoStatus("read", "", errno);
    }
    if (n == 0) return true;  // end of stream
    len_ += static_cast<size_t>(n);
    return len_ < buf_.size();
  }

  std::string Take() {
    buf_.resize(len_);
    len_ = 0;
    return std::move(buf_);
  }

 private:
  size_t max_size_;
  std::string buf_;
  size_t len_ = 0;
};

}  // namespace

base::Result<std::string> ReadAvailable(int fd, Clock::time_point deadline, size_t max_size) {
  MessageReader reader(max_size);
  for (;;) {
    if (base::Status st = WaitFd(fd, POLLIN, deadline, "read"); !st.ok()) return st;
    ASSIGN_OR_RETURN(const bool done, reader.ReadSome(fd));
    if (done) return reader.Take();
  }
}

namespace {

// The warnings about single connections. A local user who floods the socket with bad clients
// must neither fill the log nor crowd the real errors out of what the agent ships of it: of a run
// of bad connections the first kFirstWarnings are logged in full and the rest only counted. The
// count is logged at most once per interval, which starts at a minute and doubles while the run
// goes on, up to an hour, so a flood costs a few lines a day. A run ends after a whole interval
// without a bad connection; the next one is logged in full again. Time is the server context's
// clock.
class Warnings {
 public:
  static constexpr int kFirstWarnings = 10;
  static constexpr std::chrono::minutes kFirstInterval{1};
  static constexpr std::chrono::minutes kLongestInterval{60};

  explicit Warnings(const base::Clock& clock) : clock_(clock) {}
  ~Warnings() { Flush(); }

  template <typename... A>
  void Warn(std::string_view msg, const A&... args) {
    const base::SteadyTime now = clock_.SteadyNow();
    Tick(now);
    last_ = now;
    if (due_ == base::SteadyTime::max()) due_ = now + interval_;
    if (logged_ < kFirstWarnings) {
      ++logged_;
      log::Warn(msg, args...);
    } else {
      ++dropped_;
    }
  }
  // How long until Tick has something to do; max when nothing is pending.
  base::Duration TimeToNextTick() const {
    if (due_ == base::SteadyTime::max()) return base::Duration::max();
    return std::max<base::Duration>(
        std::chrono::duration_cast<base::Duration>(due_ - clock_.SteadyNow()), base::Duration(0));
  }
  // Logs the count when it is due, and ends a run that went quiet.
  void Tick() { Tick(clock_.SteadyNow()); }

 private:
  void Tick(base::SteadyTime now) {
    if (due_ == base::SteadyTime::max() || now < due_) return;
    if (dropped_ > 0) {
      Flush();
      interval_ = std::min<std::chrono::minutes>(interval_ * 2, kLongestInterval);
      due_ = now + interval_;
    } else if (now - last_ >= interval_) {
      logged_ = 0;
      interval_ = kFirstInterval;
      due_ = base::SteadyTime::max();
    } else {
      due_ = last_ + interval_;
    }
  }
  void Flush() {
    if (dropped_ == 0) return;
    log::Warn("IPC server: warnings suppressed", "count", dropped_);
    dropped_ = 0;
  }

  const base::Clock& clock_;
  int logged_ = 0;
  int64_t dropped_ = 0;
  std::chrono::minutes interval_ = kFirstInterval;
  base::SteadyTime due_ = base::SteadyTime::max();  // the next Tick with work
  base::SteadyTime last_{};                         // the last bad connection
};

// One accepted connection: reading its request, then writing its reply.
struct Connection {
  Fd fd;
  Clock::time_point deadline;
  MessageReader reader{kMaxRequestSize};
  bool writing = false;
  std::string reply;
  size_t sent = 0;
};

// Serves one connection as far as it can go without waiting. False when the connection is done
// (served, or failed and logged) and can be closed.
bool Serve(Connection& c, const Handler& handler, Warnings& warnings) {
  if (!c.writing) {
    auto done = c.reader.ReadSome(c.fd.get());
    if (!done.ok()) {
      warnings.Warn("IPC server: failed to read request", "error", done.status());
      return false;
    }
    if (!*done) return true;
    auto reply = handler(c.reader.Take());
    if (!reply.ok()) {
      warnings.Warn("IPC server: failed to handle request", "error", reply.status());
      return false;
    }
    c.reply = std::move(*reply);
    c.writing = true;
  }
  while (c.sent < c.reply.size()) {
    const ssize_t n = send(c.fd.get(), c.reply.data() + c.sent, c.reply.size() - c.sent,
                           MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return true;
      warnings.Warn("IPC server: failed to send response", "error",
                    base::ErrnoStatus("write", "", errno));
      return false;
    }
    c.sent += static_cast<size_t>(n);
  }
  return false;
}

// Whether an accept failure comes from running out of descriptors or memory: the pending client
// stays in the backlog, so listening pauses a little instead of failing over and over.
bool IsResourceShortage(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

}  // namespace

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
  RETURN_IF_ERROR(ResetSocketPath(path));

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
  listener->fd = Fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (listener->fd.get() < 0) {
    return base::Wrap(base::ErrnoStatus("socket", path, errno),
                      "failed to listen on unix domain socket", ": ");
  }
  // Something may be put in the way again between the reset and the bind; a few more rounds
  // move that aside too.
  for (int attempt = 1;; ++attempt) {
    if (bind(listener->fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) break;
    const int err = errno;
    if (err != EADDRINUSE || attempt == kResetAttempts) {
      return base::Wrap(base::ErrnoStatus("bind", path, err),
                        "failed to listen on unix domain socket", ": ");
    }
    RETURN_IF_ERROR(ResetSocketPath(path));
  }
  struct stat st;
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
  RETURN_IF_ERROR(server->task_.Start(ctx, [l, handler = std::move(handler)](
                                               const base::Context& task_ctx) {
    const int wake = l->wake.get();
    std::stop_callback cb(task_ctx.StopToken(), [wake] {
      const uint64_t one = 1;
      (void)!write(wake, &one, sizeof(one));
    });
    std::vector<Connection> conns;
    Warnings warnings(task_ctx.clock());
    Clock::time_point paused_until{};
    std::vector<pollfd> fds;
    while (!task_ctx.Done()) {
      const Clock::time_point now = Clock::now();
      // Connections past their deadline are cut off.
      warnings.Tick();
      std::erase_if(conns, [now, &warnings](const Connection& c) {
        if (now < c.deadline) return false;
        if (c.writing) {
          warnings.Warn("IPC server: failed to send response", "error",
                        base::Status::FromKind(base::kDeadlineExceeded, "write: i/o timeout"));
        } else {
          warnings.Warn("IPC server: failed to read request", "error",
                        base::Status::FromKind(base::kDeadlineExceeded, "read: i/o timeout"));
        }
        return true;
      });
      const bool listening = conns.size() < kMaxConnections && now >= paused_until;
      const base::Duration to_tick = warnings.TimeToNextTick();
      Clock::time_point wake_at = to_tick == base::Duration::max()
                                      ? Clock::time_point::max()
                                      : base::AddSaturating(now, to_tick);
      if (!listening) wake_at = std::min(wake_at, paused_until);
      fds.clear();
      fds.push_back({wake, POLLIN, 0});
      fds.push_back({listening ? l->fd.get() : -1, POLLIN, 0});
      for (const Connection& c : conns) {
        fds.push_back({c.fd.get(), static_cast<short>(c.writing ? POLLOUT : POLLIN), 0});
        wake_at = std::min(wake_at, c.deadline);
      }
      const int timeout = wake_at == Clock::time_point::max() ? -1 : PollTimeout(wake_at);
      if (poll(fds.data(), fds.size(), timeout) < 0) {
        if (errno == EINTR) continue;
        log::Warn("IPC server: failed to accept connection", "error",
                  base::ErrnoStatus("poll", l->path, errno));
        continue;
      }
      if (fds[0].revents != 0 || task_ctx.Done()) break;
      // Connections first, by their index in `fds`; the ones done are closed.
      size_t kept = 0;
      for (size_t i = 0; i < conns.size(); ++i) {
        if (fds[i + 2].revents != 0 && !Serve(conns[i], handler, warnings)) continue;
        if (kept != i) conns[kept] = std::move(conns[i]);
        ++kept;
      }
      conns.resize(kept);
      if ((fds[1].revents & POLLIN) == 0) continue;
      while (conns.size() < kMaxConnections) {
        Fd conn(accept4(l->fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (conn.get() < 0) {
          const int err = errno;
          if (err == EAGAIN || err == EINTR) break;
          warnings.Warn("IPC server: failed to accept connection", "error",
                        base::ErrnoStatus("accept", l->path, err));
          if (IsResourceShortage(err)) paused_until = Clock::now() + kAcceptBackoff;
          break;
        }
        conns.push_back({.fd = std::move(conn), .deadline = Clock::now() + kConnectionDeadline});
      }
    }
    l->Shutdown();
    return base::OkStatus();
  }));
  return server;
}

}  // namespace agent::status::ipc
