// Data blocks: file content is sent and compared in blocks of NODE_BLOCK_SIZE (256 KiB) at fixed
// offsets, the last block of a file holding the rest. The tracking index keeps each block's MD5 so
// that a modified file sends only the blocks whose hash changed.
#ifndef ORVEL_PKG_TREE_BLOCK_H_
#define ORVEL_PKG_TREE_BLOCK_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "pkg/base/context.h"
#include "pkg/base/io.h"
#include "pkg/base/status.h"
#include "pkg/filesystem/filesystem.h"
#include "pkg/tree/node.h"

namespace tree {

struct Block {
  std::shared_ptr<tree::Node> Node;  // the file the block belongs to
  int64_t Offset = 0;                // a multiple of NODE_BLOCK_SIZE
  int32_t Size = 0;                  // number of data bytes
  NodeHash Hash{};                   // MD5 of the data
  std::string_view Data;             // the caller's buffer; nothing is copied
};

// Errors of the copy loop. A kErrWriter or kErrReader error reads "writer error: <cause's text>";
// only the kind is kept, not the cause's.
inline constexpr base::Kind kErrReader{"reader error"};
inline constexpr base::Kind kErrWriter{"writer error"};
inline constexpr base::Kind kErrInvalidWrite{"invalid write result"};
inline constexpr base::Kind kErrShortWrite{"short write"};

// Fails when a block at `offset` of `size` bytes is off the block grid, with HashBlock's errors.
base::Status CheckBlockBounds(int64_t offset, size_t size);

// MD5 of a block's data. Fails when the offset is not a multiple of NODE_BLOCK_SIZE ("provided
// block offset doesn't match HASH_BLOCK_SIZE") or the data is longer than a block ("provided block
// size doesn't match HASH_BLOCK_SIZE"). Empty data gives the MD5 of empty input. Thread-safe.
base::Result<NodeHash> HashBlock(int64_t offset, std::string_view data);

// The block of `node` at `offset` over `data` (not copied). Fails with "provided node is nil"
// without a node, or with HashBlock's error.
base::Result<Block> CreateBlock(std::shared_ptr<Node> node, int64_t offset, std::string_view data);

// The source of a copy. Read fills up to `n` bytes and returns how many; at the end of the input
// it returns the error base::kEndOfStream (possibly together with the last bytes). Bytes returned
// together with an error are used before the error is.
class CopySource {
 public:
  virtual ~CopySource() = default;
  virtual std::pair<size_t, base::Status> Read(char* buf, size_t n) = 0;
};

// The destination of a copy. Write returns how many bytes it took (which may be fewer than
// offered) and an error when it failed.
class CopyDestination {
 public:
  virtual ~CopyDestination() = default;
  virtual std::pair<int64_t, base::Status> Write(std::string_view data) = 0;
};

// A file of a view as a copy source (a read of 0 bytes is the end of the input). Each Read fills
// the buffer completely unless the file ends first.
class FileCopySource final : public CopySource {
 public:
  explicit FileCopySource(filesystem::FileReader& file) : file_(file) {}
  std::pair<size_t, base::Status> Read(char* buf, size_t n) override;

 private:
  filesystem::FileReader& file_;
};

// A writer that takes all of its input or fails, as a copy destination.
class WriterCopyDestination final : public CopyDestination {
 public:
  explicit WriterCopyDestination(base::Writer& w) : w_(w) {}
  std::pair<int64_t, base::Status> Write(std::string_view data) override;

 private:
  base::Writer& w_;
};

struct CopyResult {
  int64_t written = 0;
  base::Status status;
};

// Called with the bytes taken by each write that took more than none.
using CopyProgressFunc = std::function<void(int64_t written)>;

// Copies `src` into `dst` through one buffer of NODE_BLOCK_SIZE bytes, reading at most one block
// at a time and checking `ctx` before every read. Returns the bytes written and:
//   - OK at the end of the input;
//   - the cancellation error (kCanceled, also after a deadline) when `ctx` ended;
//   - "writer error: <cause>" (kErrWriter) for a failed write, or with kErrInvalidWrite for a
//     write that reported a negative count or more than offered, or kErrShortWrite ("short
//     write") for one that took fewer bytes without an error;
//   - "reader error: <cause>" (kErrReader) for a failed read.
// Blocks on the source and the destination.
CopyResult CopyBlocksWithProgress(const base::Context& ctx, CopyDestination& dst, CopySource& src,
                                  const CopyProgressFunc& progress);
CopyResult CopyBlocks(const base::Context& ctx, CopyDestination& dst, CopySource& src);

}  // namespace tree

#endif  // ORVEL_PKG_TREE_BLOCK_H_
