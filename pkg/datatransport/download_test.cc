// The agent's side of the download exchange: the selection message, batch numbering, the
// answers to file lists and block-hash lists, and blocks that name no entry.
#include "pkg/datatransport/download.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace datatransport {
namespace {

File Entry(const std::string& name, FileType type, uint64_t size, bool remote = false) {
  File f;
  f.set_path("/data");
  f.set_name(name);
  f.set_type(type);
  f.set_size(size);
  f.set_isremote(remote);
  f.set_syn(999);  // whatever the storage sent is replaced
  return f;
}

DownloadFilesReply::FileReply Batch(std::vector<File> files) {
  DownloadFilesReply::FileReply r;
  for (auto& f : files) *r.add_files() = std::move(f);
  return r;
}

TEST(DownloadTest, SelectionCarriesBothRangeTimes) {
  DownloadFilesRequest::FileSelection sel;
  sel.set_asset_id("asset");
  sel.set_backup_uuid("backup");

  const DownloadFilesRequest single = NewSelectionRequest(sel, std::nullopt);
  ASSERT_TRUE(single.has_file_selections());
  ASSERT_TRUE(single.has_first_backup_time());
  ASSERT_TRUE(single.has_last_backup_time());
  // This is midnight UTC on 1 January of year 1, the earliest instant a protobuf Timestamp allows.
  // A call without a range still sets both fields, so the missing range shows in the value and not
  // in presence.
  EXPECT_EQ(single.first_backup_time().seconds(), -62135596800);
  EXPECT_EQ(single.last_backup_time().seconds(), -62135596800);
  EXPECT_EQ(single.last_backup_time().nanos(), 0);
  EXPECT_FALSE(single.file_selections().has_last_file());
  EXPECT_FALSE(single.file_selections().has_legacy_last_file());
  // Postorder has number 0, so it is also what a selection reads when its order was not set, as in
  // sel.
  EXPECT_EQ(single.file_selections().traversal_order(),
            DownloadFilesRequest::TRAVERSAL_ORDER_POSTORDER);

  BackupRange range;
  range.first.set_seconds(1700000000);
  // One day (86400 seconds) after the first time; the nanos check that the part below a second is
  // carried along.
  range.last.set_seconds(1700086400);
  range.last.set_nanos(5);
  DownloadFilesRequest ranged = NewSelectionRequest(sel, range);
  // The zero time survives encoding; the range times arrive as given.
  DownloadFilesRequest decoded;
  ASSERT_TRUE(decoded.ParseFromString(ranged.SerializeAsString()));
  EXPECT_EQ(decoded.first_backup_time().seconds(), 1700000000);
  EXPECT_EQ(decoded.last_backup_time().seconds(), 1700086400);
  EXPECT_EQ(decoded.last_backup_time().nanos(), 5);
  // ParseFromString clears its target first, so the times from the parse above cannot leak into
  // this check.
  ASSERT_TRUE(decoded.ParseFromString(single.SerializeAsString()));
  EXPECT_EQ(decoded.first_backup_time().seconds(), -62135596800);
}

TEST(DownloadTest, EntriesAreNumberedAcrossBatchesAndBlocksResolveInTheLatestOnly) {
  DownloadBatches batches;
  Block block;
  // 0 is the position of the first entry once a batch exists, so the refusal comes from there
  // being no batch.
  block.set_syn(0);
  EXPECT_FALSE(batches.FileOf(block).ok()) << "no batch yet";

  const auto first = batches.Start(Batch({Entry("a", REGULAR, 1), Entry("b", REGULAR, 2)}));
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0].syn(), 0u);
  EXPECT_EQ((*first)[1].syn(), 1u);

  const auto second = batches.Start(
      Batch({Entry("c", DIRECTORY, 0), Entry("d", REGULAR, 4), Entry("e", SYMLINK, 1, true)}));
  // The first batch took 0 and 1, so c, d and e get 2, 3 and 4.
  EXPECT_EQ((*second)[0].syn(), 2u);
  EXPECT_EQ((*second)[2].syn(), 4u);
  // The earlier batch, which writers may still hold, is untouched.
  EXPECT_EQ((*first)[1].name(), "b");

  // A block's syn is a position within the latest batch, not the number given to the entry: 1
  // finds d, whose own number is 3. The 3 tried next is refused, since this batch has only the
  // positions 0 to 2.
  block.set_syn(1);
  auto f = batches.FileOf(block);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ((*f)->name(), "d");
  block.set_syn(3);  // a position of no entry in the latest batch
  const base::Status s = batches.FileOf(block).status();
  EXPECT_TRUE(base::Is(s, base::kInvalidArgument)) << s.message();

  const auto third = batches.Start(Batch({}));
  EXPECT_TRUE(third->empty());
  // The empty batch used up no number: e had 4, so f gets 5.
  const auto fourth = batches.Start(Batch({Entry("f", REGULAR, 1)}));
  EXPECT_EQ((*fourth)[0].syn(), 5u);
}

