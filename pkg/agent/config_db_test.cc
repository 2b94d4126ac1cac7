/*
 * Checks how the configuration database opens from several starting states. Each test puts a
 * temporary base folder into one state (nothing there, an old schema, damaged bytes, a table with
 * other columns, a folder in the file's place), calls CreateAgentSQLite and looks at the outcome
 * through SQL, the config interface or the file system. The tests share no files, but the log
 * writer is global to the process, so the test that swaps it must put another one back.
 */
#include "pkg/agent/config_db.h"

#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/sinkkit/config.h"
#include "pkg/sinkkit/log/log.h"
#include "testing/util/temp_dir.h"

namespace agent {
namespace {

using ::testing::HasSubstr;

// lstat reports on a link itself, not on its target. A missing file gives 0, so comparing with
// 0600 also proves that the file exists.
unsigned Mode(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// The result stays -1 when the row cannot be read. With the three entries of ConfigMigrations
// applied, the stored number is 3.
int64_t Version(sinkkit::SQLDatabase& db) {
  int64_t v = -1;
  EXPECT_TRUE(db.QueryRow("SELECT value FROM version WHERE key = 'version'").Scan(&v).ok());
  return v;
}

TEST(ConfigDatabaseTest, FreshDatabaseIsCurrentAndPrivate) {
  testing_util::TempDir dir;
  auto db = CreateAgentSQLite(dir.path().string());
  ASSERT_TRUE(db.ok()) << db.status().message();
  EXPECT_EQ(Version(**db), 3);
  int64_t rows = -1;
  ASSERT_TRUE((*db)->QueryRow("SELECT count(*) FROM config").Scan(&rows).ok());
  EXPECT_EQ(rows, 0);
  // The write gives SQLite cause to have both companions on disk before their modes are compared.
  ASSERT_TRUE((*db)->Exec("REPLACE INTO config(key, value) VALUES ('k', 'v')").ok());
  const std::string path = dir.Path("data/config.sqlite");
  for (const std::string& f : {path, path + "-wal", path + "-shm"}) {
    EXPECT_EQ(Mode(f), 0600u) << f;
  }
}

TEST(ConfigDatabaseTest, UpgradeFromVersionOne) {
  for (bool had_agent_id : {true, false}) {
    SCOPED_TRACE(had_agent_id);
    testing_util::TempDir dir;
    const std::string path = dir.Path("data/config.sqlite");
    std::filesystem::create_directories(dir.Path("data"));
    {
      // With the first migration alone the file stays at version 1, so the later open still has
      // the second and third to run.
      auto old = sinkkit::CreateSQLiteDatabase(path, {ConfigMigrations()[0]});
      ASSERT_TRUE(old.ok());
      ASSERT_TRUE(
          (*old)->Exec("REPLACE INTO config(key, value) VALUES ('loop_sync_time', '5')").ok());
      if (had_agent_id) {
        ASSERT_TRUE((*old)->Exec("REPLACE INTO config(key, value) VALUES ('agent_id', 'a')").ok());
      }
      // An older build left its files readable by everyone.
      ASSERT_TRUE((*old)->Close().ok());
      // chmod fails on a missing file, so this also requires that the companions outlive Close.
      for (const std::string& f : {path, path + "-wal", path + "-shm"}) {
        ASSERT_EQ(chmod(f.c_str(), 0644), 0);
      }
    }
    auto db = CreateAgentSQLite(dir.path().string());
    ASSERT_TRUE(db.ok()) << db.status().message();
    EXPECT_EQ(Version(**db), 3);
    auto config = sinkkit::CreateSQLConfig(std::move(db).value());
    EXPECT_EQ(config->GetConfigValue("preserve_agent_id").value_or("<absent>"),
              had_agent_id ? "true" : "<absent>");
    EXPECT_TRUE(Is(config->GetConfigValue("loop_sync_time").status(), sinkkit::kErrConfigNoValue));
    for (const std::string& f : {path, path + "-wal", path + "-shm"}) {
      EXPECT_EQ(Mode(f), 0600u) << f;
    }
  }
}

TEST(ConfigDatabaseTest, DamagedDatabaseIsRecreatedEmpty) {
  testing_util::TempDir dir;
  const std::string path = dir.WriteFile("data/config.sqlite", std::string(4096, 'Z'));
  dir.WriteFile("data/config.sqlite-wal", "stale");
  dir.WriteFile("data/config.sqlite-shm", "stale");

  struct Capture : base::Writer {
    base::Status Write(std::string_view d) override {
      std::lock_guard lock(mu);
      text.append(d);
      return base::OkStatus();
    }
    std::mutex mu;
    std::string text;
  };
  auto capture = std::make_shared<Capture>();
  sinkkit::log::SetLogWriter(capture);
  auto db = CreateAgentSQLite(dir.path().string());
  // Done before the first ASSERT, which could leave the test early and keep the capture installed
  // for later tests.
  sinkkit::log::SetLogWriter(std::make_shared<base::FdWriter>(1));

  ASSERT_TRUE(db.ok()) << db.status().message();
  EXPECT_EQ(Version(**db), 3);
  EXPECT_THAT(capture->text, HasSubstr("Config sqlite is corrupted, recreating config sqlite"));
  EXPECT_THAT(capture->text, HasSubstr("file is not a database"));  // the cause is kept
  ASSERT_TRUE((*db)->Exec("REPLACE INTO config(key, value) VALUES ('k', 'v')").ok());
  for (const std::string& f : {path, path + "-wal", path + "-shm"}) {
    EXPECT_EQ(Mode(f), 0600u) << f;
  }
}

TEST(ConfigDatabaseTest, ConfigTableWithoutItsColumnsIsRecreated) {
  testing_util::TempDir dir;
  const std::string path = dir.Path("data/config.sqlite");
  std::filesystem::create_directories(dir.Path("data"));
  {
    auto db = CreateAgentSQLite(dir.path().string());
    ASSERT_TRUE(db.ok()) << db.status().message();
    // The stored version is left at 3, so no migration runs again and only the column check can
    // notice the changed table.
    ASSERT_TRUE((*db)->Exec("DROP TABLE config").ok());
    ASSERT_TRUE((*db)->Exec("CREATE TABLE config (name TEXT, other BLOB)").ok());
    ASSERT_TRUE((*db)->Close().ok());
  }
  auto db = CreateAgentSQLite(dir.path().string());
  ASSERT_TRUE(db.ok()) << db.status().message();
  auto config = sinkkit::CreateSQLConfig(std::move(db).value());
  EXPECT_TRUE(config->SetConfigValue("k", "v").ok());
  EXPECT_EQ(config->GetConfigValue("k").value_or("<absent>"), "v");
}

TEST(ConfigDatabaseTest, OtherFailuresPassThrough) {
  testing_util::TempDir dir;
  // This makes config.sqlite a folder, which cannot be opened with O_CREAT. That error is not
  // marked as damage, so nothing may be deleted.
  dir.WriteFile("data/config.sqlite/inside", "a folder where the file should be");
  auto db = CreateAgentSQLite(dir.path().string());
  ASSERT_FALSE(db.ok());
  EXPECT_FALSE(Is(db.status(), sinkkit::kErrDataCorrupted));
  EXPECT_TRUE(std::filesystem::exists(dir.Path("data/config.sqlite/inside")));
}

}  // namespace
}  // namespace agent
