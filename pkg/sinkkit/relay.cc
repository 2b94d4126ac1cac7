#include "pkg/sinkkit/relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <utility>

#include <fmt/format.h>
#include <grpc/grpc.h>

#include "pkg/base/io.h"
#include "pkg/base/mutex.h"
#include "pkg/sinkkit/log/log.h"

namespace sinkkit {
namespace {

// A CONNECT request is a few hundred bytes; anything near this is not a gRPC channel.
constexpr size_t kMaxRequestHeader = 8192;
// How long a fresh connection may take to send its request.
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
// gRPC gives a connection attempt at least 20 s; the upstream dial gets no longer.
constexpr auto kDialTimeout = std::chrono::seconds(20);
constexpr size_t kPumpBuffer = 32 * 1024;
// The channel arguments of gRPC's HTTP CONNECT handshake: the server to ask the proxy for, and
// extra request headers ("Name:value" lines separated by "\n").
constexpr char kArgHttpConnectServer[] = "grpc.http_connect_server";
constexpr char kArgHttpConnectHeaders[] = "grpc.http_connect_headers";

std::string Base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

struct ConnectRequest {
  std::string method;
  std::string target;
  std::string authorization;  // the Proxy-Authorization value, trimmed
};

// Parses the request line and headers (without the blank line that ends them).
bool ParseRequest(std::string_view head, ConnectRequest& req) {
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  const size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return false;
  const size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return false;
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  if (!line.substr(sp2 + 1).starts_with("HTTP/1.")) return false;
  while (eol != std::string_view::npos) {
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    line = head.substr(0, eol);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (EqualFoldAscii(Trim(line.substr(0, colon)), "Proxy-Authorization")) {
      req.authorization = std::string(Trim(line.substr(colon + 1)));
    }
  }
  return true;
}

void Pump(Conn& from, Conn& to) {
  std::vector<char> buf(kPumpBuffer);
  for (;;) {
    const IoResult r = from.Read(buf);
    if (r.n > 0 && !to.Write(std::string_view(buf.data(), r.n)).status.ok()) return;
    if (!r.status.ok()) return;
  }
}

}  // namespace

struct Relay::Tunnel {
  std::shared_ptr<Conn> client;
  base::Mutex mu;
  std::shared_ptr<Conn> upstream ORVEL_GUARDED_BY(mu);  // set once the upstream is dialled
  bool closed ORVEL_GUARDED_BY(mu) = false;
  std::atomic<bool> finished{false};
  base::BackgroundTask task;

  void CloseAll() {
    std::shared_ptr<Conn> up;
    {
      base::MutexLock lock(&mu);
      closed = true;
      up = upstream;
    }
    (void)client->Close();  // best effort: the tunnel is over either way
    if (up) (void)up->Close();
  }
};

base::Result<std::unique_ptr<Relay>> Relay::Start(std::string target, DialFunc dial) {
  unsigned char secret[16];
  if (RAND_bytes(secret, sizeof(secret)) != 1) {
    return base::Status::FromKind(base::kInternal, "failed to make the relay credential");
  }
  std::string password;
  for (unsigned char c : secret) password += fmt::format("{:02x}", c);

  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return base::ErrnoStatus("socket", "127.0.0.1:0", errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(fd.get(), 16) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return base::ErrnoStatus("listen", "127.0.0.1:0", errno);
  }
  std::unique_ptr<Relay> relay(new Relay(std::move(target), std::move(dial), std::move(fd),
                                         ntohs(addr.sin_port), "orvel", std::move(password)));
  Relay* r = relay.get();
  RETURN_IF_ERROR(relay->acceptor_.Start(relay->ctx_, [r](const base::Context&) {
    r->AcceptLoop();
    return base::OkStatus();
  }));
  return relay;
}

Relay::Relay(std::string target, DialFunc dial, base::UniqueFd listen_fd, int port,
             std::string user, std::string password)
    : target_(std::move(target)),
      dial_(std::move(dial)),
      listen_fd_(std::move(listen_fd)),
      port_(port),
      user_(std::move(user)),
      password_(std::move(password)),
      expected_auth_("Basic " + Base64(user_ + ":" + password_)) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context());
}

Relay::~Relay() { Stop(); }

std::string Relay::address() const { return fmt::format("127.0.0.1:{}", port_); }

std::string Relay::ChannelTarget() const { return fmt::format("ipv4:127.0.0.1:{}", port_); }

void Relay::ConfigureChannel(grpc::ChannelArguments& args) const {
  // The proxy variables of the environment are read by gRPC's proxy mapper only, and its
  // no_proxy check wins even over an explicit "grpc.http_proxy": a channel whose server is named
  // there would bypass the relay. So the mapper stays off, the channel's own address is the relay,
  // and the CONNECT handshake that the mapper would arrange is configured here directly.
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  args.SetString(kArgHttpConnectServer, target_);
  args.SetString(kArgHttpConnectHeaders, "Proxy-Authorization:" + expected_auth_);
  // TLS checks the server's certificate against its own name, and calls carry it as authority.
  const size_t colon = target_.rfind(':');
  std::string host = target_.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  args.SetSslTargetNameOverride(host);
  args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, target_);
}

