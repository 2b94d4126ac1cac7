/*
 * Runs programs in a private mount namespace where chosen folders are covered by empty tmpfs
 * mounts. Create plans the mounts, then forks a keeper process that builds the namespace, reports
 * over one pipe and waits on another until the Sandbox is destroyed. Start forks a child that
 * joins the namespace and executes the program with its output in memory files; the resulting
 * Process polls, signals and reaps it. Files inside are reached from outside through the keeper's
 * /proc entry, so those paths work only while the keeper lives.
 */
#include "testing/sandbox/sandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/base/context.h"

extern char** environ;

namespace testing_sandbox {

namespace {

namespace fs = std::filesystem;

// One tmpfs and the folders to make in it.
struct Cover {
  std::string mountpoint;
  std::string options;
  std::vector<std::string> folders;
};

// Walks up to the nearest existing folder, which becomes the mount point, and lists what was
// missing, outermost first. With only /var/lib present, /var/lib/a/b mounts on /var/lib and lists
// /var/lib/a and /var/lib/a/b. Whatever the mount point held is hidden too.
base::Result<Cover> PlanCover(const std::string& target) {
  fs::path p = fs::path(target).lexically_normal();
  if (!p.is_absolute()) return base::Status::Error("not an absolute path: " + target);
  std::vector<std::string> missing;
  std::error_code ec;
  while (!fs::is_directory(p, ec)) {
    missing.insert(missing.begin(), p.string());
    p = p.parent_path();
  }
  // Reached for "/" itself and for a path whose first component does not exist.
  if (p == "/") return base::Status::Error("refusing to cover / for " + target);
  // /tmp keeps its usual mode, writable for everyone with the sticky bit.
  return Cover{p.string(), p == "/tmp" ? "mode=1777" : "mode=0755", std::move(missing)};
}

// A folder bound back over a tmpfs: the folders to make in the tmpfs down to it, and the
// descriptor that reaches it once it is covered.
struct Kept {
  std::string path;
  std::vector<std::string> folders;
  int fd = -1;
};

// The kept folders that a cover hides, outermost first; a folder inside another kept one comes
// with it.
std::vector<Kept> PlanKept(const std::vector<Cover>& covers, const std::vector<std::string>& keep) {
  std::vector<fs::path> paths;
  std::error_code ec;
  for (const std::string& k : keep) {
    // Symbolic links are resolved because the comparisons below work on path text. Entries that
    // are not existing folders are dropped without an error.
    fs::path p = fs::weakly_canonical(k, ec);
    if (!ec && fs::is_directory(p, ec)) paths.push_back(p);
  }
  // Paths sort by component, so everything inside a folder follows it directly and comparing with
  // the last kept one is enough. As strings, "/a-b" would come between "/a" and "/a/b".
  std::sort(paths.begin(), paths.end());
  const auto inside = [](const fs::path& p, const fs::path& folder) {
    const std::string a = p.string(), b = folder.string();
    // The slash check keeps "/srv/ab" from counting as inside "/srv/a"; a folder is not inside
    // itself.
    return a.size() > b.size() && a.starts_with(b) && a[b.size()] == '/';
  };
  std::vector<Kept> out;
  for (const fs::path& p : paths) {
    if (!out.empty() && (p == out.back().path || inside(p, out.back().path))) continue;
    for (const Cover& c : covers) {
      const fs::path mount = fs::weakly_canonical(c.mountpoint, ec);
      if (ec || !inside(p, mount)) continue;
      Kept k{.path = p.string()};
      // Collects the levels below the mount, outermost first: /home/u/src under a cover on /home
      // gives /home/u and /home/u/src.
      for (fs::path at = p; at != mount; at = at.parent_path()) {
        k.folders.insert(k.folders.begin(), at.string());
      }
      out.push_back(std::move(k));
      break;
    }
  }
  return out;
}

// Closes every descriptor above standard error except `a` and `b` (async-signal-safe, for use
// after fork).
void CloseAllBut(int a, int b) {
  // Closes the gaps around the two: with 5 and 8 that is 3 to 4, 6 to 7, and 9 upwards. The keeper
  // depends on this, because an inherited copy of the control pipe's write end would keep it from
  // ever seeing the end of that pipe.
  const int lo = std::min(a, b), hi = std::max(a, b);
  if (lo > 3) syscall(SYS_close_range, 3, lo - 1, 0);
  if (hi > lo + 1) syscall(SYS_close_range, lo + 1, hi - 1, 0);
  syscall(SYS_close_range, hi + 1, UINT_MAX, 0);
}

// The keeper: makes the namespace, reports on `ready` (step number and errno; 0 for success) and
// stays until `control` reaches its end.
[[noreturn]] void Keep(const std::vector<Cover>& covers, std::vector<Kept>& kept, int ready,
                       int control) {
  // The signal comes when the thread that forked the keeper ends, so the thread that calls Create
  // must outlive the sandbox.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  int report[2] = {0, 0};
  // The step number is an index into kSteps in Create, so the two must change together.
  const auto fail = [&](int step) {
    report[0] = step;
    report[1] = errno;
    (void)!write(ready, report, sizeof report);
    _exit(1);
  };
  if (unshare(CLONE_NEWNS) != 0) fail(1);
  // Without this, mounts made here could spread to the host where / is a shared mount.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail(2);
  for (Kept& k : kept) {
    // Opened before the covers go on, since afterwards the path leads into the tmpfs and only the
    // descriptor still reaches the folder.
    k.fd = open(k.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (k.fd < 0) fail(5);
  }
  for (const Cover& c : covers) {
    if (mount("tmpfs", c.mountpoint.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, c.options.c_str()) !=
        0) {
      fail(3);
    }
    for (const std::string& folder : c.folders) {
      if (mkdir(folder.c_str(), 0755) != 0) fail(4);
    }
  }
  for (const Kept& k : kept) {
    for (const std::string& folder : k.folders) {
      // Kept folders may share parents, so an existing one is fine: /home/u/a and /home/u/b both
      // need /home/u.
      if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) fail(4);
    }
    char source[32] = "/proc/self/fd/";
    char digits[12];
    int n = 0;
    // Writes the number by hand, without allocating, as this runs in a forked child: 47 is stored
    // as 7, 4 and copied out backwards.
    for (int v = k.fd; n == 0 || v > 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
    for (char* at = source + strlen(source); n > 0;) *at++ = digits[--n];
    if (mount(source, k.path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) fail(6);
    close(k.fd);
  }
  (void)!write(ready, report, sizeof report);
  close(ready);
  char b;
  ssize_t n;
  do {
    // Nothing is ever written to this pipe; the read returns 0 when the Sandbox closes its end.
    n = read(control, &b, 1);
  } while (n > 0 || (n < 0 && errno == EINTR));
  _exit(0);
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[8192];
  off_t at = 0;
  for (;;) {
    // The program shares this file's offset through its inherited descriptor, so pread with a
    // separate position is used; a plain read would move the place where the program writes next.
    const ssize_t n = pread(fd, buf, sizeof buf, at);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return out;
}

base::Result<std::string> FindProgram(const std::string& name) {
  // A name with a slash is used as it stands; a relative one counts from /, because the child
  // changes there before execve. The search below looks at the caller's view of the files, so the
  // program must also be visible at that path inside.
  if (name.find('/') != std::string::npos) return name;
  const char* path = getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return base::Status::FromKind(base::kNotFound, name + " not found in PATH");
}

}  // namespace

base::Result<std::unique_ptr<Sandbox>> Sandbox::Create(const SandboxOptions& options) {
  if (geteuid() != 0) return base::Status::FromKind(base::kPermissionDenied, "needs root");
  std::vector<Cover> covers;
  for (const std::string& target : options.tmpfs) {
    ASSIGN_OR_RETURN(Cover c, PlanCover(target));
    covers.push_back(std::move(c));
  }
  std::vector<Kept> kept = PlanKept(covers, options.keep);
  int ready[2], control[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return base::ErrnoStatus("pipe", "", errno);
  base::UniqueFd ready_r(ready[0]), ready_w(ready[1]);
  if (pipe2(control, O_CLOEXEC) != 0) return base::ErrnoStatus("pipe", "", errno);
  base::UniqueFd control_r(control[0]), control_w(control[1]);

  const pid_t pid = fork();
  if (pid < 0) return base::ErrnoStatus("fork", "", errno);
  if (pid == 0) {
    CloseAllBut(ready_w.get(), control_r.get());
    Keep(covers, kept, ready_w.get(), control_r.get());
  }
  // The parent has to drop its write end, or the read below would hang if the keeper died without
  // reporting.
  ready_w.Reset();
  control_r.Reset();
  int report[2] = {-1, 0};
  const ssize_t n = read(ready_r.get(), report, sizeof report);
  if (n != sizeof report || report[0] != 0) {
    control_w.Reset();
    waitpid(pid, nullptr, 0);
    static const char* const kSteps[] = {"",      "unshare", "make / private",  "mount tmpfs",
                                         "mkdir", "open",    "bind kept folder"};
    if (n != sizeof report) return base::Status::Error("the namespace keeper died");
    return base::ErrnoStatus(kSteps[report[0]], "", report[1]);
  }
  const std::string ns = "/proc/" + std::to_string(pid) + "/ns/mnt";
  base::UniqueFd mnt_ns(open(ns.c_str(), O_RDONLY | O_CLOEXEC));
  if (!mnt_ns.valid()) {
    // Saved first, because closing and waiting can change errno.
    const int err = errno;
    control_w.Reset();
    waitpid(pid, nullptr, 0);
    return base::ErrnoStatus("open", ns, err);
  }
  return std::unique_ptr<Sandbox>(new Sandbox(pid, std::move(control_w), std::move(mnt_ns)));
}

std::vector<std::string> SandboxOptions::CheckoutFolders() {
  return {ORVEL_SANDBOX_SOURCE_DIR, ORVEL_SANDBOX_BINARY_DIR};
}

Sandbox::~Sandbox() {
  // Must come before the wait, which would otherwise never return.
  control_.Reset();  // the keeper sees the end of its pipe and leaves
  while (waitpid(keeper_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

std::string Sandbox::Outside(std::string_view inside) const {
  // `inside` must begin with a slash: for keeper 4711, "/etc/x" becomes "/proc/4711/root/etc/x".
  return "/proc/" + std::to_string(keeper_) + "/root" + std::string(inside);
}

base::Status Sandbox::WriteFile(std::string_view inside, std::string_view content, mode_t mode) {
  const std::string path = Outside(inside);
  base::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid()) return base::ErrnoStatus("open", path, errno);
  RETURN_IF_ERROR(base::WriteAll(fd.get(), content, path));
  // The mode given to open is reduced by the umask and ignored for an existing file, so it is set
  // again here.
  if (fchmod(fd.get(), mode) != 0) return base::ErrnoStatus("chmod", path, errno);
  return base::OkStatus();
}

std::string Sandbox::ReadFile(std::string_view inside) const {
  std::ifstream in(Outside(inside), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  // A file that cannot be opened gives "", just like an empty one.
  return ss.str();
}

base::Result<std::unique_ptr<Process>> Sandbox::Start(const std::vector<std::string>& argv) {
  if (argv.empty()) return base::Status::FromKind(base::kInvalidArgument, "no program");
  ASSIGN_OR_RETURN(const std::string program, FindProgram(argv[0]));
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  base::UniqueFd in(open("/dev/null", O_RDONLY | O_CLOEXEC));
  // Memory files never fill up like a pipe, so the program cannot block on output nobody reads,
  // and Out and Err work while it runs.
  base::UniqueFd out(memfd_create("stdout", MFD_CLOEXEC));
  base::UniqueFd err(memfd_create("stderr", MFD_CLOEXEC));
  if (!in.valid() || !out.valid() || !err.valid()) return base::ErrnoStatus("open", "", errno);
  int exec_report[2];
  // A successful execve closes the write end, so the parent reads 0 bytes; a failure sends errno
  // instead.
  if (pipe2(exec_report, O_CLOEXEC) != 0) return base::ErrnoStatus("pipe", "", errno);
  base::UniqueFd report_r(exec_report[0]), report_w(exec_report[1]);

  const pid_t pid = fork();
  if (pid < 0) return base::ErrnoStatus("fork", "", errno);
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int failed = 0;
    // Joining happens in the child because setns refuses a mount namespace to a process that
    // shares its filesystem state, as threads do. The dup2 copies lose close-on-exec and so
    // survive execve.
    if (setns(mnt_ns_.get(), CLONE_NEWNS) != 0 || chdir("/") != 0 || dup2(in.get(), 0) < 0 ||
        dup2(out.get(), 1) < 0 || dup2(err.get(), 2) < 0) {
      failed = errno;
    }
    if (failed == 0) {
      // The test process may have caught, ignored or blocked signals: the program starts clean.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int signo : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGCHLD}) signal(signo, SIG_DFL);
      execve(program.c_str(), args.data(), environ);
      failed = errno;
    }
    (void)!write(report_w.get(), &failed, sizeof failed);
    _exit(127);
  }
  report_w.Reset();
  int failed = 0;
  if (read(report_r.get(), &failed, sizeof failed) == sizeof failed) {
    waitpid(pid, nullptr, 0);
    return base::ErrnoStatus("exec", program, failed);
  }
  // This descriptor becomes readable when the process exits, which lets Wait poll for the exit
  // with a timeout.
  base::UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd.valid()) {
    const int e = errno;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return base::ErrnoStatus("pidfd_open", program, e);
  }
  return std::unique_ptr<Process>(
      new Process(pid, std::move(pidfd), std::move(out), std::move(err)));
}

base::Result<Exit> Sandbox::Run(const std::vector<std::string>& argv, base::Duration timeout) {
  ASSIGN_OR_RETURN(std::unique_ptr<Process> p, Start(argv));
  return p->Wait(timeout);
}

Process::~Process() {
  // Once reaped, the pid may belong to another process, so it must not be signalled; Signal checks
  // the same flag.
  if (reaped_) return;
  kill(pid_, SIGKILL);
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void Process::Signal(int signo) const {
  if (!reaped_) kill(pid_, signo);
}

std::string Process::Out() const { return ReadAll(out_.get()); }
std::string Process::Err() const { return ReadAll(err_.get()); }

base::Result<Exit> Process::Wait(base::Duration timeout) {
  if (reaped_) return base::Status::FromKind(base::kInvalidArgument, "already waited for");
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  struct pollfd p = {pidfd_.get(), POLLIN, 0};
  int n;
  do {
    n = poll(&p, 1, static_cast<int>(ms));
  } while (n < 0 && errno == EINTR);
  int status = 0;
  // On a timeout the process is killed and reaped before the output is read, so the message holds
  // everything it wrote.
  if (n == 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    reaped_ = true;
    return base::Status::FromKind(base::kDeadlineExceeded, "process " + std::to_string(pid_) +
                                                               " still running; stdout:\n" + Out() +
                                                               "\nstderr:\n" + Err());
  }
  while (waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return base::ErrnoStatus("waitpid", "", errno);
  }
  reaped_ = true;
  Exit e;
  if (WIFEXITED(status)) e.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
  e.out = Out();
  e.err = Err();
  return e;
}

bool WaitFor(const std::function<bool()>& condition, base::Duration timeout) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
  base::CancelOnExit guard(cancel);
  while (!condition()) {
    // When the time runs out the condition is tested once more, so a change during the last sleep
    // still counts.
    if (!ctx.Sleep(std::chrono::milliseconds(10)).ok()) return condition();
  }
  return true;
}

std::string PrintedValue(const std::string& out, const std::string& name) {
  const std::string key = name + "=";
  size_t at = out.find(key);
  // The first match must start a line: for "ca", the text "xca=1" gives "". A last line without a
  // line break is returned up to its end.
  if (at == std::string::npos || (at > 0 && out[at - 1] != '\n')) return "";
  at += key.size();
  return out.substr(at, out.find('\n', at) - at);
}

base::Result<ServiceProcess> StartBackupService(Sandbox& sandbox,
                                                const std::vector<std::string>& argv) {
  ASSIGN_OR_RETURN(std::unique_ptr<Process> p, sandbox.Start(argv));
  // The other values are read right after "calls" appears, so the service has to print them before
  // it.
  if (!WaitFor([&] { return !PrintedValue(p->Out(), "calls").empty(); })) {
    return base::Status::Error("the service did not start: " + p->Err());
  }
  const std::string ca = PrintedValue(p->Out(), "ca");
  // The mount runs inside the sandbox, so only programs there see the service's CA in place of the
  // system's bundle. An error return destroys `p`, which kills the service.
  ASSIGN_OR_RETURN(Exit bind,
                   sandbox.Run({"mount", "--bind", ca, "/etc/ssl/certs/ca-certificates.crt"}));
  if (bind.code != 0) return base::Status::Error("binding the service's CA: " + bind.err);
  std::string registration = PrintedValue(p->Out(), "registration");
  return ServiceProcess{.process = std::move(p), .registration = std::move(registration)};
}

}  // namespace testing_sandbox
