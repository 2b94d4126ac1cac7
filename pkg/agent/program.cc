/*
 * Picks the mode from the second argument and runs the agent through the daemon frame, with one
 * agent per base folder. Execute gives the frame a start function, which takes the folder's lock
 * and runs Init, and a run function, which calls the working life in the options. Daemon mode
 * differs only in its start, which also moves logging to a file. The lock object lives in Execute
 * and is filled by reference, so it outlasts both functions. Main turns the final status into an
 * exit code.
 */
#include "pkg/agent/program.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "pkg/agent/data/agent_config.h"
#include "pkg/daemon/crash.h"
#include "pkg/daemon/daemon.h"
#include "pkg/sinkkit/log/log.h"
#include "pkg/sinkkit/log/rolling.h"

namespace agent {

namespace log = sinkkit::log;

namespace {

base::Result<AgentRunRequest> ParseFlags(const std::vector<std::string>& args,
                                         const ProgramOptions& options) {
  // Called by the start and again by the run, because only the argument list is passed to both;
  // flag_output must not be null.
  return ParseAgentRunRequest(args, *options.flag_output);
}

// Takes the base folder's lock into `held` unless it is held already.
base::Status Lock(const ProgramOptions& options, std::unique_ptr<AgentLock>& held) {
  // In daemon mode DaemonStart has locked before TerminalStart gets here. A second Acquire would
  // succeed, since POSIX locks belong to the process, but replacing the old object would close its
  // descriptor and with that drop the process's lock on the file.
  if (held != nullptr) return base::OkStatus();
  ASSIGN_OR_RETURN(held, AgentLock::Acquire(options.init.base_folder));
  return base::OkStatus();
}

base::Status TerminalStart(const base::Context& ctx, const std::vector<std::string>& args,
                           const ProgramOptions& options, std::unique_ptr<AgentLock>& held) {
  // Parsed before the lock, so in terminal mode a bad flag fails without the lock file being
  // opened.
  ASSIGN_OR_RETURN(const AgentRunRequest req, ParseFlags(args, options));
  RETURN_IF_ERROR(Lock(options, held));
  base::Status st = Init(ctx, req, options.init);
  // An init-only start has done its work at this point; the frame's own exit status ends the
  // program without calling the run function.
  if (base::Is(st, kErrInitDone)) return daemon_frame::ErrWantExit();
  return st;
}

base::Status DaemonStart(const base::Context& ctx, const std::vector<std::string>& args,
                         const ProgramOptions& options, std::unique_ptr<AgentLock>& held) {
  base::Result<std::string> dir = data::GetDataDirectory(options.init.base_folder);
  if (!dir.ok()) return base::Wrap(dir.status(), "cannot get agent data directory");
  // Before the log file: a second agent's refusal goes to its own output, not the first's log.
  RETURN_IF_ERROR(Lock(options, held));
  // The hook passes on the descriptor whenever the writer changes its file, so crash output
  // follows the log to the new file.
  auto writer = log::CreateRollingWriter(
      *dir, {log::WithChangeFileHook([](int fd) { daemon_frame::SetCrashOutputFile(fd); })});
  if (!writer.ok()) return base::Wrap(writer.status(), "cannot create rolling file logger");
  // Log records go to the file from here on, including those of Init and the final error in Main;
  // a failure above is still logged where logging went before.
  log::SetLogWriter(std::shared_ptr<base::Writer>(std::move(*writer)));
  return TerminalStart(ctx, args, options, held);
}

base::Status Run(const base::Context& ctx, const std::vector<std::string>& args,
                 const ProgramOptions& options) {
  ASSIGN_OR_RETURN(const AgentRunRequest req, ParseFlags(args, options));
  return options.run(ctx, req);
}

// The process holding a POSIX lock on `fd`'s file, or 0 when none (or not visible from here).
pid_t LockHolder(int fd) {
  struct flock probe = {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  // F_GETLK overwrites the probe with a conflicting lock, or sets F_UNLCK if there is none. The
  // holder may have let go since the failed attempt, in which case the result is 0 and the message
  // says "unknown".
  if (fcntl(fd, F_GETLK, &probe) != 0 || probe.l_type == F_UNLCK) return 0;
  return probe.l_pid;
}

}  // namespace

base::Result<std::unique_ptr<AgentLock>> AgentLock::Acquire(std::string_view base_folder) {
  base::Result<std::string> dir = data::GetDataDirectory(base_folder);
  if (!dir.ok()) return base::Wrap(dir.status(), "cannot get agent data directory");
  const std::string path = *dir + "/" + kAgentLockFile;
  // No link is followed and nothing but a regular file is used: whoever could plant one in the
  // data folder must not make the agent open (or block on) something else.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return base::Wrap(base::ErrnoStatus("open", path, errno), "cannot lock agent folder");
  // Owns the descriptor from here, so each early return below closes it.
  AgentLock lock(fd);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    return base::Wrap(base::ErrnoStatus("stat", path, errno), "cannot lock agent folder");
  }
  if (!S_ISREG(st.st_mode)) {
    return base::Status::Error("cannot lock agent folder - " + path + " is not a regular file");
  }
  // Start and length stay zero, which covers the whole file however long it grows.
  struct flock whole = {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  while (fcntl(fd, F_SETLK, &whole) != 0) {
    if (errno == EINTR) continue;
    // POSIX allows either value for a lock held elsewhere; other errors are real failures and must
    // not be reported as a running agent.
    if (errno != EACCES && errno != EAGAIN) {
      return base::Wrap(base::ErrnoStatus("lock", path, errno), "cannot lock agent folder");
    }
    const pid_t holder = LockHolder(fd);
    return base::Status::FromKind(
        kErrAgentRunning, "another agent is running on " + std::string(base_folder) + " (process " +
                              (holder > 0 ? std::to_string(holder) : std::string("unknown")) +
                              " holds " + path + "); this one exits without touching it");
  }
  // For whoever looks: the holder's process ID (the lock itself tells it to a second agent).
  const std::string pid = std::to_string(getpid()) + "\n";
  // Done only under the lock, so a refused agent leaves the holder's ID alone. Without the
  // truncation a shorter ID would leave old digits behind: "42\n" over "12345\n" would read
  // "42\n45\n". A failed write only warns, because the lock holds without the text.
  if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) < 0) {
    log::Warn("Failed to write agent lock file", "path", path, "error",
              base::ErrnoStatus("write", path, errno));
  }
  auto held = std::unique_ptr<AgentLock>(new AgentLock(lock.fd_));
  // Ownership has moved to `held`; without this the local object would close the descriptor on
  // return and release the lock just taken.
  lock.fd_ = -1;
  return held;
}

