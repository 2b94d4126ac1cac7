/*
 * Opens TCP connections whose waits can be ended by a deadline or by Close, and wraps them in a
 * byte-rate limiter. DialTcp resolves an address, tries the results in turn and hands the
 * connected socket to a TcpConn, which polls before each blocking-style transfer. ThrottledConn
 * sends its reads and writes through Transfer, which picks up the current limit, cuts the data
 * into chunks no larger than the bucket's burst and pays for them in Take. Both directions of a
 * connection draw on the same bucket.
 */
#include "pkg/sinkkit/throttle.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <stop_token>
#include <utility>

#include <fmt/format.h>

#include "pkg/base/io.h"

namespace sinkkit {
namespace {

// IPv6 hosts are put in brackets so that the port stays separable, as in [::1]:80. Other address
// families give an empty string.
std::string SockAddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof(host));
    return fmt::format("{}:{}", host, ntohs(in->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof(host));
    return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
  }
  return "";
}

// A failed lookup gives an empty string, so an error built after the peer has gone may lack its
// address.
std::string PeerText(int fd, bool local) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  const int rc = local ? getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                       : getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return rc == 0 ? SockAddrText(ss) : "";
}

ConnClock::time_point FromRep(ConnClock::rep r) {
  return ConnClock::time_point(ConnClock::duration(r));
}

// Splits "host:port" and "[v6]:port".
base::Status SplitHostPort(std::string_view address, std::string& host, std::string& port) {
  const auto bad = [&] {
    return base::Status::FromKind(base::kInvalidArgument,
                                  fmt::format("address {}: missing port in address", address));
  };
  // For "[::1]:80" the bracket closes at index 4, so the host is the three characters "::1" and
  // the port starts at index 6. The brackets are dropped because getaddrinfo expects a bare
  // address.
  if (!address.empty() && address.front() == '[') {
    const size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() ||
        address[close + 1] != ':') {
      return bad();
    }
    host = std::string(address.substr(1, close - 1));
    port = std::string(address.substr(close + 2));
  } else {
    const size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return bad();
    host = std::string(address.substr(0, colon));
    port = std::string(address.substr(colon + 1));
    // An IPv6 address without brackets is ambiguous: "::1:80" would split into "::1" and "80", so
    // it is refused. An empty host, as in ":80", is accepted.
    if (host.find(':') != std::string::npos) return bad();
  }
  if (port.empty()) return bad();
  return base::OkStatus();
}

using Fd = base::UniqueFd;

// Connects one socket to one address; `wake` becomes readable when the context ends.
base::Result<int> ConnectOne(const addrinfo& ai, int wake, const base::Context& ctx,
                             std::string_view address) {
  // The socket starts non-blocking so that connect returns at once with EINPROGRESS and the wait
  // can watch the wake descriptor as well.
  Fd fd(::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol));
  if (fd.get() < 0) return base::ErrnoStatus("socket", address, errno);
  if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return base::ErrnoStatus("connect", address, errno);
    pollfd fds[2] = {{fd.get(), POLLOUT, 0}, {wake, POLLIN, 0}};
    for (;;) {
      // There is no timeout here: the wait ends when the connect settles or when the context ends
      // and makes wake readable.
      const int rc = ::poll(fds, 2, -1);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return base::ErrnoStatus("poll", address, errno);
      break;
    }
    // The context is checked first, so its error wins even if the connect settled at the same
    // moment.
    if (ctx.Done()) return ctx.Err();
    int err = 0;
    socklen_t len = sizeof(err);
    // A socket also turns writable when its connect fails; SO_ERROR holds the actual outcome, with
    // 0 for success.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return base::ErrnoStatus("connect", address, err);
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return base::ErrnoStatus("fcntl", address, errno);
  }
  const int one = 1;
  (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));  // best effort
  // Until here fd owns the socket, which covers the early returns; now the caller owns it.
  return fd.release();
}

}  // namespace

