/*
 * Checks block hashing and the block copy loop against independent references. Hashes of real
 * files read through a view are compared with those of the md5sum command, so the tests need a
 * POSIX shell with tail, head and md5sum. The copy loop is then driven by small in-memory sources
 * and destinations whose read sizes, counts and errors are scripted, and each case checks the
 * returned status together with the bytes counted as written. The fakes record what the loop asked
 * for or handed over, which is how block boundaries become visible.
 */
#include "pkg/tree/block.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "pkg/filesystem/filesystem.h"
#include "testing/util/temp_dir.h"

namespace tree {
namespace {

// Returns the hex MD5 of up to `size` bytes of the file from `offset`; a slice that runs past the
// end of the file is simply shorter. The path is put between single quotes, so it must not contain
// one.
std::string Md5sumOfSlice(const std::string& path, int64_t offset, int64_t size) {
  // tail counts bytes from 1, hence the + 1: offset 262144 becomes "+262145", which skips exactly
  // the first block.
  const std::string cmd = "tail -c +" + std::to_string(offset + 1) + " '" + path + "' | head -c " +
                          std::to_string(size) + " | md5sum";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buf[64] = {};
  // The digest is the first 32 characters of the output; the file name column after it is left
  // unread.
  const size_t n = fread(buf, 1, 32, p);
  pclose(p);
  return std::string(buf, n);
}

// Reads a file through a view in blocks, as the backup does, and hashes each block.
TEST(BlockTest, BlockHashesEqualMd5sumOfTheSameSlices) {
  testing_util::TempDir dir;
  // A fixed seed gives the same file contents on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  auto view = filesystem::CreateRelativeFilesystem(dir.path().string());
  // The sizes sit around the block edges and give 0, 1, 1, 2 and 6 blocks.
  for (int64_t size : {int64_t{0}, int64_t{1}, NODE_BLOCK_SIZE, NODE_BLOCK_SIZE + 1,
                       5 * NODE_BLOCK_SIZE + 12345}) {
    std::string content(static_cast<size_t>(size), '\0');
    for (char& c : content) c = static_cast<char>(rng());
    const std::string name = "f" + std::to_string(size);
    const std::string path = dir.WriteFile(name, content);

    auto file = view->ReadFile(name);
    ASSERT_TRUE(file.ok());
    FileCopySource src(**file);
    // Derives each block's offset from the bytes received so far. A block cut short before the end
    // of the file would put the next offset off the grid, so HashBlock would fail and the copy
    // with it.
    struct Hasher : CopyDestination {
      int64_t offset = 0;
      std::vector<std::pair<int64_t, std::string>> hashes;
      std::pair<int64_t, base::Status> Write(std::string_view data) override {
        auto h = HashBlock(offset, data);
        if (!h.ok()) return {0, h.status()};
        hashes.emplace_back(offset, HashHex(*h));
        offset += static_cast<int64_t>(data.size());
        return {static_cast<int64_t>(data.size()), base::OkStatus()};
      }
    } dst;
    CopyResult r = CopyBlocks(base::Context(), dst, src);
    ASSERT_TRUE(r.status.ok()) << r.status.message();
    EXPECT_EQ(r.written, size);
    // Rounds up to whole blocks: 262145 bytes give (262145 + 262143) / 262144 = 2, and an empty
    // file gives 0, so no write is expected for it.
    ASSERT_EQ(dst.hashes.size(),
              static_cast<size_t>((size + NODE_BLOCK_SIZE - 1) / NODE_BLOCK_SIZE))
        << size;
    for (const auto& [offset, hash] : dst.hashes) {
      EXPECT_EQ(hash, Md5sumOfSlice(path, offset, NODE_BLOCK_SIZE)) << size << "@" << offset;
    }
  }
  // Empty data hashes to the MD5 of nothing.
  EXPECT_EQ(HashHex(*HashBlock(0, "")), "d41d8cd98f00b204e9800998ecf8427e");
}

// A reader that hands out at most a few bytes per call, as a read interrupted by a signal or a
// network file system may: the copy still cuts whole blocks at their fixed offsets.
TEST(BlockTest, ShortReadsStillGiveWholeBlocks) {
  // Once the data is used up, Read returns 0 bytes, which FileCopySource takes as the end of the
  // input.
  struct Trickle : filesystem::FileReader {
    std::string data;
    size_t pos = 0;
    base::Status Close() override { return base::OkStatus(); }
    base::Result<size_t> Read(char* buf, size_t n) override {
      // 4093 does not divide the block size: 64 full reads give 261952 bytes, 192 short of a
      // block, so full reads alone never land on a block boundary.
      const size_t k = std::min({n, size_t{4093}, data.size() - pos});
      std::copy_n(data.data() + pos, k, buf);
      pos += k;
      return k;
    }
    // The copy has to get by with sequential reads; a call here would surface as a reader error.
    base::Result<size_t> ReadAt(char*, size_t, int64_t) override {
      return base::Status::FromKind(base::kUnsupported);
    }
  } file;
  file.data.assign(static_cast<size_t>(2 * NODE_BLOCK_SIZE + 100), 'z');
  FileCopySource src(file);
  struct Sizes : CopyDestination {
    std::vector<size_t> sizes;
    std::pair<int64_t, base::Status> Write(std::string_view data) override {
      sizes.push_back(data.size());
      return {static_cast<int64_t>(data.size()), base::OkStatus()};
    }
  } dst;
  CopyResult r = CopyBlocks(base::Context(), dst, src);
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_EQ(dst.sizes, (std::vector<size_t>{static_cast<size_t>(NODE_BLOCK_SIZE),
                                            static_cast<size_t>(NODE_BLOCK_SIZE), 100}));
}

TEST(BlockTest, HashBlockChecksOffsetAndSize) {
  // Both limits at once: an offset of exactly one block and data of exactly one block are
  // accepted.
  EXPECT_TRUE(HashBlock(NODE_BLOCK_SIZE, std::string(NODE_BLOCK_SIZE, 'x')).ok());
  EXPECT_EQ(HashBlock(100, "x").status().message(),
            "provided block offset doesn't match HASH_BLOCK_SIZE");
  EXPECT_EQ(HashBlock(0, std::string(NODE_BLOCK_SIZE + 1, 'x')).status().message(),
            "provided block size doesn't match HASH_BLOCK_SIZE");
  // Offset and data are valid here, so the error can only come from the missing node.
  EXPECT_EQ(CreateBlock(nullptr, 0, "x").status().message(), "provided node is nil");
  auto arena = NodeArena::Create();
  auto b = CreateBlock(arena->Ref(arena->Add(Node{.Name = "f"})), NODE_BLOCK_SIZE, "abc");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->Size, 3);
  EXPECT_EQ(b->Offset, NODE_BLOCK_SIZE);
  EXPECT_EQ(HashHex(b->Hash), "900150983cd24fb0d6963f7d28e17f72");  // md5("abc")
}

// Serves a string and returns `tail` together with the last bytes, or with 0 bytes when the string
// is empty. `reads` records the sizes asked for, not those delivered.
class StringSource : public CopySource {
 public:
  explicit StringSource(std::string data,
                        base::Status tail = base::Status::FromKind(base::kEndOfStream))
      : data_(std::move(data)), tail_(std::move(tail)) {}
  std::vector<size_t> reads;
  std::pair<size_t, base::Status> Read(char* buf, size_t n) override {
    reads.push_back(n);
    const size_t k = std::min(n, data_.size() - pos_);
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    if (pos_ == data_.size()) return {k, tail_};  // the last bytes come with the end or an error
    return {k, base::OkStatus()};
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  base::Status tail_;
};

// Stores at most `take_at_most` bytes per write. `report` and `fail` change only what is returned,
// so a write can store data and still claim another count or an error.
class LimitedDestination : public CopyDestination {
 public:
  int64_t take_at_most = INT64_MAX;
  // -2 means "not set", which leaves -1 free as a negative count to report.
  int64_t report = -2;  // set: reported count instead of the real one
  base::Status fail;
  std::string got;
  std::pair<int64_t, base::Status> Write(std::string_view data) override {
    const int64_t n = std::min<int64_t>(take_at_most, static_cast<int64_t>(data.size()));
    got.append(data.substr(0, static_cast<size_t>(n)));
    return {report != -2 ? report : n, fail};
  }
};

TEST(CopyBlocksTest, Cases) {
  {
    // Empty source: nothing written, no callback.
    StringSource src("");
    LimitedDestination dst;
    int calls = 0;
    CopyResult r = CopyBlocksWithProgress(base::Context(), dst, src, [&](int64_t) { ++calls; });
    EXPECT_TRUE(r.status.ok());
    EXPECT_EQ(r.written, 0);
    EXPECT_EQ(calls, 0);
  }
  {
    // 600000 bytes: reads of at most one block, a callback per write.
    StringSource src(std::string(600000, 'q'));
    LimitedDestination dst;
    std::vector<int64_t> progress;
    CopyResult r = CopyBlocksWithProgress(base::Context(), dst, src,
                                          [&](int64_t n) { progress.push_back(n); });
    EXPECT_TRUE(r.status.ok());
    EXPECT_EQ(r.written, 600000);
    // 600000 = 2 * 262144 + 75712.
    EXPECT_EQ(progress, (std::vector<int64_t>{262144, 262144, 75712}));
    for (size_t n : src.reads) EXPECT_LE(n, 262144u);
  }
  {
    // Short write without an error.
    StringSource src(std::string(1000, 'q'));
    LimitedDestination dst;
    // Takes 10 of 1000 bytes with an OK status; those 10 still count as written.
    dst.take_at_most = 10;
    CopyResult r = CopyBlocks(base::Context(), dst, src);
    EXPECT_TRUE(base::Is(r.status, kErrWriter));
    EXPECT_EQ(r.status.message(), "writer error: short write");
    EXPECT_EQ(r.written, 10);
  }
  {
    // A write that claims more than it was given counts as nothing.
    StringSource src(std::string(1000, 'q'));
    LimitedDestination dst;
    // The destination stores all 1000 bytes but claims 5000, so the count cannot be used and the
    // total stays 0.
    dst.report = 5000;
    CopyResult r = CopyBlocks(base::Context(), dst, src);
    EXPECT_EQ(r.status.message(), "writer error: invalid write result");
    EXPECT_EQ(r.written, 0);
  }
  {
    // A failing write.
    StringSource src(std::string(1000, 'q'));
    LimitedDestination dst;
    // The error comes with a full count of 1000, so it must be honoured even when no byte is
    // missing.
    dst.fail = base::Status::Error("disk full");
    CopyResult r = CopyBlocks(base::Context(), dst, src);
    EXPECT_EQ(r.status.message(), "writer error: disk full");
  }
  {
    // A failing read: the bytes that came with it are written first.
    StringSource src(std::string(100, 'q'), base::Status::Error("EIO"));
    LimitedDestination dst;
    CopyResult r = CopyBlocks(base::Context(), dst, src);
    EXPECT_TRUE(base::Is(r.status, kErrReader));
    EXPECT_EQ(r.status.message(), "reader error: EIO");
    EXPECT_EQ(r.written, 100);
    EXPECT_EQ(dst.got.size(), 100u);
  }
  {
    // A cancelled context: nothing is read.
    auto [ctx, cancel] = base::WithCancel(base::Context());
    // Cancelled before the copy starts, so the check ahead of the first read already ends it.
    cancel();
    StringSource src(std::string(100, 'q'));
    LimitedDestination dst;
    CopyResult r = CopyBlocks(ctx, dst, src);
    EXPECT_TRUE(base::Is(r.status, base::kCanceled));
    EXPECT_EQ(r.written, 0);
    EXPECT_TRUE(src.reads.empty());
  }
}

}  // namespace
}  // namespace tree
