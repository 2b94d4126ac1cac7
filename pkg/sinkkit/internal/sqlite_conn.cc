#include "pkg/sinkkit/internal/sqlite_conn.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace sinkkit::internal {

const base::Kind& KindOf(int rc) {
  switch (rc & 0xff) {
    case SQLITE_BUSY:
      return kErrSQLiteBusy;
    case SQLITE_LOCKED:
      return kErrSQLiteLocked;
    case SQLITE_READONLY:
      return kErrSQLiteReadOnly;
    case SQLITE_INTERRUPT:
      return kErrSQLiteInterrupted;
    case SQLITE_IOERR:
      return kErrSQLiteIO;
    case SQLITE_CORRUPT:
      return kErrSQLiteCorrupt;
    case SQLITE_FULL:
      return kErrSQLiteFull;
    case SQLITE_CANTOPEN:
      return kErrSQLiteCantOpen;
    case SQLITE_CONSTRAINT:
      return kErrSQLiteConstraint;
    case SQLITE_NOTADB:
      return kErrSQLiteNotADB;
    default:
      return kErrSQLite;
  }
}

base::Status SQLiteError(sqlite3* db, int rc) {
  const char* text = nullptr;
  if (db != nullptr && sqlite3_extended_errcode(db) == rc) text = sqlite3_errmsg(db);
  if (text == nullptr) text = sqlite3_errstr(rc);
  return base::Status::FromKind(KindOf(rc), fmt::format("{} ({})", text, rc));
}

base::Status StatementError(const base::Context& ctx, sqlite3* db, int rc) {
  if ((rc & 0xff) == SQLITE_INTERRUPT && ctx.Done()) return ctx.Err();
  return SQLiteError(db, rc);
}

int StopRequested(void* token) {
  return static_cast<const std::stop_token*>(token)->stop_requested() ? 1 : 0;
}
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) ==
                  std::toupper(static_cast<unsigned char>(y));
         });
}

bool OneOf(std::string_view v, std::initializer_list<std::string_view> names) {
  return std::any_of(names.begin(), names.end(),
                     [&](std::string_view n) { return EqualsIgnoreCase(v, n); });
}

base::Status RunSimple(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
  if (rc != SQLITE_OK) return SQLiteError(db, rc);
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
  }
  base::Status st = rc == SQLITE_DONE ? base::OkStatus() : SQLiteError(db, rc);
  sqlite3_finalize(stmt);
  return st;
}

base::Result<std::unique_ptr<Conn>> OpenConn(const std::string& uri, const DatabaseConfig& cfg) {
  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                    SQLITE_OPEN_FULLMUTEX | (cfg.NoFollow ? SQLITE_OPEN_NOFOLLOW : 0);
  const int rc = sqlite3_open_v2(uri.c_str(), &raw, flags, nullptr);
  auto conn = std::make_unique<Conn>(raw);
  if (rc != SQLITE_OK) return SQLiteError(raw, rc);
  sqlite3* db = conn->db();
  sqlite3_extended_result_codes(db, 1);
  // busy_timeout first, then the others in alphabetical order.
  for (const std::string& pragma :
       {std::string("PRAGMA busy_timeout(5000)"), std::string("PRAGMA foreign_keys(ON)"),
        fmt::format("PRAGMA journal_mode({})", cfg.Journal),
        fmt::format("PRAGMA synchronous({})", cfg.Sync)}) {
    RETURN_IF_ERROR(RunSimple(db, pragma));
  }
  if (const int frc = RegisterFunctions(db); frc != SQLITE_OK) return SQLiteError(db, frc);
  if (EqualsIgnoreCase(cfg.Journal, "WAL")) {
    int persist = 1;
    const int prc = sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    if (prc != SQLITE_OK) return base::Wrap(SQLiteError(db, prc), "connection hook", ": ");
  }
  return conn;
}

}  // namespace sinkkit::internal
