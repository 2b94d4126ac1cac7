// The frame that every long-running mode of the agent runs in: a start function run to completion,
// then a run function in a task of its own until it returns or the process gets SIGINT or SIGTERM.
//
// The frame owns the process's root context and is the only code of the agent that handles
// SIGINT and SIGTERM.
#ifndef ORVEL_PKG_DAEMON_DAEMON_H_
#define ORVEL_PKG_DAEMON_DAEMON_H_

#include <functional>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/status.h"

// The namespace is not "daemon": that name is taken by daemon(3) of <unistd.h>.
namespace daemon_frame {

// A start or run function: the root context and the process's full argument list (program path
// first, unchanged). Returns OK on success.
using DaemonFunc =
    std::function<base::Status(const base::Context& ctx, const std::vector<std::string>& args)>;

// Returned by a start function to end the program successfully without running the run function.
inline constexpr base::Kind kErrWantExit{"function wants to exit"};
inline base::Status ErrWantExit() { return base::Status::FromKind(kErrWantExit); }
// True only for the very value ErrWantExit() gives: an error that wraps it is a failure.
bool IsWantExit(const base::Status& s);

// Runs the frame:
//  1. makes the root context (no deadline);
//  2. calls `start` in the calling thread; SIGINT and SIGTERM still have their default effect;
//     ErrWantExit() ends the frame with OK ("Daemon got request to stop during start"), any
//     other error is returned as it is, and `run` is not called;
//  3. catches SIGINT and SIGTERM from then on, for the rest of the process's life (the handlers
//     are never removed), and calls `run` in a thread of its own; when `run` returns first, its
//     error is returned as it is, or OK after "Daemon run() returned";
//  4. on the first signal logs "Received interrupt signal" and cancels the root context; further
//     signals are dropped and shorten nothing;
//  5. waits, without a time limit, for `run` to return, and returns its error as it is, or OK
//     ("Daemon stopped gracefully").
// The root context is cancelled on every way out. Blocks the caller throughout. Meant to run once
// per process; a later call (tests) works the same, with the handlers already in place.
base::Status StartTerminal(const DaemonFunc& start, const DaemonFunc& run,
                           const std::vector<std::string>& args);

}  // namespace daemon_frame

#endif  // ORVEL_PKG_DAEMON_DAEMON_H_
