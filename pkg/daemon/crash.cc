#include "pkg/daemon/crash.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace daemon_frame {

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT};

// The crash output's descriptor: a private duplicate whose number never changes once set, so
// that the handler can never write to a descriptor closed or reused under it.
std::atomic<int> g_crash_fd{-1};
std::mutex g_crash_fd_mu;  // orders SetCrashOutputFile calls

// Only async-signal-safe calls from here on.

void WriteText(int fd, const char* text) {
  size_t left = strlen(text);
  while (left > 0) {
    const ssize_t n = write(fd, text, left);
    if (n <= 0) return;
    text += n;
    left -= static_cast<size_t>(n);
  }
}

// Writes `v` in decimal (or hexadecimal with "0x") into `out`, which must hold 24 characters.
const char* FormatNumber(uintptr_t v, bool hex, char* out) {
  char* p = out + 23;
  *p = '\0';
  const unsigned base = hex ? 16 : 10;
  do {
    *--p = "0123456789abcdef"[v % base];
    v /= base;
  } while (v != 0);
  if (hex) {
    *--p = 'x';
    *--p = '0';
  }
  return p;
}

void WriteReport(int fd, int signo, const siginfo_t* info, void* const* frames, int depth) {
  char num[24];
  WriteText(fd, "fatal error: ");
  const char* name = sigabbrev_np(signo);
  WriteText(fd, "SIG");
  WriteText(fd, name != nullptr ? name : "?");
  WriteText(fd, " (");
  const char* description = sigdescr_np(signo);
  WriteText(fd, description != nullptr ? description : "unknown signal");
  WriteText(fd, ")");
  const bool fault = signo == SIGSEGV || signo == SIGBUS || signo == SIGILL || signo == SIGFPE;
  if (fault && info->si_code > 0) {  // raised by the hardware: the faulting address
    WriteText(fd, " addr=");
    WriteText(fd, FormatNumber(reinterpret_cast<uintptr_t>(info->si_addr), true, num));
  }
  WriteText(fd, " code=");
  if (info->si_code < 0) {
    WriteText(fd, "-");
    WriteText(fd, FormatNumber(static_cast<uintptr_t>(-static_cast<intptr_t>(info->si_code)), false,
                               num));
  } else {
    WriteText(fd, FormatNumber(static_cast<uintptr_t>(info->si_code), false, num));
  }
  if (info->si_code <= 0) {
    WriteText(fd, " sent by pid ");
    WriteText(fd, FormatNumber(static_cast<uintptr_t>(info->si_pid), false, num));
  }
  WriteText(fd, "\npid ");
  WriteText(fd, FormatNumber(static_cast<uintptr_t>(getpid()), false, num));
  WriteText(fd, ", thread ");
  WriteText(fd, FormatNumber(static_cast<uintptr_t>(syscall(SYS_gettid)), false, num));
  WriteText(fd, ":\n");
  backtrace_symbols_fd(frames, depth, fd);
  WriteText(fd, "\n");
}

void OnFatalSignal(int signo, siginfo_t* info, void*) {
  void* frames[64];
  const int depth = backtrace(frames, 64);
  WriteReport(STDERR_FILENO, signo, info, frames, depth);
  const int fd = g_crash_fd.load();
  if (fd >= 0) {
    WriteReport(fd, signo, info, frames, depth);
    fsync(fd);
  }
  // The handler was installed with SA_RESETHAND: the signal's default action now applies. A
  // fault re-occurs when the handler returns; a sent or raised signal is raised again.
  if (info->si_code <= 0 || signo == SIGABRT || signo == SIGTRAP) raise(signo);
}

}  // namespace

void InstallCrashHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    // backtrace() loads its unwinder on first use; do that now, not inside a handler.
    void* warm[2];
    (void)backtrace(warm, 2);
    struct sigaction sa = {};
    sa.sa_sigaction = OnFatalSignal;
    sa.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    for (int signo : kFatalSignals) sigaction(signo, &sa, nullptr);
  });
}

void SetCrashOutputFile(int fd) {
  std::lock_guard lock(g_crash_fd_mu);
  const int current = g_crash_fd.load();
  if (current < 0) {
    g_crash_fd.store(fcntl(fd, F_DUPFD_CLOEXEC, 3));
  } else {
    // dup3 replaces the file behind the same number atomically.
    (void)dup3(fd, current, O_CLOEXEC);
  }
}

}  // namespace daemon_frame
