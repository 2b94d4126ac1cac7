// The connections under sinkkit's SQLite database: SQLite's errors as statuses, the bridges from a
// context to sqlite3_interrupt, one connection, and the pool of a database's connections.
#ifndef ORVEL_PKG_SINKKIT_INTERNAL_SQLITE_CONN_H_
#define ORVEL_PKG_SINKKIT_INTERNAL_SQLITE_CONN_H_

#include <sqlite3.h>

#include <cstddef>
#include <initializer_list>
#include <list>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/mutex.h"
#include "pkg/base/status.h"
#include "pkg/sinkkit/sqlite.h"

namespace sinkkit::internal {

// Idle connections kept per database; more are opened while many readers run at once.
inline constexpr size_t kMaxIdleConnections = 4;

// The kind for an SQLite result code (its primary code decides).
const base::Kind& KindOf(int rc);
// The error of a failed SQLite call on `db` (which may be null when opening failed early).
base::Status SQLiteError(sqlite3* db, int rc);
// Maps an interrupted statement to the context's error when the context caused it.
base::Status StatementError(const base::Context& ctx, sqlite3* db, int rc);

struct Interrupter {
  sqlite3* db;
  void operator()() const noexcept { sqlite3_interrupt(db); }
};
using InterruptCallback = std::stop_callback<Interrupter>;

// A progress handler over a std::stop_token: a non-zero return interrupts the statement.
int StopRequested(void* token);
// How many virtual machine steps pass between two looks at the stop token.
inline constexpr int kProgressOps = 1000;

// Registers the SQL functions md5_agg and valid_utf8 on a connection; SQLite's result code.
int RegisterFunctions(sqlite3* db);

// Case-insensitive comparison of ASCII names; whether `v` is one of `names` so compared.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
bool OneOf(std::string_view v, std::initializer_list<std::string_view> names);

// How many compiled statements a connection keeps for reuse (the least recently used goes first).
inline constexpr size_t kStatementCacheSize = 64;

class Conn;
struct CachedStmt;

// A compiled statement leased from a connection's cache. Destroying the lease resets the statement
// and clears its bindings, then gives it back to the cache (or finalizes it when it was not meant
// for reuse). The connection must outlive its leases.
class StmtLease {
 public:
  StmtLease() = default;
  // `entry` is the cache's entry for the statement; null for one finalized when the lease ends.
  StmtLease(Conn* conn, CachedStmt* entry, sqlite3_stmt* stmt)
      : conn_(conn), entry_(entry), stmt_(stmt) {}
  StmtLease(StmtLease&& o) noexcept
      : conn_(std::exchange(o.conn_, nullptr)),
        entry_(std::exchange(o.entry_, nullptr)),
        stmt_(std::exchange(o.stmt_, nullptr)) {}
  StmtLease& operator=(StmtLease&& o) noexcept {
    if (this != &o) {
      reset();
      conn_ = std::exchange(o.conn_, nullptr);
      entry_ = std::exchange(o.entry_, nullptr);
      stmt_ = std::exchange(o.stmt_, nullptr);
    }
    return *this;
  }
  StmtLease(const StmtLease&) = delete;
  StmtLease& operator=(const StmtLease&) = delete;
  ~StmtLease() { reset(); }

  sqlite3_stmt* get() const { return stmt_; }
  bool operator==(std::nullptr_t) const { return stmt_ == nullptr; }
  void reset();

 private:
  Conn* conn_ = nullptr;
  CachedStmt* entry_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// A statement in a connection's cache. A leased one stays in place (and is never evicted); a
// second cursor over the same text meanwhile gets a statement of its own.
struct CachedStmt {
  std::string sql;
  sqlite3_stmt* stmt = nullptr;
  bool leased = false;
};

// One SQLite connection and its cache of compiled statements, keyed by their SQL text. Used by one
// task at a time (the pool leases it whole), so the cache needs no lock.
class Conn {
 public:
  explicit Conn(sqlite3* db) : db_(db) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() { (void)Close(); }

  sqlite3* db() const { return db_; }

  // Prepares the first statement of `sql` starting at `*pos`, moving `*pos` past it; a text that
  // holds exactly one statement is taken from (and later returned to) the cache. A null lease
  // means only blanks or comments were left.
  base::Result<StmtLease> Prepare(std::string_view sql, size_t* pos);

  // Statements in the cache (for tests).
  size_t CachedStatements() const { return cache_.size(); }

