/*
 * Checks how a backup's progress figures are turned into JSON, kept as one config value in a tree
 * index, and changed there by later calls. The first test works on the text form alone; the others
 * run against a SQLite index in a temporary directory. Each of those is a table of cases over the
 * same starting records: none, the backup's own, another backup's, and text that does not parse. A
 * case clears the key, stores its record, makes one call and compares the outcome.
 */
#include "pkg/agent/tasks/helpers/backup_stats.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/sinkkit/config.h"
#include "pkg/tree/index.h"
#include "testing/util/temp_dir.h"

namespace agent::tasks::helpers {
namespace {

TEST(BackupStatsJSON, WritesEveryKeyInOrderAndReadsMissingKeysAsZero) {
  BackupStats s{.BackupID = "b<1>", .ElapsedTime = 1500000000, .TotalFiles = 3, .ErrorCount = 2};
  EXPECT_EQ(s.ToJSON(),
            R"({"backup_id":"b\u003c1\u003e","degraded":false,"elapsed_time":1500000000,)"
            R"("total_files":3,"processed_files":0,"total_bytes":0,"processed_bytes":0,)"
            R"("sent_bytes":0,"error_count":2,"active_file":""})");
  auto back = BackupStats::FromJSON(s.ToJSON());
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ(*back, s);

  // 18446744073709551615 is 2^64 - 1. A parser that went through double would round it to 2^64, so
  // this case holds the reader to exact unsigned 64-bit values.
  auto partial = BackupStats::FromJSON(R"({"backup_id":"x","sent_bytes":18446744073709551615})");
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ(*partial, (BackupStats{.BackupID = "x", .SentBytes = UINT64_MAX}));

  // Empty text, a non-object, a negative or fractional count and values of the wrong type must be
  // refused as kInvalidArgument rather than read as zero, which is reserved for keys that are
  // absent.
  for (const char* bad : {"", "[]", R"({"total_files":-1})", R"({"total_files":1.5})",
                          R"({"degraded":"yes"})", R"({"backup_id":7})"}) {
    EXPECT_TRUE(base::Is(BackupStats::FromJSON(bad).status(), base::kInvalidArgument)) << bad;
  }
}

class BackupStatsIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto index = tree::CreateSQLiteVolumeTreeIndex(dir_.path().string(), false);
    ASSERT_TRUE(index.ok()) << index.status().message();
    index_ = std::move(*index);
  }
  void TearDown() override { (void)index_->Close(); }

  // No text means nothing is written, not that the key is removed, so callers delete the key
  // first. A failed ASSERT here returns from this helper and does not stop the calling test by
  // itself.
  void Store(const std::optional<std::string>& text) {
    if (text) {
      ASSERT_TRUE(index_->SetConfigValue(tree::kConfigKeyBackupStats, *text).ok());
    }
  }
  std::string Stored() {
    auto v = index_->GetConfigValue(tree::kConfigKeyBackupStats);
    return v.ok() ? *v : "<absent>";
  }

  // Declared before index_ so that it is destroyed after it: the directory outlives the database
  // opened inside it.
  testing_util::TempDir dir_;
  std::unique_ptr<tree::VolumeTreeIndex> index_;
};

// A record of backup "b" after 40 of 100 changes were processed.
const std::string kMidway = BackupStats{.BackupID = "b",
                                        .ElapsedTime = 7,
                                        .TotalFiles = 100,
                                        .ProcessedFiles = 40,
                                        .TotalBytes = 1000,
                                        .ProcessedBytes = 400,
                                        .SentBytes = 300,
                                        .ErrorCount = 2,
                                        .ActiveFile = "./a"}
                                .ToJSON();
const std::string kOlder =
    BackupStats{.BackupID = "old", .TotalFiles = 9, .ErrorCount = 5}.ToJSON();
const std::string kCorrupt = "{not json";

TEST_F(BackupStatsIndexTest, GetReadsOnlyTheAskedBackupsRecord) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    bool has;
    bool error;
  };
  for (const Case& c : std::vector<Case>{{"absent", std::nullopt, false, false},
                                         {"own", kMidway, true, false},
                                         {"another backup's", kOlder, false, false},
                                         {"corrupt", kCorrupt, false, true}}) {
    SCOPED_TRACE(c.name);
    // Removes what the previous case left behind; without it the absent case would depend on its
    // place in the table.
    ASSERT_TRUE(index_->DeleteConfigValue(tree::kConfigKeyBackupStats).ok());
    Store(c.stored);
    auto [stats, has, err] = GetBackupStats("b", *index_);
    EXPECT_EQ(has, c.has);
    EXPECT_EQ(!err.ok(), c.error) << err.message();
    if (c.has) {
      EXPECT_EQ(stats.ToJSON(), kMidway);
    } else {
      // Also holds for the corrupt record: the error comes with zero figures that already carry
      // the asked ID.
      EXPECT_EQ(stats, BackupStats{.BackupID = "b"});
    }
  }
}

