/*
 * Checks a SQLite-backed SQLDatabase against real files in temporary folders: migrations, damaged
 * files, durability, path handling, argument binding, transactions, cancellation, statement reuse
 * and the SQL functions md5_agg and valid_utf8. The tests open databases through MustOpen or,
 * where a failed opening is expected, through CreateSQLiteDatabase, and then compare what can be
 * read back with what was written. Tests that look at the file itself close or destroy the handle
 * first, then reopen the path, change the bytes or run another program on it. PowerCutVfs replaces
 * SQLite's process-wide default file layer, so it must exist before the database it watches is
 * opened and must outlive it.
 */
#include "pkg/sinkkit/sqlite.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "testing/util/temp_dir.h"

namespace sinkkit {
namespace {

using ::testing::HasSubstr;

// Records a failed opening as a non-fatal failure and returns nullptr, because gtest's ASSERT
// macros cannot be used in a function that returns a value. Callers therefore check for nullptr
// before they use the handle.
std::unique_ptr<SQLDatabase> MustOpen(const std::string& path,
                                      const std::vector<std::string>& migrations,
                                      const std::vector<DatabaseOption>& options = {}) {
  auto db = CreateSQLiteDatabase(path, migrations, options);
  EXPECT_TRUE(db.ok()) << db.status().message();
  return db.ok() ? std::move(db).value() : nullptr;
}

// The stored version equals the number of migrations applied so far. A failed read leaves -1,
// which no test expects, so the caller's comparison fails as well.
int64_t Version(SQLDatabase& db) {
  int64_t v = -1;
  EXPECT_TRUE(db.QueryRow("SELECT value FROM version WHERE key = 'version'").Scan(&v).ok());
  return v;
}

// The table name is spliced into the text because SQLite cannot bind an identifier as a parameter,
// so pass fixed names and no outside input.
int64_t Count(SQLDatabase& db, const std::string& table) {
  int64_t n = -1;
  base::Status st = db.QueryRow("SELECT count(*) FROM " + table).Scan(&n);
  EXPECT_TRUE(st.ok()) << st.message();
  return n;
}

// Migrations 2 and 3 each insert the version they lead to, so the rows of `runs` show which
// migrations ran and how often. The first one holds two statements, so a single migration may
// contain several.
const std::vector<std::string> kMigrations = {
    "CREATE TABLE t (k TEXT PRIMARY KEY, v BLOB); CREATE TABLE runs (n INTEGER);",
    "INSERT INTO runs (n) VALUES (2);",
    "INSERT INTO runs (n) VALUES (3);",
};

TEST(SQLiteDatabaseTest, MigrationsRunOnceInOrderAcrossReopen) {
  testing_util::TempDir dir;
  const std::string path = dir.Path("db.sqlite");
  {
    // A file at version 2 of 3...
    auto db = MustOpen(path, {kMigrations[0], kMigrations[1]});
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(Version(*db), 2);
    EXPECT_EQ(Count(*db, "runs"), 1);
  }
  {
    // ...runs only the third migration.
    auto db = MustOpen(path, kMigrations);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(Version(*db), 3);
    int64_t sum = 0;
    ASSERT_TRUE(db->QueryRow("SELECT sum(n) FROM runs").Scan(&sum).ok());
    // 5 is 2 + 3, one run of each. If migration 2 had run again the sum would be 7, and if
    // migration 3 had run twice it would be 8.
    EXPECT_EQ(sum, 5);
  }
  {
    // Current: nothing runs again.
    auto db = MustOpen(path, kMigrations);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(Version(*db), 3);
    EXPECT_EQ(Count(*db, "runs"), 2);
  }
  {
    // Fewer migrations than stored: never run backwards.
    auto db = MustOpen(path, {kMigrations[0]});
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(Version(*db), 3);
  }
}

TEST(SQLiteDatabaseTest, FailingMigrationLeavesVersionWhereItWas) {
  testing_util::TempDir dir;
  const std::string path = dir.Path("db.sqlite");
  // The returned handle is a temporary that is destroyed at the end of this statement, so the file
  // is closed at version 1 before the next opening.
  ASSERT_NE(MustOpen(path, {kMigrations[0]}), nullptr);

  // Starting from version 1, migration 2 succeeds and migration 3 fails. The opening must report
  // the failure and leave no trace of migration 2.
  auto failed = CreateSQLiteDatabase(
      path, {kMigrations[0], kMigrations[1], "INSERT INTO missing_table VALUES (1);"});
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.status().message(), HasSubstr("no such table: missing_table"));

