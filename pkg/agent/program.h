// The agent program's modes over the daemon frame: the mode word, where logging goes, the flags,
// and the exit status.
#ifndef ORVEL_PKG_AGENT_PROGRAM_H_
#define ORVEL_PKG_AGENT_PROGRAM_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/agent/init.h"
#include "pkg/agent/run_request.h"
#include "pkg/base/context.h"
#include "pkg/base/io.h"
#include "pkg/base/status.h"

namespace agent {

// The name of the lock file in the data folder that one agent per base folder holds.
inline constexpr char kAgentLockFile[] = "agent.lock";

inline constexpr base::Kind kErrAgentRunning{"another agent is running"};

// Held by the one agent of a base folder while it runs: an exclusive lock on the data folder's
// lock file, released when the object goes (or the process ends).
class AgentLock {
 public:
  // Takes the lock of `base_folder` without waiting: opens (creating it, mode 0600, and following
  // no link) the lock file in the data folder, locks it and writes this process's ID into it.
  // When another process holds it, fails with kErrAgentRunning, in a message that names the
  // folder and the holder's process ID; the file is left as it was.
  static base::Result<std::unique_ptr<AgentLock>> Acquire(std::string_view base_folder);
  ~AgentLock();
  AgentLock(const AgentLock&) = delete;
  AgentLock& operator=(const AgentLock&) = delete;

 private:
  explicit AgentLock(int fd) : fd_(fd) {}
  int fd_;
};

// The agent's working life after initialisation: runs until `ctx` ends and returns OK, or fails.
using RunFunc = std::function<base::Status(const base::Context& ctx, const AgentRunRequest& req)>;

struct ProgramOptions {
  InitOptions init;
  RunFunc run;
  // Where flag errors and the usage listing go.
  std::shared_ptr<base::Writer> flag_output = std::make_shared<base::FdWriter>(2);
};

// Runs the mode named by args[1] ("daemon" when there is no argument) with the full argument
// list (program path first):
//  - "daemon": logging moves to the daily log file of the data folder, which also receives crash
//    reports (see daemon_frame::SetCrashOutputFile); then as "terminal". Failures before the
//    switch: "cannot get agent data directory - ...", "cannot create rolling file logger - ...".
//  - "terminal": logging stays on standard output; the daemon frame runs with Init as the start
//    function (kErrInitDone ends the program with success) and `options.run` as the run function.
//    Both parse the flags (ParseAgentRunRequest), so a bad flag fails the start.
//  - "manual": fails with "unsupported operation"; any other word (case matters) with
//    "unknown mode '<word>'". Nothing is started.
// "daemon" and "terminal" take the base folder's AgentLock first (before the log file, the status
// socket or a database is touched) and hold it until the frame returns: a second agent of the
// folder, "-init" included, fails with kErrAgentRunning and touches nothing.
// Returns the frame's result: OK after a normal end, a stop signal or an init-only start.
base::Status Execute(const std::vector<std::string>& args, const ProgramOptions& options);

// Execute, and the exit status: 0 on success; otherwise logs "Agent execution failed" at ERROR
// with "error" and returns 1.
int Main(const std::vector<std::string>& args, const ProgramOptions& options);

}  // namespace agent

#endif  // ORVEL_PKG_AGENT_PROGRAM_H_