// ---- TcpConn ----

TcpConn::TcpConn(int fd) : fd_(fd), sock_(fd_.get()) {}

TcpConn::~TcpConn() = default;

// Waits until the socket is ready or the deadline passes, with a zero tick count meaning no
// deadline. OK is only a hint, since poll also returns for errors and hang-ups; the callers learn
// the truth from recv or send. The deadline is a copy, so a new one set meanwhile does not affect
// a wait in progress.
base::Status TcpConn::WaitReady(short events, ConnClock::time_point deadline) const {
  for (;;) {
    if (closed_.load()) return base::Status::FromKind(kErrClosedConn);
    int timeout_ms = -1;
    if (deadline.time_since_epoch().count() != 0) {
      const auto left = deadline - base::SystemClock::Default().SteadyNow();
      if (left <= ConnClock::duration::zero()) return base::Status::FromKind(kErrIoTimeout);
      // Rounding up turns 0.4 ms into 1 ms; rounding down would give 0 and spin until the
      // deadline. The cap of 2^30 ms, about 12 days, keeps the value within an int. When poll
      // times out, the loop computes the remaining time again.
      timeout_ms = static_cast<int>(
          std::min<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 1 << 30));
    }
    pollfd p{sock_, events, 0};
    const int rc = ::poll(&p, 1, timeout_ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return base::ErrnoStatus("poll", RemoteAddr(), errno);
    if (rc > 0) return base::OkStatus();
  }
}

IoResult TcpConn::Read(std::span<char> buf) {
  // A recv into an empty buffer returns 0, which would be mistaken for the end of the stream.
  if (buf.empty()) return {};
  for (;;) {
    if (base::Status s = WaitReady(POLLIN, FromRep(read_deadline_.load())); !s.ok()) {
      return {0, s};
    }
    const ssize_t n = ::recv(sock_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) return {static_cast<size_t>(n), base::OkStatus()};
    if (n == 0) {
      // Close shuts the socket down, which also makes recv return 0; the flag tells a local close
      // from the peer's end of stream.
      if (closed_.load()) return {0, base::Status::FromKind(kErrClosedConn)};
      return {0, base::Status::FromKind(base::kEndOfStream)};
    }
    // Readiness may be gone by the time recv runs, so the loop waits again, under the deadline
    // then in force.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return {0, base::ErrnoStatus("read", RemoteAddr(), errno)};
  }
}

// Never waits and ignores the read deadline. Zero bytes with OK means that nothing is waiting,
// whereas the end of the stream has its own status; Transfer relies on that difference.
IoResult TcpConn::ReadAvailable(std::span<char> buf) {
  if (buf.empty()) return {};
  if (closed_.load()) return {0, base::Status::FromKind(kErrClosedConn)};
  for (;;) {
    const ssize_t n = ::recv(sock_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) return {static_cast<size_t>(n), base::OkStatus()};
    if (n == 0) return {0, base::Status::FromKind(base::kEndOfStream)};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
    return {0, base::ErrnoStatus("read", RemoteAddr(), errno)};
  }
}

// Keeps sending until all the data is taken or an error occurs. The count is returned with the
// error too, so the caller knows how much the kernel accepted.
IoResult TcpConn::Write(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    if (base::Status s = WaitReady(POLLOUT, FromRep(write_deadline_.load())); !s.ok()) {
      return {done, s};
    }
    // MSG_NOSIGNAL makes a send on a broken connection fail with EPIPE instead of raising SIGPIPE,
    // which would by default end the process.
    const ssize_t n =
        ::send(sock_, data.data() + done, data.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    if (closed_.load()) return {done, base::Status::FromKind(kErrClosedConn)};
    return {done, base::ErrnoStatus("write", RemoteAddr(), errno)};
  }
  return {done, base::OkStatus()};
}

