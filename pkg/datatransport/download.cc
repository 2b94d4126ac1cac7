/*
 * Builds the agent's request messages for a download and keeps track of the latest batch of files.
 * Start must see each file reply before FileOf or FileRequest is used for it, since both look only
 * at the current batch. Two numberings exist side by side: the running number stored in each file,
 * and the position in the batch, which requests and blocks use.
 */
#include "pkg/datatransport/download.h"

#include <fmt/format.h>

#include <utility>

namespace datatransport {

google::protobuf::Timestamp ZeroTime() {
  google::protobuf::Timestamp t;
  t.set_seconds(-62135596800);
  t.set_nanos(0);
  return t;
}

DownloadFilesRequest NewSelectionRequest(DownloadFilesRequest::FileSelection selection,
                                         const std::optional<BackupRange>& range) {
  DownloadFilesRequest req;
  *req.mutable_file_selections() = std::move(selection);
  *req.mutable_first_backup_time() = range ? range->first : ZeroTime();
  *req.mutable_last_backup_time() = range ? range->last : ZeroTime();
  return req;
}

bool IsRequested(const File& file) { return file.type() == REGULAR && !file.isremote(); }

bool WantsBlockHashes(uint64_t backed_up_size, uint64_t largest_size_on_disk) {
  return backed_up_size > kRemoteBlockingThreshold &&
         largest_size_on_disk > kLocalBlockingThreshold;
}

DownloadFilesRequest NewBlockRequest(std::vector<uint32_t> wanted) {
  DownloadFilesRequest req;
  // Taking the mutable submessage marks it as set, so an empty list still goes out as a block
  // request.
  auto* blocks = req.mutable_block_request()->mutable_blocks();
  blocks->Reserve(static_cast<int>(wanted.size()));
  for (uint32_t i : wanted) blocks->Add(i);
  return req;
}

std::shared_ptr<const DownloadBatches::FileList> DownloadBatches::Start(
    DownloadFilesReply::FileReply reply) {
  // Must come before current_ is replaced. With batches of 3 and 2 entries from 0, the files get 0
  // to 2, then 3 and 4.
  numbered_ += current_->size();
  auto batch = std::make_shared<FileList>();
  batch->reserve(reply.files_size());
  for (File& f : *reply.mutable_files()) {
    f.set_syn(numbered_ + batch->size());
    batch->push_back(std::move(f));
  }
  current_ = std::move(batch);
  return current_;
}

base::Result<const File*> DownloadBatches::FileOf(const Block& block) const {
  if (block.syn() >= current_->size()) {
    return base::Status::FromKind(
        base::kInvalidArgument,
        fmt::format("block names file {} but the latest file list has {} entries", block.syn(),
                    current_->size()));
  }
  // Points into the batch, so it outlives the next Start only if the caller holds a share of that
  // batch.
  return &(*current_)[block.syn()];
}

DownloadFilesRequest DownloadBatches::FileRequest(
    const std::function<uint64_t(const File&)>& largest_size_on_disk) const {
  DownloadFilesRequest req;
  auto* files = req.mutable_file_request();  // present even when nothing is requested
  for (size_t i = 0; i < current_->size(); ++i) {
    const File& f = (*current_)[i];
    if (!IsRequested(f)) continue;
    auto* r = files->add_files();
    r->set_file(static_cast<uint32_t>(i));
    // The size is tested first so that the disk callback is not run for files too small to
    // qualify.
    r->set_block(f.size() > kRemoteBlockingThreshold &&
                 WantsBlockHashes(f.size(), largest_size_on_disk(f)));
  }
  return req;
}

}  // namespace datatransport
