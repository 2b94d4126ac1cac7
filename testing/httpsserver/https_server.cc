/*
 * Serves canned HTTPS replies over loopback, one thread and one request per connection. Start
 * loads the certificate, listens on a free port and launches AcceptLoop, which hands each accepted
 * socket to a Serve thread. Serve reads the request head, records it, looks up a handler by path
 * and writes the reply, cutting, stalling or repeating the body when a fault is set. The tables of
 * handlers, requests, threads and open sockets are shared under mu_. Stop sets the flag, shuts the
 * open sockets down and wakes the acceptor, then joins it before the connection threads.
 */
#include "testing/httpsserver/https_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

namespace testing_https {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char can hold.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return std::string(s);
}

// Parses the request line and headers of `head` (up to the blank line).
bool ParseRequest(std::string_view head, Request& req) {
  size_t eol = head.find("\r\n");
  if (eol == std::string_view::npos) return false;
  std::string_view line = head.substr(0, eol);
  // The path is what lies between the first and the last space: "GET /a HTTP/1.1" has them at 3
  // and 6 and gives "/a". A line with fewer than two spaces is rejected.
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  req.method = std::string(line.substr(0, sp1));
  req.path = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  head.remove_prefix(eol + 2);
  while (!head.empty()) {
    eol = head.find("\r\n");
    std::string_view h = head.substr(0, eol);
    // The last line may lack its line end; then the whole rest is consumed, so the loop still
    // terminates.
    head.remove_prefix(eol == std::string_view::npos ? head.size() : eol + 2);
    if (h.empty()) break;
    size_t colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    // A repeated header overwrites the earlier value, and names are lowered so that
    // Request::Header can look them up directly.
    req.headers[Lower(h.substr(0, colon))] = Trim(h.substr(colon + 1));
  }
  return true;
}