  // One migration against a file at version 1 means nothing is left to run, so the checks below
  // see exactly what the failed opening left behind.
  auto db = MustOpen(path, {kMigrations[0]});
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(Version(*db), 1);
  EXPECT_EQ(Count(*db, "runs"), 0);  // migration 2 of the failed opening was rolled back too
}

// Writes `bytes` at `offset` of the file.
void Damage(const std::string& path, off_t offset, std::string_view bytes) {
  // Opened without O_TRUNC or O_CREAT, so the bytes around the damaged spot stay as they were and
  // a wrong path fails instead of creating a file.
  const int fd = open(path.c_str(), O_WRONLY);
  // A failing ASSERT returns from this helper alone, not from the calling test, which would go on
  // with an undamaged file and then fail its own checks.
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

TEST(SQLiteDatabaseTest, DamagedFilesAreReportedAsDataCorrupted) {
  struct Case {
    const char* name;
    off_t offset;  // -1: replace the whole file by bytes that are no database
    std::string bytes;
  };
  // The offsets follow SQLite's file format. The file starts with a 16-byte magic string, which
  // "garbage garbage!" covers exactly. The header of page 1, the schema page, begins after the
  // 100-byte file header. With the default page size of 4096 bytes, offset 4096 is the start of
  // page 2.
  const Case cases[] = {
      {"not a database", -1, std::string(8192, '\x5a')},
      {"header magic", 0, "garbage garbage!"},
      {"schema page", 100, std::string(8, '\xff')},
      {"version table page", 4096, std::string(8, '\xff')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case, so that no -wal or -shm file of an earlier case can repair or
    // disturb this one.
    testing_util::TempDir dir;
    const std::string path = dir.Path("db.sqlite");
    if (c.offset < 0) {
      dir.WriteFile("db.sqlite", c.bytes);
    } else {
      auto db = MustOpen(path, kMigrations);
      ASSERT_NE(db, nullptr);
      // Move everything out of the write-ahead log, so that the damage is what SQLite reads.
      ASSERT_TRUE(db->Exec("PRAGMA wal_checkpoint(TRUNCATE)").ok());
      // The handle is closed before the damage is done, so neither its page cache nor a later
      // checkpoint can hide the changed bytes.
      ASSERT_TRUE(db->Close().ok());
      Damage(path, c.offset, c.bytes);
    }
    auto db = CreateSQLiteDatabase(path, kMigrations);
    ASSERT_FALSE(db.ok());
    EXPECT_TRUE(Is(db.status(), kErrDataCorrupted)) << db.status().message();
    // The whole message is compared, so the error must carry this text alone, without SQLite's own
    // wording added.
    EXPECT_EQ(db.status().message(), "data corrupted");
  }
}

TEST(SQLiteDatabaseTest, MissingFileIsCreatedMissingFolderIsNot) {
  testing_util::TempDir dir;
  auto db = MustOpen(dir.Path("new.sqlite"), kMigrations);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(Version(*db), 3);

  // SQLite creates a missing file but no missing parent folders. The error must say that the file
  // can't be opened and must not be mistaken for damage, which a caller might handle quite
  // differently.
  auto missing = CreateSQLiteDatabase(dir.Path("no/such/folder/db.sqlite"), kMigrations);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Is(missing.status(), kErrSQLiteCantOpen)) << missing.status().message();
  EXPECT_FALSE(Is(missing.status(), kErrDataCorrupted));
}

// A power cut, played out: a file system layer over the default one that keeps each file's
// content as of its last sync. Cut() closes the database and puts those contents back, which is
// all that a power cut is sure to leave on the disk.
class PowerCutVfs {
 public:
  // Starts from a copy of the default layer's table, so whatever is not replaced here still runs
  // the default code. The callbacks are lambdas without captures, since SQLite takes plain
  // function pointers. They find this object through pAppData where they are given the
  // sqlite3_vfs, and through active_ where they are given only a file.
  PowerCutVfs() {
    real_ = sqlite3_vfs_find(nullptr);
    vfs_ = *real_;
    vfs_.zName = "powercut";
    // SQLite allocates szOsFile bytes for each open file. The block must hold our File and,
    // directly behind it, the default layer's own file object, which Real() finds by the same
    // offset.
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.pAppData = this;
    vfs_.xOpen = &Open;
    // A deleted file is taken as gone for good.
    vfs_.xDelete = [](sqlite3_vfs* vfs, const char* name, int sync_dir) {
      auto* self = static_cast<PowerCutVfs*>(vfs->pAppData);
      // Passes on real_ and not `vfs`, because pAppData in the copy points to this object and no
      // longer holds the default layer's value.
      const int rc = self->real_->xDelete(self->real_, name, sync_dir);
      std::lock_guard lock(self->mu_);
      // Without this Cut() would bring the deleted file back. The entry is dropped whatever
      // xDelete returned.
      self->synced_.erase(name);
      return rc;
    };
    // Version 2 adds the shared-memory methods, which write-ahead logging needs. Version 3 would
    // add xFetch and xUnfetch, which are left null here. With 2, SQLite does not call them.
    methods_.iVersion = 2;
    methods_.xClose = [](sqlite3_file* f) {
      const int rc = Real(f)->pMethods->xClose(Real(f));
      // `path` was built by placement new in memory that SQLite owns and frees as raw bytes, so it
      // has to be destroyed by hand. The default layer's file is closed first.
      static_cast<File*>(static_cast<void*>(f))->path.~basic_string();
      return rc;
    };
    methods_.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
      return Real(f)->pMethods->xRead(Real(f), b, n, o);
    };
    // Writes go straight to the real file but not to synced_. The gap between the two is what
    // Cut() throws away.
    methods_.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
      return Real(f)->pMethods->xWrite(Real(f), b, n, o);
    };
    methods_.xTruncate = [](sqlite3_file* f, sqlite3_int64 n) {
      return Real(f)->pMethods->xTruncate(Real(f), n);
    };
    methods_.xSync = [](sqlite3_file* f, int flags) {
      const int rc = Real(f)->pMethods->xSync(Real(f), flags);
      // Only a successful sync moves the kept content forward. After a failed one nothing is
      // certain about the disk, so the earlier content stays.
      if (rc == SQLITE_OK) active_->Keep(f);
      return rc;
    };
    methods_.xFileSize = [](sqlite3_file* f, sqlite3_int64* n) {
      return Real(f)->pMethods->xFileSize(Real(f), n);
    };
    methods_.xLock = [](sqlite3_file* f, int l) { return Real(f)->pMethods->xLock(Real(f), l); };
    methods_.xUnlock = [](sqlite3_file* f, int l) {
      return Real(f)->pMethods->xUnlock(Real(f), l);
    };
    methods_.xCheckReservedLock = [](sqlite3_file* f, int* r) {
      return Real(f)->pMethods->xCheckReservedLock(Real(f), r);
    };
    methods_.xFileControl = [](sqlite3_file* f, int op, void* arg) {
      return Real(f)->pMethods->xFileControl(Real(f), op, arg);
    };
    methods_.xSectorSize = [](sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); };
    methods_.xDeviceCharacteristics = [](sqlite3_file* f) {
      return Real(f)->pMethods->xDeviceCharacteristics(Real(f));
    };
    methods_.xShmMap = [](sqlite3_file* f, int pg, int sz, int extend, void volatile** p) {
      return Real(f)->pMethods->xShmMap(Real(f), pg, sz, extend, p);
    };
    methods_.xShmLock = [](sqlite3_file* f, int off, int n, int flags) {
      return Real(f)->pMethods->xShmLock(Real(f), off, n, flags);
    };
    methods_.xShmBarrier = [](sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); };
    methods_.xShmUnmap = [](sqlite3_file* f, int del) {
      return Real(f)->pMethods->xShmUnmap(Real(f), del);
    };
    // Set before the layer is registered, so that no sync can find it null. There is one such
    // pointer for the process, so only one PowerCutVfs may exist at a time.
    active_ = this;
    // The second argument makes this the default layer, so databases opened without naming a layer
    // go through it.
    EXPECT_EQ(sqlite3_vfs_register(&vfs_, 1), SQLITE_OK);
  }
  // Databases opened through this layer must be closed by now, because their files point to
  // methods_ in this object. Registering real_ again makes it the default for the tests that
  // follow.
  ~PowerCutVfs() {
    active_ = nullptr;
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(real_, 1);
  }

  // Closes `db` and leaves each of its files as it was at its last sync (the shared-memory index
  // is lost, as it is at a power cut).
  void Cut(std::unique_ptr<SQLDatabase> db, const std::string& path) {
    // Copied before Close(), because closing may checkpoint and sync. That would move synced_ on
    // to content which a power cut at this moment would not have left.
    std::map<std::string, std::string> kept;
    {
      std::lock_guard lock(mu_);
      kept = synced_;
    }
    ASSERT_TRUE(db->Close().ok());
    // Files never synced go back to what they held when first opened. For example, a new
    // write-ahead log without a sync becomes an empty file, and its commits are gone.
    for (const auto& [file, content] : kept) {
      if (!file.ends_with("-shm"))
        std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    }
    // The index describes frames of the log as it was before the cut. With the file gone, SQLite
    // rebuilds it from the restored log at the next opening.
    std::filesystem::remove(path + "-shm");
  }

 private:
  // `base` must stay the first member: SQLite hands out a sqlite3_file pointer and the methods
  // cast it back to File. The default layer's file object is not a member but follows in the same
  // block.
  struct File {
    sqlite3_file base;
    std::string path;
  };
  // The default layer's object starts sizeof(File) bytes into the block. That size is a multiple
  // of File's alignment, so the object behind it is aligned to the same degree.
  static sqlite3_file* Real(sqlite3_file* f) {
    return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + sizeof(File));
  }
  static int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* out_flags) {
    auto* self = static_cast<PowerCutVfs*>(vfs->pAppData);
    File* file = static_cast<File*>(static_cast<void*>(f));
    // SQLite calls xClose after xOpen, even a failed one, if pMethods is set. Null until `path`
    // exists means xClose never destroys a string that was not built.
    file->base.pMethods = nullptr;
    const int rc = self->real_->xOpen(self->real_, name, Real(f), flags, out_flags);
    // Looks at pMethods and not at rc: if the default layer set its methods despite an error,
    // SQLite still has to be able to close the file through ours.
    if (Real(f)->pMethods == nullptr) return rc;
    // The block is raw memory, so the string is constructed in place. SQLite passes a null name
    // for temporary files. These get an empty path and are not tracked.
    new (&file->path) std::string(name == nullptr ? "" : name);
    file->base.pMethods = &self->methods_;
    // What was there before it was first opened counts as synced.
    std::lock_guard lock(self->mu_);
    // Only the first opening takes the content as synced. A second connection to the same file
    // must not turn writes still waiting for a sync into kept ones.
    if (!file->path.empty() && !self->synced_.contains(file->path)) {
      self->synced_[file->path] = Content(f);
    }
    return rc;
  }

  // Reads through the default layer's file object, so the content includes writes that are not yet
  // synced. A failed size query gives an empty string. xRead takes an int, so the file must stay
  // below 2 GiB.
  static std::string Content(sqlite3_file* f) {
    sqlite3_int64 size = 0;
    if (Real(f)->pMethods->xFileSize(Real(f), &size) != SQLITE_OK) return {};
    std::string data(static_cast<size_t>(size), '\0');
    if (size > 0) {
      (void)Real(f)->pMethods->xRead(Real(f), data.data(), static_cast<int>(size), 0);
    }
    return data;
  }

  // Called from xSync with the file just synced. The content is read before the lock is taken, so
  // mu_ is held only while the map changes.
  void Keep(sqlite3_file* f) {
    const std::string& path = static_cast<File*>(static_cast<void*>(f))->path;
    if (path.empty()) return;
    std::string content = Content(f);
    std::lock_guard lock(mu_);
    synced_[path] = std::move(content);
  }

  sqlite3_vfs* real_ = nullptr;
  // SQLite keeps a pointer to this struct while it is registered, so the object must not move.
  sqlite3_vfs vfs_{};
  sqlite3_io_methods methods_{};
  // Guards synced_, since files may be opened, synced and deleted from several threads.
  std::mutex mu_;
  // Full path to the content that would survive a cut. Entries outlive the closing of a file, so
  // they still apply when the database is opened again after Cut().
  std::map<std::string, std::string> synced_;
  static inline PowerCutVfs* active_ = nullptr;
};

