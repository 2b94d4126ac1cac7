/*
 * Runs downloads against an in-process test storage and checks what arrives, so that restore code
 * can rely on the service's behaviour. The fixture stores one backup, and each test describes a
 * download in a Plan, lets Download play a plain client, and examines the returned Downloaded.
 * That client notes rule-breaking blocks instead of failing, which lets the same loop serve
 * correct and hostile streams. Tests alter the service through Knobs before a download, and read
 * the service's own record of the latest stream to see what was asked and sent.
 */
#include "testing/backupservice/download_service.h"

#include <gtest/gtest.h>

#include <set>

#include "pkg/datatransport/download.h"
#include "testing/backupservice/storage_test_util.h"

namespace testing_backupservice {
namespace {

using Selection = dt::DownloadFilesRequest::FileSelection;

constexpr char kStamp[] = "11111111-1111-4111-8111-111111111111";
// Nine full blocks and a short one of 100 bytes, so ten blocks in all. The file is larger than the
// 2 MiB limit of one DataReply, so its data cannot arrive in a single message.
const uint64_t kBigSize = 9 * kImageBlockSize + 100;

// The volume's root is "." in relative form and must become the bare mount point, not a path
// ending in "/.".
std::string Abs(const std::string& rel) {
  return rel == "." ? std::string(kMount) : std::string(kMount) + "/" + rel;
}

// An entry directly below "/" already has its slash in the parent path; joining it the usual way
// would give "//name".
std::string PathOf(const dt::File& f) {
  return f.path() == "/" ? "/" + f.name() : f.path() + "/" + f.name();
}

// What a plain client got from one download.
struct Downloaded {
  // Filled by Download whatever the outcome: a stream that ends in an error still leaves here
  // everything received before it.
  grpc::Status status;
  std::optional<dt::DownloadFilesReply::StatsReply> stats;
  std::vector<dt::File> files;
  std::map<std::string, std::string> data;                      // by absolute path
  std::vector<std::pair<std::string, uint64_t>> blocks;         // data blocks as received
  // Keyed by path and block offset; the values are the raw bytes from the reply, not hex text.
  std::map<std::pair<std::string, uint64_t>, std::string> md5;  // block hashes
  std::vector<std::string> broken;  // blocks that break the exchange's rules
};

// The defaults ask for the whole of backup b1 with its right key, so a test names just the fields
// it varies.
struct Plan {
  std::string backup = "b1";
  std::string key = kKey;
  bool skip_requesting = false;
  std::set<std::string> block_mode;             // absolute paths asked block by block
  // Takes effect for entries in block_mode; when unset, every hashed block is asked for.
  std::function<bool(uint64_t offset)> wanted;  // blocks asked for after their hashes
  std::optional<Selection::FastForward> last_file;
  std::vector<std::string> includes = {kMount};
  std::vector<std::string> excludes;
  std::optional<dt::BackupRange> range;
  std::chrono::milliseconds deadline{20000};
};

class DownloadTest : public StorageFixture {
 protected:
  void SetUp() override {
    StartStorage();
    // Folders get a fixed size and the symlink gets 10, the length of "docs/a.txt", although
    // neither has data. These sizes count towards the total the service reports, so summing data
    // lengths alone would not match it.
    auto add = [&](const std::string& rel, dt::FileType type, std::string data = "") {
      Item item{.file = MakeFile(rel, type, data.size()), .data = data};
      if (type == dt::DIRECTORY) item.file.set_size(4096);
      if (type == dt::SYMLINK) {
        item.file.set_link("docs/a.txt");
        item.file.set_size(10);
      }
      items_.push_back(item);
    };
    // Entries are added in post-order, the order in which the tests expect them back. There are
    // twelve: seven files or links and five folders, the root among them. The second one,
    // docs/a.txt, also gets an extended attribute through its index, so inserting an entry before
    // it would move that attribute.
    add("a.txt", dt::REGULAR, "top\n");
    add("docs/a.txt", dt::REGULAR, Bytes(1000, 1));
    // One byte over a block, so the file needs a second block holding a single byte.
    add("docs/b.txt", dt::REGULAR, Bytes(kImageBlockSize + 1, 2));
    add("docs", dt::DIRECTORY);
    add("empty", dt::REGULAR);
    add("link", dt::SYMLINK);
    add("m/big.bin", dt::REGULAR, Bytes(kBigSize, 3));
    add("m", dt::DIRECTORY);
    add("sub/deep/x", dt::REGULAR, "x");
    add("sub/deep", dt::DIRECTORY);
    add("sub", dt::DIRECTORY);
    add(".", dt::DIRECTORY);
    (*items_[1].file.mutable_xattrs())["user.k"] = "v";
    // A fatal assertion inside the helper returns from the helper alone; this wrapper also stops
    // the set-up when the backup fails.
    ASSERT_NO_FATAL_FAILURE(
        RunBackup("b1", std::string(dt::kNoTreeStamp), kStamp, items_, dt::FULL));
  }

