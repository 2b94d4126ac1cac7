// The backup pipeline of one volume attempt. Five stages, each one task, joined by bounded queues:
//
//   read (32 items) → bundle (3 bundles) → invalidate (3) → send (3) → acknowledge
//
// The read stage turns the change list of the tree comparison into change items and data blocks;
// the bundle stage packs them into SendFilesRequest messages of at most 2 MiB of counted content;
// the invalidate stage records every entry and block of a bundle as invalid in the tracking index
// before the bundle may be sent; the send stage (send_pipe.h) puts bundles on the storage
// stream and hands them on once acknowledged; the acknowledge stage records the real hashes,
// reports statistics deltas and notes the backup in the backup history.
//
// Every stage is started by a create...Pipe function that registers one task in the attempt's
// TaskGroup and returns at once. A stage closes its output queue on every way out, and every put
// (and every get, except the acknowledge stage's, which drains its input) watches the attempt's
// context. The objects passed by reference (index, queues, lock, history, clock) must outlive the
// group's Wait.
//
// The nodes of the attempt's tree are shared by the read, bundle, invalidate and acknowledge
// stages: see TreeLock for what it guards.
#ifndef ORVEL_PKG_AGENT_TASKS_PIPELINE_H_
#define ORVEL_PKG_AGENT_TASKS_PIPELINE_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "pkg/agent/tasks/backup_errors.h"
#include "pkg/agent/tasks/backup_history.h"
#include "pkg/agent/tasks/helpers/backup_stats.h"
#include "pkg/base/chan.h"
#include "pkg/base/context.h"
#include "pkg/base/task_group.h"
#include "pkg/base/time.h"
#include "pkg/datatransport/datatransport.pb.h"
#include "pkg/filesystem/filesystem.h"
#include "pkg/filesystem/metadata.h"
#include "pkg/tree/block.h"
#include "pkg/tree/change.h"
#include "pkg/tree/index.h"
#include "pkg/tree/update.h"