// These tests delete no rows from `t`, so rowid order is the order of insertion, and the result
// shows which commits survived and in what sequence.
std::vector<std::string> Keys(SQLDatabase& db) {
  std::vector<std::string> keys;
  auto rows = db.Query("SELECT k FROM t ORDER BY rowid");
  EXPECT_TRUE(rows.ok());
  if (!rows.ok()) return keys;
  while (rows->Next()) {
    std::string k;
    EXPECT_TRUE(rows->Scan(&k).ok());
    keys.push_back(k);
  }
  return keys;
}

TEST(SQLiteDatabaseTest, ARelaxedCommitMayBeLostAtAPowerCutButNeverBeforeAnEarlierOne) {
  // Declared before `db`, so it is destroyed after it and its method table is still there when the
  // handle closes its files.
  PowerCutVfs vfs;
  testing_util::TempDir dir;
  const std::string path = dir.Path("db.sqlite");
  // Builds a transaction body for one key. The closure keeps the bare pointer, which is fine for
  // the string literals used here.
  const auto insert = [](const char* k) {
    return [k](SQLQueryExecuter& tx) {
      return tx.Exec("INSERT INTO t (k) VALUES ($1)", {k}).status();
    };
  };
  const std::vector<TransactionOption> relaxed = {WithRelaxedSyncTransaction()};

  auto db = MustOpen(path, kMigrations);
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(db->WithTransaction(insert("full 1")).ok());
  ASSERT_TRUE(db->WithTransaction(insert("relaxed 1"), relaxed).ok());
  vfs.Cut(std::move(db), path);
  db = MustOpen(path, kMigrations);
  ASSERT_NE(db, nullptr);
  // "relaxed 1" was committed, but no sync followed it, so the cut takes it away. "full 1" was
  // synced as part of its own commit.
  EXPECT_EQ(Keys(*db), (std::vector<std::string>{"full 1"}));

  // A commit that waits for the disk keeps the relaxed ones before it; so does a plain write on
  // the connection that had just committed relaxed.
  ASSERT_TRUE(db->WithTransaction(insert("relaxed 2"), relaxed).ok());
  ASSERT_TRUE(db->WithTransaction(insert("relaxed 3"), relaxed).ok());
  ASSERT_TRUE(db->WithTransaction(insert("full 2")).ok());
  ASSERT_TRUE(db->WithTransaction(insert("relaxed 4"), relaxed).ok());
  ASSERT_TRUE(db->Exec("INSERT INTO t (k) VALUES ('full 3')").ok());
  ASSERT_TRUE(db->WithTransaction(insert("relaxed 5"), relaxed).ok());
  vfs.Cut(std::move(db), path);
  db = MustOpen(path, kMigrations);
  ASSERT_NE(db, nullptr);
  // Of the second round only "relaxed 5" is missing, the one commit with no sync after it. "full
  // 2" carried "relaxed 2" and "relaxed 3" to the disk, and "full 3" carried "relaxed 4", so no
  // commit survives without the ones before it.
  EXPECT_EQ(Keys(*db), (std::vector<std::string>{"full 1", "relaxed 2", "relaxed 3", "full 2",
                                                 "relaxed 4", "full 3"}));
}

