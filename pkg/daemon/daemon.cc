#include "pkg/daemon/daemon.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <thread>

#include "pkg/base/io.h"
#include "pkg/base/task_group.h"
#include "pkg/sinkkit/log/log.h"

namespace daemon_frame {

namespace log = sinkkit::log;

bool IsWantExit(const base::Status& s) {
  return !s.ok() && s.kind() == &kErrWantExit && s.message() == kErrWantExit.text();
}

namespace {

// The signal handlers write the signal's number into this pipe; the frame reads it.
int g_signal_pipe[2] = {-1, -1};

void OnStopSignal(int signo) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(signo);
  // A full pipe drops the signal: one pending stop request is all the frame needs.
  (void)!write(g_signal_pipe[1], &b, 1);
  errno = saved;
}

// Installs the handlers once per process and returns the pipe's read end, emptied of what
// earlier frames of this process left in it.
base::Result<int> CatchStopSignals() {
  static std::once_flag once;
  static base::Status setup;
  std::call_once(once, [] {
    if (pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      setup = base::ErrnoStatus("pipe", "", errno);
      return;
    }
    struct sigaction sa = {};
    sa.sa_handler = OnStopSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (int signo : {SIGINT, SIGTERM}) {
      if (sigaction(signo, &sa, nullptr) != 0) {
        setup = base::ErrnoStatus("sigaction", "", errno);
        return;
      }
    }
  });
  RETURN_IF_ERROR(setup);
  unsigned char drain[64];
  while (read(g_signal_pipe[0], drain, sizeof drain) > 0) {
  }
  return g_signal_pipe[0];
}

}  // namespace

base::Status StartTerminal(const DaemonFunc& start, const DaemonFunc& run,
                           const std::vector<std::string>& args) {
  auto [root, cancel] = base::WithCancel(base::Context::Background());
  base::CancelOnExit cancel_on_exit(cancel);

  base::Status st = start(root, args);
  if (IsWantExit(st)) {
    log::Info("Daemon got request to stop during start");
    return base::OkStatus();
  }
  if (!st.ok()) return st;

  // Signals are caught before the run task starts, so that no signal meant as a stop request can
  // end the process once the run has begun.
  ASSIGN_OR_RETURN(const int signals, CatchStopSignals());

  // The run task reports its end on an eventfd so that the frame can wait for it and for a
  // signal at once.
  base::UniqueFd done(eventfd(0, EFD_CLOEXEC));
  if (!done.valid()) return base::ErrnoStatus("eventfd", "", errno);
  base::Status result;
  std::thread task([&, ctx = root] {
    result = base::RunGuarded([&] { return run(ctx, args); });
    const uint64_t one = 1;
    (void)!write(done.get(), &one, sizeof one);
  });

  struct pollfd fds[2] = {{done.get(), POLLIN, 0}, {signals, POLLIN, 0}};
  for (;;) {
    const int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Cannot happen with valid descriptors; stop the run rather than spin.
      log::Error("Failed to wait for the daemon's run", "error",
                 base::ErrnoStatus("poll", "", errno));
      cancel();
      break;
    }
    if (fds[0].revents != 0) {
      task.join();
      if (!result.ok()) return result;
      log::Info("Daemon run() returned");
      break;
    }
    if (fds[1].revents != 0) {
      unsigned char b;
      if (read(signals, &b, 1) != 1) continue;
      log::Info("Received interrupt signal");
      cancel();
      break;
    }
  }
  if (task.joinable()) task.join();
  if (!result.ok()) return result;
  log::Info("Daemon stopped gracefully");
  return base::OkStatus();
}

}  // namespace daemon_frame