  // Set while the connection commits without waiting for the disk; the pool puts the database's
  // own level back before it hands the connection out again.
  bool relaxed() const { return relaxed_; }
  void set_relaxed(bool relaxed) { relaxed_ = relaxed; }

  base::Status Close() {
    if (db_ == nullptr) return base::OkStatus();
    ClearCache();
    const int rc = sqlite3_close(db_);
    if (rc != SQLITE_OK) {
      base::Status st = SQLiteError(db_, rc);
      // Statements still open (a bug of ours): let SQLite close once they are finalized.
      sqlite3_close_v2(db_);
      db_ = nullptr;
      return st;
    }
    db_ = nullptr;
    return base::OkStatus();
  }

 private:
  friend class StmtLease;
  void Return(CachedStmt* entry);
  void ClearCache();

  sqlite3* db_;
  bool relaxed_ = false;
  // Most recently used first; the index points into the list (whose nodes never move).
  std::list<CachedStmt> lru_;
  std::unordered_map<std::string_view, std::list<CachedStmt>::iterator> cache_;
};

// Runs a statement that may return rows, discarding them.
base::Status RunSimple(sqlite3* db, const std::string& sql);

// Opens one connection to `uri` with the pragmas and functions of `cfg`.
base::Result<std::unique_ptr<Conn>> OpenConn(const std::string& uri, const DatabaseConfig& cfg);

// The connections of one database file. Leases return their connection on destruction.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(std::string uri, DatabaseConfig cfg) : uri_(std::move(uri)), cfg_(std::move(cfg)) {}

  base::Result<std::shared_ptr<Conn>> Acquire() {
    std::unique_ptr<Conn> conn;
    {
      base::MutexLock lock(&mu_);
      if (closed_) return base::Status::FromKind(kErrDatabaseClosed);
      ++in_use_;
      if (!idle_.empty()) {
        conn = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    if (conn == nullptr) {
      auto opened = OpenConn(uri_, cfg_);
      if (!opened.ok()) {
        base::MutexLock lock(&mu_);
        --in_use_;
        cv_.SignalAll();
        return opened.status();
      }
      conn = std::move(opened).value();
    }
    auto self = shared_from_this();
    return std::shared_ptr<Conn>(conn.release(), [self](Conn* c) { self->Release(c); });
  }

  const DatabaseConfig& config() const { return cfg_; }

  // Waits for every lease to come back, then closes the idle connections.
  base::Status Close() {
    std::vector<std::unique_ptr<Conn>> idle;
    {
      base::MutexLock lock(&mu_);
      if (closed_) return base::Status::FromKind(kErrDatabaseClosed);
      closed_ = true;
      cv_.Wait([&]() ORVEL_REQUIRES(mu_) { return in_use_ == 0; });
      idle.swap(idle_);
    }
    std::vector<base::Status> errors;
    for (auto& c : idle) errors.push_back(c->Close());
    return base::Join(std::move(errors));
  }

 private:
  void Release(Conn* raw) {
    std::unique_ptr<Conn> conn(raw);
    // A connection left inside a transaction (a failed rollback) is not reused.
    if (conn->db() != nullptr && sqlite3_get_autocommit(conn->db()) == 0) {
      (void)RunSimple(conn->db(), "ROLLBACK");  // best effort
      if (sqlite3_get_autocommit(conn->db()) == 0) conn.reset();
    }
    // A connection whose commits no longer wait for the disk is never handed out again so.
    if (conn != nullptr && conn->relaxed()) {
      if (RunSimple(conn->db(), "PRAGMA synchronous(" + cfg_.Sync + ")").ok()) {
        conn->set_relaxed(false);
      } else {
        conn.reset();
      }
    }
    std::unique_ptr<Conn> to_close;
    {
      base::MutexLock lock(&mu_);
      --in_use_;
      if (conn != nullptr && !closed_ && idle_.size() < kMaxIdleConnections) {
        idle_.push_back(std::move(conn));
      } else {
        to_close = std::move(conn);
      }
      cv_.SignalAll();
    }
  }

  const std::string uri_;
  const DatabaseConfig cfg_;
  base::Mutex mu_;
  base::CondVar cv_{&mu_};
  std::vector<std::unique_ptr<Conn>> idle_ ORVEL_GUARDED_BY(mu_);
  size_t in_use_ ORVEL_GUARDED_BY(mu_) = 0;
  bool closed_ ORVEL_GUARDED_BY(mu_) = false;
};

}  // namespace sinkkit::internal

#endif  // ORVEL_PKG_SINKKIT_INTERNAL_SQLITE_CONN_H_
