// The send stage of the backup pipeline: bundles that the invalidate stage let through go on the
// storage's SendFiles stream and move on to the acknowledge stage once the storage acknowledged
// them, strictly in order.
//
// A stream carries one session: a sender task puts bundles on it and a receiver task takes one
// reply per bundle, in the order sent. At most 5 bundles wait in between, so with the one whose
// reply the receiver awaits and the one the sender has just sent at most 7 bundles travel
// unacknowledged. A session that breaks keeps every bundle that was not handed on (sent and not
// acknowledged, or acknowledged but not handed on, or not sent at all) in the resend list, and the
// next session, after a back-off of 8 to 1024 s, sends those first, in the order they were first
// sent. A session succeeds only when its input is closed and drained, nothing awaits resending and
// the stream drained cleanly: a stream the storage ends, even with OK, while bundles remain to be
// sent or acknowledged is a failure to retry.
//
// The storage ends the whole backup with 1001 (stop, retry from CreateBackup) or 1007 (backup
// already finalized): the stage then cancels the backup with that error and ends without a
// back-off. A rejected storage token is dropped, so the next session asks the commander for a
// new one.
//
// A storage that refuses the same bundle again and again is not waited on for ever: the stage
// gives the volume up (see IsFinalRefusal and IsRefusal) and hands the storage's error to its
// refusal handler. Faults of the way there (the storage unreachable or restarting, a dropped
// connection, a call over its time limit, the storage busy) are retried as long as it takes.
#ifndef ORVEL_PKG_AGENT_TASKS_SEND_PIPE_H_
#define ORVEL_PKG_AGENT_TASKS_SEND_PIPE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pkg/agent/tasks/helpers/clients.h"
#include "pkg/agent/tasks/pipeline.h"
#include "pkg/base/context.h"
#include "pkg/base/status.h"
#include "pkg/base/task_group.h"
#include "pkg/base/time.h"

namespace agent::tasks {

// The limit of every send, receive and final drain on the stream.
inline constexpr base::Duration SEND_BUNDLE_TIMEOUT = std::chrono::seconds(3600);
// Bounds of the back-off between sessions, in seconds.
inline constexpr int64_t MIN_BACKUP_SEND_BACKOFF = 8;
inline constexpr int64_t MAX_BACKUP_SEND_BACKOFF = 1024;
// The stage's output queue, and the bundles sent and waiting for their acknowledgement.
inline constexpr size_t kSendQueueSize = 3;
inline constexpr size_t kInFlightQueueSize = 5;

// How many sessions in a row may fail with a refusal (IsRefusal) before any acknowledgement while
// the same bundle is the oldest one unacknowledged; the stage then gives the volume up. With the
// back-off in between that is about two minutes of asking.
inline constexpr int MAX_REFUSED_SESSIONS = 5;

// A storage answer that sending the same bundle again can never change: the request is invalid
// (INVALID_ARGUMENT, OUT_OF_RANGE) or the storage has no such call (UNIMPLEMENTED). A bundle is
// resent byte for byte, so the storage would judge it the same way every time.
bool IsFinalRefusal(const base::Status& err);
// A storage answer that may hold for good but need not (PERMISSION_DENIED, RESOURCE_EXHAUSTED,
// FAILED_PRECONDITION, UNAUTHENTICATED, INTERNAL, a service code, ...): every status code except
// those of a passing fault (CANCELLED, DEADLINE_EXCEEDED, ABORTED, UNAVAILABLE, and the storage's
// "fixing the image", "busy" and "bundle in use"). An error without a status code (a failure on
// this side or of the connection) is no refusal.
bool IsRefusal(const base::Status& err);

// The storage ended the stream (with OK) while bundles were still to be sent or acknowledged.
inline constexpr base::Kind kErrStreamEndedEarly{
    "storage ended the stream before every bundle was acknowledged"};

// Shows `err` as the backup's current transfer error; an OK status clears it. Called from the
// stage's task only.
using Crashlight = std::function<void(const base::Status& err)>;

// Told, once, the storage's error when the stage gave a volume up (see the top of this file). The
// stage ends right after, handing nothing more on.
using RefusalHandler = std::function<void(const base::Status& err)>;

// The storage token to use for the next stream: `token` itself while it stays valid for more
// than 5 minutes, else a new one for `backupID` from the commander. An error only when a renewal
// was needed and failed.
using StorageTokenGetter = std::function<base::Result<std::string>(
    const base::Context& ctx, const std::string& token, const std::string& backupID,
    helpers::CommanderClient& commander)>;

// Makes a storage client for `storageHost` and a commander client for `commanderHost` through
// `connector`, signs one task into `wg`, starts it and returns its output queue: the acknowledged
// bundles, in ID order, each once. Fails with "failed to create storage client - <cause>" or
// "failed to create commander client - <cause>" (the storage client is closed then), and no task
// starts.
//
// The task sends the bundles of `input` in sessions driven by a back-off loop (see the top of this
// file), starting from `storageToken` and checking it with `getStorageToken` before each stream.
// Every failure that leads to a back-off is shown through `crashlight` until the next session
// starts. The task ends when a session succeeded, when the storage ended the backup (after calling
// `backupCancel` with the storage's error as the cause), when the storage refused a bundle for
// good (after calling `refused` with its error, or `backupCancel` when `refused` is empty), or
// when `ctx` ended (bundles not acknowledged then stay unacknowledged). On every way out it closes
// the output queue, then the commander client, then the storage client.
//
// A send, receive or drain that exceeds SEND_BUNDLE_TIMEOUT cancels the call: no thread is left
// blocked on the stream. `connector` is used only during this call.
base::Result<std::shared_ptr<BundleQueue>> createSendPipe(
    const base::Context& ctx, base::CancelFunc backupCancel, base::TaskGroup& wg,
    std::shared_ptr<BundleQueue> input, std::string backupID, std::string storageToken,
    std::string_view storageHost, std::string_view commanderHost,
    helpers::ServiceConnector& connector, Crashlight crashlight, StorageTokenGetter getStorageToken,
    RefusalHandler refused);

}  // namespace agent::tasks

#endif  // ORVEL_PKG_AGENT_TASKS_SEND_PIPE_H_
