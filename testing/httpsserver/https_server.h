// A small HTTPS/1.1 server on 127.0.0.1 for download tests, presenting the test CA's server
// certificate. Each path answers with a fixed reply or a package with an entity tag; a reply can
// stall or break off partway through its body. Every request is recorded.
#ifndef ORVEL_TESTING_HTTPSSERVER_HTTPS_SERVER_H_
#define ORVEL_TESTING_HTTPSSERVER_HTTPS_SERVER_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/base/io.h"
#include "pkg/base/status.h"
#include "testing/tls/tls.h"

namespace testing_https {

struct Request {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case

  // The header's value, "" when absent.
  std::string Header(std::string_view lower_name) const;
  bool HasHeader(std::string_view lower_name) const {
    return headers.count(std::string(lower_name));
  }
};

struct Reply {
  enum class Fault {
    kNone,
    kStall,    // sends the headers and `fault_after` body bytes, then sends nothing more
    kBreak,    // sends the headers and `fault_after` body bytes, then closes the connection
    kEndless,  // sends the headers without a length, then `body` over and over until the client
               // hangs up or the server stops
  };

  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Fault fault = Fault::kNone;
  size_t fault_after = 0;
};

using Handler = std::function<Reply(const Request&)>;

// 200 with the body and, when `etag` is not empty, an "ETag" header; 304 without a body when the
// request's "If-None-Match" equals `etag`.
Handler Package(std::string body, std::string etag);
// A redirect (302) to `location`.
Handler Redirect(std::string location);
// A fixed reply.
Handler Fixed(Reply reply);

// Thread-safe. Stop (or the destructor) ends stalled replies and joins every connection.
class HttpsServer {
 public:
  explicit HttpsServer(const testing_tls::Certificates& certs = testing_tls::Shared());
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Listens on 127.0.0.1 on a free port.
  base::Status Start();
  void Stop();

  // "https://127.0.0.1:<port><path>".
  std::string Url(std::string_view path) const;
  uint16_t port() const { return port_; }

  // Answers requests for `path` (without the query) with `handler`; unknown paths get 404.
  void Handle(std::string path, Handler handler);
  // The requests received so far, in order of arrival.
  std::vector<Request> Requests() const;

 private:
  void AcceptLoop();
  void Serve(int fd);
  bool Stopping() const { return stopping_.load(); }

  const testing_tls::Certificates& certs_;
  void* ssl_ctx_ = nullptr;  // SSL_CTX*
  base::UniqueFd listen_fd_;
  base::UniqueFd wake_read_, wake_write_;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  std::map<std::string, Handler> handlers_;  // guarded by mu_
  std::vector<Request> requests_;            // guarded by mu_
  std::vector<std::thread> connections_;     // guarded by mu_
  std::vector<int> open_fds_;                // guarded by mu_
};

}  // namespace testing_https

#endif  // ORVEL_TESTING_HTTPSSERVER_HTTPS_SERVER_H_
