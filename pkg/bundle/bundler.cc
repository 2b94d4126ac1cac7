/*
 * Writes files from a Filesystem as entries of a single zip stream. AddFile adds one file and
 * reports why it could not, while AddFS walks a tree and logs and passes over entries it cannot
 * open. Both end in AddEntry, which writes a header, copies the content in blocks and then calls
 * the completion callback. Data runs from ZipWriter through a BufferedWriter to the output, so the
 * archive is complete only after Close. Failures carry a numeric code that ZipErrorCode can
 * recover from the status.
 */
#include "pkg/bundle/bundler.h"

#include <zlib.h>

#include <fmt/format.h>

#include <vector>

#include "pkg/filesystem/path.h"
#include "pkg/filesystem/walk.h"
#include "pkg/microservice/middleware/logger/logger.h"
#include "pkg/tree/block.h"

namespace bundle {
namespace {

// KindOf hands out the addresses of these constants, so they need static storage.
inline constexpr base::Kind kPathIsDirectory{"error code 1004"};
inline constexpr base::Kind kFileOpenFailed{"error code 1005"};
inline constexpr base::Kind kZipWriteFailed{"error code 1006"};
inline constexpr base::Kind kZipFileHeaderCreateFailed{"error code 1007"};

const base::Kind* KindOf(int code) {
  switch (code) {
    case ErrCodePathIsDirectory:
      return &kPathIsDirectory;
    case ErrCodeFileOpenFailed:
      return &kFileOpenFailed;
    case ErrCodeZipWriteFailed:
      return &kZipWriteFailed;
    case ErrCodeZipFileHeaderCreateFailed:
      return &kZipFileHeaderCreateFailed;
    default:
      return nullptr;
  }
}

class ZipBundler final : public Bundler {
 public:
  explicit ZipBundler(std::shared_ptr<base::Writer> output) {
    auto* buffered = dynamic_cast<BufferedWriter*>(output.get());
    // A caller's buffer that is large enough is used directly, which avoids buffering the same
    // bytes twice. Otherwise the output is wrapped in a new one.
    if (buffered != nullptr && buffered->capacity() >= bufferSize) {
      zipBuf_ = std::static_pointer_cast<BufferedWriter>(output);
    } else {
      zipBuf_ = std::make_shared<BufferedWriter>(std::move(output), bufferSize);
    }
    zipWriter_ = std::make_unique<ZipWriter>(zipBuf_.get(), Z_BEST_SPEED);
  }

  base::Status AddFile(const base::Context& ctx, filesystem::Filesystem& fsys,
                       std::string_view prefix, std::string_view path, bool flatten) override {
    if (path.empty()) return NewZipError(ErrCodePathIsDirectory, "path is a directory");
    auto nonRegular = [&] {
      microservice::middleware::logger::FromContext(ctx)->Error("zip: cannot add non-regular file",
                                                                "path", path);
      return base::Status::Error(fmt::format("zip: cannot add non-regular file {}", path));
    };
    // The view refuses to open links and non-regular files; tell those apart from a file that
    // cannot be opened.
    auto file = fsys.ReadFile(path);
    if (!file.ok()) {
      // The open error alone does not say what the path is, so the metadata decides. If that
      // lookup fails too, the original open error is reported.
      auto existing = fsys.GetFileMetadata(path, filesystem::MetadataStat);
      if (existing.ok() && existing->Type != filesystem::FileType::FILE_FILE) return nonRegular();
      return NewZipError(ErrCodeFileOpenFailed, file.status().message());
    }
    auto info = fsys.GetFileMetadata(path, filesystem::MetadataStat);
    if (!info.ok()) return info.status();
    // The earlier type check runs only when opening failed, so a path that did open is checked
    // here.
    if (info->Type != filesystem::FileType::FILE_FILE) return nonRegular();
    const std::string name =
        filesystem::JoinPath(prefix, flatten ? std::string_view(filesystem::BasePath(path)) : path);
    return AddEntry(ctx, **file, *info, name);
  }

  base::Status AddFS(const base::Context& ctx, filesystem::Filesystem& fsys,
                     std::string_view prefix, std::string_view path, const tree::PathFilter* filter,
                     bool includeEmptyDirectories) override {
    auto log = microservice::middleware::logger::FromContext(ctx);
    const std::string root(path);
    auto skip = [&](const std::string& p, const filesystem::FileInfo& info,
                    const base::Status&) -> base::Status {
      // The starting path is exempt from the filter, so a filter that does not match the root
      // itself cannot end the walk before its contents are seen.
      if (p == root || filter == nullptr) return base::Status();
      const bool folder = info.Type == filesystem::FileType::FILE_DIRECTORY;
      if (filter->IsPathIncluded(p, folder)) return base::Status();
      log->Trace("zip: filtered path", "path", folder && includeEmptyDirectories ? p + "/" : p);
      return base::Status::FromKind(filesystem::SkipFile);
    };
    auto visit = [&](const std::string& p, const filesystem::FileInfo& info,
                     const base::Status& err) -> base::Status {
      if (!err.ok()) {
        // The starting folder itself cannot be read: nothing could be added, so the caller must
        // hear of it.
        if (p == "." || p == root) return err;
        log->Warn("zip: failed to walk entry, skipping", "path", p, "error", err);
        // Returning OK keeps one unreadable entry from failing the whole bundle.
        return base::Status();
      }
      if (p == ".") return base::Status();
      // Regular files marked IsRemote are left out as well, before any attempt to read them.
      if (info.Type != filesystem::FileType::FILE_FILE || info.IsRemote) {
        const bool folder = info.Type == filesystem::FileType::FILE_DIRECTORY;
        log->Trace("zip: cannot add non-regular file", "path",
                   folder && includeEmptyDirectories ? p + "/" : p);
        return base::Status();
      }
      auto file = fsys.ReadFile(p);
      if (!file.ok()) {
        log->Warn("zip: failed to open file, skipping", "path", p, "error", file.status());
        // Nothing has been written for this file yet, so it can be passed over. An error from
        // AddEntry is returned instead, since by then the archive may hold part of the entry.
        return base::Status();
      }
      return AddEntry(ctx, **file, info, filesystem::JoinPath(prefix, p));
    };
    return filesystem::WalkDir(fsys, root, filesystem::MetadataStat, filesystem::WalkPreOrder,
                               filesystem::WalkSortByName, skip, visit);
  }

