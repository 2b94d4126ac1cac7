#include "pkg/tree/block.h"

#include <memory>
#include <string>

#include "pkg/tree/change.h"

namespace tree {
namespace {

// The cause's text follows the kind; only the kind is matched by callers.
base::Status WriterError(const base::Status& cause) {
  return base::Status::FromKind(kErrWriter,
                                std::string(kErrWriter.text()) + ": " + cause.message());
}

}  // namespace

base::Status CheckBlockBounds(int64_t offset, size_t size) {
  if (offset % NODE_BLOCK_SIZE != 0) {
    return base::Status::FromKind(base::kInvalidArgument,
                                  "provided block offset doesn't match HASH_BLOCK_SIZE");
  }
  if (size > static_cast<size_t>(NODE_BLOCK_SIZE)) {
    return base::Status::FromKind(base::kInvalidArgument,
                                  "provided block size doesn't match HASH_BLOCK_SIZE");
  }
  return base::OkStatus();
}

base::Result<NodeHash> HashBlock(int64_t offset, std::string_view data) {
  RETURN_IF_ERROR(CheckBlockBounds(offset, data.size()));
  return NodeHashOf(data);
}

base::Result<Block> CreateBlock(std::shared_ptr<Node> node, int64_t offset, std::string_view data) {
  if (node == nullptr) {
    return base::Status::FromKind(base::kInvalidArgument, "provided node is nil");
  }
  ASSIGN_OR_RETURN(NodeHash hash, HashBlock(offset, data));
  return Block{.Node = std::move(node),
               .Offset = offset,
               .Size = static_cast<int32_t>(data.size()),
               .Hash = hash,
               .Data = data};
}

std::pair<size_t, base::Status> FileCopySource::Read(char* buf, size_t n) {
  // Fill the whole buffer unless the file ends: every read but the last is then a full block,
  // so a short read from the kernel cannot shift later blocks off their fixed offsets.
  size_t got = 0;
  while (got < n) {
    base::Result<size_t> r = file_.Read(buf + got, n - got);
    if (!r.ok()) return {got, r.status()};
    if (*r == 0) return {got, base::Status::FromKind(base::kEndOfStream)};
    got += *r;
  }
  return {got, base::OkStatus()};
}

std::pair<int64_t, base::Status> WriterCopyDestination::Write(std::string_view data) {
  base::Status s = w_.Write(data);
  if (!s.ok()) return {0, s};
  return {static_cast<int64_t>(data.size()), base::OkStatus()};
}

CopyResult CopyBlocksWithProgress(const base::Context& ctx, CopyDestination& dst, CopySource& src,
                                  const CopyProgressFunc& progress) {
  // Not zeroed: only what a read filled is used, and zeroing a block's worth per file is most of
  // the work of copying a small one.
  const auto buf = std::make_unique_for_overwrite<char[]>(NODE_BLOCK_SIZE);
  CopyResult res;
  for (;;) {
    if (ctx.Done()) {
      res.status = CanceledError();
      return res;
    }
    auto [n, read_err] = src.Read(buf.get(), NODE_BLOCK_SIZE);
    if (n > static_cast<size_t>(NODE_BLOCK_SIZE)) n = NODE_BLOCK_SIZE;
    if (n > 0) {
      auto [w, write_err] = dst.Write(std::string_view(buf.get(), n));
      if (w < 0 || w > static_cast<int64_t>(n)) {
        w = 0;
        if (write_err.ok()) write_err = base::Status::FromKind(kErrInvalidWrite);
      }
      if (progress && w > 0) progress(w);
      res.written += w;
      if (!write_err.ok()) {
        res.status = WriterError(write_err);
        return res;
      }
      if (w != static_cast<int64_t>(n)) {
        res.status = WriterError(base::Status::FromKind(kErrShortWrite));
        return res;
      }
    }
    if (!read_err.ok()) {
      if (base::Is(read_err, base::kEndOfStream)) return res;
      res.status = base::Status::FromKind(
          kErrReader, std::string(kErrReader.text()) + ": " + read_err.message());
      return res;
    }
  }
}

CopyResult CopyBlocks(const base::Context& ctx, CopyDestination& dst, CopySource& src) {
  return CopyBlocksWithProgress(ctx, dst, src, nullptr);
}

}  // namespace tree