  // Gives an empty string both for an entry without data and for a path that was never added.
  std::string DataOf(const std::string& rel) {
    for (const auto& i : items_) {
      if (Abs(rel) == Abs(*RelativeEntryPath(i.file.path(), i.file.name()))) return i.data;
    }
    return "";
  }

  // Changes the knobs in place, so earlier settings stay in force for later downloads unless the
  // callback resets them.
  void Knobs(const std::function<void(DownloadKnobs&)>& change) {
    storage_->UpdateKnobs([&](StorageKnobs& k) { change(k.download); });
  }

  Downloaded Download(const Plan& plan) {
    Downloaded out;
    auto ctx = Ctx(plan.backup);
    // Bounds the whole call: a service that stops answering ends it with DEADLINE_EXCEEDED instead
    // of leaving Read blocked.
    ctx->set_deadline(std::chrono::system_clock::now() + plan.deadline);
    auto stream = stub_->DownloadFiles(ctx.get());
    Selection sel;
    sel.set_asset_id(kAsset);
    sel.set_backup_uuid(plan.backup);
    sel.set_key(plan.key);
    for (const auto& i : plan.includes) sel.add_includes(i);
    for (const auto& x : plan.excludes) sel.add_excludes(x);
    sel.set_skip_requesting(plan.skip_requesting);
    if (plan.last_file) *sel.mutable_last_file() = *plan.last_file;
    EXPECT_TRUE(stream->Write(dt::NewSelectionRequest(sel, plan.range)));
    dt::DownloadBatches batches;
    dt::DownloadFilesReply reply;
    // The client does not close its writing side; the loop ends when the service finishes the
    // stream or the call fails, and Finish then tells which.
    while (stream->Read(&reply)) {
      if (reply.has_stats_reply()) {
        out.stats = reply.stats_reply();
      } else if (reply.has_file_reply()) {
        // Makes this the current batch, against which FileOf resolves the later hashes and data
        // blocks. That works because all replies of one batch come before the next FileReply.
        auto list = batches.Start(reply.file_reply());
        out.files.insert(out.files.end(), list->begin(), list->end());
        if (plan.skip_requesting) continue;
        // The size of 100 MiB, larger than any stored file here, marks the paths to be fetched
        // block by block; 0 has the data sent directly.
        stream->Write(batches.FileRequest([&](const dt::File& f) -> uint64_t {
          return plan.block_mode.count(PathOf(f)) ? 100 << 20 : 0;
        }));
      } else if (reply.has_block_reply()) {
        std::vector<uint32_t> wanted;
        const auto& blocks = reply.block_reply().blocks();
        for (int i = 0; i < blocks.size(); ++i) {
          auto f = batches.FileOf(blocks[i]);
          if (!f.ok()) {
            out.broken.push_back("hash of no entry");
            continue;
          }
          out.md5[{PathOf(**f), blocks[i].offset()}] = blocks[i].data();
          // The request names blocks by their position in this reply, not by offset, so the loop
          // index is what must be collected.
          if (!plan.wanted || plan.wanted(blocks[i].offset())) wanted.push_back(i);
        }
        // Sent even when no block is wanted, because the service waits for a BlockRequest after
        // its hashes before it goes on.
        if (!plan.skip_requesting) stream->Write(dt::NewBlockRequest(wanted));
      } else if (reply.has_data_reply()) {
        for (const auto& b : reply.data_reply().data()) {
          auto f = batches.FileOf(b);
          if (!f.ok()) {
            out.broken.push_back("syn outside the batch");
            continue;
          }
          // Tested before the offset and size, so an oversized block gets this message even if it
          // also runs past the end of its file. Each rejected block is skipped before it can touch
          // the collected data.
          if (b.data().size() > kImageBlockSize) {
            out.broken.push_back("block over 256 KiB");
            continue;
          }
          // A block must start on a 256 KiB step and end within the size announced for its entry.
          // For the 4-byte a.txt, a block at 262144 fails the second test.
          if (b.offset() % kImageBlockSize != 0 || b.offset() + b.data().size() > (*f)->size()) {
            out.broken.push_back("block past the size");
            continue;
          }
          std::string& d = out.data[PathOf(**f)];
          // Grows the buffer just as far as needed, so data that stops early stays shorter than
          // the file. Gaps before a block are filled with zero bytes, as after a fast-forward.
          if (d.size() < b.offset() + b.data().size()) d.resize(b.offset() + b.data().size());
          d.replace(b.offset(), b.data().size(), b.data());
          out.blocks.emplace_back(PathOf(**f), b.offset());
        }
      }
    }
    out.status = stream->Finish();
    return out;
  }

