// Bundle packing: the cap, the repeated header of a bundle that opens with a block, the order of
// items across bundles, and a failing sink.
#include "pkg/datatransport/packing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace datatransport {
namespace {

File Header(const std::string& name) {
  File f;
  f.set_path(".");
  f.set_name(name);
  f.set_size(1);
  f.set_isnormalizedpath(true);
  return f;
}

Block DataBlock(uint64_t offset, size_t bytes) {
  Block b;
  b.set_offset(offset);
  b.set_data(std::string(bytes, 'x'));
  return b;
}

SendFilesHeader Common() {
  return {.backup_uuid = "backup-1",
          .volume_uuid = "vol-1",
          .key = "k",
          .asset_uuid = "asset-1",
          .backup_size_max = 12345};
}

// Collects the requests a packer hands over.
struct Collected {
  std::vector<SendFilesRequest> requests;
  SendFilesPacker::Sink sink() {
    return [this](SendFilesRequest r) {
      requests.push_back(std::move(r));
      return base::OkStatus();
    };
  }
};

// The counted size of a request: every item but a repeated header in front.
uint64_t Counted(const SendFilesRequest& r, bool repeated_front) {
  uint64_t n = 0;
  for (int i = repeated_front ? 1 : 0; i < r.content_size(); ++i) n += CountedSize(r.content(i));
  return n;
}

TEST(SendFilesPackerTest, EighthFullBlockOpensANewBundleWithTheHeaderRepeated) {
  Collected out;
  SendFilesPacker packer(Common(), out.sink());
  ASSERT_TRUE(packer.AddFile(Header("big")).ok());
  for (uint64_t i = 0; i < 8; ++i)
    ASSERT_TRUE(packer.AddBlock(DataBlock(i * kBlockSize, kBlockSize)).ok());
  ASSERT_TRUE(packer.Flush().ok());

  ASSERT_EQ(out.requests.size(), 2u);
  const SendFilesRequest& first = out.requests[0];
  ASSERT_EQ(first.content_size(), 8);  // the header and seven blocks
  EXPECT_TRUE(first.content(0).has_file());
  EXPECT_LE(Counted(first, false), kSendBundleSize);

  const SendFilesRequest& second = out.requests[1];
  ASSERT_EQ(second.content_size(), 2);
  ASSERT_TRUE(second.content(0).has_file());
  EXPECT_EQ(second.content(0).file().SerializeAsString(), Header("big").SerializeAsString());
  EXPECT_EQ(second.content(1).data().offset(), 7 * kBlockSize);

  for (const auto& r : out.requests) {
    EXPECT_EQ(r.backup_uuid(), "backup-1");
    EXPECT_EQ(r.volume_uuid(), "vol-1");
    EXPECT_EQ(r.key(), "k");
    EXPECT_EQ(r.asset_uuid(), "asset-1");
    EXPECT_EQ(r.backup_size_max(), 12345u);
  }
}

// A mixed attempt: small files, a folder, large files whose blocks cross bundle limits. Every
// bundle stays under the cap, opens with a header, repeats the right header when it opens with a
// block, and the items come out in the order they went in.
TEST(SendFilesPackerTest, BundlesStayUnderTheCapAndKeepEveryBlockBehindItsHeader) {
  struct Item {
    bool is_file;
    std::string name;  // the file, or the file the block belongs to
    size_t bytes;
  };
  std::vector<Item> items;
  const size_t sizes[] = {100, 0, 5 * kBlockSize + 17, 3, 9 * kBlockSize, 70000, 2 * kBlockSize};
  for (size_t f = 0; f < std::size(sizes); ++f) {
    const std::string name = "f" + std::to_string(f);
    items.push_back({true, name, 0});
    for (size_t left = sizes[f]; left > 0;) {
      const size_t n = std::min<size_t>(left, kBlockSize);
      items.push_back({false, name, n});
      left -= n;
    }
  }

  Collected out;
  SendFilesPacker packer(Common(), out.sink());
  uint64_t offset = 0;
  for (const Item& it : items) {
    if (it.is_file) {
      offset = 0;
      ASSERT_TRUE(packer.AddFile(Header(it.name)).ok());
    } else {
      ASSERT_TRUE(packer.AddBlock(DataBlock(offset, it.bytes)).ok());
      offset += it.bytes;
    }
  }
  ASSERT_TRUE(packer.Flush().ok());
  EXPECT_EQ(packer.size(), 0u);
  ASSERT_GE(out.requests.size(), 3u);

  std::string last_header;
  size_t next = 0;  // position in `items`
  int repeats = 0;
  for (const auto& r : out.requests) {
    ASSERT_GT(r.content_size(), 0);
    ASSERT_TRUE(r.content(0).has_file()) << "a bundle must open with a header";
    // A bundle whose first own item is a block carries a copy of the file's header in front.
    const bool repeated = !items[next].is_file;
    if (repeated) {
      ++repeats;
      EXPECT_EQ(r.content(0).file().name(), last_header);
    }
    EXPECT_LE(Counted(r, repeated), kSendBundleSize);
    std::string current;
    for (int i = 0; i < r.content_size(); ++i) {
      const auto& c = r.content(i);
      if (c.has_file()) current = c.file().name();
      if (repeated && i == 0) continue;
      ASSERT_LT(next, items.size());
      const Item& want = items[next++];
      ASSERT_EQ(c.has_file(), want.is_file) << "item " << next - 1;
      if (want.is_file) {
        EXPECT_EQ(c.file().name(), want.name);
      } else {
        EXPECT_EQ(current, want.name) << "block behind the wrong header";
        EXPECT_EQ(c.data().data().size(), want.bytes);
      }
    }
    last_header = current;
  }
  EXPECT_EQ(next, items.size());
  EXPECT_GT(repeats, 0) << "the fixture should split a file's blocks";
}

TEST(SendFilesPackerTest, CapBoundary) {
  const uint64_t header = Header("a").ByteSizeLong();
  const uint64_t block = DataBlock(0, 1000).ByteSizeLong();
  struct Case {
    const char* what;
    uint64_t cap;
    size_t want_requests;
  };
  const Case cases[] = {
      {"exactly at the cap stays together", header + block, 1},
      {"one byte over splits", header + block - 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Collected out;
    SendFilesPacker packer(Common(), out.sink(), c.cap);
    ASSERT_TRUE(packer.AddFile(Header("a")).ok());
    ASSERT_TRUE(packer.AddBlock(DataBlock(0, 1000)).ok());
    ASSERT_TRUE(packer.Flush().ok());
    EXPECT_EQ(out.requests.size(), c.want_requests);
  }
}

TEST(SendFilesPackerTest, ItemLargerThanTheCapTravelsAlone) {
  Collected out;
  SendFilesPacker packer(Common(), out.sink(), 500);
  ASSERT_TRUE(packer.AddFile(Header("a")).ok());
  ASSERT_TRUE(packer.AddBlock(DataBlock(0, 2000)).ok());
  ASSERT_TRUE(packer.AddFile(Header("b")).ok());
  ASSERT_TRUE(packer.Flush().ok());
  ASSERT_EQ(out.requests.size(), 3u);
  // The oversized block opened its own bundle, behind a copy of its header.
  ASSERT_EQ(out.requests[1].content_size(), 2);
  EXPECT_EQ(out.requests[1].content(0).file().name(), "a");
  EXPECT_EQ(out.requests[1].content(1).data().data().size(), 2000u);
}

TEST(SendFilesPackerTest, FailingSinkChangesNothingAndTheSameBundleGoesOutLater) {
  bool fail = true;
  std::vector<SendFilesRequest> sent;
  SendFilesPacker packer(
      Common(),
      [&](SendFilesRequest r) {
        if (fail) return base::Status::Error("queue closed");
        sent.push_back(std::move(r));
        return base::OkStatus();
      },
      Header("a").ByteSizeLong() + DataBlock(0, 100).ByteSizeLong());
  ASSERT_TRUE(packer.AddFile(Header("a")).ok());
  ASSERT_TRUE(packer.AddBlock(DataBlock(0, 100)).ok());
  const uint64_t before = packer.size();

  // The next block needs a new bundle, whose hand-over fails: the block is not taken.
  EXPECT_EQ(packer.AddBlock(DataBlock(100, 100)).message(), "queue closed");
  EXPECT_EQ(packer.size(), before);
  EXPECT_FALSE(packer.Flush().ok());
  EXPECT_EQ(packer.size(), before);

  fail = false;
  ASSERT_TRUE(packer.AddBlock(DataBlock(100, 100)).ok());
  ASSERT_TRUE(packer.Flush().ok());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].content_size(), 2);
  ASSERT_EQ(sent[1].content_size(), 2);  // the repeated header survived the failures
  EXPECT_EQ(sent[1].content(0).file().name(), "a");
  EXPECT_EQ(sent[1].content(1).data().offset(), 100u);
}

TEST(SendFilesPackerTest, BlockBeforeAnyHeaderIsRefused) {
  Collected out;
  SendFilesPacker packer(Common(), out.sink());
  const base::Status s = packer.AddBlock(DataBlock(0, 10));
  EXPECT_TRUE(base::Is(s, base::kInvalidArgument)) << s.message();
  EXPECT_EQ(packer.size(), 0u);
  ASSERT_TRUE(packer.Flush().ok());
  EXPECT_TRUE(out.requests.empty());
}

TEST(SendFilesPackerTest, EmptyAttemptHandsOverNothing) {
  Collected out;
  SendFilesPacker packer(Common(), out.sink());
  ASSERT_TRUE(packer.Flush().ok());
  EXPECT_TRUE(out.requests.empty());
}

}  // namespace
}  // namespace datatransport