namespace agent::tasks {

// Queue capacities between the stages.
inline constexpr size_t kReadQueueSize = 32;
inline constexpr size_t kBundleQueueSize = 3;
inline constexpr size_t kInvalidateQueueSize = 3;
// The cap on the counted content of one bundle: the encoded sizes of its File and Block messages.
inline constexpr uint64_t SEND_BUNDLE_SIZE = 2097152;

// Guards what the stages change on the nodes of the attempt's tree while the pipeline runs: both
// hashes (Node::Invalidate writes them, SerializeChanges records them, and Invalidate reaches every
// ancestor) and the index IDs (InvalidateChanges fills them in, CompareBlock reads them). Names,
// parents and types do not change once the tree is built and are read without it; so are sizes,
// which change only in the read stage before any item of the node is queued (a file's Size becomes
// the size it is read with). Taken inside an index transaction, never around one.
class TreeLock {
 public:
  void lock() { mu_.lock(); }
  void unlock() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

// A change the pipeline adds on its own: the entry of a regular file that was described to the
// storage in this backup, but whose data did not all reach it, is withdrawn. The storage receives
// a removal header for it (so this backup does not hold a file with missing blocks), and the index
// keeps its row with invalid hashes and no block rows (so the next backup sends it whole). The
// comparison never produces ADDED together with REMOVED.
inline constexpr tree::ChangeType kWithdrawal = static_cast<tree::ChangeType>(
    static_cast<uint8_t>(tree::NODE_ADDED) | static_cast<uint8_t>(tree::NODE_REMOVED) |
    static_cast<uint8_t>(tree::NODE_KEEP_TRACK));
inline bool IsWithdrawal(tree::ChangeType t) { return tree::IsAdded(t) && tree::IsDeleted(t); }

// The read stage's item for one change: the change and the entry's metadata as the stage read it
// from the volume (all zero for a removal or a withdrawal).
struct ChangeEx {
  tree::Change Change;
  filesystem::FileInfo Attr;
};

// A block the read stage queued. Block has the node, offset, size and hash (its Data view is
// left empty); the bytes are owned by Data and move on into the request without a copy.
struct ReadBlock {
  tree::Block Block;
  std::string Data;
};

using ReadItem = std::variant<ChangeEx, ReadBlock>;
using ReadQueue = base::Chan<ReadItem>;

// One SendFilesRequest with the tree objects the index records once the storage acknowledged it.
struct Bundle {
  uint64_t ID = 0;  // from 0 within the attempt, in the order bundles are handed on
  // The changes and blocks this bundle commits to the index, in order. A change sits in the
  // bundle that carries its last block or in a later one, never earlier.
  std::vector<tree::Item> Content;
  std::shared_ptr<datatransport::SendFilesRequest> Serialized;
  // The regular files whose header, data or withdrawal Serialized carries (a repeated header
  // included): what the storage would hold incomplete if this bundle were never sent.
  std::vector<std::shared_ptr<tree::Node>> Files;
};

using BundlePtr = std::shared_ptr<Bundle>;
using BundleQueue = base::Chan<BundlePtr>;
// The attempt's statistics queue, without buffer (the statistics writer takes each delta).
using StatsQueue = base::Chan<helpers::BackupStats>;

// Read stage. For each change, in order: reads the entry's metadata (not for a removal), queues
// its ChangeEx, then, for a regular local file that was added or whose data changed, its blocks:
// all of them for an added file or a file of at most one block, otherwise those whose hash differs
// from the index. Files that cannot be examined, opened or read, and entries whose type is no
// longer the one the scan saw, are reported on `errs`, their nodes invalidated and they are left
// out; the stage itself never fails. An entry whose metadata changed since the scan is sent as it
// is now and its node invalidated, so that the next backup describes it again. A file is opened
// before its ChangeEx is queued, so one that cannot be opened leaves nothing behind; when reading
// fails after the ChangeEx was queued, a withdrawal follows its blocks. When the view turns
// unavailable after a failure the attempt is cancelled with ErrAttemptFilesystemUnavailable.
std::shared_ptr<ReadQueue> createReadPipe(const base::Context& ctx, base::TaskGroup& wg,
                                          tree::VolumeTreeIndex& treeProvider,
                                          std::shared_ptr<filesystem::Filesystem> volumeReader,
                                          ErrorQueue& errs, base::CancelFunc cancelAttempt,
                                          std::vector<tree::Change> changes, TreeLock& lock);

// Bundle stage. Packs the read stage's items into bundles of at most SEND_BUNDLE_SIZE bytes of
// counted content (a single larger item forms a bundle by itself): every change's header (a
// folder's too when only its content changed), then the blocks; a bundle that opens with a block
// repeats the last header. A path that is not valid UTF-8 is sent sanitised, with a warning on
// `errs`. Stops when the context ends, dropping what it holds.
std::shared_ptr<BundleQueue> createBundlePipe(const base::Context& ctx, base::TaskGroup& wg,
                                              std::shared_ptr<ReadQueue> input, std::string agentID,
                                              std::string agentKey, std::string backupID,
                                              std::string volumeID, uint64_t backupSizeMax,
                                              ErrorQueue& errs);

// Invalidate stage. Records each bundle's content as invalid in the index, one transaction per
// bundle, before handing it on. A bundle whose transaction fails is reported, its nodes are
// invalidated in memory and it is dropped. A regular file it described that also has items in the
// bundle before it or in a later one is then withdrawn (at the end of the first bundle that goes on
// after the file's last item, or in a bundle of withdrawals of its own once the input closed), so
// no file of this backup is left with blocks that never reached the storage. A file the dropped
// bundle held entirely is simply absent from this backup.
std::shared_ptr<BundleQueue> createInvalidatePipe(const base::Context& ctx, base::TaskGroup& wg,
                                                  std::shared_ptr<BundleQueue> input,
                                                  tree::VolumeTreeIndex& treeProvider,
                                                  ErrorQueue& errs, TreeLock& lock);

// Acknowledge stage. For each acknowledged bundle until its input is closed: records the content
// in the index (one transaction; on failure the nodes are invalidated in memory and it is
// reported), tells the history of the backup, and puts a statistics delta on `stater`.
void createAcknowledgePipe(const base::Context& ctx, base::TaskGroup& wg,
                           std::shared_ptr<BundleQueue> input, std::string backupID,
                           tree::VolumeTreeIndex& treeProvider,
                           BackupHistoryProvider& backupHistory, StatsQueue& stater,
                           ErrorQueue& errs, TreeLock& lock,
                           const base::Clock& clock = base::SystemClock::Default());

namespace internal {

// Registers a stage's task in `wg`: `run` does the stage's work and `out`, the stage's output
// queue, is closed on every way out of it.
template <typename T, typename Fn>
void GoStage(base::TaskGroup& wg, std::shared_ptr<base::Chan<T>> out, Fn run) {
  wg.Go([out = std::move(out), run = std::move(run)](const base::Context&) {
    struct Closer {
      base::Chan<T>& q;
      ~Closer() { q.Close(); }
    } closer{*out};
    run();
    return base::OkStatus();
  });
}

// The File header of an entry at `path` (a node path: "." or "./a/b"), which must be valid UTF-8.
// A removal (or withdrawal) carries only the name, the folder, isDeleted and isNormalizedPath; any
// other change the metadata in `attr` (moved from).
datatransport::File MakeFileHeader(std::string_view path, tree::ChangeType type,
                                   filesystem::FileInfo&& attr);

// The statistics delta of one acknowledged bundle, continuing from the last block and current
// node of the bundles before it (both updated).
struct AckProgress {
  int64_t last_offset = 0;
  int64_t last_size = 0;
  std::shared_ptr<tree::Node> current;
};
helpers::BackupStats StatsDelta(const std::string& backupID, const std::vector<tree::Item>& content,
                                AckProgress& progress);

}  // namespace internal

}  // namespace agent::tasks

#endif  // ORVEL_PKG_AGENT_TASKS_PIPELINE_H_