TEST_F(BackupStatsIndexTest, ChangesOverStoredRecords) {
  using Op = std::function<BackupStats(tree::VolumeTreeIndex&)>;
  // Passes what is still to do, not the whole. Over kMidway the expected totals are processed plus
  // remaining: 40 + 60 = 100 files and 400 + 600 = 1000 bytes.
  const Op resume60 = [](tree::VolumeTreeIndex& i) {
    return ResumeBackupStats(
        i, {.BackupID = "b", .Degraded = true, .TotalFiles = 60, .TotalBytes = 600});
  };
  // Passes deltas. Over kMidway they give 7 + 3 = 10 elapsed, 40 + 1 = 41 files, 400 + 10 = 410
  // bytes, 300 + 5 = 305 sent and 2 + 1 = 3 errors, while ActiveFile is replaced.
  const Op update = [](tree::VolumeTreeIndex& i) {
    return UpdateBackupStats(i, {.BackupID = "b",
                                 .Degraded = true,  // ignored, as are the totals
                                 .ElapsedTime = 3,
                                 .TotalFiles = 99,
                                 .ProcessedFiles = 1,
                                 .ProcessedBytes = 10,
                                 .SentBytes = 5,
                                 .ErrorCount = 1,
                                 .ActiveFile = "./b"});
  };
  const Op update_no_file = [](tree::VolumeTreeIndex& i) {
    return UpdateBackupStats(i, {.BackupID = "b", .ErrorCount = 1});
  };
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    Op op;
    BackupStats want;  // returned and stored; all zero: nothing changed
  };
  const std::vector<Case> cases = {
      {"resume continues the processed figures",
       kMidway,
       resume60,
       {.BackupID = "b",
        .Degraded = true,
        .ElapsedTime = 7,
        .TotalFiles = 100,
        .ProcessedFiles = 40,
        .TotalBytes = 1000,
        .ProcessedBytes = 400,
        .SentBytes = 300,
        .ErrorCount = 2,
        .ActiveFile = "./a"}},
      {"resume without a record",
       std::nullopt,
       resume60,
       {.BackupID = "b", .Degraded = true, .TotalFiles = 60, .TotalBytes = 600}},
      {"resume replaces another backup's record",
       kOlder,
       resume60,
       {.BackupID = "b", .Degraded = true, .TotalFiles = 60, .TotalBytes = 600}},
      {"update adds the figures and keeps degraded and totals",
       kMidway,
       update,
       {.BackupID = "b",
        .ElapsedTime = 10,
        .TotalFiles = 100,
        .ProcessedFiles = 41,
        .TotalBytes = 1000,
        .ProcessedBytes = 410,
        .SentBytes = 305,
        .ErrorCount = 3,
        .ActiveFile = "./b"}},
      {"update without a record starts from the delta",
       std::nullopt,
       update,
       {.BackupID = "b",
        .ElapsedTime = 3,
        .ProcessedFiles = 1,
        .ProcessedBytes = 10,
        .SentBytes = 5,
        .ErrorCount = 1,
        .ActiveFile = "./b"}},
      {"update replaces another backup's record",
       kOlder,
       update_no_file,
       {.BackupID = "b", .ErrorCount = 1}},
      {"an empty active file keeps the stored one",
       kMidway,
       update_no_file,
       {.BackupID = "b",
        .ElapsedTime = 7,
        .TotalFiles = 100,
        .ProcessedFiles = 40,
        .TotalBytes = 1000,
        .ProcessedBytes = 400,
        .SentBytes = 300,
        .ErrorCount = 3,
        .ActiveFile = "./a"}},
      {"resume over a corrupt record changes nothing", kCorrupt, resume60, {}},
      {"update over a corrupt record changes nothing", kCorrupt, update, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(index_->DeleteConfigValue(tree::kConfigKeyBackupStats).ok());
    Store(c.stored);
    EXPECT_EQ(c.op(*index_), c.want);
    // An all-zero want stands for the corrupt cases: the call returns empty stats and the
    // unreadable text must still be there byte for byte.
    if (c.want == BackupStats{}) {
      EXPECT_EQ(Stored(), c.stored.value_or("<absent>"));
    } else {
      EXPECT_EQ(Stored(), c.want.ToJSON());
    }
  }
}

TEST_F(BackupStatsIndexTest, ErrorCountIsSetOnlyOnTheBackupsOwnRecord) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    bool fails;
    std::string want;
  };
  // The count is set, not added: the stored 2 becomes 1, where adding would give 3. The other
  // fields must come back as they were.
  BackupStats midway = *BackupStats::FromJSON(kMidway);
  midway.ErrorCount = 1;
  for (const Case& c : std::vector<Case>{{"own", kMidway, false, midway.ToJSON()},
                                         {"absent", std::nullopt, false, "<absent>"},
                                         {"another backup's", kOlder, false, kOlder},
                                         {"corrupt", kCorrupt, true, kCorrupt}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(index_->DeleteConfigValue(tree::kConfigKeyBackupStats).ok());
    Store(c.stored);
    // An absent or foreign record counts as success without a write; a corrupt one fails and is
    // left as it is.
    EXPECT_EQ(!SetBackupErrorCount("b", 1, *index_).ok(), c.fails);
    EXPECT_EQ(Stored(), c.want);
  }
}

}  // namespace
}  // namespace agent::tasks::helpers