bool SslWriteAll(SSL* ssl, std::string_view data) {
  while (!data.empty()) {
    int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::string Request::Header(std::string_view lower_name) const {
  auto it = headers.find(std::string(lower_name));
  return it == headers.end() ? "" : it->second;
}

Handler Package(std::string body, std::string etag) {
  return [body = std::move(body), etag = std::move(etag)](const Request& req) {
    Reply r;
    // The tag is compared as a plain string, quotes included, so the caller passes `etag` exactly
    // as the header should carry it.
    if (!etag.empty() && req.HasHeader("if-none-match") && req.Header("if-none-match") == etag) {
      r.status = 304;
      r.reason = "Not Modified";
      r.headers.emplace_back("ETag", etag);
      return r;
    }
    r.body = body;
    if (!etag.empty()) r.headers.emplace_back("ETag", etag);
    return r;
  };
}

Handler Redirect(std::string location) {
  return [location = std::move(location)](const Request&) {
    Reply r;
    r.status = 302;
    r.reason = "Found";
    r.headers.emplace_back("Location", location);
    return r;
  };
}

Handler Fixed(Reply reply) {
  return [reply = std::move(reply)](const Request&) { return reply; };
}

// Only a reference is kept, so `certs` must stay alive until Start has read the PEM texts.
HttpsServer::HttpsServer(const testing_tls::Certificates& certs) : certs_(certs) {}

HttpsServer::~HttpsServer() {
  Stop();
  // Connection threads create their SSL objects from this context, so it is freed only after Stop
  // has joined them.
  if (ssl_ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

base::Status HttpsServer::Start() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return base::Status::Error("SSL_CTX_new failed");
  // Stored before anything else can fail, so that the destructor frees it on every error return
  // below.
  ssl_ctx_ = ctx;
  BIO* cert_bio = BIO_new_mem_buf(certs_.server_cert_pem.data(),
                                  static_cast<int>(certs_.server_cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  BIO_free(cert_bio);
  BIO* key_bio =
      BIO_new_mem_buf(certs_.server_key_pem.data(), static_cast<int>(certs_.server_key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  BIO_free(key_bio);
  bool ok = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(ctx, cert) == 1 &&
            SSL_CTX_use_PrivateKey(ctx, key) == 1;
  // The context took its own references, so these are dropped on success and failure alike; both
  // functions accept null.
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) return base::Status::Error("cannot load the test server certificate");

  listen_fd_.Reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listen_fd_.valid()) return base::ErrnoStatus("socket", "", errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listen_fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_.get(), 16) != 0) {
    return base::ErrnoStatus("bind", "127.0.0.1", errno);
  }
  socklen_t len = sizeof addr;
  // The address was bound with port 0, which lets the kernel choose; the chosen port is read back
  // here for Url.
  getsockname(listen_fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return base::ErrnoStatus("pipe2", "", errno);
  wake_read_.Reset(p[0]);
  wake_write_.Reset(p[1]);
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return base::OkStatus();
}

void HttpsServer::Stop() {
  // Makes a second call, or one without a successful Start, do nothing.
  if (!acceptor_.joinable()) return;
  {
    // Setting the flag under mu_ means that AcceptLoop either sees it or has already listed its
    // socket here, and that a stalled reply cannot miss the notification between its check and its
    // sleep.
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
  }
  stop_cv_.notify_all();
  (void)!write(wake_write_.get(), "x", 1);
  acceptor_.join();
  std::vector<std::thread> conns;
  {
    std::lock_guard lock(mu_);
    // The threads are moved out and joined without the lock, because each one takes mu_ in
    // `finish` and would otherwise deadlock with this call.
    conns.swap(connections_);
  }
  for (auto& t : conns) t.join();
}

std::string HttpsServer::Url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void HttpsServer::Handle(std::string path, Handler handler) {
  std::lock_guard lock(mu_);
  handlers_[std::move(path)] = std::move(handler);
}

std::vector<Request> HttpsServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void HttpsServer::AcceptLoop() {
  while (!Stopping()) {
    // Waits without a timeout on both descriptors; the byte that Stop writes to the pipe is what
    // ends an idle wait.
    pollfd fds[2] = {{listen_fd_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    int fd = accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    if (stopping_) {
      close(fd);
      return;
    }
    open_fds_.push_back(fd);
    connections_.emplace_back([this, fd] { Serve(fd); });
  }
}

void HttpsServer::Serve(int fd) {
  // A client that hangs up in the middle of a reply makes the write fail instead of signalling
  // the process (SIGPIPE goes to the thread that writes).
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
  SSL_set_fd(ssl, fd);
  auto finish = [&] {
    SSL_free(ssl);
    std::lock_guard lock(mu_);
    // Unlisting and closing happen under one lock, so Stop cannot shut down a descriptor number
    // that has been reused for something else.
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    close(fd);
  };
  // A client that rejects the certificate ends here, so its attempt does not appear in Requests.
  if (SSL_accept(ssl) != 1) {
    ERR_clear_error();
    return finish();
  }
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return finish();
    head.append(buf, static_cast<size_t>(n));
  }
  Request req;
  if (!ParseRequest(head, req)) return finish();
  // "/p?x=1" is looked up as "/p", while the recorded request keeps the query.
  std::string path = req.path.substr(0, req.path.find('?'));
  Handler handler;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    // The handler is copied so that it runs without mu_ and may itself call Handle or Requests.
    // Connections can run the same handler at once, so state it shares needs its own locking.
    if (auto it = handlers_.find(path); it != handlers_.end()) handler = it->second;
  }
  Reply reply;
  if (handler) {
    reply = handler(req);
  } else {
    reply.status = 404;
    reply.reason = "Not Found";
    reply.body = "404 page not found\n";
  }
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  if (reply.status != 304 && reply.fault != Reply::Fault::kEndless) {
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  }
  out += "Connection: close\r\n\r\n";
  // Content-Length above still states the full size: a body of 100 bytes with fault_after 40
  // promises 100 and delivers 40.
  size_t body_bytes = reply.fault == Reply::Fault::kNone
                          ? reply.body.size()
                          : std::min(reply.fault_after, reply.body.size());
  out.append(reply.body, 0, body_bytes);
  if (!SslWriteAll(ssl, out)) return finish();
  if (reply.fault == Reply::Fault::kEndless) {
    const std::string chunk = reply.body.empty() ? std::string(65536, 'x') : reply.body;
    // Besides the flag, the socket shutdown in Stop makes a blocked write fail, which ends the
    // loop.
    while (!Stopping() && SslWriteAll(ssl, chunk)) {
    }
    return finish();
  }
  if (reply.fault == Reply::Fault::kStall) {
    std::unique_lock lock(mu_);
    stop_cv_.wait(lock, [this] { return stopping_.load(); });
    // `finish` locks mu_ itself, so it must be released first.
    lock.unlock();
    return finish();
  }
  // Only a complete reply sends the TLS close notice; a broken one just loses its connection.
  if (reply.fault == Reply::Fault::kNone) SSL_shutdown(ssl);
  finish();
}

}  // namespace testing_https
