// Network connections whose bandwidth follows a limit that may change at any time.
//
// `GetThrottledDialer` makes the dial function for the storage connections: it opens a TCP
// connection and wraps it in a `ThrottledConn`, which meters every read and every write through a
// token bucket. The limit comes from a caller-supplied rater that is asked again before every read
// and every write, so a new limit applies to open connections without reconnecting.
//
// A limit L gives a rate of L bytes per second and a burst of L / 10 bytes (at least 1). Zero, a
// negative value and the largest int64 value mean no limit.
#ifndef ORVEL_PKG_SINKKIT_THROTTLE_H_
#define ORVEL_PKG_SINKKIT_THROTTLE_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/io.h"
#include "pkg/base/mutex.h"
#include "pkg/base/status.h"
#include "pkg/sinkkit/throttle_bucket.h"

namespace sinkkit {

// The outcome of a read or write: the bytes moved and the error that stopped the transfer. Bytes
// can have moved although the status is an error. End of stream on a read is kEndOfStream.
struct IoResult {
  size_t n = 0;
  base::Status status;
};

using ConnClock = std::chrono::steady_clock;

// A read or write on a connection that was closed.
inline constexpr base::Kind kErrClosedConn{"use of closed network connection"};
// A network call that ran past the connection's deadline.
inline constexpr base::Kind kErrIoTimeout{"i/o timeout"};

// A bidirectional byte stream. One task may read while another writes; two tasks must not read
// (or write) at the same time. Close may be called from any task at any time and makes blocked
// and later reads and writes fail; the descriptor itself is released by the destructor.
class Conn {
 public:
  virtual ~Conn() = default;

  // Blocks until at least one byte arrived, the peer ended the stream, the read deadline passed
  // or the connection was closed.
  virtual IoResult Read(std::span<char> buf) = 0;
  // Reads only what has already arrived: returns 0 bytes and OK when nothing is waiting.
  virtual IoResult ReadAvailable(std::span<char> buf) = 0;
  // Writes all of `data` unless an error (deadline, closed, peer gone) stops it first.
  virtual IoResult Write(std::string_view data) = 0;
  virtual base::Status Close() = 0;
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
  // Deadlines bound the network calls; a time_point of zero (the epoch) removes the deadline.
  virtual void SetDeadline(ConnClock::time_point t) = 0;
  virtual void SetReadDeadline(ConnClock::time_point t) = 0;
  virtual void SetWriteDeadline(ConnClock::time_point t) = 0;
};

// A connected TCP socket. Thread-safety as for Conn.
class TcpConn final : public Conn {
 public:
  // Takes ownership of a connected stream socket.
  explicit TcpConn(int fd);
  ~TcpConn() override;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  IoResult Read(std::span<char> buf) override;
  IoResult ReadAvailable(std::span<char> buf) override;
  IoResult Write(std::string_view data) override;
  // Shuts the socket down in both directions; a second call does nothing.
  base::Status Close() override;
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;
  void SetDeadline(ConnClock::time_point t) override;
  void SetReadDeadline(ConnClock::time_point t) override;
  void SetWriteDeadline(ConnClock::time_point t) override;

 private:
  // Waits until the socket is ready for `events` or the deadline passes.
  base::Status WaitReady(short events, ConnClock::time_point deadline) const;

  const base::UniqueFd fd_;
  const int sock_;  // fd_.get()
  std::atomic<bool> closed_{false};
  std::atomic<ConnClock::rep> read_deadline_{0};
  std::atomic<ConnClock::rep> write_deadline_{0};
};

// Opens a TCP connection to "host:port" (IPv6 literals in brackets), trying each address the name
// resolves to. The context bounds the attempt: its end gives its error. Blocking.
base::Result<std::unique_ptr<Conn>> DialTcp(const base::Context& ctx, std::string_view address);

// Returns the limit in bytes per second. Called from many connections and tasks at once.
using Rater = std::function<int64_t()>;

// Wraps a connection so that its reads and writes follow the rater's limit.
//
// Read and Write move the buffer in chunks of at most the current burst, taking that many tokens
// before each chunk. Waits for tokens are not bound to the connection's deadlines; Close ends
// them. Token waits run on the clock given (the system clock by default). A Read returns as soon as
// the peer has nothing more waiting, so bytes in hand are never held back for the peer's next
// packet; tokens of a chunk that came back short are given back. Thread-safety as for Conn.
class ThrottledConn final : public Conn {
 public:
  // `clock` must outlive the connection.
  ThrottledConn(std::unique_ptr<Conn> inner, Rater rater,
                const base::Clock& clock = base::SystemClock::Default());
  ~ThrottledConn() override;

  IoResult Read(std::span<char> buf) override;
  IoResult ReadAvailable(std::span<char> buf) override;
  IoResult Write(std::string_view data) override;
  // Closes the wrapped connection and wakes any wait for tokens.
  base::Status Close() override;
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  void SetDeadline(ConnClock::time_point t) override { inner_->SetDeadline(t); }
  void SetReadDeadline(ConnClock::time_point t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(ConnClock::time_point t) override { inner_->SetWriteDeadline(t); }

  // The limit applied last (what the rater returned at the latest read or write).
  int64_t last_limit() const;

 private:
  // Asks the rater and moves the bucket to a changed limit.
  void ApplyLimit();
  // Takes `n` tokens, waiting as long as the bucket says. False when the connection was closed.
  bool Take(int64_t n);
  IoResult Transfer(bool read, std::span<char> rbuf, std::string_view wbuf, bool available_only);

  const std::unique_ptr<Conn> inner_;
  const Rater rater_;
  const base::Clock& clock_;
  mutable base::Mutex mu_;                    // guards the limit check and update
  int64_t last_limit_ ORVEL_GUARDED_BY(mu_);  // (set before the bucket is built from it)
  TokenBucket bucket_;
  std::stop_source closed_;  // stop is requested by Close; ends waits for tokens
};

// A dial function: opens a connection to "host:port" within the context.
using DialFunc =
    std::function<base::Result<std::unique_ptr<Conn>>(const base::Context&, std::string_view)>;

// A dial function whose connections are ThrottledConns over TCP. The rater is called once at
// dial time for the initial limit and again before every read and write. Dial errors are returned
// as they are, with no connection. Token waits run on `clock`, which must outlive the connections.
DialFunc GetThrottledDialer(Rater rater, const base::Clock& clock = base::SystemClock::Default());

}  // namespace sinkkit

#endif  // ORVEL_PKG_SINKKIT_THROTTLE_H_
