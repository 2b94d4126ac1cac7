// One download attempt of a restore: the DownloadFiles stream with its selection, the answers to
// the storage service's file lists and block hashes, and the block comparers that find the
// blocks already on disk. What is to be written goes to the attempt's writers; the metadata of an
// entry is handed over only once no block-mode entry before it still waits for blocks (its
// hashes, its copies or its data), whatever order the storage service sends them in.
//
// Everything the storage service names is checked before use: an entry whose path would leave the
// restore's target is refused (not requested, nothing written for it, counted in errorCount). A
// block that breaks the exchange (it names no entry of the latest file list, or an entry without
// data or not asked for by block, its offset is off the 256 KiB grid or past the entry's size, its
// data is longer than a block) is logged and dropped, and refuses the entry it names: its other
// blocks are dropped and the writers are told (AttemptWriters::refuseEntry), so nothing more is
// written for it and it counts as failed; a block naming no entry is counted in errorCount. The
// rest of the restore goes on. An attempt whose stream breaks the exchange more than
// kRestoreMaxViolations times ends with kErrRestoreProtocol.
#ifndef ORVEL_PKG_AGENT_TASKS_RESTORER_H_
#define ORVEL_PKG_AGENT_TASKS_RESTORER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/agent/status/status.h"
#include "pkg/agent/tasks/restore_state.h"
#include "pkg/base/context.h"
#include "pkg/base/status.h"
#include "pkg/datatransport/datatransport.pb.h"
#include "pkg/datatransport/storage_client.h"
#include "pkg/filesystem/filesystem.h"
#include "pkg/tree/parallel_hash.h"

namespace agent::tasks {

// The block size of restore comparison and writing.
inline constexpr uint64_t kRestoreBlockSize = 262144;
inline constexpr uint64_t REMOTE_BLOCKING_THRESHOLD = 2097152;
inline constexpr uint64_t LOCAL_BLOCKING_THRESHOLD = 67108864;
// The most bytes of blocks copied from local files the attempt gathers before handing them to the
// writers: a reply may name every block of several large files, so the copies go over in pieces.
inline constexpr uint64_t kRestoreCopyHandOver = 4194304;
// Each single send and receive on the download stream.
inline constexpr base::Duration kRestoreStreamTimeout = std::chrono::seconds(600);

// The most blocks breaking the exchange one attempt drops before it ends.
inline constexpr uint64_t kRestoreMaxViolations = 100;

// The storage service kept breaking the download exchange (see the top of this file).
inline constexpr base::Kind kErrRestoreProtocol{"restore stream protocol violation"};

using FileList = std::vector<datatransport::File>;

// The writers of one attempt. The attempt hands work over in order from its own task; the
// writers run it one piece at a time in that order (they may run beside the attempt's receiving).
// A list handed over is never changed afterwards. Entries whose target path is refused
// (getRestoredFilePath fails) are skipped without being counted again.
class AttemptWriters {
 public:
  virtual ~AttemptWriters() = default;
  // The directories, empty files, links and metadata of the list's entries from the last
  // restored entry on.
  virtual void flushMetadata(const base::Context& ctx, std::shared_ptr<const FileList> files) = 0;
  // Writes each block (by `syn`, its position in `files`) into its entry's target file, which the
  // first block of an entry opens and sets to the entry's size; an empty block only does that.
  // With `applyMetadata`, the metadata of the entries before the last block's entry follows.
  virtual void restoreBlocks(const base::Context& ctx, std::shared_ptr<const FileList> files,
                             std::vector<datatransport::Block> blocks, bool applyMetadata) = 0;
  // A block of the entry at `index` of `files` broke the exchange: nothing more is written for
  // it, its metadata is not applied, and it counts as failed (unless a later attempt restores
  // it). An entry already complete stays restored, and the block counts as an error.
  virtual void refuseEntry(const base::Context& ctx, std::shared_ptr<const FileList> files,
                           uint64_t index) = 0;
  // Blocks until everything handed over has been written.
  virtual void Wait() = 0;
  // Closes the write handle. Called once, after Wait.
  virtual base::Status Close() = 0;
};

using AttemptWritersFactory = std::function<std::unique_ptr<AttemptWriters>(
    RestoreRunState& run, filesystem::Filesystem& fs)>;

// Reads the blocks of the local copy of an entry for comparison: the copy at the target path
// (`source` false) or at the backed-up path (`source` true; without Base it reads nothing, as the
// backed-up path is then the target). It keeps the entry's file open across consecutive blocks.
// The bytes are hashed by the caller (CompareBlocks). Not thread-safe.
class BlockComparer {
 public:
  // Reads the whole block at `block`'s offset of `file`'s local copy into `into` (resized to
  // kRestoreBlockSize). False when nothing there can match: the copy cannot be opened (its next
  // blocks are not tried again), an earlier read of it failed, or this read fails or ends short (a
  // warning; the copy is closed, so its remaining blocks find nothing: the last block of a file
  // whose size is not a multiple of 256 KiB never matches).
  bool Read(const datatransport::File& file, const datatransport::Block& block, std::string& into);
  // The copy the last Read opened or tried to open.
  const std::string& path() const { return path_; }
  // Closes the held file, if any.
  base::Status Close();