base::Status TcpConn::Close() {
  // The flag is set before the shutdown, so a task woken by it finds closed_ already true.
  // Repeated calls do nothing and return OK.
  if (closed_.exchange(true)) return base::OkStatus();
  // The descriptor stays open until destruction so that a task blocked in poll on it cannot see
  // it reused; shutting it down wakes that task.
  if (::shutdown(sock_, SHUT_RDWR) != 0 && errno != ENOTCONN) {
    return base::ErrnoStatus("shutdown", RemoteAddr(), errno);
  }
  return base::OkStatus();
}

std::string TcpConn::LocalAddr() const { return PeerText(sock_, true); }
std::string TcpConn::RemoteAddr() const { return PeerText(sock_, false); }

void TcpConn::SetDeadline(ConnClock::time_point t) {
  SetReadDeadline(t);
  SetWriteDeadline(t);
}
void TcpConn::SetReadDeadline(ConnClock::time_point t) {
  read_deadline_.store(t.time_since_epoch().count());
}
void TcpConn::SetWriteDeadline(ConnClock::time_point t) {
  write_deadline_.store(t.time_since_epoch().count());
}

base::Result<std::unique_ptr<Conn>> DialTcp(const base::Context& ctx, std::string_view address) {
  if (ctx.Done()) return ctx.Err();
  std::string host, port;
  RETURN_IF_ERROR(SplitHostPort(address, host, port));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // A null host without AI_PASSIVE resolves to the loopback address, so ":80" dials this machine.
  // The lookup blocks without watching ctx.
  const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    return base::Status::FromKind(
        base::kUnavailable,
        fmt::format("lookup {}: {}", host,
                    rc == EAI_SYSTEM ? base::ErrnoText(errno) : gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(list, &freeaddrinfo);

  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return base::ErrnoStatus("eventfd", address, errno);
  // If the context ended during the lookup, the callback runs right here. The counter is never
  // read back, so wake stays readable for the remaining addresses. Declared after wake, on_stop is
  // destroyed first, and its destructor waits for a callback running on another thread, so the
  // write cannot reach a closed descriptor.
  std::stop_callback on_stop(ctx.StopToken(), [fd = wake.get()] {
    const uint64_t one = 1;
    (void)!::write(fd, &one, sizeof(one));
  });

  base::Status first_error;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    base::Result<int> fd = ConnectOne(*ai, wake.get(), ctx, address);
    if (fd.ok()) return std::unique_ptr<Conn>(std::make_unique<TcpConn>(*fd));
    if (ctx.Done()) return ctx.Err();
    // Later addresses are still tried, but the first failure is the one reported when none
    // connects.
    if (first_error.ok()) first_error = fd.status();
  }
  if (first_error.ok()) {
    first_error =
        base::Status::FromKind(base::kUnavailable, fmt::format("lookup {}: no addresses", host));
  }
  return base::Wrap(first_error, fmt::format("dial tcp {}", address), ": ");
}

// ---- ThrottledConn ----

ThrottledConn::ThrottledConn(std::unique_ptr<Conn> inner, Rater rater, const base::Clock& clock)
    : inner_(std::move(inner)),
      rater_(std::move(rater)),
      clock_(clock),
      last_limit_(rater_()),
      bucket_(last_limit_, clock_.SteadyNow()) {}

ThrottledConn::~ThrottledConn() = default;

int64_t ThrottledConn::last_limit() const {
  base::MutexLock lock(&mu_);
  return last_limit_;
}

// Asking the rater and storing its answer happen under one lock, so one direction cannot overwrite
// a newer limit with an older one. The bucket is touched only when the value changes.
void ThrottledConn::ApplyLimit() {
  base::MutexLock lock(&mu_);
  const int64_t limit = rater_();
  if (limit == last_limit_) return;
  bucket_.SetLimit(limit, clock_.SteadyNow());
  last_limit_ = limit;
}

// Reserves n bytes and sleeps for as long as the bucket asks. Close cuts the sleep short; false
// means that the connection was closed, even if no wait was needed.
bool ThrottledConn::Take(int64_t n) {
  const base::SteadyTime now = clock_.SteadyNow();
  const std::optional<ConnClock::duration> wait = bucket_.Reserve(n, now);
  // A refusal means the other direction lowered the burst below this chunk since it was sized:
  // the chunk goes ahead without waiting.
  if (wait.has_value() && *wait > ConnClock::duration::zero()) {
    (void)clock_.WaitUntil(now + *wait, closed_.get_token());
  }
  return !closed_.stop_requested();
}

// The limit is refreshed once per call, while the burst is read again for each chunk, since the
// other direction may change it.
IoResult ThrottledConn::Transfer(bool read, std::span<char> rbuf, std::string_view wbuf,
                                 bool available_only) {
  ApplyLimit();
  const size_t n = read ? rbuf.size() : wbuf.size();
  size_t done = 0;
  while (done < n) {
    // With a burst of 4096, a write of 10000 bytes goes out as 4096, 4096 and 1808.
    const size_t chunk =
        static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(bucket_.Burst()), n - done));
    IoResult r;
    if (read) {
      // Tokens are paid for the bytes that arrived, before they are handed out. After the first
      // chunk only bytes already waiting are read, so what is in hand is never held back.
      const std::span<char> part = rbuf.subspan(done, chunk);
      r = (done == 0 && !available_only) ? inner_->Read(part) : inner_->ReadAvailable(part);
      // On a close during the wait, the bytes just read are already in the caller's buffer, so
      // they are counted.
      if (r.n > 0 && !Take(static_cast<int64_t>(r.n))) {
        return {done + r.n, base::Status::FromKind(kErrClosedConn)};
      }
      if (r.n == 0 && r.status.ok()) break;  // nothing more waiting
      // Bytes in hand go out now; the end of the stream shows again at the next read.
      if (done > 0 && r.n == 0 && base::Is(r.status, base::kEndOfStream)) break;
    } else {
      // Writes pay before sending, as their size is known; if closed while waiting, nothing of
      // this chunk has been sent.
      if (!Take(static_cast<int64_t>(chunk))) {
        return {done, base::Status::FromKind(kErrClosedConn)};
      }
      r = inner_->Write(wbuf.substr(done, chunk));
      // Tokens for unsent bytes go back: if 1000 of 4096 were written, 3096 are returned.
      if (r.n < chunk) bucket_.Return(static_cast<int64_t>(chunk - r.n), clock_.SteadyNow());
    }
    done += r.n;
    if (!r.status.ok()) return {done, r.status};
    // A short read means that no more was waiting. A read of 10000 that gets 1500 in its first
    // chunk returns those instead of trying again.
    if (r.n < chunk) break;
  }
  return {done, base::OkStatus()};
}

IoResult ThrottledConn::Read(std::span<char> buf) { return Transfer(true, buf, {}, false); }

IoResult ThrottledConn::ReadAvailable(std::span<char> buf) { return Transfer(true, buf, {}, true); }

IoResult ThrottledConn::Write(std::string_view data) { return Transfer(false, {}, data, false); }

base::Status ThrottledConn::Close() {
  // Stopping first wakes a task sleeping in Take; the inner close then ends one blocked in the
  // socket.
  closed_.request_stop();
  return inner_->Close();
}

// Each connection gets its own bucket and a copy of the rater, so the limit applies per
// connection, not to their sum. The clock is captured by reference and must outlive the returned
// function.
DialFunc GetThrottledDialer(Rater rater, const base::Clock& clock) {
  return [rater = std::move(rater), &clock](
             const base::Context& ctx,
             std::string_view address) -> base::Result<std::unique_ptr<Conn>> {
    ASSIGN_OR_RETURN(std::unique_ptr<Conn> conn, DialTcp(ctx, address));
    return std::unique_ptr<Conn>(std::make_unique<ThrottledConn>(std::move(conn), rater, clock));
  };
}

}  // namespace sinkkit