// By default SQLite deletes both files when the last connection closes, so finding them afterwards
// shows that the database keeps them on purpose.
TEST(SQLiteDatabaseTest, WalFilesStayAfterClose) {
  testing_util::TempDir dir;
  const std::string path = dir.Path("db.sqlite");
  auto db = MustOpen(path, kMigrations);
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(db->Close().ok());
  EXPECT_TRUE(std::filesystem::exists(path + "-wal"));
  EXPECT_TRUE(std::filesystem::exists(path + "-shm"));

  // After Close every operation reports the closed database.
  EXPECT_TRUE(Is(db->Exec("DELETE FROM t").status(), kErrDatabaseClosed));
  EXPECT_TRUE(Is(db->QueryRow("SELECT 1").Err(), kErrDatabaseClosed));
  // A second Close() is reported as an error and is not a silent no-op.
  EXPECT_TRUE(Is(db->Close(), kErrDatabaseClosed));
}

TEST(SQLiteDatabaseTest, NoFollowRefusesLinksOnTheWay) {
  testing_util::TempDir dir;
  const std::string real = dir.Path("real");
  std::filesystem::create_directories(real);
  std::filesystem::create_directory_symlink(real, dir.Path("link"));
  std::filesystem::create_symlink(dir.Path("real/target.sqlite"), dir.Path("real/db.sqlite"));
  // The first path has a link as a folder on the way, the second has a link as the file itself.
  // Both must be refused.
  for (const char* path : {"link/x.sqlite", "real/db.sqlite"}) {
    SCOPED_TRACE(path);
    auto db = CreateSQLiteDatabase(dir.Path(path), kMigrations, {WithNoFollowDatabase()});
    EXPECT_FALSE(db.ok());
  }
  // A refusal must come before anything is created, so neither the place behind the folder link
  // nor the target of the file link may exist.
  EXPECT_FALSE(std::filesystem::exists(dir.Path("real/x.sqlite")));
  EXPECT_FALSE(std::filesystem::exists(dir.Path("real/target.sqlite")));
  // The same folder under its real name works, so the refusals above were due to the links and not
  // to the folder.
  EXPECT_NE(MustOpen(dir.Path("real/x.sqlite"), kMigrations, {WithNoFollowDatabase()}), nullptr);
}

// Opened through a folder handle, the database keeps writing into that folder even when the
// folder's name is taken over by a link to another place, and a planted -wal link is not
// followed.
TEST(SQLiteDatabaseTest, FolderHandleKeepsEveryFileInThatFolder) {
  testing_util::TempDir dir;
  std::filesystem::create_directories(dir.Path("folder"));
  std::filesystem::create_directories(dir.Path("elsewhere"));
  // An O_PATH handle stands for the folder itself and not for its name, so it still leads there
  // after a rename. It serves each opening below and is closed by the test at the end.
  const int fd = ::open(dir.Path("folder").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    auto db = MustOpen("db.sqlite", kMigrations, {WithDatabaseFolder(fd)});
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(db->Exec("INSERT INTO t (k) VALUES ('a')").ok());
    // The swap happens while the database is open. A layer that looked up the folder by name again
    // would from here on create its files in `elsewhere`.
    std::filesystem::rename(dir.Path("folder"), dir.Path("moved"));
    std::filesystem::create_directory_symlink(dir.Path("elsewhere"), dir.Path("folder"));
    ASSERT_TRUE(db->Exec("INSERT INTO t (k) VALUES ('b')").ok());
    ASSERT_TRUE(db->Close().ok());
  }
  {
    auto db = MustOpen("db.sqlite", kMigrations, {WithDatabaseFolder(fd)});
    ASSERT_NE(db, nullptr);
    // Both rows are found through the handle: 'a' from before the swap and 'b' from after it.
    EXPECT_EQ(Count(*db, "t"), 2);
    ASSERT_TRUE(db->Close().ok());
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path("elsewhere")));
  EXPECT_TRUE(std::filesystem::exists(dir.Path("moved/db.sqlite-wal")));

  // Planted -wal links: SQLite either removes the link (a new, empty database) or fails to open
  // it; the target is never written.
  const std::string target = dir.WriteFile("elsewhere/victim", "keep");
  std::filesystem::create_symlink(target, dir.Path("moved/new.sqlite-wal"));
  (void)CreateSQLiteDatabase("new.sqlite", kMigrations, {WithDatabaseFolder(fd)});
  // The earlier Close() left the real log in place, and create_symlink throws if the name is
  // already taken.
  std::filesystem::remove(dir.Path("moved/db.sqlite-wal"));
  std::filesystem::create_symlink(target, dir.Path("moved/db.sqlite-wal"));
  auto db = CreateSQLiteDatabase("db.sqlite", kMigrations, {WithDatabaseFolder(fd)});
  // Either outcome of the opening is allowed. If it succeeded, the write must fail, since it would
  // have to go through the planted link.
  if (db.ok()) {
    EXPECT_FALSE((*db)->Exec("INSERT INTO t (k) VALUES ('c')").ok());
    (void)(*db)->Close();
  }
  EXPECT_EQ(testing_util::TempDir::ReadFile(target), "keep");
  // With a folder handle, a name that climbs out of the folder is refused.
  EXPECT_FALSE(CreateSQLiteDatabase("../x.sqlite", kMigrations, {WithDatabaseFolder(fd)}).ok());
  ::close(fd);
}