void Relay::Stop() {
  std::vector<std::shared_ptr<Tunnel>> tunnels;
  {
    base::MutexLock lock(&mu_);
    if (stopped_) return;
    stopped_ = true;
    tunnels.swap(tunnels_);
  }
  cancel_();
  // Wakes the acceptor: accept() on a socket that was shut down fails at once.
  (void)::shutdown(listen_fd_.get(), SHUT_RDWR);
  (void)acceptor_.Stop();  // the loop's result is always OK
  for (const auto& t : tunnels) t->CloseAll();
  for (const auto& t : tunnels) (void)t->task.Stop();
}

void Relay::ReapLocked() {
  auto ended = std::partition(tunnels_.begin(), tunnels_.end(),
                              [](const auto& t) { return !t->finished.load(); });
  for (auto it = ended; it != tunnels_.end(); ++it) (void)(*it)->task.Stop();
  tunnels_.erase(ended, tunnels_.end());
}

void Relay::AcceptLoop() {
  for (;;) {
    const int fd = ::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (ctx_.Done()) return;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        (void)ctx_.Sleep(std::chrono::milliseconds(100));  // the stop shows in the next round
        continue;
      }
      log::Error("storage relay stopped accepting connections", "error",
                 base::ErrnoStatus("accept", address(), errno));
      return;
    }
    auto tunnel = std::make_shared<Tunnel>();
    tunnel->client = std::make_shared<TcpConn>(fd);
    base::MutexLock lock(&mu_);
    if (stopped_) return;  // the tunnel's socket closes with it
    ReapLocked();
    tunnels_.push_back(tunnel);
    // A new task cannot be running already.
    (void)tunnel->task.Start(ctx_, [this, tunnel](const base::Context&) {
      Serve(tunnel);
      tunnel->CloseAll();
      tunnel->finished.store(true);
      return base::OkStatus();
    });
  }
}

void Relay::Serve(const std::shared_ptr<Tunnel>& tunnel) {
  Conn& client = *tunnel->client;
  const auto reply = [&](std::string_view status) {
    (void)client.Write(fmt::format("HTTP/1.1 {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                                   status));  // best effort: the tunnel closes right after
  };

  // Read the request head; bytes after it belong to the tunnel.
  client.SetReadDeadline(base::SystemClock::Default().SteadyNow() + kHandshakeTimeout);
  std::string head;
  size_t end = std::string::npos;
  std::vector<char> buf(1024);
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    if (head.size() > kMaxRequestHeader) {
      reply("431 Request Header Fields Too Large");
      return;
    }
    const IoResult r = client.Read(buf);
    head.append(buf.data(), r.n);
    if (!r.status.ok()) return;
  }
  client.SetReadDeadline({});
  std::string early = head.substr(end + 4);
  head.resize(end);

  ConnectRequest req;
  if (!ParseRequest(head, req)) {
    reply("400 Bad Request");
    return;
  }
  if (req.method != "CONNECT") {
    reply("405 Method Not Allowed");
    return;
  }
  if (!ConstantTimeEqual(req.authorization, expected_auth_)) {
    (void)client.Write(
        "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
        "realm=\"orvel\"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");  // best effort
    return;
  }
  if (req.target != target_) {
    reply("403 Forbidden");
    return;
  }

  auto [dial_ctx, dial_cancel] = base::WithTimeout(ctx_, kDialTimeout);
  base::CancelOnExit dial_guard(dial_cancel);
  base::Result<std::unique_ptr<Conn>> dialled = dial_(dial_ctx, target_);
  if (!dialled.ok()) {
    if (!ctx_.Done()) {
      log::Warn("storage relay failed to connect", "address", target_, "error", dialled.status());
    }
    reply("502 Bad Gateway");
    return;
  }
  std::shared_ptr<Conn> upstream = std::move(*dialled);
  {
    base::MutexLock lock(&tunnel->mu);
    tunnel->upstream = upstream;
    if (tunnel->closed) return;  // the relay stopped while dialling
  }
  if (!client.Write("HTTP/1.1 200 Connection established\r\n\r\n").status.ok()) return;
  if (!early.empty() && !upstream->Write(early).status.ok()) return;

  // One direction on a task of its own, the other here; the first to end closes both.
  base::TaskGroup down(ctx_);
  down.Go([&](const base::Context&) {
    Pump(*upstream, client);
    tunnel->CloseAll();
    return base::OkStatus();
  });
  Pump(client, *upstream);
  tunnel->CloseAll();
  (void)down.Wait();  // the pump's result is always OK
}

}  // namespace sinkkit
