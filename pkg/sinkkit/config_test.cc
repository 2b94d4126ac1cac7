/*
 * These tests run the store against a real SQLite file in a temporary directory, created anew for
 * each test. They go through the Config interface, and drop to raw SQL only to count rows, which
 * the key operations cannot report. Between them they cover the life of a key and the commit,
 * rollback and close behaviour of the whole store.
 */
#include "pkg/sinkkit/config.h"

#include <gtest/gtest.h>

#include "testing/util/temp_dir.h"

namespace sinkkit {
namespace {

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = CreateSQLiteDatabase(
        dir_.Path("config.sqlite"),
        {"CREATE TABLE config (key TEXT NOT NULL UNIQUE, value TEXT NOT NULL);"});
    ASSERT_TRUE(db.ok()) << db.status().message();
    config_ = CreateSQLConfig(std::move(db).value());
  }

  // Counts the stored rows directly. The cast holds because CreateSQLConfig builds an SQLConfig.
  // The initial -1 can't be mistaken for a count if the query fails.
  int64_t Rows() {
    int64_t n = -1;
    EXPECT_TRUE(static_cast<SQLConfig&>(*config_)
                    .db()
                    .QueryRow("SELECT count(*) FROM config")
                    .Scan(&n)
                    .ok());
    return n;
  }

  // Declared before config_ so that it is destroyed after it: the database is closed before its
  // directory object goes away.
  testing_util::TempDir dir_;
  std::unique_ptr<Config> config_;
};

TEST_F(ConfigTest, KeysAreSetReplacedAndDeleted) {
  EXPECT_TRUE(Is(config_->GetConfigValue("k").status(), kErrConfigNoValue));

  ASSERT_TRUE(config_->SetConfigValue("k", "one").ok());
  ASSERT_TRUE(config_->SetConfigValue("k", "two").ok());
  EXPECT_EQ(config_->GetConfigValue("k").value_or("?"), "two");
  // One row shows that the second set replaced the first instead of adding a duplicate key.
  EXPECT_EQ(Rows(), 1);

  // An empty value is a value, distinct from a missing key.
  ASSERT_TRUE(config_->SetConfigValue("empty", "").ok());
  auto empty = config_->GetConfigValue("empty");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");

  ASSERT_TRUE(config_->DeleteConfigValue("k").ok());
  ASSERT_TRUE(config_->DeleteConfigValue("k").ok());  // missing: no error
  EXPECT_TRUE(Is(config_->GetConfigValue("k").status(), kErrConfigNoValue));

  ASSERT_TRUE(config_->DeleteConfig().ok());
  ASSERT_TRUE(config_->DeleteConfig().ok());  // empty table: no error
  EXPECT_EQ(Rows(), 0);
}

TEST_F(ConfigTest, TransactionCommitsAllOrNothing) {
  ASSERT_TRUE(config_->SetConfigValue("a", "old").ok());
  base::Status st = config_->WithTransaction([](ConfigRepository& repo) {
    RETURN_IF_ERROR(repo.SetConfigValue("a", "new"));
    RETURN_IF_ERROR(repo.SetConfigValue("b", "new"));
    EXPECT_EQ(repo.GetConfigValue("a").value_or("?"), "new");  // visible inside
    // The error status makes the transaction roll back, so both the changed key and the new one
    // must be undone below, and the message must come back unaltered.
    return base::Status::Error("stop");
  });
  EXPECT_EQ(st.message(), "stop");
  EXPECT_EQ(config_->GetConfigValue("a").value_or("?"), "old");
  EXPECT_TRUE(Is(config_->GetConfigValue("b").status(), kErrConfigNoValue));

  ASSERT_TRUE(config_
                  ->WithTransaction([](ConfigRepository& repo) {
                    RETURN_IF_ERROR(repo.SetConfigValue("a", "new"));
                    return repo.SetConfigValue("b", "new");
                  })
                  .ok());
  EXPECT_EQ(config_->GetConfigValue("b").value_or("?"), "new");
  ASSERT_TRUE(config_->Close().ok());
  // A read after Close has to report an error.
  EXPECT_FALSE(config_->GetConfigValue("a").ok());
}

}  // namespace
}  // namespace sinkkit