// Each name holds a character with a meaning in a URI. Left unescaped, '#' would cut the name down
// to "a", '?' would start the parameters, and "%20" would turn into a space. The literal name must
// exist afterwards.
TEST(SQLiteDatabaseTest, PathsThatLookLikeURIPartsNameThatFile) {
  testing_util::TempDir dir;
  for (const char* name : {"a#b.sqlite", "a?mode=ro.sqlite", "a%20b.sqlite"}) {
    SCOPED_TRACE(name);
    const std::string path = dir.Path(name);
    auto db = MustOpen(path, kMigrations);
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(db->Exec("INSERT INTO t (k) VALUES ('x')").ok());
    EXPECT_TRUE(std::filesystem::exists(path));
  }
  // A path starting with "//" is a path, not a host.
  EXPECT_EQ(SQLiteURI("//host/x", {}), "file:////host/x");
  // An extra slash in front of an absolute path still names the same file on POSIX, so the check
  // looks for it under the plain path.
  std::string doubled = "/" + dir.Path("double.sqlite");
  ASSERT_NE(MustOpen(doubled, kMigrations), nullptr);
  EXPECT_TRUE(std::filesystem::exists(dir.Path("double.sqlite")));
  // The '?' of the file name becomes %3f, so the one before "mode=ro" is the only one that starts
  // the parameters.
  EXPECT_EQ(SQLiteURI("/x?y", {.ReadOnly = true}), "file:///x%3fy?mode=ro");
}

TEST(SQLiteDatabaseTest, ArgumentsBindByNumberWithTheirTypes) {
  testing_util::TempDir dir;
  auto db = MustOpen(dir.Path("db.sqlite"), {});
  ASSERT_NE(db, nullptr);

  // "$2" before "$1" in the text still takes the second argument.
  std::string first, second;
  ASSERT_TRUE(db->QueryRow("SELECT $2, $1", {"one", "two"}).Scan(&first, &second).ok());
  EXPECT_EQ(first, "two");
  EXPECT_EQ(second, "one");

  // Text that looks like SQL stays a value.
  std::string text;
  ASSERT_TRUE(db->QueryRow("SELECT $1", {"x'); DROP TABLE version; --"}).Scan(&text).ok());
  EXPECT_EQ(text, "x'); DROP TABLE version; --");

  std::string t1, t2, t3, t4, t5;
  // The empty Blob and the empty string must keep their types and not turn into NULL. Only the
  // empty optional binds as NULL.
  ASSERT_TRUE(db->QueryRow("SELECT typeof($1), typeof($2), typeof($3), typeof($4), typeof($5)",
                           {Blob(""), "", std::optional<int64_t>(), int64_t{7}, 1.5})
                  .Scan(&t1, &t2, &t3, &t4, &t5)
                  .ok());
  EXPECT_EQ(std::vector<std::string>({t1, t2, t3, t4, t5}),
            std::vector<std::string>({"blob", "text", "null", "integer", "real"}));

  // NULL reads into an optional, not into a plain number or text.
  std::optional<int64_t> maybe = 5;
  int64_t plain = 0;
  ASSERT_TRUE(db->QueryRow("SELECT NULL").Scan(&maybe).ok());
  EXPECT_FALSE(maybe.has_value());
  EXPECT_THAT(db->QueryRow("SELECT NULL").Scan(&plain).message(),
              HasSubstr("converting NULL to int64 is unsupported"));

  // 2^63 is one more than the largest int64, which is the widest integer SQLite stores. It is
  // refused instead of wrapping to a negative number.
  EXPECT_FALSE(db->QueryRow("SELECT $1", {uint64_t{1} << 63}).Err().ok());
  // A parameter without a matching argument is an error. SQLite itself would quietly read it as
  // NULL.
  EXPECT_FALSE(db->QueryRow("SELECT $2", {"only one"}).Err().ok());
  // Arguments are matched by number, so a named parameter has nothing to take its value from.
  EXPECT_FALSE(db->QueryRow("SELECT :name", {"x"}).Err().ok());
  EXPECT_TRUE(Is(db->QueryRow("SELECT 1 WHERE 0").Err(), kErrNoRows));
}

TEST(SQLiteDatabaseTest, QueryIteratesRows) {
  testing_util::TempDir dir;
  auto db = MustOpen(dir.Path("db.sqlite"), {kMigrations[0]});
  ASSERT_NE(db, nullptr);
  // Row i holds a blob of i zero bytes, so row 0 covers an empty blob, and the sizes checked below
  // show that embedded zeros do not cut a value short.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(db->Exec("INSERT INTO t (k, v) VALUES ($1, $2)",
                         {std::to_string(i), Blob(std::string(i, '\0'))})
                    .ok());
  }
  auto rows = db->Query("SELECT k, v FROM t ORDER BY k");
  ASSERT_TRUE(rows.ok()) << rows.status().message();
  EXPECT_EQ(rows->Columns(), std::vector<std::string>({"k", "v"}));
  std::vector<std::string> got;
  while (rows->Next()) {
    std::string k;
    std::vector<uint8_t> v;
    ASSERT_TRUE(rows->Scan(&k, &v).ok());
    got.push_back(k + ":" + std::to_string(v.size()));
  }
  // Next() returns false at the end as well as on an error, so Err() is what tells a complete
  // result from a broken one.
  EXPECT_TRUE(rows->Err().ok());
  EXPECT_EQ(got, std::vector<std::string>({"0:0", "1:1", "2:2"}));
}

