// The tray's side of the status socket: one connection per request, the reply read until the
// agent closes its side (it does so right after each reply; an empty reply is a success).
#ifndef ORVEL_PKG_AGENT_TRAY_CLIENT_H_
#define ORVEL_PKG_AGENT_TRAY_CLIENT_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "pkg/agent/status/ipc/ipc.h"
#include "pkg/agent/status/status.h"
#include "pkg/base/status.h"

namespace agent::tray {

// A status record is well below a kilobyte; a reply beyond this is not the agent's.
inline constexpr size_t kMaxReplySize = 1024 * 1024;

// The socket at the path is served by a process of another user than the agent's: whoever can
// write the socket's folder (/tmp) can bind the path while the agent is not running.
inline constexpr base::Kind kErrForeignServer{"status socket served by another user"};

struct ClientOptions {
  std::string socket_path = std::string(status::ipc::kSocketPath);
  // The agent's user (root): only a server of this user is believed.
  uid_t agent_uid = 0;
  // How long one request may take from the connection on, the agent's turn-taking included.
  std::chrono::milliseconds deadline = std::chrono::seconds(4);
  size_t max_reply_size = kMaxReplySize;
};

// Sends one request on a new connection to the status socket and returns the reply (empty when
// the agent answers nothing). Before anything is written, the server's credentials are checked:
// a server of another user than options.agent_uid fails with kErrForeignServer ("the status
// socket <path> is served by another user (uid N, pid P), not by the agent"), and is neither
// sent the request nor read from. Fails with "failed to connect to dial unix domain socket: ...",
// "failed to set connection deadline: ...", "failed to write to connection: ..." or "failed to
// read from connection: ..." (a passed deadline: kDeadlineExceeded; a reply beyond the limit:
// ipc::kErrMessageTooLarge). Blocks at most about the deadline. Thread-safe.
base::Result<std::string> SendIPCMessage(std::string_view request,
                                         const ClientOptions& options = {});

// Turns a request into the agent's reply.
using Sender = std::function<base::Result<std::string>(std::string_view request)>;

// What the tray asks of the agent.
class StatusRequester {
 public:
  virtual ~StatusRequester() = default;
  // Asks the agent for a backup. Never fails; failures are logged at WARN.
  virtual void BackupNow() = 0;
  // The agent's status record. Never fails: when the agent cannot be asked or its reply cannot
  // be read (logged at WARN), a record in state "stopped" with every other field empty; when the
  // socket is served by another user than the agent's, its Error says so.
  virtual status::AgentStatus GetStatus() = 0;
};

// The requester over a sender. Thread-safe when the sender is.
class ImplStatusRequester final : public StatusRequester {
 public:
  explicit ImplStatusRequester(Sender sender) : sender_(std::move(sender)) {}
  void BackupNow() override;
  status::AgentStatus GetStatus() override;

 private:
  const Sender sender_;
};

// The requester over SendIPCMessage with `options`.
std::unique_ptr<StatusRequester> CreateIPCStatusRequester(ClientOptions options = {});

}  // namespace agent::tray

#endif  // ORVEL_PKG_AGENT_TRAY_CLIENT_H_
