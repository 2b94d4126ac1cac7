#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "pkg/agent/tasks/pipeline.h"
#include "pkg/sinkkit/helpers.h"
#include "pkg/sinkkit/log/log.h"
#include "pkg/tree/build.h"
#include "pkg/tree/compare.h"
#include "pkg/tree/parallel_hash.h"

namespace agent::tasks {
namespace {

namespace log = sinkkit::log;

// What the read stage does with a file's block once its hash (or the error of hashing it) is known,
// in read order; the block has no hash when hashing failed. False stops the stage.
using BlockFollowUp =
    std::function<bool(base::Result<tree::NodeHash> hash, tree::Block block, std::string data)>;

// Feeds each chunk of the copy through the block filter and hands the accepted ones on as blocks.
// Each chunk is hashed once, on the hasher's threads: the block built for the comparison is the
// block queued. The comparison and the send run in read order (the hasher's follow-ups).
class BlockSink final : public tree::CopyDestination {
 public:
  // `failed` is set by `then` when it left the file out: the blocks after are neither read nor
  // handed on.
  BlockSink(std::shared_ptr<tree::Node> node, tree::ParallelBlockHasher& hasher,
            std::shared_ptr<bool> failed, BlockFollowUp then)
      : node_(std::move(node)),
        hasher_(hasher),
        failed_(std::move(failed)),
        then_(std::move(then)) {}

  std::pair<int64_t, base::Status> Write(std::string_view data) override {
    if (*failed_) return {0, base::Status::Error("left out when its blocks went out")};
    const int64_t offset = offset_;
    base::Status queued = hasher_.Hash(
        offset, std::string(data),
        [node = node_, offset, then = then_, failed = failed_](base::Result<tree::NodeHash> hash,
                                                               std::string bytes) {
          if (*failed) return true;
          tree::Block block{
              .Node = node, .Offset = offset, .Size = static_cast<int32_t>(bytes.size())};
          if (hash.ok()) block.Hash = *hash;
          return then(std::move(hash), std::move(block), std::move(bytes));
        });
    if (base::Is(queued, tree::kErrHashingStopped)) return {0, tree::CanceledError()};
    if (!queued.ok()) return {0, queued};
    offset_ += static_cast<int64_t>(data.size());
    return {static_cast<int64_t>(data.size()), base::OkStatus()};
  }

  // Runs what the file queued; true when a follow-up already left the file out.
  bool FailedOnItsWay() {
    (void)hasher_.Flush();
    return *failed_;
  }

 private:
  const std::shared_ptr<tree::Node> node_;
  tree::ParallelBlockHasher& hasher_;
  const std::shared_ptr<bool> failed_;
  const BlockFollowUp then_;
  int64_t offset_ = 0;
};

// The file's data as far as the size its entry records: a file that grew after it was examined
// travels as its entry describes it, and the growth reaches the next backup, whose scan sees the
// new size; one that ends short of that size fails the copy, so that no partial file is stored.
class SizedCopySource final : public tree::CopySource {
 public:
  SizedCopySource(tree::CopySource& inner, uint64_t size) : inner_(inner), size_(size) {}
  std::pair<size_t, base::Status> Read(char* buf, size_t n) override {
    const uint64_t left = size_ - done_;
    if (left == 0) return {0, base::Status::FromKind(base::kEndOfStream)};
    auto [got, err] = inner_.Read(buf, static_cast<size_t>(std::min<uint64_t>(n, left)));
    done_ += std::min<uint64_t>(got, left);
    if (base::Is(err, base::kEndOfStream) && done_ < size_) {
      err = base::Status::Error(fmt::format(
          "the file ended after {} of its {} bytes: it changed while it was read", done_, size_));
    }
    return {got, err};
  }

 private:
  tree::CopySource& inner_;
  const uint64_t size_;
  uint64_t done_ = 0;
};

class ReadStage {
 public:
  ReadStage(base::Context ctx, tree::VolumeTreeIndex& index,
            std::shared_ptr<filesystem::Filesystem> fs, ErrorQueue& errs,
            base::CancelFunc cancel_attempt, TreeLock& lock, std::shared_ptr<ReadQueue> out)
      : ctx_(std::move(ctx)),
        index_(index),
        fs_(std::move(fs)),
        errs_(errs),
        cancel_attempt_(std::move(cancel_attempt)),
        lock_(lock),
        out_(std::move(out)) {}

  void Run(const std::vector<tree::Change>& changes) {
    for (const tree::Change& change : changes) {
      if (ctx_.Done()) break;
      if (!ReadChange(change)) break;
    }
    (void)hasher_.Flush();
  }