TEST(SQLiteDatabaseTest, TransactionsCommitRollBackAndRefuseNesting) {
  testing_util::TempDir dir;
  auto db = MustOpen(dir.Path("db.sqlite"), {kMigrations[0]});
  ASSERT_NE(db, nullptr);

  base::Status st = db->WithTransaction([&](SQLQueryExecuter& tx) {
    RETURN_IF_ERROR(tx.Exec("INSERT INTO t (k) VALUES ('a')").status());
    // The handle's own write paths fail at once instead of waiting for this transaction.
    EXPECT_TRUE(Is(db->Exec("INSERT INTO t (k) VALUES ('b')").status(), kErrWriteLockHeld));
    EXPECT_TRUE(Is(db->WithTransaction([](SQLQueryExecuter&) { return base::OkStatus(); }),
                   kErrWriteLockHeld));
    // Returning an error rolls the transaction back, and the caller gets the same error.
    return base::Status::Error("action failed");
  });
  EXPECT_EQ(st.message(), "action failed");
  EXPECT_EQ(Count(*db, "t"), 0);

  // An exception also rolls back and then reaches the caller unchanged.
  EXPECT_THROW((void)db->WithTransaction([&](SQLQueryExecuter& tx) -> base::Status {
    (void)tx.Exec("INSERT INTO t (k) VALUES ('a')");
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  EXPECT_EQ(Count(*db, "t"), 0);

  SQLQueryExecuter* kept = nullptr;
  ASSERT_TRUE(db->WithTransaction([&](SQLQueryExecuter& tx) {
                  kept = &tx;
                  return tx.Exec("INSERT INTO t (k) VALUES ('a')").status();
                }).ok());
  // 'a' is the primary key used in both failed attempts, so this insert could not have succeeded
  // if either of them had left its row behind.
  EXPECT_EQ(Count(*db, "t"), 1);
  // The lock was released: plain writes work again.
  EXPECT_TRUE(db->Exec("INSERT INTO t (k) VALUES ('b')").ok());
  (void)kept;
}

TEST(SQLiteDatabaseTest, ConcurrentWritersAndReadersShareOneHandle) {
  testing_util::TempDir dir;
  auto db = MustOpen(dir.Path("db.sqlite"), {"CREATE TABLE n (i INTEGER);"});
  ASSERT_NE(db, nullptr);
  constexpr int kRounds = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    // Even threads write two rows per transaction. Odd threads write one row without a transaction
    // and then count, so both write paths and reads compete for the same handle.
    threads.emplace_back([&, t] {
      int64_t last_seen = 0;
      for (int r = 0; r < kRounds; ++r) {
        base::Status st;
        if (t % 2 == 0) {
          st = db->WithTransaction([&](SQLQueryExecuter& tx) {
            RETURN_IF_ERROR(tx.Exec("INSERT INTO n (i) VALUES ($1)", {r}).status());
            return tx.Exec("INSERT INTO n (i) VALUES ($1)", {r}).status();
          });
        } else {
          st = db->Exec("INSERT INTO n (i) VALUES ($1)", {r}).status();
          int64_t seen = 0;
          if (st.ok()) st = db->QueryRow("SELECT count(*) FROM n").Scan(&seen);
          // Rows are only ever added, so a smaller count than before would mean that a read saw an
          // older state of the database.
          if (st.ok() && seen < last_seen) st = base::Status::Error("count went backwards");
          last_seen = seen;
        }
        if (!st.ok()) {
          ADD_FAILURE() << st.message();
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Four threads with 25 rounds of two rows make 200, and four with 25 rounds of one row make 100,
  // so 300 rows in all.
  EXPECT_EQ(Count(*db, "n"), 4 * kRounds * 2 + 4 * kRounds);
}

TEST(SQLiteDatabaseTest, ReadOnlyDatabase) {
  testing_util::TempDir dir;
  const std::string path = dir.Path("db.sqlite");
  // A read-only opening cannot create the file or its tables, so a writable one does this first.
  ASSERT_NE(MustOpen(path, {kMigrations[0]}), nullptr);

  // The file is already at version 1 of 1, so opening it needs no write.
  auto ro = MustOpen(path, {kMigrations[0]}, {WithReadOnlyDatabase()});
  ASSERT_NE(ro, nullptr);
  EXPECT_EQ(Count(*ro, "t"), 0);
  EXPECT_TRUE(Is(ro->Exec("INSERT INTO t (k) VALUES ('a')").status(), kErrSQLiteReadOnly));

  // The file is at version 1 of 3. The pending migrations need a write, so the opening fails
  // instead of returning a database with an old schema.
  auto needs_migration = CreateSQLiteDatabase(path, kMigrations, {WithReadOnlyDatabase()});
  ASSERT_FALSE(needs_migration.ok());
  EXPECT_TRUE(Is(needs_migration.status(), kErrSQLiteReadOnly))
      << needs_migration.status().message();
}

TEST(SQLiteDatabaseTest, CancelledContextInterruptsStatement) {
  testing_util::TempDir dir;
  auto db = MustOpen(dir.Path("db.sqlite"), {});
  ASSERT_NE(db, nullptr);
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50));
  // The recursion has no end condition, so the statement can finish only by being interrupted.
  const char* endless =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";
  EXPECT_TRUE(Is(db->QueryRow(ctx, endless).Err(), base::kDeadlineExceeded));
  // The same context has already expired, so even a trivial statement is refused, and with the
  // same reason.
  EXPECT_TRUE(Is(db->Exec(ctx, "SELECT 1").status(), base::kDeadlineExceeded));

  auto [tctx, tcancel] = base::WithCancel(base::Context::Background());
  // The thread owns a copy of the cancel function. The wait gives the query time to start, so that
  // a running statement is interrupted.
  std::thread canceller([c = tcancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c();
  });
  base::Status st = db->WithTransaction(tctx, [&](SQLQueryExecuter& tx) {
    return tx.QueryRow(endless).Err();  // interrupted through the transaction's own context
  });
  // Joined before the results are checked, because destroying a thread that is still joinable ends
  // the process.
  canceller.join();
  EXPECT_TRUE(Is(st, base::kCanceled)) << st.message();
  EXPECT_TRUE(db->Exec("SELECT 1").ok());  // the connection is usable again
}

// Statements are compiled once per connection and reused: a reused statement must start from a
// clean state whatever its last run ended with.
TEST(SQLiteDatabaseTest, ReusedStatementsStartClean) {
  testing_util::TempDir dir;
  auto db = MustOpen(dir.Path("db.sqlite"), {"CREATE TABLE n (k INTEGER PRIMARY KEY, v TEXT);"});
  ASSERT_NE(db, nullptr);
  const std::string insert = "INSERT INTO n (k, v) VALUES ($1, $2)";
  const std::string select = "SELECT k, v FROM n WHERE k >= $1 ORDER BY k";
  // One transaction stays on one connection, so the repeated texts below meet the same set of
  // compiled statements.
  base::Status st = db->WithTransaction([&](SQLQueryExecuter& tx) {
    for (int k = 1; k <= 3; ++k)
      RETURN_IF_ERROR(tx.Exec(insert, {k, "v" + std::to_string(k)}).status());
    // A failed run (duplicate key) leaves the statement usable for the next one.
    EXPECT_TRUE(Is(tx.Exec(insert, {1, "dup"}).status(), kErrSQLiteConstraint));
    // A constraint failure undoes only the statement that caused it. The transaction goes on and
    // ends up with keys 1 to 4.
    RETURN_IF_ERROR(tx.Exec(insert, {4, "v4"}).status());
    // Two cursors over the same text at once each get their own statement.
    ASSIGN_OR_RETURN(auto outer, tx.Query(select, {3}));
    std::vector<std::string> seen;
    while (outer.Next()) {
      int64_t k = 0;
      std::string v;
      RETURN_IF_ERROR(outer.Scan(&k, &v));
      ASSIGN_OR_RETURN(auto inner, tx.Query(select, {k}));
      while (inner.Next()) {
        int64_t ik = 0;
        std::string iv;
        RETURN_IF_ERROR(inner.Scan(&ik, &iv));
        seen.push_back(v + ">" + iv);
      }
      RETURN_IF_ERROR(inner.Err());
    }
    RETURN_IF_ERROR(outer.Err());
    // The outer cursor gives 3 and 4. The inner one gives 3 and 4 for the first and 4 for the
    // second. With one shared statement, the inner query would have restarted the outer one and
    // changed its argument.
    EXPECT_EQ(seen, (std::vector<std::string>{"v3>v3", "v3>v4", "v4>v4"}));
    // A cursor left half-read, then the same text run again from its start.
    ASSIGN_OR_RETURN(auto half, tx.Query(select, {1}));
    EXPECT_TRUE(half.Next());
    RETURN_IF_ERROR(half.Close());
    int64_t first = 0;
    std::string v;
    RETURN_IF_ERROR(tx.QueryRow(select, {2}).Scan(&first, &v));
    // 2 shows that the new argument took the place of the 1 bound for the half-read cursor.
    EXPECT_EQ(first, 2);
    return base::OkStatus();
  });
  ASSERT_TRUE(st.ok()) << st.message();

  // An interrupted statement runs again in full afterwards.
  const std::string count =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < $1) "
      "SELECT count(*) FROM c";
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the query is issued, so the result does not depend on timing.
  cancel();
  EXPECT_TRUE(Is(db->QueryRow(ctx, count, {1000000}).Err(), base::kCanceled));
  int64_t n = 0;
  ASSERT_TRUE(db->QueryRow(count, {100000}).Scan(&n).ok());
  // The recursion yields 1 up to $1, so the count equals the argument. Neither the 1000000 of the
  // cancelled run nor a partial count may show through.
  EXPECT_EQ(n, 100000);

  // A schema change under a cached statement is seen by its next run.
  int64_t k = 0;
  std::string v;
  ASSERT_TRUE(db->QueryRow("SELECT * FROM n WHERE k = $1", {4}).Scan(&k, &v).ok());
  ASSERT_TRUE(db->Exec("ALTER TABLE n ADD COLUMN w INTEGER DEFAULT 7").ok());
  int64_t w = 0;
  ASSERT_TRUE(db->QueryRow("SELECT * FROM n WHERE k = $1", {4}).Scan(&k, &v, &w).ok());
  // The same text returned two columns before the change. Reading a third one works only if the
  // cached statement was compiled again.
  EXPECT_EQ(w, 7);
  // More distinct texts than the cache holds: older ones are finalized, all still run.
  for (int i = 0; i < 200; ++i) {
    int64_t got = 0;
    ASSERT_TRUE(db->QueryRow("SELECT " + std::to_string(i)).Scan(&got).ok());
    EXPECT_EQ(got, i);
  }
  EXPECT_TRUE(db->Close().ok());
}

// Returns the raw digest bytes, not hex, to match what md5_agg returns as a blob. The "-fips"
// property query lets the fetch succeed where the default properties ask for FIPS algorithms,
// which do not include MD5.
std::string Md5Of(std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", "-fips");
  EVP_Digest(bytes.data(), bytes.size(), out, &n, md, nullptr);
  EVP_MD_free(md);
  return std::string(reinterpret_cast<char*>(out), n);
}

TEST(SQLiteFunctionsTest, Md5AggDigestsBlobsInRowOrder) {
  testing_util::TempDir dir;
  auto db = MustOpen(dir.Path("db.sqlite"), {"CREATE TABLE b (i INTEGER, v BLOB, s TEXT);"});
  ASSERT_NE(db, nullptr);

  Blob empty;
  ASSERT_TRUE(db->QueryRow("SELECT md5_agg(v) FROM b").Scan(&empty).ok());
  // With no rows the result is the digest of zero bytes, not the NULL that most SQL aggregates
  // give.
  EXPECT_EQ(empty.bytes, Md5Of(""));

  ASSERT_TRUE(
      db->Exec("INSERT INTO b VALUES (1, x'0102', 'x'), (3, NULL, 'y'), (2, x'ff', 'z')").ok());
  Blob ordered, with_null_skipped, multi;
  ASSERT_TRUE(db->QueryRow("SELECT md5_agg(v ORDER BY i) FROM b").Scan(&ordered).ok());
  // Rows 1 and 2 add 01 02 and ff. The NULL of row 3 adds nothing, so filtering it out below gives
  // the same digest.
  EXPECT_EQ(ordered.bytes, Md5Of("\x01\x02\xff"));
  ASSERT_TRUE(db->QueryRow("SELECT md5_agg(v ORDER BY i) FROM b WHERE v IS NOT NULL")
                  .Scan(&with_null_skipped)
                  .ok());
  EXPECT_EQ(with_null_skipped, ordered);
  ASSERT_TRUE(
      db->QueryRow("SELECT md5_agg(CAST(s AS BLOB), v ORDER BY i DESC) FROM b").Scan(&multi).ok());
  // Descending order gives "y" and NULL for row 3, "z" and ff for row 2, then "x" and 01 02 for
  // row 1. Within a row the arguments are joined from left to right. Text is refused, hence the
  // cast.
  EXPECT_EQ(multi.bytes, Md5Of("yz\xffx\x01\x02"));

  // As a window function the value covers every row stepped so far.
  auto rows = db->Query(
      "SELECT md5_agg(v) OVER (ORDER BY i ROWS BETWEEN CURRENT ROW AND CURRENT "
      "ROW) FROM b ORDER BY i");
  ASSERT_TRUE(rows.ok());
  std::vector<std::string> window;
  while (rows->Next()) {
    Blob b;
    ASSERT_TRUE(rows->Scan(&b).ok());
    window.push_back(b.bytes);
  }
  // Although the frame is a single row, rows that leave it are not taken out again: the second
  // value covers 01 02 ff and not ff alone. The third row adds NULL and repeats the second value.
  EXPECT_EQ(window, std::vector<std::string>(
                        {Md5Of("\x01\x02"), Md5Of("\x01\x02\xff"), Md5Of("\x01\x02\xff")}));

  // Values other than blobs and NULL are errors that name their type. `i * 1.5` makes a float out
  // of an integer column.
  for (auto [expr, type] : {std::pair{"s", "string"}, {"i", "int64"}, {"i * 1.5", "float64"}}) {
    EXPECT_THAT(db->QueryRow(std::string("SELECT md5_agg(") + expr + ") FROM b").Err().message(),
                HasSubstr(std::string("function did not return a valid driver.Value: ") + type));
  }
}

TEST(SQLiteFunctionsTest, ValidUtf8) {
  testing_util::TempDir dir;
  auto db = MustOpen(dir.Path("db.sqlite"), {});
  ASSERT_NE(db, nullptr);
  // NULL counts as not valid and gives 0, not NULL. Empty input is valid. The last case is a text
  // value whose bytes are broken, since SQLite does not check them in a cast.
  const std::pair<const char*, int64_t> cases[] = {
      {"NULL", 0},
      {"x'C3A9'", 1},
      {"x'C3'", 0},
      {"'plain'", 1},
      {"x''", 1},
      {"x'C0AF'", 0},      // overlong "/"
      {"x'EDA080'", 0},    // surrogate U+D800
      {"x'F4908080'", 0},  // above U+10FFFF
      {"x'F09F9880'", 1},  // U+1F600
      {"CAST(x'FF' AS TEXT)", 0},
  };
  for (const auto& [expr, want] : cases) {
    int64_t got = -1;
    base::Status st = db->QueryRow(std::string("SELECT valid_utf8(") + expr + ")").Scan(&got);
    ASSERT_TRUE(st.ok()) << expr << ": " << st.message();
    EXPECT_EQ(got, want) << expr;
  }
  EXPECT_THAT(db->QueryRow("SELECT valid_utf8(5)").Err().message(),
              HasSubstr("function did not return a valid driver.Value: int64"));
}

TEST(SQLiteDatabaseTest, WriterOfAnotherProcessIsWaitedFor) {
  testing_util::TempDir dir;
  const std::string path = dir.Path("db.sqlite");
  // Closed again before the fork, because an open SQLite connection must not be carried over into
  // a child process.
  ASSERT_NE(MustOpen(path, {kMigrations[0]}), nullptr);

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    // The child opens its own handle. Its exit codes tell a failed opening (2) from a failed
    // transaction (3).
    auto db = CreateSQLiteDatabase(path, {kMigrations[0]});
    if (!db.ok()) _exit(2);
    base::Status st = (*db)->WithTransaction([&](SQLQueryExecuter& tx) {
      RETURN_IF_ERROR(tx.Exec("INSERT INTO t (k) VALUES ('child')").status());
      (void)!write(ready[1], "x", 1);
      // Keeps the transaction open well after the signal, so that the parent's write meets a held
      // lock.
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
      return base::OkStatus();
    });
    // _exit runs no destructors or exit handlers, so the child does not clean up the parent's
    // objects or go on as a second test run.
    _exit(st.ok() ? 0 : 3);
  }
  // With the parent's copy of the write end closed, the read below returns 0 if the child dies
  // before it signals, instead of blocking for good.
  close(ready[1]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);  // the child holds the write lock now
  close(ready[0]);

  auto db = MustOpen(path, {kMigrations[0]});
  ASSERT_NE(db, nullptr);
  // Must wait for the child to commit and then succeed, not fail at once with a busy error.
  base::Status st = db->Exec("INSERT INTO t (k) VALUES ('parent')").status();
  EXPECT_TRUE(st.ok()) << st.message();
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(Count(*db, "t"), 2);
}

TEST(SQLiteDatabaseTest, SqliteShellReadsWhatWeWrote) {
  if (system("command -v sqlite3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no sqlite3 shell";
  testing_util::TempDir dir;
  const std::string path = dir.Path("db.sqlite");
  {
    auto db =
        MustOpen(path, {"CREATE TABLE config (key TEXT NOT NULL UNIQUE, value TEXT NOT NULL);"});
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(db->Exec("REPLACE INTO config(key, value) VALUES($1, $2)", {"k", "v"}).ok());
  }
  // The block above has destroyed the handle, so the shell opens a closed database. Error output
  // is merged in, so a failure of the shell shows up in the comparison below.
  FILE* p = popen(("sqlite3 '" + path + "' 'SELECT key, value FROM config' 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[256] = {};
  const size_t n = fread(buf, 1, sizeof(buf) - 1, p);
  pclose(p);
  // "|" is the column separator of the shell's default list mode.
  EXPECT_EQ(std::string(buf, n), "k|v\n");
}

}  // namespace
}  // namespace sinkkit