AgentLock::~AgentLock() {
  // Closing releases the lock. The file stays in place: if it were unlinked, one agent could hold
  // the old file while another locks a new one of the same name.
  if (fd_ >= 0) close(fd_);
}

base::Status Execute(const std::vector<std::string>& args, const ProgramOptions& options) {
  // The word is taken as it stands, so flags need an explicit mode before them: with "-init" as
  // the second argument the result is "unknown mode '-init'".
  const std::string mode = args.size() > 1 ? args[1] : "daemon";
  std::unique_ptr<AgentLock> held;  // released after the frame returned
  const daemon_frame::DaemonFunc run = [&](const base::Context& ctx,
                                           const std::vector<std::string>& a) {
    return Run(ctx, a, options);
  };
  if (mode == "daemon") {
    return daemon_frame::StartTerminal(
        [&](const base::Context& ctx, const std::vector<std::string>& a) {
          return DaemonStart(ctx, a, options, held);
        },
        run, args);
  }
  if (mode == "terminal") {
    return daemon_frame::StartTerminal(
        [&](const base::Context& ctx, const std::vector<std::string>& a) {
          return TerminalStart(ctx, a, options, held);
        },
        run, args);
  }
  if (mode == "manual") return base::Status::FromKind(base::kUnsupported);
  return base::Status::Error("unknown mode '" + mode + "'");
}

int Main(const std::vector<std::string>& args, const ProgramOptions& options) {
  const base::Status st = Execute(args, options);
  if (st.ok()) return 0;
  log::Error("Agent execution failed", "error", st);
  return 1;
}

}  // namespace agent