 private:
  // False when the context ended and the stage must stop.
  bool ReadChange(const tree::Change& change) {
    const std::shared_ptr<tree::Node>& node = change.Node;
    const std::string path = node->Path();
    ChangeEx item{.Change = change};
    if (!tree::IsDeleted(change.Type)) {
      base::Result<filesystem::FileInfo> md = fs_->GetFileMetadata(path, filesystem::MetadataAll);
      if (!md.ok()) {
        log::Warn(
            "Failed to get attributes of changed file, the file will be excluded from this "
            "backup",
            "path", path, "error", md.status());
        Exclude(*node, base::Wrap(md.status(), "failed to stat file " + path));
        return true;
      }
      item.Attr = std::move(*md);
      tree::SanitizeResult sanitized = tree::SanitizeMetadata(path, item.Attr);
      if (!sanitized.error.ok()) {
        log::Warn("File metadata cannot be stored, the file will be excluded from this backup",
                  "path", path, "error", sanitized.error);
        Invalidate(*node);
        return true;
      }
    }
    if (!tree::IsDeleted(change.Type)) {
      if (item.Attr.Type != node->Type) {
        // What the scan saw is gone: the header would describe an entry whose data (or lack of
        // it) the stage took from the scan. It is left out, like a file that changed while read.
        const std::string what =
            fmt::format("it was a {} when the volume was scanned and is a {} now",
                        filesystem::String(node->Type), filesystem::String(item.Attr.Type));
        log::Warn(
            "Changed file changed its type before it was read, the file will be excluded from this "
            "backup",
            "path", path, "error", what);
        Exclude(*node, base::Status::Error(fmt::format("failed to read file {} - {}", path, what)));
        return true;
      }
      if (ChangedSinceScan(*node, item.Attr)) {
        // The storage gets the entry as it is now, while the index would record it as the scan
        // saw it: marked invalid, the next backup describes it again.
        Invalidate(*node);
      }
    }
    log::Trace("Reading changed node", "path", path, "type", filesystem::String(node->Type),
               "change", tree::String(change.Type), "size", sinkkit::ReadableSize(item.Attr.Size));

    const bool has_data = node->Type == filesystem::FileType::FILE_FILE && !item.Attr.IsRemote &&
                          (tree::IsAdded(change.Type) || tree::IsDataChanged(change.Type)) &&
                          !tree::IsDeleted(change.Type);
    if (has_data) {
      // The file travels with the size read now, and the index cuts its block rows there (see
      // TreeLock): no row is left beyond the data the storage holds.
      node->Size = item.Attr.Size;
    }
    std::unique_ptr<filesystem::FileReader> file;
    if (has_data) {
      // Opened before the change item is queued: a file that cannot be opened is left out
      // entirely, like one that cannot be examined, and keeps what the storage holds of it.
      base::Result<std::unique_ptr<filesystem::FileReader>> opened = fs_->ReadFile(path);
      if (!opened.ok()) {
        log::Warn("Failed to open changed file, the file will be excluded from this backup", "path",
                  path, "error", opened.status());
        Exclude(*node, base::Wrap(opened.status(), "failed to open file " + path));
        return true;
      }
      file = std::move(*opened);
    }
    const uint64_t size = item.Attr.Size;
    if (!Send(std::move(item))) {
      if (file) (void)file->Close();  // read-only: nothing to lose
      return false;
    }
    if (!file) return true;

    // An added file, and one of at most one block, is sent whole; a larger changed file sends
    // only the blocks that differ from the index.
    const bool compare = !tree::IsAdded(change.Type) && node->IsBlockable();
    tree::FileCopySource whole(*file);
    SizedCopySource src(whole, size);
    auto failed = std::make_shared<bool>(false);
    BlockSink sink(node, hasher_, failed, SendBlock(path, compare, failed));
    tree::CopyResult copied = tree::CopyBlocks(ctx_, sink, src);
    (void)file->Close();  // read-only: nothing to lose
    if (!copied.status.ok() && !sink.FailedOnItsWay()) {
      log::Warn("Failed to read changed file, the file will be excluded from this backup", "path",
                path, "error", copied.status);
      Exclude(*node, base::Wrap(copied.status, "failed to read file " + path));
      // Its header (and maybe some blocks) are on their way: withdraw the entry, so the storage
      // does not keep a file with missing blocks in this backup. The index then keeps the row with
      // invalid hashes and no blocks, and the next backup sends the file whole.
      (void)out_->Send(ctx_, ChangeEx{.Change = {.Type = kWithdrawal, .Node = node}});
    }
    return !ctx_.Done();
  }