  // The downloaded entries as a manifest, by path relative to the volume.
  std::vector<ManifestEntry> ManifestOf(const Downloaded& d) {
    std::vector<ManifestEntry> out;
    for (const auto& f : d.files) {
      const std::string abs = PathOf(f);
      // Cutting off the prefix is valid only for entries at or below the mount point, so this must
      // not be given the hostile entries that lie elsewhere.
      const std::string rel = abs == kMount ? "." : abs.substr(std::string(kMount).size() + 1);
      // An entry for which no data arrived counts as empty.
      auto it = d.data.find(abs);
      out.push_back(ExpectedEntry(rel, {f, it == d.data.end() ? "" : it->second}));
    }
    // Entries arrive in post-order, while the manifest compared against is ordered by path.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    return out;
  }

  std::vector<Item> items_;
};

TEST_F(DownloadTest, DownloadsAStoredImageCompletely) {
  // Small batches make the exchange go through several rounds, so block indexes start anew four
  // times.
  Knobs([](DownloadKnobs& k) { k.batch_size = 3; });
  const std::vector<ManifestEntry> want = *storage_->store().ExportManifest("b1", kGuid);
  struct Case {
    std::string name;
    Plan plan;
  };
  const Case cases[] = {
      {"data asked for", {}},
      {"block mode", {.block_mode = {Abs("m/big.bin")}}},
      {"nothing asked", {.skip_requesting = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Download(c.plan);
    ASSERT_TRUE(got.status.ok()) << got.status.error_message();
    EXPECT_TRUE(got.broken.empty());
    EXPECT_EQ(ManifestOf(got), want);
    ASSERT_TRUE(got.stats.has_value());
    EXPECT_EQ(got.stats->total_files(), 7u);  // every entry but the four folders
    uint64_t size = 0;
    for (const auto& i : items_) size += i.file.size();
    EXPECT_EQ(got.stats->total_size(), size);
    // Post-order: nothing comes after the folder it lies in.
    for (size_t i = 0; i < got.files.size(); ++i) {
      for (size_t j = i + 1; j < got.files.size(); ++j) {
        EXPECT_FALSE(PathOf(got.files[j]).starts_with(PathOf(got.files[i]) + "/"))
            << PathOf(got.files[j]) << " after " << PathOf(got.files[i]);
      }
    }
    const auto record = storage_->Downloads().back();
    EXPECT_EQ(record.file_replies.size(), 4u);  // 12 entries in batches of 3
    // Each batch costs one file request, and the single block-mode file adds one block request: 4,
    // 5 and 0 for the three cases. The selection itself is not counted.
    EXPECT_EQ(record.requests.size(), c.plan.skip_requesting ? 0u : 4u + c.plan.block_mode.size());
  }
}

TEST_F(DownloadTest, BlockModeSendsExactlyTheRequestedBlocks) {
  const std::string big = DataOf("m/big.bin");
  auto got = Download({.block_mode = {Abs("m/big.bin")}, .wanted = [](uint64_t off) {
                         return off == kImageBlockSize || off == 4 * kImageBlockSize;
                       }});
  ASSERT_TRUE(got.status.ok()) << got.status.error_message();
  std::vector<uint64_t> offsets;
  for (const auto& [path, off] : got.blocks) {
    if (path == Abs("m/big.bin")) offsets.push_back(off);
  }
  EXPECT_EQ(offsets, (std::vector<uint64_t>{kImageBlockSize, 4 * kImageBlockSize}));
  // Hashes come for all ten blocks, though data is asked for just two of them.
  ASSERT_EQ(got.md5.size(), 10u);
  for (uint64_t off = 0; off < big.size(); off += kImageBlockSize) {
    // The helper returns hex digits while the reply carries raw bytes, so each pair of digits is
    // turned into one byte. The last block is hashed over its 100 bytes, without padding.
    const std::string hex = Md5HexOf(big.substr(off, kImageBlockSize));
    std::string raw;
    for (size_t i = 0; i < hex.size(); i += 2) {
      raw.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    EXPECT_EQ((got.md5[{Abs("m/big.bin"), off}]), raw) << off;
  }
  const auto record = storage_->Downloads().back();
  std::vector<uint32_t> asked;
  for (const auto& r : record.requests) {
    if (r.has_block_request())
      asked.assign(r.block_request().blocks().begin(), r.block_request().blocks().end());
  }
  // Block numbers equal reply positions here because only one file is hashed, and its hashes come
  // in offset order.
  EXPECT_EQ(asked, (std::vector<uint32_t>{1, 4}));
  uint64_t others = 0;
  for (const auto& i : items_) {
    if (i.file.name() != "big.bin") others += i.data.size();
  }
  // The other files are sent whole, 263150 bytes, and two blocks add 524288, giving 787438; hashes
  // do not count as data.
  EXPECT_EQ(record.data_bytes, others + 2 * kImageBlockSize);
}

TEST_F(DownloadTest, FastForwardStartsWhereAsked) {
  Selection::FastForward ff;
  ff.set_path(Abs("m/big.bin"));
  ff.set_offset(600000);
  auto got = Download({.last_file = ff});
  ASSERT_TRUE(got.status.ok()) << got.status.error_message();
  std::vector<std::string> paths;
  for (const auto& f : got.files) paths.push_back(PathOf(f));
  EXPECT_EQ(paths, (std::vector<std::string>{Abs("m/big.bin"), Abs("m"), Abs("sub/deep/x"),
                                             Abs("sub/deep"), Abs("sub"), kMount}));
  ASSERT_FALSE(got.blocks.empty());
  // Offset 600000 is rounded down to a block start: 600000 / 262144 is 2, so data begins at
  // 524288.
  EXPECT_EQ(got.blocks.front(), std::make_pair(Abs("m/big.bin"), 2 * kImageBlockSize));
  // The part before the starting offset was never sent and is just zero filling in the buffer, so
  // only the tail is compared.
  EXPECT_EQ(got.data[Abs("m/big.bin")].substr(2 * kImageBlockSize),
            DataOf("m/big.bin").substr(2 * kImageBlockSize));
  EXPECT_EQ(got.stats->total_files(), 7u) << "the totals cover the whole selection";

  ff.set_path(Abs("no/such/file"));
  EXPECT_EQ(Download({.last_file = ff}).files.size(), items_.size());
}

TEST_F(DownloadTest, ServesTheSelectionOnly) {
  // The trailing slash on "sub/" makes no difference: the folder itself is still selected. The
  // root is not, as it is neither an include nor below one.
  auto got = Download({.includes = {Abs("docs"), Abs("sub/")}, .excludes = {Abs("sub/deep")}});
  ASSERT_TRUE(got.status.ok());
  std::vector<std::string> paths;
  for (const auto& f : got.files) paths.push_back(PathOf(f));
  EXPECT_EQ(paths, (std::vector<std::string>{Abs("docs/a.txt"), Abs("docs/b.txt"), Abs("docs"),
                                             Abs("sub")}));
  EXPECT_EQ(got.stats->total_files(), 2u);

  // Across a range of backups every backup's image is served, oldest first.
  ASSERT_NO_FATAL_FAILURE(RunBackup("b2", kStamp, kStamp,
                                    {{.file = MakeFile("new.txt", dt::REGULAR, 1), .data = "n"}},
                                    dt::INCREMENTAL));
  google::protobuf::Timestamp from, to;
  // The zero time would count as no bound, so the range starts one second after it and ends far in
  // the future to take in both backups.
  from.set_seconds(1);
  to.set_seconds(4102444800);
  auto range = Download({.backup = "b2", .range = dt::BackupRange{from, to}});
  ASSERT_TRUE(range.status.ok()) << range.status.error_message();
  // b1 contributes its 12 entries and b2 those same 12 plus new.txt, 25 in all: an incremental
  // backup's image is complete in itself.
  EXPECT_EQ(range.files.size(), 2 * items_.size() + 1);
  EXPECT_EQ(Download({.backup = "b2"}).files.size(), items_.size() + 1);

  EXPECT_EQ(Download({.key = "other"}).status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  auto ctx = Ctx("b1");
  auto stream = stub_->DownloadFiles(ctx.get());
  dt::DownloadFilesRequest not_selection;
  // Merely accessing the mutable field selects the block request variant, giving a first message
  // without a file selection.
  not_selection.mutable_block_request();
  stream->Write(not_selection);
  dt::DownloadFilesReply reply;
  EXPECT_FALSE(stream->Read(&reply));
  EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
}

TEST_F(DownloadTest, BreaksStallsAndCutsDataOnRequest) {
  // The selected data exceeds 2 MiB, so the break falls in the middle of the data. The message
  // already sent must still reach the client.
  Knobs([](DownloadKnobs& k) { k.break_after_data_replies = 1; });
  auto broken = Download({});
  EXPECT_EQ(broken.status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(storage_->Downloads().back().data_replies, 1);
  EXPECT_FALSE(broken.blocks.empty());

  Knobs([](DownloadKnobs& k) {
    // Clears the previous knob first; otherwise the break would still be active beside the stall.
    k = DownloadKnobs();
    k.stall_after_replies = 2;
  });
  // The stall lasts until the call ends, so a short deadline keeps the test quick.
  auto stalled = Download({.deadline = std::chrono::milliseconds(300)});
  EXPECT_EQ(stalled.status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_TRUE(stalled.stats.has_value());
  EXPECT_EQ(stalled.files.size(), items_.size()) << "the stats and one batch came";
  EXPECT_TRUE(stalled.blocks.empty());

  Knobs([](DownloadKnobs& k) {
    k = DownloadKnobs();
    k.partial_data[Abs("m/big.bin")] = 300000;
  });
  auto partial = Download({});
  ASSERT_TRUE(partial.status.ok());
  // 300000 bytes are one full block and 37856 bytes of the next; the stream still ends OK although
  // the file is incomplete.
  EXPECT_EQ(partial.data[Abs("m/big.bin")], DataOf("m/big.bin").substr(0, 300000));
}

TEST_F(DownloadTest, HostileKnobsProduceExactlyTheEntryDescribed) {
  // All stored entries fit into the first batch, so hostile entries, added after them, start at
  // index n.
  const size_t n = items_.size();
  struct Case {
    HostileEntry kind;
    std::function<void(const Downloaded&)> check;
  };
  const Case cases[] = {
      {HostileEntry::kDotDotPath,
       [&](const Downloaded& d) {
         ASSERT_EQ(d.files.size(), n + 1);
         EXPECT_EQ(d.files[n].path(), "../../etc");
         EXPECT_EQ(d.files[n].name(), "dotdot-file");
         EXPECT_EQ(d.data.at("../../etc/dotdot-file"), kHostileData);
       }},
      {HostileEntry::kSlashInName,
       [&](const Downloaded& d) {
         ASSERT_EQ(d.files.size(), n + 1);
         EXPECT_EQ(d.files[n].path(), kMount);
         EXPECT_EQ(d.files[n].name(), "evil/name");
       }},
      {HostileEntry::kOutsideSelection,
       [&](const Downloaded& d) {
         ASSERT_EQ(d.files.size(), n + 1);
         EXPECT_EQ(PathOf(d.files[n]), "/outside-selection/outside-file");
       }},
      {HostileEntry::kFileBelowSymlink,
       [&](const Downloaded& d) {
         ASSERT_EQ(d.files.size(), n + 2);
         EXPECT_EQ(d.files[n].type(), dt::SYMLINK);
         EXPECT_EQ(PathOf(d.files[n]), Abs("hostile-link"));
         EXPECT_EQ(d.files[n].link(), "/tmp");
         EXPECT_EQ(d.files[n + 1].type(), dt::REGULAR);
         EXPECT_EQ(PathOf(d.files[n + 1]), Abs("hostile-link/below-link"));
       }},
      {HostileEntry::kBlockIndexOutsideBatch,
       [&](const Downloaded& d) {
         EXPECT_EQ(d.broken, std::vector<std::string>{"syn outside the batch"});
       }},
      {HostileEntry::kBlockOffsetPastSize,
       [&](const Downloaded& d) {
         EXPECT_EQ(d.broken, std::vector<std::string>{"block past the size"});
       }},
      {HostileEntry::kDataTooLong,
       [&](const Downloaded& d) {
         EXPECT_EQ(d.broken, std::vector<std::string>{"block over 256 KiB"});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    Knobs([&](DownloadKnobs& k) { k.hostile = c.kind; });
    auto got = Download({});
    ASSERT_TRUE(got.status.ok()) << got.status.error_message();
    c.check(got);
    // Depends on the order of the enum: kinds that add entries come first, kinds that add blocks
    // from this value on. A block kind must leave the list of entries unchanged.
    if (c.kind >= HostileEntry::kBlockIndexOutsideBatch) {
      EXPECT_EQ(got.files.size(), n);
      EXPECT_EQ(ManifestOf(got), *storage_->store().ExportManifest("b1", kGuid))
          << "everything else arrives as stored";
    }
  }
}

}  // namespace
}  // namespace testing_backupservice
