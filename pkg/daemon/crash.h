// Crash reports: on a fatal signal (a fault, an abort, an uncaught exception) the process writes
// a report with the signal and the failing thread's stack trace to standard error and, once one
// is set, to a crash output file, then dies by the same signal.
#ifndef ORVEL_PKG_DAEMON_CRASH_H_
#define ORVEL_PKG_DAEMON_CRASH_H_

namespace daemon_frame {

// Installs the handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP and SIGABRT. Call early in
// main, before threads start. A second call does nothing.
void InstallCrashHandler();

// Makes the file open on `fd` the additional crash output, replacing the one set before (the
// switch is atomic for a handler running at the same time). The descriptor is duplicated: the
// caller keeps and closes its own. Safe to call from any thread; it does not log, so it may run
// with a log writer's lock held (the rolling log file's change-file hook).
void SetCrashOutputFile(int fd);

}  // namespace daemon_frame

#endif  // ORVEL_PKG_DAEMON_CRASH_H_
