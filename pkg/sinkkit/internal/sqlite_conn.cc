#include "pkg/sinkkit/internal/sqlite_conn.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include <fmt/format.h>

namespace sinkkit::internal {

const base::Kind& KindOf(int rc) {
  // The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
  // 0xff is 5, SQLITE_BUSY.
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
  // The connection's message describes its latest error, so it is used only when that error is
  // `rc`. Otherwise the generic text for the code stands in.
  if (db != nullptr && sqlite3_extended_errcode(db) == rc) text = sqlite3_errmsg(db);
  if (text == nullptr) text = sqlite3_errstr(rc);
  return base::Status::FromKind(KindOf(rc), fmt::format("{} ({})", text, rc));
}

base::Status StatementError(const base::Context& ctx, sqlite3* db, int rc) {
  // An interrupt while the context is still running stays an SQLite error.
  if ((rc & 0xff) == SQLITE_INTERRUPT && ctx.Done()) return ctx.Err();
  return SQLiteError(db, rc);
}

int StopRequested(void* token) {
  // The token is borrowed: it must stay alive for as long as the handler is installed.
  return static_cast<const std::stop_token*>(token)->stop_requested() ? 1 : 0;
}
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // toupper is undefined for negative values, which a plain char above 0x7F can have.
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
  // The members are emptied first, so a second reset does nothing. conn_ is still needed for the
  // Return call and is cleared last.
  sqlite3_stmt* stmt = std::exchange(stmt_, nullptr);
  if (CachedStmt* entry = std::exchange(entry_, nullptr); entry != nullptr) {
    conn_->Return(entry);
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
    // A hit needs the whole text as the key, hence only at position 0. An entry on lease is passed
    // over, as its cursor is in use.
    if (auto it = cache_.find(sql); it != cache_.end() && !it->second->leased) {
      auto entry = it->second;
      // splice relinks the node without moving it, so the iterator in the index stays valid.
      lru_.splice(lru_.begin(), lru_, entry);
      entry->leased = true;
      *pos = sql.size();
      return StmtLease(this, &*entry, entry->stmt);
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
  // SQLite compiles nothing from blanks or comments and then leaves the statement null.
  if (stmt == nullptr) return StmtLease();
  // One statement out of a longer text is not cached, because the key stands for the full text.
  // For "A; B" both leases finalize their statements.
  if (begin != 0 || !OnlyBlanks(sql.substr(*pos))) return StmtLease(this, nullptr, stmt);
  *pos = sql.size();
  // A twin of a statement leased now is finalized after use.
  if (cache_.contains(sql)) return StmtLease(this, nullptr, stmt);
  lru_.push_front(CachedStmt{.sql = std::string(sql), .stmt = stmt, .leased = true});
  // The key is a view of the string inside the list node, so the node has to exist first.
  cache_.emplace(lru_.front().sql, lru_.begin());
  // The least recently used statements that are not leased go first.
  for (auto it = lru_.end(); lru_.size() > kStatementCacheSize && it != lru_.begin();) {
    --it;
    // The new entry is itself leased, so it survives this loop and stays at the front. If many are
    // leased, the list can remain above its limit.
    if (it->leased) continue;
    // The index entry goes before the node, whose string its key points into.
    cache_.erase(it->sql);
    sqlite3_finalize(it->stmt);
    it = lru_.erase(it);
  }
  return StmtLease(this, &lru_.front(), stmt);
}

void Conn::Return(CachedStmt* entry) {
  entry->leased = false;
  if (db_ != nullptr) {
    sqlite3_reset(entry->stmt);
    sqlite3_clear_bindings(entry->stmt);
    return;
  }
  // The connection was closed while the statement was leased.
  sqlite3_finalize(entry->stmt);
  if (auto it = cache_.find(entry->sql); it != cache_.end()) {
    // Copies the iterator before the index entry is erased. Erasing the node then destroys
    // `entry`, so nothing may use it afterwards.
    const auto node = it->second;
    cache_.erase(it);
    lru_.erase(node);
  }
}

// Leased entries keep both their node and their index entry, since their leases still point at
// them.
void Conn::ClearCache() {
  for (auto it = lru_.begin(); it != lru_.end();) {
    if (it->leased) {  // finalized when its lease ends
      ++it;
      continue;
    }
    cache_.erase(it->sql);
    sqlite3_finalize(it->stmt);
    it = lru_.erase(it);
  }
}

base::Status RunSimple(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
  if (rc != SQLITE_OK) return SQLiteError(db, rc);
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
  }
  // The status is built before finalizing, which can change the connection's last error.
  base::Status st = rc == SQLITE_DONE ? base::OkStatus() : SQLiteError(db, rc);
  sqlite3_finalize(stmt);
  return st;
}

base::Result<std::unique_ptr<Conn>> OpenConn(const std::string& uri, const DatabaseConfig& cfg) {
  sqlite3* raw = nullptr;
  // No mutex of the connection's own: the pool leases a connection to one task at a time, and the
  // only call made from elsewhere, sqlite3_interrupt, needs none.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                    SQLITE_OPEN_NOMUTEX | (cfg.NoFollow ? SQLITE_OPEN_NOFOLLOW : 0);
  const int rc = sqlite3_open_v2(uri.c_str(), &raw, flags, nullptr);
  // Takes ownership before the result is checked: SQLite can return a handle even when opening
  // fails, and it must still be closed. A null handle is fine, as Close ignores it.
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
    // Keeps the WAL file on disk when the last connection closes, where SQLite would normally
    // delete it.
    const int prc = sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    if (prc != SQLITE_OK) return base::Wrap(SQLiteError(db, prc), "connection hook", ": ");
  }
  return conn;
}

}  // namespace sinkkit::internal