TEST(DownloadTest, FileRequestNamesRegularLocalFilesAndChoosesBlockMode) {
  constexpr uint64_t kRemote = kRemoteBlockingThreshold;
  constexpr uint64_t kLocal = kLocalBlockingThreshold;
  struct Case {
    File entry;
    uint64_t on_disk;
    bool requested;
    bool block;
  };
  // Both limits are exclusive and both must be passed for block mode: exactly kRemote bytes, or
  // exactly kLocal on disk, still asks for the file without it. The row order counts, because a
  // row's index is the number expected in the request.
  const Case cases[] = {
      {Entry("dir", DIRECTORY, 4096), 0, false, false},
      {Entry("link", SYMLINK, 10, true), 0, false, false},
      {Entry("remote", REGULAR, kRemote + 1, true), kLocal + 1, false, false},
      {Entry("small", REGULAR, 10), kLocal + 1, true, false},
      {Entry("at-remote-limit", REGULAR, kRemote), kLocal + 1, true, false},
      {Entry("over-both", REGULAR, kRemote + 1), kLocal + 1, true, true},
      {Entry("disk-at-limit", REGULAR, kRemote + 1), kLocal, true, false},
      {Entry("nothing-on-disk", REGULAR, kRemote + 1), 0, true, false},
  };
  std::vector<File> files;
  std::map<std::string, uint64_t> disk;
  for (const Case& c : cases) {
    files.push_back(c.entry);
    disk[c.entry.name()] = c.on_disk;
  }
  DownloadBatches batches;
  (void)batches.Start(Batch(files));
  const DownloadFilesRequest req =
      batches.FileRequest([&](const File& f) { return disk.at(f.name()); });
  ASSERT_TRUE(req.has_file_request());
  EXPECT_FALSE(req.has_first_backup_time());

  // For this table the list is 3, 4, 5, 6 and 7, with block mode for 5 alone. Comparing vectors
  // checks the order of the requests too.
  std::vector<std::pair<uint32_t, bool>> want;
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].requested) want.emplace_back(static_cast<uint32_t>(i), cases[i].block);
  }
  std::vector<std::pair<uint32_t, bool>> got;
  for (const auto& r : req.file_request().files()) {
    EXPECT_EQ(r.offset(), 0u);
    got.emplace_back(r.file(), r.block());
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(req.file_request().legacy_files_size(), 0);
}

TEST(DownloadTest, AnswersAreSentEvenWhenTheyNameNothing) {
  DownloadBatches batches;
  (void)batches.Start(Batch({Entry("dir", DIRECTORY, 0), Entry("link", SYMLINK, 3, true)}));
  const DownloadFilesRequest files = batches.FileRequest([](const File&) { return 0; });
  ASSERT_TRUE(files.has_file_request());
  EXPECT_EQ(files.file_request().files_size(), 0);
  // Present on the wire as an empty member, so the storage sees a file request.
  EXPECT_EQ(files.SerializeAsString(), std::string("\x1a\x00", 2));

  const DownloadFilesRequest none = NewBlockRequest({});
  ASSERT_TRUE(none.has_block_request());
  // 0x12 is field 2 (2 << 3) with wire type 2, followed by length 0; the file request above starts
  // with 0x1a, field 3. The explicit length 2 is needed because a string built from the bare
  // literal would stop at the zero byte.
  EXPECT_EQ(none.SerializeAsString(), std::string("\x12\x00", 2));
  const DownloadFilesRequest some = NewBlockRequest({0, 3, 7});
  EXPECT_EQ(std::vector<uint32_t>(some.block_request().blocks().begin(),
                                  some.block_request().blocks().end()),
            (std::vector<uint32_t>{0, 3, 7}));
}

}  // namespace
}  // namespace datatransport
