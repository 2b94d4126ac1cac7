#include "pkg/sinkkit/internal/sqlite_conn.h"

#include <algorithm>
#include <cctype>
#include <utility>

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

void StmtLease::reset() {
  if (stmt_ == nullptr) return;
  sqlite3_stmt* stmt = std::exchange(stmt_, nullptr);
  if (cacheable_ && conn_ != nullptr && conn_->db_ != nullptr) {
    conn_->Return(std::move(key_), stmt);
  } else {
    sqlite3_finalize(stmt);
  }
  conn_ = nullptr;
}

namespace {
// Whether only blanks and semicolons are left (then the text held a single statement).
bool OnlyBlanks(std::string_view rest) {
  return std::all_of(rest.begin(), rest.end(), [](char c) {
    return c == ';' || std::isspace(static_cast<unsigned char>(c)) != 0;
  });
}
}  // namespace

base::Result<StmtLease> Conn::Prepare(std::string_view sql, size_t* pos) {
  if (*pos >= sql.size()) return StmtLease();
  if (*pos == 0) {
    if (auto it = cache_.find(sql); it != cache_.end()) {
      // Taken out while leased, so that a second cursor over the same text gets its own.
      auto entry = it->second;
      cache_.erase(it);
      Cached c = std::move(*entry);
      lru_.erase(entry);
      *pos = sql.size();
      return StmtLease(this, std::move(c.sql), c.stmt, true);
    }
  }
  sqlite3_stmt* stmt = nullptr;
  const char* start = sql.data() + *pos;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(db_, start, static_cast<int>(sql.size() - *pos),
                                    SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
  if (rc != SQLITE_OK) return SQLiteError(db_, rc);
  const size_t begin = *pos;
  *pos = tail == nullptr ? sql.size() : static_cast<size_t>(tail - sql.data());
  if (stmt == nullptr) return StmtLease();
  const bool single = begin == 0 && OnlyBlanks(sql.substr(*pos));
  if (single) *pos = sql.size();
  return StmtLease(this, single ? std::string(sql) : std::string(), stmt, single);
}

void Conn::Return(std::string key, sqlite3_stmt* stmt) {
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  if (cache_.contains(key)) {  // a twin leased at the same time is already back
    sqlite3_finalize(stmt);
    return;
  }
  lru_.push_front(Cached{std::move(key), stmt});
  cache_.emplace(lru_.front().sql, lru_.begin());
  if (lru_.size() > kStatementCacheSize) {
    cache_.erase(lru_.back().sql);
    sqlite3_finalize(lru_.back().stmt);
    lru_.pop_back();
  }
}

void Conn::ClearCache() {
  cache_.clear();
  for (Cached& c : lru_) sqlite3_finalize(c.stmt);
  lru_.clear();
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