 private:
  friend BlockComparer makeHashBlockFunc(const RestoreRequest&, bool, filesystem::Filesystem&);
  BlockComparer(const RestoreRequest& req, bool source, filesystem::Filesystem& fs)
      : request_(req), source_(source), fs_(&fs) {}

  RestoreRequest request_;
  bool source_;
  filesystem::Filesystem* fs_;
  int64_t syn_ = -1;  // the entry `file_` belongs to; its open is not tried again
  std::unique_ptr<filesystem::FileReader> file_;
  std::string path_;
};

BlockComparer makeHashBlockFunc(const RestoreRequest& req, bool source, filesystem::Filesystem& fs);

// What CompareBlocks found for each block, reported in the blocks' order.
struct BlockVerdicts {
  // Equal to the target copy's block (a whole block).
  std::function<void(int index)> at_target;
  // Equal to the block at the backed-up path, whose bytes `data` holds.
  std::function<void(int index, std::string data)> at_source;
  // Neither: to be fetched.
  std::function<void(int index)> fetch;
};

// Compares each block of a block reply (the hash of a remote block) whose entry `files` gives
// (nullptr: the block is skipped) with the target copy and, where that differs, with the copy at
// the backed-up path, and reports every compared block's verdict in the blocks' order. The local
// blocks are read on the calling thread, `target` in the blocks' order and then `source` in the
// blocks' order for those that differ at the target; `hasher` hashes them, so at most its window
// of blocks is held at a time. A hash that cannot be taken is logged and differs.
void CompareBlocks(tree::ParallelBlockHasher& hasher, BlockComparer& target, BlockComparer& source,
                   const google::protobuf::RepeatedPtrField<datatransport::Block>& blocks,
                   const std::vector<const datatransport::File*>& files,
                   const BlockVerdicts& verdicts);

struct RestorerDeps {
  RestoreRunState& run;
  datatransport::DataStorageClient& storage;
  status::StatusNotifier& status;
  filesystem::Filesystem& fs;
  AttemptWritersFactory writers;
};

// One attempt: OK when the storage service ended the stream (the last list's metadata handed
// over and every writer finished). Errors: "failed to create download stream - <cause>",
// "failed to send selections request - <cause>", "failed to send files request - <cause>",
// "failed to receive reply from gRPC stream - <cause>" (also when a single send or receive took
// longer than kRestoreStreamTimeout, or `ctx` ended), kErrRestoreProtocol. Every way out cancels
// the stream and waits for the writers before it returns. Blocks the calling task.
base::Status restorer(const base::Context& ctx, const RestorerDeps& deps);

}  // namespace agent::tasks

#endif  // ORVEL_PKG_AGENT_TASKS_RESTORER_H_
