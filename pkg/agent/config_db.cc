#include "pkg/agent/config_db.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pkg/base/io.h"
#include "pkg/sinkkit/log/log.h"

namespace agent {

namespace log = sinkkit::log;

const std::vector<std::string>& ConfigMigrations() {
  static const std::vector<std::string> migrations = {
      "CREATE TABLE config (\n"
      "  key TEXT NOT NULL UNIQUE,\n"
      "  value TEXT NOT NULL\n"
      ");",
      // Double-quoted texts are string literals here: no column has these names.
      "REPLACE INTO config (key, value) SELECT \"preserve_agent_id\", \"true\" "
      "WHERE EXISTS (SELECT 1 FROM config WHERE key = \"agent_id\");",
      "DELETE FROM config WHERE key = 'loop_sync_time';",
  };
  return migrations;
}

namespace {

// Creates the file with mode 0600 when it is missing, and narrows an existing one (and its
// companions, which older builds left readable by everyone). Links are never followed.
base::Status RestrictFile(const std::string& path, bool create) {
  const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (create ? O_CREAT : 0);
  const base::UniqueFd fd(open(path.c_str(), flags, 0600));
  if (!fd.valid()) {
    if (!create && errno == ENOENT) return base::OkStatus();
    return base::ErrnoStatus("open", path, errno);
  }
  base::Status st;
  if (fchmod(fd.get(), 0600) != 0) st = base::ErrnoStatus("chmod", path, errno);
  return st;
}

base::Result<std::unique_ptr<sinkkit::SQLDatabase>> Open(const std::string& path) {
  RETURN_IF_ERROR(RestrictFile(path, /*create=*/true));
  for (const char* suffix : {"-wal", "-shm"}) {
    RETURN_IF_ERROR(RestrictFile(path + suffix, /*create=*/false));
  }
  // SQLite creates the companions with the mode of the database file.
  return sinkkit::CreateSQLiteDatabase(path, ConfigMigrations());
}

// A file whose table "config" lacks the columns "key" and "value" (another program's file, a
// schema changed by hand) can store nothing: it counts as damaged (kErrDataCorrupted). A failure
// of the check itself (a busy file, say) is no sign of damage and passes as OK: the store's own
// calls report it.
base::Status CheckConfigTable(sinkkit::SQLDatabase& db) {
  int64_t columns = 0;
  base::Status read =
      db.QueryRow("SELECT count(*) FROM pragma_table_info('config') WHERE name IN ('key', 'value')")
          .Scan(&columns);
  if (!read.ok() || columns == 2) return base::OkStatus();
  return base::Status::FromKind(sinkkit::kErrDataCorrupted,
                                "the config table has not the columns key and value");
}

}  // namespace

base::Result<std::unique_ptr<sinkkit::SQLDatabase>> CreateAgentSQLite(
    std::string_view base_folder) {
  ASSIGN_OR_RETURN(std::string dir, data::GetDataDirectory(base_folder));
  const std::string path = dir + "/" + std::string(kConfigDatabaseName);
  auto db = Open(path);
  if (db.ok()) {
    base::Status table = CheckConfigTable(**db);
    if (table.ok()) return db;
    (void)(*db)->Close();
    db = std::move(table);
  } else if (!Is(db.status(), sinkkit::kErrDataCorrupted)) {
    return db;
  }

  log::Warn("Config sqlite is corrupted, recreating config sqlite", "error", db.status());
  for (const char* suffix : {"-wal", "-shm"}) {
    (void)unlink((path + suffix).c_str());  // best effort
  }
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Wrap(base::ErrnoStatus("remove", path, errno), "failed to remove config sqlite");
  }
  return Open(path);
}

}  // namespace agent
