// The agent's side of the restore-download exchange, as pure steps over the messages.
//
// A download is one DownloadFiles stream: the agent sends the file selection with both range
// times; each FileReply opens a new batch whose entries the agent numbers and answers with one
// FileRequest (unless requesting is skipped); each BlockReply is answered with one BlockRequest
// naming the blocks that match nothing on disk; block and data replies name their file by its
// position in the latest batch. Reading the disk is the caller's part: the steps here take what
// they need from it as callbacks.
#ifndef ORVEL_PKG_DATATRANSPORT_DOWNLOAD_H_
#define ORVEL_PKG_DATATRANSPORT_DOWNLOAD_H_

#include <google/protobuf/timestamp.pb.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "pkg/base/status.h"
#include "pkg/datatransport/datatransport.pb.h"

namespace datatransport {

// A file is compared block by block only when its backed-up size is over this...
inline constexpr uint64_t kRemoteBlockingThreshold = 2097152;
// ...and the larger of its copies on disk is over this.
inline constexpr uint64_t kLocalBlockingThreshold = 67108864;

// The zero time 0001-01-01T00:00:00Z (seconds -62135596800), sent when a restore has no range.
google::protobuf::Timestamp ZeroTime();

// The first message of every download: the selection and both range times. With `range` (first,
// last) the restore spans those backups; without it both times are the zero time.
struct BackupRange {
  google::protobuf::Timestamp first;
  google::protobuf::Timestamp last;
};
DownloadFilesRequest NewSelectionRequest(DownloadFilesRequest::FileSelection selection,
                                         const std::optional<BackupRange>& range);

// True when the entry's content is asked for at all: a regular file that is not remote.
bool IsRequested(const File& file);

// True when a requested file is compared block by block (both limits strict).
bool WantsBlockHashes(uint64_t backed_up_size, uint64_t largest_size_on_disk);

// The answer to a BlockReply: the positions of the blocks whose data is needed, possibly none.
DownloadFilesRequest NewBlockRequest(std::vector<uint32_t> wanted);

// The batches of one download: numbering, answers and the resolution of block positions.
// Not thread-safe; one download belongs to one task.
class DownloadBatches {
 public:
  using FileList = std::vector<File>;

  // Numbers the entries of the first batch from `first_syn` on (a restore that opens a new
  // download carries on from the entries its earlier downloads numbered).
  explicit DownloadBatches(uint64_t first_syn = 0) : numbered_(first_syn) {}

  // Opens the next batch with the reply's entries. Each entry's `syn` is overwritten with the
  // download's running number (its position plus the entries of all earlier batches). Returns
  // the new batch, which is never changed afterwards and may be shared with writers.
  std::shared_ptr<const FileList> Start(DownloadFilesReply::FileReply reply);

  // The latest batch (empty before the first FileReply).
  const std::shared_ptr<const FileList>& current() const { return current_; }

  // The entry of the latest batch that a block of a block-hash or data reply belongs to.
  // Error kInvalidArgument when `syn` is not a position in the latest batch: the exchange is
  // broken and nothing may be written for the block.
  base::Result<const File*> FileOf(const Block& block) const;

  // The answer to the latest batch: one request per requested entry, in batch order, with
  // `block` set as WantsBlockHashes says for the larger of the entry's sizes on disk, which
  // `largest_size_on_disk` gives (0 where no copy exists). The answer is sent also when no entry
  // is requested.
  DownloadFilesRequest FileRequest(
      const std::function<uint64_t(const File&)>& largest_size_on_disk) const;

 private:
  std::shared_ptr<const FileList> current_ = std::make_shared<const FileList>();
  uint64_t numbered_ = 0;  // entries of all batches before the latest
};

}  // namespace datatransport

#endif  // ORVEL_PKG_DATATRANSPORT_DOWNLOAD_H_
