#include "pkg/agent/program.h"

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
  return ParseAgentRunRequest(args, *options.flag_output);
}

base::Status TerminalStart(const base::Context& ctx, const std::vector<std::string>& args,
                           const ProgramOptions& options) {
  ASSIGN_OR_RETURN(const AgentRunRequest req, ParseFlags(args, options));
  base::Status st = Init(ctx, req, options.init);
  if (base::Is(st, kErrInitDone)) return daemon_frame::ErrWantExit();
  return st;
}

base::Status DaemonStart(const base::Context& ctx, const std::vector<std::string>& args,
                         const ProgramOptions& options) {
  base::Result<std::string> dir = data::GetDataDirectory(options.init.base_folder);
  if (!dir.ok()) return base::Wrap(dir.status(), "cannot get agent data directory");
  auto writer = log::CreateRollingWriter(
      *dir, {log::WithChangeFileHook([](int fd) { daemon_frame::SetCrashOutputFile(fd); })});
  if (!writer.ok()) return base::Wrap(writer.status(), "cannot create rolling file logger");
  log::SetLogWriter(std::shared_ptr<base::Writer>(std::move(*writer)));
  return TerminalStart(ctx, args, options);
}

base::Status Run(const base::Context& ctx, const std::vector<std::string>& args,
                 const ProgramOptions& options) {
  ASSIGN_OR_RETURN(const AgentRunRequest req, ParseFlags(args, options));
  return options.run(ctx, req);
}

}  // namespace

base::Status Execute(const std::vector<std::string>& args, const ProgramOptions& options) {
  const std::string mode = args.size() > 1 ? args[1] : "daemon";
  const daemon_frame::DaemonFunc run = [&](const base::Context& ctx,
                                           const std::vector<std::string>& a) {
    return Run(ctx, a, options);
  };
  if (mode == "daemon") {
    return daemon_frame::StartTerminal(
        [&](const base::Context& ctx, const std::vector<std::string>& a) {
          return DaemonStart(ctx, a, options);
        },
        run, args);
  }
  if (mode == "terminal") {
    return daemon_frame::StartTerminal(
        [&](const base::Context& ctx, const std::vector<std::string>& a) {
          return TerminalStart(ctx, a, options);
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
