#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "pkg/agent/tasks/pipeline.h"
#include "pkg/agent/tasks/pipeline_testing.h"

namespace agent::tasks {
namespace {

using testing::Bytes;
using testing::IncompleteFiles;
using testing::RunBackup;
using testing::RunResult;
using testing::StorageModel;
using testing::Volume;
namespace fs = std::filesystem;

constexpr int64_t B = tree::NODE_BLOCK_SIZE;

std::vector<std::string> Paths(const std::vector<tree::Change>& changes) {
  std::vector<std::string> out;
  for (const auto& c : changes) out.push_back(c.Node->Path());
  return out;
}

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

bool HasErrorStartingWith(const RunResult& r, const std::string& prefix) {
  for (const auto& e : r.errors) {
    if (e.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// The offsets the storage received for one path in one run.
std::vector<int64_t> SentOffsets(const RunResult& r, const std::string& path) {
  auto model = StorageModel(r.sent);
  std::vector<int64_t> out;
  for (uint64_t o : model[path].offsets) out.push_back(static_cast<int64_t>(o));
  return out;
}

std::vector<int64_t> AllOffsets(int blocks) {
  std::vector<int64_t> out;
  for (int i = 0; i < blocks; ++i) out.push_back(i * B);
  return out;
}

TEST(IndexPipes, BackupRecordsEverythingAndTheProgressAddsUp) {
  Volume vol;
  vol.Write("big", Bytes(9 * B + 7, 'a'));
  vol.Write("one", Bytes(B, 'b'));
  vol.Write("dir/small", "small");
  vol.Write("dir/empty", "");
  RunResult r = RunBackup(vol);
  ASSERT_TRUE(r.errors.empty()) << r.errors.front();
  EXPECT_GE(r.sent.size(), 2u);
  EXPECT_TRUE(IncompleteFiles(StorageModel(r.sent)).empty());
  EXPECT_TRUE(vol.Changes().empty()) << "the index must hold what was acknowledged";

  uint64_t files = 0, bytes = 0, sent = 0;
  for (const auto& c : r.changes) bytes += c.Node->Size;
  helpers::BackupStats sum;
  for (const auto& d : r.deltas) {
    EXPECT_EQ(d.BackupID, "backup");
    sum.ProcessedFiles += d.ProcessedFiles;
    sum.ProcessedBytes += d.ProcessedBytes;
    sum.SentBytes += d.SentBytes;
  }
  files = r.changes.size();
  sent = 9 * B + 7 + B + 5;
  EXPECT_EQ(sum.ProcessedFiles, files);
  EXPECT_EQ(sum.ProcessedBytes, bytes);
  EXPECT_EQ(sum.SentBytes, sent);
  EXPECT_EQ(r.deltas.size(), r.sent.size());
  EXPECT_EQ(r.history_calls, static_cast<int>(r.sent.size()));
  EXPECT_EQ(r.deltas.back().ActiveFile, ".") << "the root comes last";
}

TEST(IndexPipes, StatisticsDeltaPerBundle) {
  auto arena = tree::NodeArena::Create();
  tree::Node* root =
      arena->Add(tree::Node{.Name = ".", .Type = filesystem::FileType::FILE_DIRECTORY});
  auto file = arena->Ref(arena->AddChild(root, tree::Node{.Name = "f", .Size = 4 * B}));
  auto gone = arena->Ref(arena->AddChild(root, tree::Node{.Name = "gone", .Size = 300}));
  auto block = [&](int64_t offset, int32_t size) {
    return tree::Item(tree::Block{.Node = file, .Offset = offset, .Size = size});
  };
  auto change = [&](std::shared_ptr<tree::Node> n, tree::ChangeType t) {
    return tree::Item(tree::Change{.Type = t, .Node = std::move(n)});
  };
  struct Step {
    const char* name;
    std::vector<tree::Item> content;
    uint64_t files, processed, sent;
    std::string active;
  } steps[] = {
      {"empty before anything", {}, 0, 0, 0, ""},
      // A 1 MiB file of which only the last block changed: its block and its change add up.
      {"last block only",
       {block(3 * B, B), change(file, tree::NODE_DATA_CHANGED)},
       1,
       4 * B,
       B,
       "./f"},
      {"empty keeps the active file", {}, 0, 0, 0, "./f"},
      {"removal", {change(gone, tree::NODE_REMOVED)}, 1, 300, 0, "./gone"},
      // Blocks in one bundle, the change in the next: the change adds the rest of the size.
      {"blocks alone", {block(0, B), block(B, B)}, 0, 2 * B, 2 * B, "./f"},
      {"its change later", {change(file, tree::NODE_ADDED)}, 1, 2 * B, 0, "./f"},
      {"withdrawal is not counted", {change(file, kWithdrawal)}, 0, 0, 0, "./f"},
  };
  internal::AckProgress progress;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    helpers::BackupStats d = internal::StatsDelta("id", s.content, progress);
    EXPECT_EQ(d, (helpers::BackupStats{.BackupID = "id",
                                       .ProcessedFiles = s.files,
                                       .ProcessedBytes = s.processed,
                                       .SentBytes = s.sent,
                                       .ActiveFile = s.active}));
  }
}

// A fault planted in the index rejects the invalidation of one block of ./big (ten blocks, two
// bundles), so the bundle that holds it is dropped.
std::string FailInvalidationAt(int64_t offset) {
  return "CREATE TRIGGER fail_invalidation BEFORE INSERT ON blocks WHEN NEW.offset = " +
         std::to_string(offset) +
         " AND NEW.hash = zeroblob(16) AND NEW.node_id = (SELECT id FROM tree WHERE name = 'big')"
         " BEGIN SELECT RAISE(ABORT, 'injected invalidation fault'); END;";
}

TEST(IndexPipes, FailedInvalidationDropsTheBundleAndLeavesNoFileIncomplete) {
  struct Case {
    const char* name;
    int64_t offset;
  } cases[] = {
      // ./big's header and first blocks are dropped; its other blocks still travel in the next
      // bundle under a repeated header.
      {"first part dropped", 0},
      // ./big's header and first blocks reached the storage; the rest is dropped with the last
      // bundle, so its withdrawal goes in a bundle of its own.
      {"last part dropped", 8 * B},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Volume vol;
    vol.Write("big", Bytes(10 * B, 'a'));
    vol.Write("after", "after");
    vol.Write("zz/later", "later");
    vol.ExecSQL(FailInvalidationAt(c.offset));

    RunResult first = RunBackup(vol);
    ASSERT_TRUE(HasErrorStartingWith(first, "E failed to invalidate bundle "))
        << ::testing::PrintToString(first.errors);
    EXPECT_EQ(first.errors.size(), 1u) << ::testing::PrintToString(first.errors);
    // The dropped bundle is never sent, and the next one goes on.
    ASSERT_FALSE(first.sent_ids.empty());
    const uint64_t dropped =
        std::stoull(first.errors[0].substr(std::string("E failed to invalidate bundle ").size()));
    EXPECT_EQ(std::count(first.sent_ids.begin(), first.sent_ids.end(), dropped), 0);
    EXPECT_GT(first.sent_ids.back(), dropped);

    // The storage does not end up with ./big described but only partly sent: it is withdrawn.
    auto model = StorageModel(first.sent);
    EXPECT_TRUE(IncompleteFiles(model).empty()) << ::testing::PrintToString(IncompleteFiles(model));
    ASSERT_TRUE(model.contains("./big"));
    EXPECT_FALSE(model["./big"].offsets.empty()) << "part of ./big did reach the storage";
    EXPECT_TRUE(model["./big"].header.isdeleted());
    for (const auto& [path, entry] : model) {
      if (path != "./big") {
        EXPECT_FALSE(entry.header.isdeleted()) << path << " is not withdrawn";
      }
    }

    // The next backup sends ./big again, whole.
    vol.ExecSQL("DROP TRIGGER fail_invalidation");
    vol.Reopen();
    EXPECT_TRUE(Contains(Paths(vol.Changes()), "./big"));
    RunResult second = RunBackup(vol);
    ASSERT_TRUE(second.errors.empty()) << second.errors.front();
    EXPECT_EQ(SentOffsets(second, "./big"), AllOffsets(10));
    EXPECT_FALSE(StorageModel(second.sent)["./big"].header.isdeleted());
    EXPECT_TRUE(IncompleteFiles(StorageModel(second.sent)).empty());
    EXPECT_TRUE(vol.Changes().empty());
  }
}

TEST(IndexPipes, StopBetweenInvalidationAndAcknowledgementResends) {
  Volume vol;
  const std::string original = Bytes(4 * B, 'a');
  vol.Write("big", original);
  const std::string path = vol.dir().Path("big");
  RunResult first = RunBackup(vol);
  ASSERT_TRUE(first.errors.empty());
  const auto mtime = fs::last_write_time(path);

  std::string changed = original;
  changed[B + 5] ^= 1;
  vol.Write("big", changed);
  fs::last_write_time(path, mtime + std::chrono::seconds(10));
  RunResult killed = RunBackup(vol, /*ack=*/false);
  EXPECT_EQ(SentOffsets(killed, "./big"), std::vector<int64_t>{B});

  // The change is undone before the next run: only the invalid rows left by the stopped run can
  // make the next backup send ./big again.
  vol.Write("big", original);
  fs::last_write_time(path, mtime);
  vol.Reopen();
  std::vector<std::string> paths = Paths(vol.Changes());
  EXPECT_TRUE(Contains(paths, "./big")) << ::testing::PrintToString(paths);
  RunResult next = RunBackup(vol);
  ASSERT_TRUE(next.errors.empty()) << next.errors.front();
  EXPECT_EQ(SentOffsets(next, "./big"), std::vector<int64_t>{B});
  EXPECT_TRUE(vol.Changes().empty());
}

TEST(IndexPipes, FailedAcknowledgementKeepsStatisticsAndMarksTheEntries) {
  Volume vol;
  vol.Write("a", "a");
  vol.Write("b", "b");
  vol.ExecSQL(R"sql(
CREATE TRIGGER fail_ack BEFORE UPDATE OF data_hash ON tree
WHEN NEW.name = 'a' AND NEW.data_hash <> zeroblob(16)
BEGIN SELECT RAISE(ABORT, 'injected acknowledgement fault'); END;
)sql");
  RunResult r = RunBackup(vol);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].rfind("E failed to serialize bundle 0 - failed to serialize changes - ", 0),
            0u)
      << r.errors[0];
  EXPECT_EQ(r.deltas.size(), r.sent.size()) << "statistics still follow the storage";
  EXPECT_EQ(r.history_calls, static_cast<int>(r.sent.size()));
  vol.ExecSQL("DROP TRIGGER fail_ack");
  vol.Reopen();
  std::vector<std::string> paths = Paths(vol.Changes());
  EXPECT_TRUE(Contains(paths, "./a"));
  EXPECT_TRUE(Contains(paths, "./b")) << "the whole bundle rolled back";
}

// RunBackup, except that every bundle already waits when the invalidation starts, and every
// acknowledged one when the acknowledgement starts, so both take bundles together.
RunResult RunBackupQueued(Volume& vol) {
  RunResult result;
  result.changes = vol.Changes();
  const uint64_t size_max = tree::ChangedBytes(result.changes);
  testing::Consumers consumers;
  testing::CountingHistory history;
  TreeLock lock;
  auto ctx_cancel = base::WithCancel(base::Context());
  const base::Context& ctx = ctx_cancel.first;
  // Each stage runs to its end before the next starts, its output waiting in full.
  const auto drain = [](BundleQueue& q) {
    std::vector<BundlePtr> all;
    while (auto b = q.Recv()) all.push_back(*b);
    return all;
  };
  const auto queued = [](const std::vector<BundlePtr>& all) {
    auto full = std::make_shared<BundleQueue>(all.size() + 1);
    for (const BundlePtr& b : all) EXPECT_TRUE(full->Send(base::Context(), b).ok());
    full->Close();
    return full;
  };
  std::vector<BundlePtr> bundles, sent;
  {
    base::TaskGroup wg;
    auto read = createReadPipe(ctx, wg, vol.index(), vol.view(), consumers.errs, ctx_cancel.second,
                               result.changes, lock);
    bundles = drain(*createBundlePipe(ctx, wg, read, "agent", "key", "backup", "volume", size_max,
                                      consumers.errs));
    EXPECT_TRUE(wg.Wait().ok());
  }
  {
    base::TaskGroup wg;
    sent =
        drain(*createInvalidatePipe(ctx, wg, queued(bundles), vol.index(), consumers.errs, lock));
    EXPECT_TRUE(wg.Wait().ok());
  }
  for (const BundlePtr& b : sent) {
    result.sent.push_back(*b->Serialized);
    result.sent_ids.push_back(b->ID);
  }
  {
    base::TaskGroup wg;
    createAcknowledgePipe(ctx, wg, queued(sent), "backup", vol.index(), history, consumers.stater,
                          consumers.errs, lock);
    EXPECT_TRUE(wg.Wait().ok());
  }
  result.Collect(consumers, history);
  return result;
}

// Bundles invalidated or acknowledged together give what one at a time gives: the same bundles
// sent, the same reports, and the same index afterwards, also when one of them fails.
TEST(IndexPipes, BundlesTakenTogetherGiveWhatOneAtATimeGives) {
  struct Case {
    const char* name;
    std::string fault;
  } cases[] = {
      {"no fault", ""},
      {"invalidation of the first part fails", FailInvalidationAt(0)},
      {"invalidation of the last part fails", FailInvalidationAt(8 * B)},
      {"acknowledgement fails", R"sql(
CREATE TRIGGER fail_ack BEFORE UPDATE OF data_hash ON tree
WHEN NEW.name = 'f17' AND NEW.data_hash <> zeroblob(16)
BEGIN SELECT RAISE(ABORT, 'injected acknowledgement fault'); END;)sql"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Volume one, together;
    for (Volume* vol : {&one, &together}) {
      vol->Write("big", Bytes(10 * B, 'a'));
      for (int i = 0; i < 6; ++i) {
        vol->Write("mid" + std::to_string(i), Bytes(SEND_BUNDLE_SIZE / 2 + 1, 'm'));
      }
      for (int i = 0; i < 70; ++i) vol->Write("small/f" + std::to_string(i), std::to_string(i));
      vol->Write("zz/later", "later");
      if (!c.fault.empty()) vol->ExecSQL(c.fault);
    }
    RunResult a = RunBackup(one);
    RunResult b = RunBackupQueued(together);
    EXPECT_GE(a.sent_ids.size(), 4u);  // at least one whole batch
    EXPECT_EQ(b.errors, a.errors);
    EXPECT_EQ(b.sent_ids, a.sent_ids);
    EXPECT_EQ(b.deltas.size(), a.deltas.size());
    EXPECT_EQ(b.history_calls, a.history_calls);
    EXPECT_EQ(StorageModel(b.sent).size(), StorageModel(a.sent).size());
    EXPECT_TRUE(IncompleteFiles(StorageModel(b.sent)).empty());
    one.Reopen();
    together.Reopen();
    EXPECT_EQ(Paths(together.Changes()), Paths(one.Changes()));
    EXPECT_EQ(c.fault.empty(), one.Changes().empty());
  }
}

// A read that fails after the file's header was queued: the storage is told the entry is not in
// this backup, the index keeps no block of it, and the next backup sends it whole.
TEST(IndexPipes, FileWhoseReadFailsIsWithdrawnAndSentWholeNextTime) {
  struct Case {
    const char* name;
    bool stored_before;
  } cases[] = {{"added", false}, {"modified", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Volume vol;
    vol.Write("big", Bytes(5 * B, 'a'));
    vol.Write("other", "other");
    if (c.stored_before) {
      ASSERT_TRUE(RunBackup(vol).errors.empty());
      std::string changed = Bytes(5 * B, 'a');
      changed[4 * B] ^= 1;
      vol.Write("big", changed);
      fs::last_write_time(vol.dir().Path("big"),
                          fs::last_write_time(vol.dir().Path("big")) + std::chrono::seconds(10));
    }
    auto view =
        std::make_shared<testing::FaultyView>(vol.view(), "./big", testing::Fault::kRead, false);
    RunResult failed = RunBackup(vol, true, view);
    ASSERT_EQ(failed.errors.size(), 1u);
    EXPECT_EQ(failed.errors[0].rfind("E failed to read file ./big - ", 0), 0u) << failed.errors[0];
    auto model = StorageModel(failed.sent);
    EXPECT_TRUE(model["./big"].header.isdeleted()) << "withdrawn after its blocks";
    EXPECT_TRUE(IncompleteFiles(model).empty());
    uint64_t processed = 0, total = 0;
    for (const auto& d : failed.deltas) processed += d.ProcessedBytes;
    for (const auto& ch : failed.changes) {
      if (!tree::IsDeleted(ch.Type)) total += ch.Node->Size;
    }
    EXPECT_EQ(processed, total) << "a withdrawal adds no progress";

    vol.Reopen();
    RunResult next = RunBackup(vol);
    ASSERT_TRUE(next.errors.empty()) << next.errors.front();
    EXPECT_EQ(SentOffsets(next, "./big"), AllOffsets(5));
    EXPECT_FALSE(StorageModel(next.sent)["./big"].header.isdeleted());
    EXPECT_TRUE(vol.Changes().empty());
  }
}

}  // namespace
}  // namespace agent::tasks
