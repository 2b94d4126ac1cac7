#include "pkg/agent/tasks/restorer.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <stop_token>
#include <string>
#include <utility>

#include "pkg/common/call_context.h"
#include "pkg/common/utf8check.h"
#include "pkg/datatransport/download.h"
#include "pkg/sinkkit/log/log.h"
#include "pkg/sinkkit/stream_timeout.h"
#include "pkg/tree/parallel_hash.h"

namespace agent::tasks {
namespace {

namespace dt = datatransport;
namespace log = sinkkit::log;

using DownloadStream = sinkkit::StreamerDrainer<dt::DownloadFilesRequest, dt::DownloadFilesReply>;

google::protobuf::Timestamp ToTimestamp(const base::Time& t) {
  google::protobuf::Timestamp ts;
  ts.set_seconds(t.Unix());
  ts.set_nanos(t.Nanosecond());
  return ts;
}

base::Status Violation(std::string message) {
  return base::Status::FromKind(kErrRestoreProtocol, std::move(message));
}

// What the attempt knows of each entry of the latest file list.
struct EntryInfo {
  std::optional<std::string> target;  // none: refused
  uint64_t target_size = 0;           // when the target exists
  bool target_exists = false;
  bool requested = false;
  bool blocking = false;
  bool cut_marked = false;  // a longer target has been handed over to be cut
  bool refused = false;     // a block of it broke the exchange: nothing more is written for it
  uint64_t unsettled = 0;   // blocks of a block-mode entry not yet matched, copied or received
};

class Attempt {
 public:
  Attempt(const base::Context& ctx, const RestorerDeps& deps)
      : deps_(deps), run_(deps.run), req_(deps.run.request), batches_(run_.fileCounter.load()) {
    std::tie(ctx_, cancel_) = base::WithCancel(ctx);
  }

  base::Status Run();

 private:
  base::Status Open();
  base::Status Receive();
  base::Status OnFileReply(dt::DownloadFilesReply::FileReply reply);
  void OnStatsReply(const dt::DownloadFilesReply::StatsReply& reply);
  base::Status OnBlockReply(const dt::DownloadFilesReply::BlockReply& reply);
  base::Status OnDataReply(dt::DownloadFilesReply::DataReply reply);
  // The entry a block of a hash (`hash` true) or data reply names, after every check; nullptr
  // with OK for a refused entry, whose blocks are dropped.
  base::Result<const dt::File*> Check(const dt::Block& block, bool hash) const;
  // The entries of a reply's blocks after every check, in the blocks' order; nullptr for a block
  // that is dropped. A block that breaks the exchange is logged and refuses its entry (handed to
  // the writers, counted once) or, naming none, is counted itself; past kRestoreMaxViolations in
  // this attempt the attempt ends with kErrRestoreProtocol.
  base::Result<std::vector<const dt::File*>> Admit(
      const google::protobuf::RepeatedPtrField<dt::Block>& blocks, bool hash);
  uint64_t SizeAt(const std::string& path) const;
  // One more block of the entry at `index` matched, was copied or arrived.
  void Settle(uint64_t index);
  // True when no entry before the one at `index` still waits for blocks: the writers may then
  // apply the metadata of the entries before it.
  bool MetadataMayPass(uint64_t index) const {
    return unsettled_.empty() || *unsettled_.begin() >= index;
  }

