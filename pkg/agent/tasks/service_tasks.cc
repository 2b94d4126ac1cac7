/*
 * Applies a pushed configuration, ships log lines to the commander, and restarts the agent's own
 * service after a delay. The configuration and log functions keep no state of their own between
 * calls, though a configuration can change the process-wide log level. For a restart,
 * RestartAgentService hands over to a ServiceRestarter, whose background task sleeps, then passes
 * the RestartCommand vector to the configured runner, by default RunCommand. The restarter must
 * outlive its callers, since destroying it cancels the waits and joins the tasks.
 */
#include "pkg/agent/tasks/service_tasks.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "pkg/agent/data/agent_config.h"
#include "pkg/agent/tasks/enrolment.h"
#include "pkg/base/io.h"
#include "pkg/common/call_context.h"
#include "pkg/sinkkit/log/log.h"

extern char** environ;

namespace agent::tasks {

namespace log = sinkkit::log;

base::Result<std::vector<sinkkit::GroupKeyValue>> UpdateConfig(const ConfigRequest& req) {
  std::vector<sinkkit::GroupKeyValue> entries;
  for (const auto& [key, value] : req.Configurations) {
    // There is no `continue` here, so a valid level takes effect now and is also stored with the
    // other entries.
    if (key == data::kKeyLogLevel) {
      auto level = log::ParseLogLevel(value);
      if (!level.ok()) return base::Wrap(level.status(), "failed to parse log level");
      log::SetLogLevel(*level);
    }
    // An empty optional also compares unequal to false, so an entry is dropped whenever ParseBool
    // yields no value, not just when it yields true.
    if (key == data::kKeyInsecureSkipVerify &&
        data::ParseBool(value) != std::optional<bool>(false)) {
      log::Warn("Ignoring a remote setting that would switch off the certificate check", "key",
                key);
      continue;
    }
    entries.push_back(sinkkit::GroupKeyValue{"", key, value});
  }
  return entries;
}

base::Status SendAgentLog(const base::Context& parent, const SendAgentLogRequest& req,
                          helpers::ServiceClientCreator& factory) {
  // One deadline covers both Authorize and AgentLog, so time spent authorizing shortens what is
  // left for sending.
  auto [ctx, cancel] = base::WithTimeout(parent, kControlCallTimeout);
  base::CancelOnExit release(cancel);

  auto client = factory.CreateCommanderClient(req.CommanderHost);
  if (!client.ok()) return base::Wrap(client.status(), "failed to get commander client");
  controlrpc::AgentLogRequest msg;
  for (const std::string& line : req.LogMessages) msg.add_log_messages(line);
  auto authorized = (*client)->Authorize(ctx);
  if (!authorized.ok()) {
    return base::Wrap(authorized.status(), "failed to authorize commander client");
  }
  // The call uses the context that Authorize returned, not `ctx`.
  common::CallContext call(*authorized);
  auto reply = (*client)->AgentLog(call.get(), msg);
  if (!reply.ok()) return base::Wrap(reply.status(), "failed to send agent log request");
  return base::OkStatus();
}

CommandResult RunCommand(const std::vector<std::string>& argv) {
  CommandResult result;
  if (argv.empty()) {
    result.Error = base::Status::FromKind(base::kInvalidArgument, "exec: no command");
    return result;
  }
  int fds[2];
  // Close-on-exec keeps both ends out of other programs spawned meanwhile; an inherited write end
  // would hold back end of file here. The dup2 copies made for the child do not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    result.Error = base::ErrnoStatus("pipe", argv[0], errno);
    return result;
  }
  base::UniqueFd read_end(fds[0]), write_end(fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 2);
  // The agent blocks or handles signals in its own threads; the command starts with the defaults.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so these are reset explicitly.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Without these flags the mask and default set above would have no effect.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns the error number instead of setting errno, hence the checks on `rc`
  // below.
  const int rc = ::posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent's copy must be closed before reading, or the read loop would never see end of file.
  write_end.Reset();
  if (rc != 0) {
    result.Error = base::Status::Error(
        fmt::format("exec: {}: {}", log::Quote(argv[0]),
                    rc == ENOENT ? "executable file not found in $PATH" : base::ErrnoText(rc)));
    return result;
  }

  char buf[4096];
  // Output is drained before waitpid because a child that fills the pipe blocks until someone
  // reads.
  for (;;) {
    const ssize_t n = ::read(read_end.get(), buf, sizeof(buf));
    if (n > 0) {
      result.Output.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      result.Error = base::ErrnoStatus("waitpid", argv[0], errno);
      return result;
    }
  }
  // Exit code 3 gives "exit status 3" and death by SIGKILL gives "signal: 9"; exit code 0 leaves
  // Error untouched.
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    result.Error = base::Status::Error(fmt::format("exit status {}", WEXITSTATUS(status)));
  } else if (WIFSIGNALED(status)) {
    result.Error = base::Status::Error(fmt::format("signal: {}", WTERMSIG(status)));
  }
  return result;
}

std::vector<std::string> RestartCommand() {
  // systemd-run starts systemctl in a transient unit of its own, so stopping the agent's unit does
  // not kill the command that is restarting it.
  return {"systemd-run", "--no-block", "systemctl", "restart", kAgentServiceUnit};
}

// `options` has been moved from by the time tasks_ is built, so the parent context is read from
// options_, which must stay declared before tasks_.
ServiceRestarter::ServiceRestarter(Options options)
    : options_(std::move(options)), tasks_(options_.parent) {}

ServiceRestarter::~ServiceRestarter() {
  // Cancelling first wakes sleeping tasks; Wait alone could last the whole delay. A runner already
  // under way gets no context, so Wait lasts until it returns.
  tasks_.Cancel(base::Status::FromKind(base::kCanceled, "agent is stopping"));
  (void)tasks_.Wait();  // the tasks never fail
}

void ServiceRestarter::Schedule() {
  // The task captures `this`, which stays valid because the destructor joins it. Each call adds
  // its own task, so two calls lead to two restart commands.
  tasks_.Go([this](const base::Context& ctx) {
    // Only the end of the process (this object's destruction) ends the wait early.
    if (!ctx.Sleep(options_.delay).ok()) return base::OkStatus();
    log::Info("Restarting agent service...");
    const CommandResult r = options_.runner(RestartCommand());
    if (!r.Error.ok()) {
      log::Error("Failed to restart agent", "error", r.Error, "output", r.Output);
    }
    return base::OkStatus();
  });
}

base::Status RestartAgentService(ServiceRestarter& restarter) {
  log::Info("Scheduling a task to restart the agent service");
  restarter.Schedule();
  log::Info("Scheduled a task to restart the agent service");
  return base::OkStatus();
}

}  // namespace agent::tasks
