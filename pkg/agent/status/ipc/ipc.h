// The status socket: a local unix-domain stream socket on which the tray sends one JSON command
// per connection and gets at most one reply.
//
// Framing: a message is what the peer writes before it waits for the answer or closes its side
// (see ReadAvailable). The server closes each connection right after its reply, so a reply of
// any length arrives whole to a client that reads until the end of the stream.
#ifndef ORVEL_PKG_AGENT_STATUS_IPC_IPC_H_
#define ORVEL_PKG_AGENT_STATUS_IPC_IPC_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/status.h"
#include "pkg/base/task_group.h"

namespace agent::status::ipc {

// Where the agent serves its status. Passed down by main; tests use their own paths.
inline constexpr std::string_view kSocketPath = "/tmp/orveltrayico.sock";

// Requests are a few bytes; anything beyond this is refused so that a local client cannot make
// the agent buffer without bound.
inline constexpr size_t kMaxRequestSize = 64 * 1024;
// Each connection lives at most this long from its acceptance.
inline constexpr std::chrono::seconds kConnectionDeadline{3};
// Connections served at once; each holds a descriptor and at most kMaxRequestSize of buffer.
inline constexpr size_t kMaxConnections = 128;

// A message grew beyond the reader's limit.
inline constexpr base::Kind kErrMessageTooLarge{"message too large"};

// The command numbers of the socket.
enum class Command : int64_t {
  CmdStatus = 0,      // reply: the status record's JSON
  CmdBackupNow = 1,   // raises the back-up-now request; empty reply
  CmdUploadLogs = 2,  // raises the upload-logs request; empty reply
};

// The request record: {"Id": <number>}.
struct AgentCommand {
  Command Id = Command::CmdStatus;

  // {"Id":N}
  std::string ToJSON() const;
};

// Decodes a request: a JSON object whose key "Id" (matched without regard to case) holds an
// integer; of several such keys the last one in the text wins, other keys are ignored, and a
// missing key (or a JSON null) gives 0. Fails with kInvalidArgument for text that is not such an
// object, and for text nested deeper than the kit's bound (sinkkit/json_depth.h) before parsing it.
base::Result<AgentCommand> ParseAgentCommand(std::string_view text);

// Reads one message from `fd`: reads into a buffer of 512 bytes, growing it while reads fill it,
// until a read leaves room in the buffer or reports the end of the stream (possibly with no
// bytes: that is an empty message, not a failure). Fails with the read error (also when
// `deadline` passes first, kDeadlineExceeded) or kErrMessageTooLarge when the message would
// exceed `max_size`. Blocks until then.
base::Result<std::string> ReadAvailable(int fd, std::chrono::steady_clock::time_point deadline,
                                        size_t max_size = kMaxRequestSize);

// Turns a request into a reply; an error means no reply.
using Handler = std::function<base::Result<std::string>(std::string_view request)>;

// A running server: one task that serves up to kMaxConnections connections at once without
// blocking on any of them, each with the handler (read one request, reply, close). The handler is
// never entered twice at once. A connection that is not done kConnectionDeadline after its
// acceptance is cut off, so slow or silent clients hold a slot for a bounded time and never keep
// the others waiting; while every slot is taken, new clients wait in the listen backlog.
// Per-connection failures end only that connection and are logged as warnings: the first few of
// a run in full, the rest as a count at most once a minute (less often while the run lasts), on
// the clock of the context given to StartIPCServer. The server stops when that context ends or
// when this object is destroyed; it then closes its connections and the listener and removes its
// socket file.
class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Stops the accept task and waits for it.
  void Stop();

 private:
  friend base::Result<std::unique_ptr<Server>> StartIPCServer(const base::Context& ctx,
                                                              const std::string& path,
                                                              Handler handler);
  struct Listener;
  Server();
  std::unique_ptr<Listener> listener_;
  base::BackgroundTask task_;
};

// Starts serving at `path`: removes what a previous run left there (a socket, file or symbolic
// link, unlinked without following it); a directory found there is renamed aside to
// "<path>.aside-<random hex>" with its content and logged at WARN, never deleted. Then listens,
// makes the socket
// connectable by every local user (mode 0666) and starts the accept task. Fails with
// "failed to reset unix domain socket: ...", "failed to listen on unix domain socket: ..." or
// "failed to set permissions on unix domain socket: ...".
base::Result<std::unique_ptr<Server>> StartIPCServer(const base::Context& ctx,
                                                     const std::string& path, Handler handler);

}  // namespace agent::status::ipc

#endif  // ORVEL_PKG_AGENT_STATUS_IPC_IPC_H_