  const RestorerDeps& deps_;
  RestoreRunState& run_;
  const RestoreRequest& req_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  dt::DownloadBatches batches_;
  std::vector<EntryInfo> entries_;
  uint64_t violations_ = 0;
  std::set<uint64_t> unsettled_;  // block-mode entries of the latest list still waiting for blocks
  std::unique_ptr<AttemptWriters> writers_;
  std::optional<BlockComparer> target_cmp_;
  std::optional<BlockComparer> source_cmp_;
  std::unique_ptr<tree::ParallelBlockHasher> hasher_;  // made by the first block reply
  std::shared_ptr<grpc::ClientContext> call_;
  std::unique_ptr<dt::DataStorage_DownloadFilesClient> opened_;
  std::unique_ptr<DownloadStream> stream_;
};

base::Status Attempt::Run() {
  std::shared_ptr<const data::RestoreState> resume = run_.point.Load();
  run_.totalProgress = resume != nullptr ? resume->Progress + resume->Offset : 0;

  writers_ = deps_.writers(run_, deps_.fs);
  target_cmp_ = makeHashBlockFunc(req_, false, deps_.fs);
  source_cmp_ = makeHashBlockFunc(req_, true, deps_.fs);

  base::Status result;
  {
    // The end of the attempt's context cancels the call even where no stream operation runs.
    std::optional<std::stop_callback<std::function<void()>>> on_end;
    result = Open();
    if (result.ok()) {
      on_end.emplace(ctx_.StopToken(),
                     std::function<void()>([call = call_] { call->TryCancel(); }));
      result = Receive();
    }
    cancel_();
  }
  writers_->Wait();
  (void)source_cmp_->Close();  // read-only handles: nothing to lose
  (void)target_cmp_->Close();
  if (base::Status s = writers_->Close(); !s.ok()) {
    log::Warn("Failed to close restored file", "error", s);
  }
  stream_.reset();
  opened_.reset();
  return result;
}

base::Status Attempt::Open() {
  std::shared_ptr<const data::RestoreState> resume = run_.point.Load();
  const base::Context token_ctx = common::AddStorageTokenToContext(ctx_, run_.storageToken.Load());
  call_ = std::make_shared<grpc::ClientContext>();
  if (const common::Metadata* md = common::OutgoingMetadata(token_ctx); md != nullptr) {
    for (const auto& [k, v] : *md) call_->AddMetadata(k, v);
  }
  base::Result<std::unique_ptr<dt::DataStorage_DownloadFilesClient>> opened =
      deps_.storage.DownloadFiles(call_);
  if (!opened.ok()) return base::Wrap(opened.status(), "failed to create download stream");
  opened_ = std::move(*opened);
  deps_.status.SetState(status::StateRestoreRunning);
  auto raw = opened_->TakeRaw();
  if (raw == nullptr) {
    return base::Wrap(base::Status::FromKind(base::kInternal, "stream already taken"),
                      "failed to create download stream");
  }
  stream_ = sinkkit::NewClientTimeoutStream<dt::DownloadFilesRequest, dt::DownloadFilesReply>(
      ctx_, call_, std::move(raw),
      {sinkkit::WithStreamSendTimeout(kRestoreStreamTimeout),
       sinkkit::WithStreamRecvTimeout(kRestoreStreamTimeout)});

  dt::DownloadFilesRequest::FileSelection sel;
  sel.set_asset_id(req_.AgentID);
  sel.set_backup_uuid(req_.BackupID);
  sel.set_key(req_.EncryptionKey);
  for (const auto& i : req_.Inclusions) sel.add_includes(i);
  for (const auto& x : req_.Exclusions) sel.add_excludes(x);
  sel.set_skip_requesting(req_.DisableRequesting);
  if (resume != nullptr && !resume->Path.empty()) {
    log::Debug("Requesting restore fast-forward", "path", resume->Path, "offset", resume->Offset);
    sel.mutable_last_file()->set_path(resume->Path);
    sel.mutable_last_file()->set_offset(resume->Offset);
  }
  const dt::DownloadFilesRequest first = dt::NewSelectionRequest(
      std::move(sel), dt::BackupRange{.first = ToTimestamp(req_.FirstBackupTime),
                                      .last = ToTimestamp(req_.LastBackupTime)});
  base::Status s = common::CheckUTF8Strings(first);
  if (s.ok()) s = stream_->Send(first);
  if (!s.ok()) return base::Wrap(s, "failed to send selections request");
  return base::OkStatus();
}

base::Status Attempt::Receive() {
  for (;;) {
    log::Trace("Receiving a message from restore stream");
    base::Result<dt::DownloadFilesReply> reply = stream_->Recv();
    if (!reply.ok()) {
      if (base::Is(reply.status(), base::kEndOfStream)) {
        log::Trace("Got restore stream EOF");
        writers_->flushMetadata(ctx_, batches_.current());
        writers_->Wait();
        return base::OkStatus();
      }
      return base::Wrap(reply.status(), "failed to receive reply from gRPC stream");
    }
    if (ctx_.Done()) return ctx_.Err();
    switch (reply->content_case()) {
      case dt::DownloadFilesReply::kFileReply:
        RETURN_IF_ERROR(OnFileReply(std::move(*reply->mutable_file_reply())));
        break;
      case dt::DownloadFilesReply::kStatsReply:
        OnStatsReply(reply->stats_reply());
        break;
      case dt::DownloadFilesReply::kBlockReply:
        RETURN_IF_ERROR(OnBlockReply(reply->block_reply()));
        break;
      case dt::DownloadFilesReply::kDataReply:
        RETURN_IF_ERROR(OnDataReply(std::move(*reply->mutable_data_reply())));
        break;
      default:
        break;
    }
  }
}

uint64_t Attempt::SizeAt(const std::string& path) const {
  base::Result<filesystem::FileInfo> info =
      deps_.fs.GetFileMetadata(path, filesystem::MetadataStat);
  return info.ok() ? info->Size : 0;
}

base::Status Attempt::OnFileReply(dt::DownloadFilesReply::FileReply reply) {
  log::Trace("Received file reply", "files", reply.files_size());
  // The new list is answered first, so that the storage service prepares its data while the
  // writers finish the previous list; the writers still get that list's metadata before any block
  // of the new one.
  const std::shared_ptr<const FileList> previous = batches_.current();
  const std::shared_ptr<const FileList> list = batches_.Start(std::move(reply));

  entries_.assign(list->size(), EntryInfo{});
  unsettled_.clear();
  dt::DownloadFilesRequest answer;
  auto* files = answer.mutable_file_request();
  for (size_t i = 0; i < list->size(); ++i) {
    const dt::File& f = (*list)[i];
    EntryInfo& e = entries_[i];
    base::Result<std::string> target = getRestoredFilePath(req_, f);
    if (!target.ok()) {
      log::Warn("Refusing restore entry", "path", backedUpPath(f), "error", target.status());
      run_.errorCount.fetch_add(1);
      continue;
    }
    e.target = std::move(*target);
    if (!dt::IsRequested(f) || req_.DisableRequesting) continue;
    e.requested = true;
    const std::string path = backedUpPath(f);
    // The sizes on disk matter only to an entry that some local copy could put in block mode.
    if (dt::WantsBlockHashes(f.size(), UINT64_MAX)) {
      uint64_t local = path == *e.target ? 0 : SizeAt(path);
      if (base::Result<filesystem::FileInfo> info =
              deps_.fs.GetFileMetadata(*e.target, filesystem::MetadataStat);
          info.ok()) {
        e.target_exists = true;
        e.target_size = info->Size;
        local = std::max(local, info->Size);
      }
      e.blocking = dt::WantsBlockHashes(f.size(), local);
      if (e.blocking) {
        e.unsettled = (f.size() + kRestoreBlockSize - 1) / kRestoreBlockSize;
        unsettled_.insert(i);
      }
    }
    log::Trace("Requesting file", "path", path, "blocking", e.blocking);
    auto* r = files->add_files();
    r->set_file(static_cast<uint32_t>(i));
    r->set_block(e.blocking);
  }
  base::Status sent;
  if (!req_.DisableRequesting) {
    log::Trace("Requesting files", "files", files->files_size());
    sent = stream_->Send(answer);
  }
  writers_->flushMetadata(ctx_, previous);
  run_.fileCounter.fetch_add(previous->size());
  if (!sent.ok()) return base::Wrap(sent, "failed to send files request");
  return base::OkStatus();
}

void Attempt::Settle(uint64_t index) {
  EntryInfo& e = entries_[index];
  if (e.unsettled > 0 && --e.unsettled == 0) unsettled_.erase(index);
}

void Attempt::OnStatsReply(const dt::DownloadFilesReply::StatsReply& reply) {
  run_.totalRestoreFiles = reply.total_files();
  run_.totalRestoreSize = reply.total_size();
  log::Trace("Received restore stats", "total_files", reply.total_files(), "total_size_bytes",
             reply.total_size());
}

base::Result<const dt::File*> Attempt::Check(const dt::Block& block, bool hash) const {
  base::Result<const dt::File*> named = batches_.FileOf(block);
  if (!named.ok()) return Violation(named.status().message());
  const dt::File* file = *named;
  const EntryInfo& e = entries_[block.syn()];
  if (!e.target) return nullptr;
  const std::string path = backedUpPath(*file);
  if (!dt::IsRequested(*file)) {
    return Violation(fmt::format("block for {:?}, which has no data", path));
  }
  if (hash && !e.blocking) {
    return Violation(fmt::format("block hash for {:?}, which was not asked for by block", path));
  }
  if (block.offset() % kRestoreBlockSize != 0) {
    return Violation(fmt::format("block of {:?} at offset {}, off the {}-byte grid", path,
                                 block.offset(), kRestoreBlockSize));
  }
  if (hash ? block.offset() >= file->size()
           : block.data().size() > kRestoreBlockSize ||
                 block.offset() + block.data().size() > file->size()) {
    return Violation(
        fmt::format("block of {:?} at offset {} with {} bytes, past its size {} or "
                    "longer than a block",
                    path, block.offset(), block.data().size(), file->size()));
  }
  if (e.refused) return nullptr;
  return file;
}

base::Result<std::vector<const dt::File*>> Attempt::Admit(
    const google::protobuf::RepeatedPtrField<dt::Block>& blocks, bool hash) {
  std::vector<const dt::File*> owners(blocks.size(), nullptr);
  for (int i = 0; i < blocks.size(); ++i) {
    const dt::Block& b = blocks[i];
    base::Result<const dt::File*> f = Check(b, hash);
    if (f.ok()) {
      owners[i] = *f;
      continue;
    }
    log::Warn("Refusing a restore block that breaks the download exchange", "error", f.status());
    if (b.syn() < entries_.size()) {
      if (!entries_[b.syn()].refused) {
        entries_[b.syn()].refused = true;
        entries_[b.syn()].unsettled = 0;
        unsettled_.erase(b.syn());
        writers_->refuseEntry(ctx_, batches_.current(), b.syn());
      }
    } else {
      run_.errorCount.fetch_add(1);
    }
    if (++violations_ > kRestoreMaxViolations) {
      return Violation(fmt::format("{} blocks broke the download exchange", violations_));
    }
  }
  // Blocks of an entry refused by a later block of the same reply are dropped too.
  for (int i = 0; i < blocks.size(); ++i) {
    if (owners[i] != nullptr && entries_[blocks[i].syn()].refused) owners[i] = nullptr;
  }
  return owners;
}

base::Status Attempt::OnBlockReply(const dt::DownloadFilesReply::BlockReply& reply) {
  log::Trace("Received block reply", "blocks", reply.blocks_size());
  if (req_.DisableRequesting) {
    log::Trace("Block reply with requesting disabled is no-op");
    return base::OkStatus();
  }
  ASSIGN_OR_RETURN(const std::vector<const dt::File*> owners, Admit(reply.blocks(), true));
  std::vector<dt::Block> local;
  uint64_t local_bytes = 0;
  std::vector<uint32_t> wanted;
  if (hasher_ == nullptr) hasher_ = std::make_unique<tree::ParallelBlockHasher>();
  const BlockVerdicts verdicts{
      .at_target =
          [&](int i) {
            const dt::Block& b = reply.blocks(i);
            const dt::File* f = owners[i];
            const std::string path = backedUpPath(*f);
            log::Trace("Local block is equal to remote", "path", path, "offset", b.offset(), "size",
                       kRestoreBlockSize);
            run_.updateProgress(path, kRestoreBlockSize);
            Settle(b.syn());
            EntryInfo& e = entries_[b.syn()];
            if (e.target_size > f->size() && !e.cut_marked) {
              // No block of this file may need writing, so nothing would open it: hand over an
              // empty block, which opens the target and cuts it to the backed-up size.
              e.cut_marked = true;
              dt::Block cut;
              cut.set_syn(b.syn());
              cut.set_offset(b.offset() + kRestoreBlockSize);
              local.push_back(std::move(cut));
            }
          },
      .at_source =
          [&](int i, std::string data) {
            const dt::Block& b = reply.blocks(i);
            if (local_bytes + data.size() > kRestoreCopyHandOver) {
              // Hand over what is gathered before this block: what stays in `local` ends with
              // the same block as it would without the pieces, so the last hand-over applies the
              // metadata.
              writers_->restoreBlocks(ctx_, batches_.current(), std::move(local), false);
              local.clear();
              local_bytes = 0;
            }
            local_bytes += data.size();
            log::Trace("Local alternate block is equal to remote", "path", backedUpPath(*owners[i]),
                       "offset", b.offset(), "size", data.size());
            dt::Block copy;
            copy.set_syn(b.syn());
            copy.set_offset(b.offset());
            copy.set_data(std::move(data));
            local.push_back(std::move(copy));
            Settle(b.syn());
          },
      .fetch =
          [&](int i) {
            log::Trace("Requesting block", "path", backedUpPath(*owners[i]), "offset",
                       reply.blocks(i).offset());
            wanted.push_back(static_cast<uint32_t>(i));
          }};
  CompareBlocks(*hasher_, *target_cmp_, *source_cmp_, reply.blocks(), owners, verdicts);
  const bool applyMetadata =
      wanted.empty() && (local.empty() || MetadataMayPass(local.back().syn()));
  writers_->restoreBlocks(ctx_, batches_.current(), std::move(local), applyMetadata);
  log::Trace("Requesting data", "blocks", wanted.size());
  if (base::Status s = stream_->Send(dt::NewBlockRequest(std::move(wanted))); !s.ok()) {
    return base::Wrap(s, "failed to send files request");
  }
  return base::OkStatus();
}

base::Status Attempt::OnDataReply(dt::DownloadFilesReply::DataReply reply) {
  log::Trace("Received data reply", "blocks", reply.data_size());
  ASSIGN_OR_RETURN(const std::vector<const dt::File*> owners, Admit(reply.data(), false));
  std::vector<dt::Block> blocks;
  blocks.reserve(reply.data_size());
  for (int i = 0; i < reply.data_size(); ++i) {
    if (owners[i] == nullptr) continue;  // refused entry or block: nothing is written for it
    if (entries_[reply.data(i).syn()].blocking) Settle(reply.data(i).syn());
    blocks.push_back(std::move(*reply.mutable_data(i)));
  }
  // The metadata of a block-mode entry waits until all its blocks are written, also when the
  // data of an entry after it comes first.
  const bool applyMetadata = blocks.empty() || MetadataMayPass(blocks.back().syn());
  writers_->restoreBlocks(ctx_, batches_.current(), std::move(blocks), applyMetadata);
  return base::OkStatus();
}

}  // namespace

BlockComparer makeHashBlockFunc(const RestoreRequest& req, bool source,
                                filesystem::Filesystem& fs) {
  return BlockComparer(req, source, fs);
}

bool BlockComparer::Read(const dt::File& file, const dt::Block& block, std::string& into) {
  // Without a target folder the backed-up path is the target: nothing more to compare with.
  if (source_ && !request_.Base) return false;
  if (syn_ != static_cast<int64_t>(file.syn())) {
    file_.reset();  // read-only
    syn_ = static_cast<int64_t>(file.syn());
    base::Result<std::unique_ptr<filesystem::FileReader>> opened = [&] {
      if (source_) {
        path_ = backedUpPath(file);
      } else {
        base::Result<std::string> target = getRestoredFilePath(request_, file);
        if (!target.ok())
          return base::Result<std::unique_ptr<filesystem::FileReader>>(target.status());
        path_ = *target;
      }
      log::Trace("Opening file for blocking", "path", path_);
      // As the views read: no final link followed, a pipe or a device never waited for.
      return fs_->ReadFile(path_);
    }();
    if (!opened.ok()) {
      log::Trace("Blocking restore file is not available", "path", path_, "error", opened.status());
      return false;
    }
    file_ = std::move(*opened);
  }
  if (file_ == nullptr) return false;
  into.resize(kRestoreBlockSize);
  base::Result<size_t> n =
      file_->ReadAt(into.data(), into.size(), static_cast<int64_t>(block.offset()));
  if (!n.ok() || *n < into.size()) {
    log::Warn("Failed to read from blocking file", "path", path_, "error",
              n.ok() ? base::Status::FromKind(base::kEndOfStream, "unexpected EOF") : n.status());
    file_.reset();  // read-only
    return false;
  }
  return true;
}

base::Status BlockComparer::Close() {
  std::unique_ptr<filesystem::FileReader> f = std::move(file_);
  return f != nullptr ? f->Close() : base::OkStatus();
}

void CompareBlocks(tree::ParallelBlockHasher& hasher, BlockComparer& target, BlockComparer& source,
                   const google::protobuf::RepeatedPtrField<dt::Block>& blocks,
                   const std::vector<const dt::File*>& files, const BlockVerdicts& verdicts) {
  // Buffers back from hashing, read into again: at most the hasher's window of them.
  std::vector<std::string> spare;
  auto buffer = [&spare] {
    std::string b;
    if (!spare.empty()) {
      b = std::move(spare.back());
      spare.pop_back();
    }
    return b;
  };
  // Hashes the bytes read for block i from `path`; `then` learns whether they equal the remote
  // block and gets them back. Every follow-up runs on this thread, in the order queued.
  auto queue = [&hasher, &blocks](int i, std::string data, const std::string& path,
                                  std::function<void(bool, std::string)> then) {
    const dt::Block& b = blocks[i];
    auto matches = [&b, path](const base::Result<tree::NodeHash>& hash) {
      if (!hash.ok()) {
        log::Warn("Failed to hash block", "path", path, "offset", b.offset(), "error",
                  hash.status());
        return false;
      }
      return b.data().size() == hash->size() &&
             std::memcmp(b.data().data(), hash->data(), hash->size()) == 0;
    };
    base::Status queued =
        hasher.Hash(static_cast<int64_t>(b.offset()), std::move(data),
                    [matches, then](base::Result<tree::NodeHash> hash, std::string bytes) {
                      then(matches(hash), std::move(bytes));
                      return true;
                    });
    if (!queued.ok()) {
      (void)matches(base::Result<tree::NodeHash>(queued));
      (void)hasher.Then([then] {
        then(false, std::string());
        return true;
      });
    }
  };

  // First the target copies, all of them: which blocks differ there decides what is read at the
  // backed-up path.
  std::vector<char> same(files.size(), 0);
  for (int i = 0; i < blocks.size(); ++i) {
    if (files[i] == nullptr) continue;
    std::string data = buffer();
    if (!target.Read(*files[i], blocks[i], data)) {
      spare.push_back(std::move(data));
      continue;
    }
    queue(i, std::move(data), target.path(), [&same, &spare, i](bool match, std::string bytes) {
      same[i] = match;
      spare.push_back(std::move(bytes));
    });
  }
  (void)hasher.Flush();

  // Then every block's verdict in order, with the blocks that differ at the target compared with
  // the backed-up path on the way.
  for (int i = 0; i < blocks.size(); ++i) {
    if (files[i] == nullptr) continue;
    if (same[i]) {
      (void)hasher.Then([&verdicts, i] {
        verdicts.at_target(i);
        return true;
      });
      continue;
    }
    std::string data = buffer();
    if (!source.Read(*files[i], blocks[i], data)) {
      spare.push_back(std::move(data));
      (void)hasher.Then([&verdicts, i] {
        verdicts.fetch(i);
        return true;
      });
      continue;
    }
    queue(i, std::move(data), source.path(), [&verdicts, &spare, i](bool match, std::string bytes) {
      if (match) {
        verdicts.at_source(i, std::move(bytes));
      } else {
        spare.push_back(std::move(bytes));
        verdicts.fetch(i);
      }
    });
  }
  (void)hasher.Flush();
}

base::Status restorer(const base::Context& ctx, const RestorerDeps& deps) {
  Attempt attempt(ctx, deps);
  return attempt.Run();
}

}  // namespace agent::tasks
