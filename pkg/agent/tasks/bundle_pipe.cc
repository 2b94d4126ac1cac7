#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "pkg/agent/tasks/pipeline.h"
#include "pkg/filesystem/path.h"
#include "pkg/sinkkit/bundler.h"
#include "pkg/sinkkit/helpers.h"
#include "pkg/sinkkit/log/log.h"
#include "pkg/sinkkit/utf8.h"

namespace agent::tasks {

namespace internal {

datatransport::File MakeFileHeader(std::string_view path, tree::ChangeType type,
                                   filesystem::FileInfo&& attr) {
  datatransport::File f;
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    f.set_name(std::string(path));
    f.set_path(".");
  } else {
    f.set_name(std::string(path.substr(slash + 1)));
    f.set_path(filesystem::CleanPath(path.substr(0, slash)));
  }
  f.set_isnormalizedpath(true);
  if (tree::IsDeleted(type)) {
    f.set_isdeleted(true);
    return f;
  }
  f.set_size(attr.Size);
  f.set_mode(attr.Mode);
  f.set_ctime(attr.CreateTime);
  f.set_mtime(attr.ModTime);
  f.set_atime(attr.AccessTime);
  switch (attr.Type) {
    case filesystem::FileType::FILE_DIRECTORY:
      f.set_type(datatransport::DIRECTORY);
      break;
    case filesystem::FileType::FILE_SYMLINK:
      f.set_type(datatransport::SYMLINK);
      break;
    default:
      f.set_type(datatransport::REGULAR);
  }
  f.set_attributes(attr.Attrs);
  f.set_acl(std::move(attr.ACL));
  auto& xattrs = *f.mutable_xattrs();
  for (auto& [name, value] : attr.XAttrs) xattrs[name] = std::move(value);
  f.set_link(std::move(attr.Link));
  f.set_isremote(attr.IsRemote);
  return f;
}

}  // namespace internal

namespace {

namespace log = sinkkit::log;
using Content = datatransport::SendFilesRequest::Content;

// One entry of the open batch: the wire item and, for a regular file's header, withdrawal or
// block, the file's node.
struct Piece {
  Content content;
  std::shared_ptr<tree::Node> file;
};

class BundleStage {
 public:
  BundleStage(base::Context ctx, std::shared_ptr<BundleQueue> out, ErrorQueue& errs,
              std::string agent_id, std::string agent_key, std::string backup_id,
              std::string volume_id, uint64_t backup_size_max)
      : ctx_(std::move(ctx)),
        out_(std::move(out)),
        errs_(errs),
        agent_id_(std::move(agent_id)),
        agent_key_(std::move(agent_key)),
        backup_id_(std::move(backup_id)),
        volume_id_(std::move(volume_id)),
        backup_size_max_(backup_size_max),
        bundler_([this](std::vector<Piece>& batch) { return HandOver(batch); }, SEND_BUNDLE_SIZE) {}

  void Run(ReadQueue& input) {
    for (;;) {
      base::Result<ReadItem> item = input.Recv(ctx_);
      if (!item.ok()) {
        if (!base::Is(item.status(), base::kChanClosed)) return;  // the context ended
        break;
      }
      if (ctx_.Done()) return;
      if (ChangeEx* c = std::get_if<ChangeEx>(&*item)) {
        AddChange(std::move(*c));
      } else {
        AddBlock(std::move(std::get<ReadBlock>(*item)));
      }
    }
    if (pending_.has_value()) content_.emplace_back(std::move(*pending_));
    pending_.reset();
    (void)bundler_.Flush();  // fails only when the context ended; nothing is left to do then
  }

 private:
  void AddChange(ChangeEx item) {
    const tree::Change& change = item.Change;
    const tree::Node& node = *change.Node;
    // Every change gets a header, a folder whose content alone changed too: its times are those
    // of its content, and the image keeps the ones of the backup.
    std::string path = node.Path();
    if (!sinkkit::IsValidUTF8(path)) {
      path = sinkkit::SanitizeUTF8(path);
      log::Warn("File name includes invalid UTF-8 characters, the name will be sanitized", "path",
                path);
      (void)errs_.Send(
          ctx_, backupWarning(base::Status::Error("file has invalid UTF-8 characters - " + path)));
    }
    log::Trace("Bundling changed node", "path", path, "type", filesystem::String(node.Type),
               "change", tree::String(change.Type), "size", sinkkit::ReadableSize(node.Size));
    const bool data_file =
        IsWithdrawal(change.Type) ||
        (!tree::IsDeleted(change.Type) && node.Type == filesystem::FileType::FILE_FILE &&
         !item.Attr.IsRemote && (tree::IsAdded(change.Type) || tree::IsDataChanged(change.Type)));
    Piece piece{.file = data_file ? change.Node : nullptr};
    *piece.content.mutable_file() =
        internal::MakeFileHeader(path, change.Type, std::move(item.Attr));
    const uint64_t size = piece.content.file().ByteSizeLong();
    (void)bundler_.Add(std::move(piece), size);  // fails only when the context ended
    if (pending_.has_value()) content_.emplace_back(std::move(*pending_));
    pending_ = std::move(item.Change);
  }