  // Queues `item` behind the blocks still being hashed. False when the context ended.
  bool Send(ReadItem item) {
    return hasher_.Then([this, item = std::move(item)]() mutable {
      return out_->Send(ctx_, std::move(item)).ok();
    });
  }

  // The follow-up of a file's hashed blocks: compares (`compare`) and queues each block. A block
  // that cannot be hashed or compared leaves the file out (`failed`), with a withdrawal after the
  // blocks it already sent.
  BlockFollowUp SendBlock(const std::string& path, bool compare, std::shared_ptr<bool> failed) {
    return [this, path, compare, failed](base::Result<tree::NodeHash> hash, tree::Block block,
                                         std::string data) {
      base::Result<bool> same = false;
      if (!hash.ok()) {
        same = hash.status();
      } else if (compare) {
        std::lock_guard guard(lock_);
        same = tree::CompareBlock(ctx_, block, index_);
      }
      if (same.ok() && *same) return true;
      if (same.ok()) {
        return out_->Send(ctx_, ReadBlock{.Block = std::move(block), .Data = std::move(data)}).ok();
      }
      *failed = true;
      log::Warn("Failed to read changed file, the file will be excluded from this backup", "path",
                path, "error", same.status());
      ExcludeNow(*block.Node, base::Wrap(same.status(), "failed to read file " + path));
      return out_->Send(ctx_, ChangeEx{.Change = {.Type = kWithdrawal, .Node = block.Node}}).ok();
    };
  }

  // Whether the entry's hashes from its metadata now differ from those of the scan. Read without
  // the lock: until its change item is queued no other stage writes this node's attribute hash,
  // nor the data hash of a node that is not a directory (a folder's follows its children and is
  // not compared).
  static bool ChangedSinceScan(const tree::Node& node, const filesystem::FileInfo& now) {
    tree::Node fresh;
    fresh.buildAttrHash(now);
    if (fresh.AttrHash != node.AttrHash) return true;
    if (node.Type == filesystem::FileType::FILE_DIRECTORY) return false;
    fresh.buildFileHash(now);
    return fresh.DataHash != node.DataHash;
  }

  // Invalidate and Exclude first let out what was read before (so a failure is reported and a
  // withdrawal queued in read order); ...Now is for the follow-ups, which run in that order.
  void Invalidate(tree::Node& node) {
    (void)hasher_.Flush();
    InvalidateNow(node);
  }
  void InvalidateNow(tree::Node& node) {
    std::lock_guard guard(lock_);
    node.Invalidate();
  }

  // Reports a file left out of this backup and marks it changed for the next one.
  void Exclude(tree::Node& node, base::Status err) {
    (void)hasher_.Flush();
    ExcludeNow(node, std::move(err));
  }
  void ExcludeNow(tree::Node& node, base::Status err) {
    (void)errs_.Send(ctx_, std::move(err));  // fails only when the attempt ends
    InvalidateNow(node);
    CheckAvailable();
  }

  void CheckAvailable() {
    if (fs_->IsAvailable()) return;
    log::Warn("Filesystem is not available, backup attempt will restart");
    cancel_attempt_(base::Status::FromKind(ErrAttemptFilesystemUnavailable));
  }

  const base::Context ctx_;
  tree::VolumeTreeIndex& index_;
  const std::shared_ptr<filesystem::Filesystem> fs_;
  ErrorQueue& errs_;
  const base::CancelFunc cancel_attempt_;
  TreeLock& lock_;
  const std::shared_ptr<ReadQueue> out_;
  // Last: its workers stop before the rest of the stage goes.
  tree::ParallelBlockHasher hasher_;
};

}  // namespace

std::shared_ptr<ReadQueue> createReadPipe(const base::Context& ctx, base::TaskGroup& wg,
                                          tree::VolumeTreeIndex& treeProvider,
                                          std::shared_ptr<filesystem::Filesystem> volumeReader,
                                          ErrorQueue& errs, base::CancelFunc cancelAttempt,
                                          std::vector<tree::Change> changes, TreeLock& lock) {
  auto out = std::make_shared<ReadQueue>(kReadQueueSize);
  auto stage = std::make_shared<ReadStage>(ctx, treeProvider, std::move(volumeReader), errs,
                                           std::move(cancelAttempt), lock, out);
  internal::GoStage(wg, out, [stage, changes = std::move(changes)] { stage->Run(changes); });
  return out;
}

}  // namespace agent::tasks
