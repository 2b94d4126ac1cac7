// Whole-program tests: a private mount namespace in which the built programs run as root, with an
// empty tmpfs over the installed base folder and over /tmp, so that nothing a program writes there
// reaches the machine's real folders. The namespace lives as long as its Sandbox, so several runs
// of a program (and of tools such as the sqlite3 shell) see one another's files.
//
// Programs run from their real paths. The checkout and the build folder stay reachable inside at
// their own paths even where a covered folder holds them (a checkout under /tmp): they are bound
// back over the tmpfs, which otherwise starts empty. Everything else (the volumes, devices, the
// network) is the machine's own: a test must not run a program so that it changes them (the agent's
// clean-up, for one, removes the tracking folder of every volume it finds).
#ifndef ORVEL_TESTING_SANDBOX_SANDBOX_H_
#define ORVEL_TESTING_SANDBOX_SANDBOX_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/io.h"
#include "pkg/base/status.h"
#include "pkg/base/time.h"

namespace testing_sandbox {

inline constexpr base::Duration kDefaultTimeout = std::chrono::seconds(30);

struct SandboxOptions {
  // Folders covered by an empty tmpfs inside the namespace. A folder that does not exist on the
  // machine is made inside a tmpfs mounted over its nearest existing parent (never "/"), so
  // nothing is created outside.
  std::vector<std::string> tmpfs = {"/opt/orvel-backup-agent", "/tmp"};
  // Folders that stay reachable at their own paths where a covered folder holds them (bound back
  // over the tmpfs, which is then no longer empty). By default the checkout and the build folder.
  std::vector<std::string> keep = CheckoutFolders();

  static std::vector<std::string> CheckoutFolders();
};

// How a process ended and what it wrote.
struct Exit {
  int code = -1;   // exit status; -1 when a signal ended it
  int signal = 0;  // the signal that ended it; 0 when it exited
  std::string out;
  std::string err;
};

// A program started in a sandbox. Its standard input is /dev/null; its output is kept in memory
// and can be read while it runs. Not thread-safe.
class Process {
 public:
  ~Process();  // kills and reaps a process still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Sends `signo` to the process (nothing once it was reaped).
  void Signal(int signo) const;
  // What it wrote so far.
  std::string Out() const;
  std::string Err() const;
  // Waits until the process ends. When `timeout` passes first, kills it and fails with
  // base::kDeadlineExceeded, quoting its output.
  base::Result<Exit> Wait(base::Duration timeout = kDefaultTimeout);

 private:
  friend class Sandbox;
  Process(pid_t pid, base::UniqueFd pidfd, base::UniqueFd out, base::UniqueFd err)
      : pid_(pid), pidfd_(std::move(pidfd)), out_(std::move(out)), err_(std::move(err)) {}

  pid_t pid_;
  bool reaped_ = false;
  base::UniqueFd pidfd_;
  base::UniqueFd out_;
  base::UniqueFd err_;
};

class Sandbox {
 public:
  // Sets up the namespace. Needs root; fails with the step and the system's error.
  static base::Result<std::unique_ptr<Sandbox>> Create(const SandboxOptions& options = {});
  ~Sandbox();  // the namespace and its tmpfs go with it (processes still running are killed)
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // The path under which this process reaches `inside` (an absolute path in the namespace).
  std::string Outside(std::string_view inside) const;
  // Writes a file inside (the folder must exist there) with the given mode.
  base::Status WriteFile(std::string_view inside, std::string_view content, mode_t mode = 0644);
  // The whole content of a file inside ("" when it cannot be read).
  std::string ReadFile(std::string_view inside) const;

  // Starts argv[0] (an absolute path, or a name looked up in PATH) in the namespace, with this
  // process's environment and "/" as working folder.
  base::Result<std::unique_ptr<Process>> Start(const std::vector<std::string>& argv);
  // Start and Wait.
  base::Result<Exit> Run(const std::vector<std::string>& argv,
                         base::Duration timeout = kDefaultTimeout);

 private:
  Sandbox(pid_t keeper, base::UniqueFd control, base::UniqueFd mnt_ns)
      : keeper_(keeper), control_(std::move(control)), mnt_ns_(std::move(mnt_ns)) {}

  const pid_t keeper_;  // holds the namespace open and serves Outside()
  base::UniqueFd control_;
  base::UniqueFd mnt_ns_;
};

// Checks `condition` every 10 ms until it holds (true) or `timeout` passes (false).
bool WaitFor(const std::function<bool()>& condition,
             base::Duration timeout = std::chrono::seconds(10));

// The value of the "name=value" line of a program's output, or "" when it has none.
std::string PrintedValue(const std::string& out, const std::string& name);

// The test backup service program, started in a sandbox.
struct ServiceProcess {
  std::unique_ptr<Process> process;
  std::string registration;  // the address an agent enrols at
};
// Starts `argv` (the backupservice program, its data folder and options) in `sandbox`, waits until
// it prints where it listens, and binds its CA over the namespace's trusted bundle so that the
// programs inside trust it. Fails quoting the service's or the mount's error output.
base::Result<ServiceProcess> StartBackupService(Sandbox& sandbox,
                                                const std::vector<std::string>& argv);

}  // namespace testing_sandbox

#endif  // ORVEL_TESTING_SANDBOX_SANDBOX_H_