  void AddBlock(ReadBlock item) {
    tree::Block& block = item.Block;
    log::Trace("Bundling changed block", "path", block.Node->Path(), "offset", block.Offset, "size",
               sinkkit::ReadableSize(item.Data.size()));
    Piece piece{.file = block.Node};
    datatransport::Block* wire = piece.content.mutable_data();
    wire->set_offset(static_cast<uint64_t>(block.Offset));
    wire->set_data(std::move(item.Data));
    const uint64_t size = wire->ByteSizeLong();
    (void)bundler_.Add(std::move(piece), size);  // fails only when the context ended
    content_.emplace_back(std::move(block));
  }

  // Hands the batch on as the next bundle. Fails only when the context ends first; the batch is
  // then left as it was.
  base::Status HandOver(std::vector<Piece>& batch) {
    auto request = std::make_shared<datatransport::SendFilesRequest>();
    request->set_backup_uuid(backup_id_);
    request->set_volume_uuid(volume_id_);
    request->set_key(agent_key_);
    request->set_asset_uuid(agent_id_);
    request->set_backup_size_max(backup_size_max_);
    std::vector<std::shared_ptr<tree::Node>> files;
    const auto note_file = [&files](const std::shared_ptr<tree::Node>& n) {
      if (n != nullptr && (files.empty() || files.back() != n)) files.push_back(n);
    };
    const bool repeated = batch.front().content.has_data();
    // The last header of this request: it must point into `request`, which owns it from now on
    // (the previous request may be gone before the next bundle repeats the header).
    const datatransport::File* last_header = nullptr;
    if (repeated) {
      if (last_header_ == nullptr) {
        return base::Status::FromKind(base::kInternal, "block without file header");
      }
      // The one copy of a header: a bundle that opens with a block repeats its file's header.
      datatransport::File* copy = request->add_content()->mutable_file();
      *copy = *last_header_;
      last_header = copy;
      note_file(last_header_file_);
    }
    std::shared_ptr<tree::Node> last_header_file = last_header_file_;
    request->mutable_content()->Reserve(static_cast<int>(batch.size() + (repeated ? 1 : 0)));
    for (Piece& piece : batch) {
      Content* c = request->add_content();
      *c = std::move(piece.content);
      if (c->has_file()) {
        last_header = &c->file();
        last_header_file = piece.file;
      }
      note_file(piece.file);
    }
    auto bundle = std::make_shared<Bundle>(Bundle{.ID = next_id_,
                                                  .Content = std::move(content_),
                                                  .Serialized = request,
                                                  .Files = std::move(files)});
    log::Trace("Bundle ready", "id", bundle->ID);
    if (!out_->Send(ctx_, bundle).ok()) {
      // Put everything back: the batcher keeps its items when the hand-over fails.
      const int first = repeated ? 1 : 0;
      for (size_t i = 0; i < batch.size(); ++i) {
        batch[i].content = std::move(*request->mutable_content(first + static_cast<int>(i)));
      }
      content_ = std::move(bundle->Content);
      return tree::CanceledError();
    }
    // Keep the header where it is, inside the request, rather than a copy of it.
    last_header_ = std::shared_ptr<const datatransport::File>(request, last_header);
    last_header_file_ = std::move(last_header_file);
    ++next_id_;
    log::Trace("Preparing next bundle", "id", next_id_);
    content_.clear();
    return base::OkStatus();
  }

  const base::Context ctx_;
  const std::shared_ptr<BundleQueue> out_;
  ErrorQueue& errs_;
  const std::string agent_id_, agent_key_, backup_id_, volume_id_;
  const uint64_t backup_size_max_;
  std::optional<tree::Change> pending_;
  std::vector<tree::Item> content_;                         // the open Content list
  std::shared_ptr<const datatransport::File> last_header_;  // the last header handed on
  std::shared_ptr<tree::Node> last_header_file_;  // its node when it describes a file's data
  uint64_t next_id_ = 0;
  sinkkit::Bundler<Piece> bundler_;
};

}  // namespace

std::shared_ptr<BundleQueue> createBundlePipe(const base::Context& ctx, base::TaskGroup& wg,
                                              std::shared_ptr<ReadQueue> input, std::string agentID,
                                              std::string agentKey, std::string backupID,
                                              std::string volumeID, uint64_t backupSizeMax,
                                              ErrorQueue& errs) {
  auto out = std::make_shared<BundleQueue>(kBundleQueueSize);
  auto stage =
      std::make_shared<BundleStage>(ctx, out, errs, std::move(agentID), std::move(agentKey),
                                    std::move(backupID), std::move(volumeID), backupSizeMax);
  internal::GoStage(wg, out, [stage, input = std::move(input)] { stage->Run(*input); });
  return out;
}

}  // namespace agent::tasks
