// The throttling relay: how a gRPC channel gets a throttled connection.
//
// gRPC C++ offers no custom dialer for TLS channels. The channel instead reaches its one server
// through an in-process HTTP CONNECT proxy on 127.0.0.1: the relay accepts a tunnel only for that
// channel's fixed target and only with its own random credential, dials the target itself with
// the given dial function (the throttled dialer) and moves the bytes between the two sockets. TLS
// stays end to end between the channel and the server; the relay only sees ciphertext.
//
// The relay must outlive every channel configured with it: stop it after the channel is gone.
#ifndef ORVEL_PKG_SINKKIT_RELAY_H_
#define ORVEL_PKG_SINKKIT_RELAY_H_

#include <memory>
#include <string>
#include <vector>

#include <grpcpp/support/channel_arguments.h>

#include "pkg/base/context.h"
#include "pkg/base/io.h"
#include "pkg/base/mutex.h"
#include "pkg/base/status.h"
#include "pkg/base/task_group.h"
#include "pkg/sinkkit/throttle.h"

namespace sinkkit {

class Relay {
 public:
  // Starts listening on an ephemeral port of 127.0.0.1 with a fresh credential. `target` is the
  // "host:port" the channel is made for; `dial` opens the upstream connection of each tunnel.
  // Fails when the listening socket cannot be set up or no random credential can be made.
  static base::Result<std::unique_ptr<Relay>> Start(std::string target, DialFunc dial);

  // Stops the relay (see Stop).
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Stops accepting, closes every tunnel and joins every task of the relay. Blocks until done;
  // a second call does nothing. Thread-safe.
  void Stop();

  // A channel for the target is created with ChannelTarget() as its address and with the
  // arguments that ConfigureChannel sets: it then opens its connections to the relay, asks it
  // for the target with HTTP CONNECT and the credential, and checks the server's certificate
  // against the target's host name. The proxy settings of the environment (http_proxy,
  // https_proxy, grpc_proxy, no_proxy) are not consulted for such a channel. The arguments carry
  // the credential: never log them.
  std::string ChannelTarget() const;
  void ConfigureChannel(grpc::ChannelArguments& args) const;

  // The only CONNECT target the relay accepts.
  const std::string& target() const { return target_; }
  // "127.0.0.1:<port>".
  std::string address() const;

 private:
  struct Tunnel;

  Relay(std::string target, DialFunc dial, base::UniqueFd listen_fd, int port, std::string user,
        std::string password);

  void AcceptLoop();
  void Serve(const std::shared_ptr<Tunnel>& tunnel);
  // Joins the tasks of tunnels that have ended. Called with mu_ held.
  void ReapLocked() ORVEL_REQUIRES(mu_);

  const std::string target_;
  const DialFunc dial_;
  const base::UniqueFd listen_fd_;
  const int port_;
  const std::string user_;
  const std::string password_;
  const std::string expected_auth_;  // "Basic " + base64(user:password)
  base::Context ctx_;                // ends when the relay stops; bounds every dial
  base::CancelFunc cancel_;

  base::Mutex mu_;
  bool stopped_ ORVEL_GUARDED_BY(mu_) = false;
  std::vector<std::shared_ptr<Tunnel>> tunnels_ ORVEL_GUARDED_BY(mu_);
  base::BackgroundTask acceptor_;
};

}  // namespace sinkkit

#endif  // ORVEL_PKG_SINKKIT_RELAY_H_