  base::Status Close() override {
    // The order matters: closing the zip writer still emits the archive's trailing records into
    // the buffer, and the flush then pushes them to the output. The flush runs even if closing
    // failed, but the zip writer's error takes precedence.
    base::Status zs = zipWriter_->Close();
    base::Status bs = zipBuf_->Flush();
    return zs.ok() ? bs : zs;
  }

  void OnFileComplete(OnFileCompleteFunc fn) override { onFileCompleteFn_ = std::move(fn); }
  void OnWrite(OnWriteFunc fn) override { onWriteFn_ = std::move(fn); }

 private:
  base::Status AddEntry(const base::Context& ctx, filesystem::FileReader& file,
                        const filesystem::FileInfo& info, const std::string& name) {
    ZipHeader header;
    header.Name = name;
    header.ModTimeUnixSeconds = FloorSeconds(info.ModTime);
    // Mode and method are the same for every entry; of the file's metadata, only the modification
    // time reaches the header.
    header.UnixMode = 0100666;
    header.Method = 8;
    base::Status s = zipWriter_->CreateHeader(header);
    if (!s.ok()) return NewZipError(ErrCodeZipFileHeaderCreateFailed, s.message());
    auto copied = Copy(ctx, file);
    if (!copied.ok()) return NewZipError(ErrCodeZipWriteFailed, copied.status().message());
    // Reached only after a full copy, so the callback never reports an entry whose content failed.
    if (onFileCompleteFn_) onFileCompleteFn_(name, *copied);
    return base::Status();
  }

  static int64_t FloorSeconds(int64_t ns) {
    int64_t s = ns / 1000000000;
    // Rounds down for times before 1970: -1500000000 ns divides to -1 with a negative remainder,
    // which gives -2.
    if (ns % 1000000000 < 0) --s;
    return s;
  }

  // Copies the file into the current entry in blocks, checking the context before each read.
  base::Result<uint64_t> Copy(const base::Context& ctx, filesystem::FileReader& file) {
    tree::FileCopySource src(file);
    EntryDestination dst(*zipWriter_);
    // The lambda tests onWriteFn_ on each call, so the copy works the same with no callback set.
    tree::CopyResult r = tree::CopyBlocksWithProgress(ctx, dst, src, [this](int64_t n) {
      if (onWriteFn_) onWriteFn_(static_cast<uint64_t>(n));
    });
    if (!r.status.ok()) return r.status;
    return static_cast<uint64_t>(r.written);
  }

  class EntryDestination final : public tree::CopyDestination {
   public:
    explicit EntryDestination(ZipWriter& w) : w_(w) {}
    std::pair<int64_t, base::Status> Write(std::string_view data) override {
      base::Status s = w_.Write(data);
      // ZipWriter reports only a status, so a failed write counts as zero bytes and a successful
      // one as the whole block.
      if (!s.ok()) return {0, s};
      return {static_cast<int64_t>(data.size()), base::Status()};
    }

   private:
    ZipWriter& w_;
  };

  // Declared before zipWriter_, which holds a raw pointer to this buffer; members are destroyed in
  // reverse order, so the buffer outlives the writer.
  std::shared_ptr<BufferedWriter> zipBuf_;
  std::unique_ptr<ZipWriter> zipWriter_;
  OnWriteFunc onWriteFn_;
  OnFileCompleteFunc onFileCompleteFn_;
};

}  // namespace

base::Status NewZipError(int code, std::string_view message) {
  std::string text = fmt::format("error code {}: {}", code, message);
  // An unknown code still yields an error with the same text, but without a kind, so ZipErrorCode
  // finds nothing in it.
  if (const base::Kind* kind = KindOf(code)) return base::Status::FromKind(*kind, std::move(text));
  return base::Status::Error(std::move(text));
}

std::optional<int> ZipErrorCode(const base::Status& s) {
  // The result of KindOf is dereferenced without a null check, so each code listed here must have
  // a case in its switch.
  for (int code : {ErrCodePathIsDirectory, ErrCodeFileOpenFailed, ErrCodeZipWriteFailed,
                   ErrCodeZipFileHeaderCreateFailed}) {
    if (base::Is(s, *KindOf(code))) return code;
  }
  return std::nullopt;
}

base::Result<std::unique_ptr<Bundler>> NewZipBundler(std::shared_ptr<base::Writer> output) {
  return std::unique_ptr<Bundler>(std::make_unique<ZipBundler>(std::move(output)));
}

}  // namespace bundle
