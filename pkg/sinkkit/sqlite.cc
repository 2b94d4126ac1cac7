/*
 * Runs SQL text on pooled SQLite connections, guards writes with one lock per open database, and
 * brings a file's schema up to date when it is opened. A call leases a connection from the pool,
 * compiles the text on it, binds the arguments and steps the statement; a cursor keeps its lease
 * until it finishes. Writers take the lock first and the connection second, and release them in
 * reverse. Inside a transaction the same helpers run on the one leased connection, which is rolled
 * back unless the commit succeeded. Opening a file reads the stored version and starts a migrating
 * transaction only when that version is behind.
 */
#include "pkg/sinkkit/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "pkg/base/mutex.h"
#include "pkg/sinkkit/internal/sqlite_conn.h"
#include "pkg/sinkkit/internal/sqlite_folder_vfs.h"
#include "pkg/sinkkit/log/log.h"

namespace sinkkit {
namespace {

using internal::Conn;
using internal::EqualsIgnoreCase;
using internal::InterruptCallback;
using internal::Interrupter;
using internal::kProgressOps;
using internal::OneOf;
using internal::Pool;
using internal::RunSimple;
using internal::SQLiteError;
using internal::StatementError;
using internal::StopRequested;

// ---- statements ----

// `copy`: SQLite keeps its own copy of text and BLOB arguments, for a statement that may outlive
// `args`; otherwise it reads them in place, so `args` must outlive the statement's steps.
base::Status BindArgs(sqlite3_stmt* stmt, const Args& args, bool copy) {
  const auto lifetime = copy ? SQLITE_TRANSIENT : SQLITE_STATIC;
  const int n = sqlite3_bind_parameter_count(stmt);
  // SQLite numbers named parameters by first appearance, not by their digits. In "VALUES ($2, $1)"
  // slot 1 is named "$2", so it must take args[1]; an unnamed "?" keeps its own position.
  for (int i = 1; i <= n; ++i) {
    size_t index = static_cast<size_t>(i);
    if (const char* name = sqlite3_bind_parameter_name(stmt, i); name != nullptr) {
      std::string_view digits(name + 1);
      size_t num = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), num);
      // The whole rest of the name must be a number, so "$1a" and "$key" are refused. Zero is
      // refused too, because args[index - 1] below would wrap around.
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || num == 0) {
        return base::Status::FromKind(
            base::kInvalidArgument,
            fmt::format("sql: parameter {} is not supported; use $1, $2, ...", name));
      }
      index = num;
    }
    // Only arguments that are referred to must exist; extra ones are ignored. This lets the
    // statements of one text share `args` while each uses just some of them.
    if (index > args.size()) {
      return base::Status::FromKind(
          base::kInvalidArgument,
          fmt::format("sql: expected at least {} arguments, got {}", index, args.size()));
    }
    const SQLValue& v = args[index - 1];
    // Such a value still has the type NULL, so without this check it would be stored as NULL
    // instead of failing.
    if (v.unrepresentable()) {
      return base::Status::FromKind(
          base::kInvalidArgument,
          fmt::format("sql: converting argument ${} type: uint64 values with high bit set are "
                      "not supported",
                      index));
    }
    int rc = SQLITE_OK;
    switch (v.type()) {
      case SQLValue::Type::kNull:
        rc = sqlite3_bind_null(stmt, i);
        break;
      case SQLValue::Type::kInteger:
        rc = sqlite3_bind_int64(stmt, i, v.integer());
        break;
      case SQLValue::Type::kReal:
        rc = sqlite3_bind_double(stmt, i, v.real());
        break;
      case SQLValue::Type::kText:
        rc = sqlite3_bind_text64(stmt, i, v.text().data(), v.text().size(), lifetime, SQLITE_UTF8);
        break;
      case SQLValue::Type::kBlob:
        // An empty BLOB stays a BLOB (binding no bytes through bind_blob would give NULL).
        rc = v.blob().empty()
                 ? sqlite3_bind_zeroblob(stmt, i, 0)
                 : sqlite3_bind_blob64(stmt, i, v.blob().data(), v.blob().size(), lifetime);
        break;
    }
    if (rc != SQLITE_OK) return SQLiteError(sqlite3_db_handle(stmt), rc);
  }
  return base::OkStatus();
}

// Copies the column out, because SQLite's own text and BLOB pointers are valid only until the
// statement is stepped or reset again.
SQLValue ColumnValue(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      return SQLValue(static_cast<int64_t>(sqlite3_column_int64(stmt, i)));
    case SQLITE_FLOAT:
      return SQLValue(sqlite3_column_double(stmt, i));
    case SQLITE_TEXT: {
      // The text is fetched before its size, so that the byte count belongs to the UTF-8 form.
      // Using the count also keeps any NUL bytes inside the text.
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      return SQLValue(std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt, i))));
    }
    case SQLITE_BLOB: {
      // SQLite returns a null pointer for a BLOB of zero length, which becomes an empty Blob here
      // rather than NULL.
      const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
      const auto n = static_cast<size_t>(sqlite3_column_bytes(stmt, i));
      return SQLValue(Blob(std::string_view(p == nullptr ? "" : p, p == nullptr ? 0 : n)));
    }
    default:
      return SQLValue();
  }
}

using StmtPtr = internal::StmtLease;

// Runs the statements of `sql` one after another, with `pos` marking where the next one begins.
// Outside a transaction each normally commits by itself, so when the second fails the first one's
// changes remain.
base::Result<ExecResult> ExecOn(const base::Context& ctx, Conn& conn, std::string_view sql,
                                const Args& args) {
  if (ctx.Done()) return ctx.Err();
  // SQLite takes the length of a statement text as an int, so a longer one cannot be passed on
  // whole.
  if (sql.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return base::Status::FromKind(base::kInvalidArgument, "sql: statement text too long");
  }
  sqlite3* db = conn.db();
  // The background context never ends: its statements need no interrupt (a transaction's own
  // context has one of its own for all of them).
  static const std::stop_token kNeverStops = base::Context::Background().StopToken();
  std::optional<InterruptCallback> interrupt;
  if (std::stop_token token = ctx.StopToken(); token != kNeverStops) {
    interrupt.emplace(std::move(token), Interrupter{db});
  }
  size_t pos = 0;
  ExecResult result;
  while (pos < sql.size()) {
    auto stmt = conn.Prepare(sql, &pos);
    if (!stmt.ok()) {
      // A context that ended meanwhile is the more useful cause to report than the SQLite error it
      // may have led to.
      if (ctx.Done()) return ctx.Err();
      return stmt.status();
    }
    // Only white space or comments were left, as after the last semicolon.
    if (*stmt == nullptr) break;
    // The statement is reset (when it goes back to the cache) before `args` ends.
    RETURN_IF_ERROR(BindArgs(stmt->get(), args, false));
    int rc;
    // Rows are dropped, but the statement must be stepped to its end for all of its work to
    // happen.
    while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return StatementError(ctx, db, rc);
    // The last statement's figures replace the earlier ones and are not added up: updates of 3 and
    // then 2 rows report 2.
    result.rows_affected = sqlite3_changes64(db);
    result.last_insert_id = sqlite3_last_insert_rowid(db);
  }
  return result;
}

}  // namespace

namespace internal {

base::Status ScanCountError(size_t columns, size_t destinations) {
  return base::Status::FromKind(
      base::kInvalidArgument,
      fmt::format("sql: expected {} destination arguments in Scan, not {}", columns, destinations));
}

// The state behind a Rows cursor. Members are destroyed in reverse order, so a cursor dropped
// without Close lets go of the interrupt, the statement and the connection in the same order as
// Finish; keep `conn` above `stmt` and `stmt` above `interrupt`.
struct RowsState {
  base::Context ctx;
  std::shared_ptr<Conn> conn;  // released at the end of the iteration
  StmtPtr stmt;
  std::optional<InterruptCallback> interrupt;
  std::vector<std::string> columns;
  std::vector<SQLValue> values;
  base::Status err;

  // The interrupt goes first, so that a context ending later cannot stop the connection's next
  // user. The statement goes back before the lease on the connection it came from. `err` and
  // `columns` stay readable, and a second call does nothing.
  void Finish() {
    values.clear();
    interrupt.reset();
    stmt.reset();
    conn.reset();
  }
};

}  // namespace internal

namespace {

// Prepares a cursor without stepping it, so errors from running the query appear in Next and Err,
// not here. On an early return `s` is destroyed before the `conn` parameter, so the statement
// still goes back ahead of its connection.
base::Result<Rows> QueryOn(const base::Context& ctx, std::shared_ptr<Conn> conn,
                           std::string_view sql, const Args& args) {
  if (ctx.Done()) return ctx.Err();
  if (sql.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return base::Status::FromKind(base::kInvalidArgument, "sql: statement text too long");
  }
  auto s = std::make_unique<internal::RowsState>();
  s->ctx = ctx;
  sqlite3* db = conn->db();
  size_t pos = 0;
  ASSIGN_OR_RETURN(s->stmt, conn->Prepare(sql, &pos));
  if (s->stmt == nullptr) {
    return base::Status::FromKind(base::kInvalidArgument, "sql: query holds no statement");
  }
  // Compiling what follows finds a second statement: "SELECT 1; SELECT 2" is refused, while
  // "SELECT 1; " passes. A syntax error in the tail is returned as SQLite's error.
  ASSIGN_OR_RETURN(StmtPtr rest, conn->Prepare(sql, &pos));
  if (rest != nullptr) {
    return base::Status::FromKind(base::kInvalidArgument,
                                  "sql: a query must be a single statement");
  }
  // Arguments are copied, since the caller's `args` may be gone by the time Next steps the
  // statement.
  RETURN_IF_ERROR(BindArgs(s->stmt.get(), args, true));
  const int n = sqlite3_column_count(s->stmt.get());
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(s->stmt.get(), i);
    s->columns.emplace_back(name == nullptr ? "" : name);
  }
  s->conn = std::move(conn);
  s->interrupt.emplace(ctx.StopToken(), Interrupter{db});
  return Rows(std::move(s));
}

Row QueryRowOn(const base::Context& ctx, std::shared_ptr<Conn> conn, std::string_view sql,
               const Args& args) {
  auto rows = QueryOn(ctx, std::move(conn), sql, args);
  if (!rows.ok()) return Row(rows.status());
  // Next returns false both for an empty result and for a failure; Err tells them apart, and only
  // the empty one becomes kErrNoRows.
  if (!rows->Next()) {
    base::Status err = rows->Err();
    return Row(err.ok() ? base::Status::FromKind(kErrNoRows) : err);
  }
  // The values must be copied into the Row before Close, which clears them.
  Row row(rows->Columns(), rows->Values());
  (void)rows->Close();  // the first row is all we need
  return row;
}

// The executer handed to a transaction's action; it refuses to work after the action returned.
class Tx final : public SQLQueryExecuter {
 public:
  using SQLQueryExecuter::Exec;
  using SQLQueryExecuter::Query;
  using SQLQueryExecuter::QueryRow;

  explicit Tx(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}

  base::Result<ExecResult> Exec(const base::Context& ctx, std::string_view query,
                                const Args& args) override {
    if (done_) return base::Status::FromKind(kErrTxDone);
    return ExecOn(ctx, *conn_, query, args);
  }
  base::Result<Rows> Query(const base::Context& ctx, std::string_view query,
                           const Args& args) override {
    if (done_) return base::Status::FromKind(kErrTxDone);
    // The cursor shares the lease, so it runs on the transaction's own connection and sees its
    // uncommitted changes.
    return QueryOn(ctx, conn_, query, args);
  }
  Row QueryRow(const base::Context& ctx, std::string_view query, const Args& args) override {
    if (done_) return Row(base::Status::FromKind(kErrTxDone));
    return QueryRowOn(ctx, conn_, query, args);
  }

  void MarkDone() { done_ = true; }

 private:
  const std::shared_ptr<Conn> conn_;
  bool done_ = false;
};

// Joins the connection pool with the write lock. Exec, write transactions and Close go through
// LockWrite, while reads go straight to the pool.
class SQLiteDatabase final : public SQLDatabase {
 public:
  using SQLDatabase::Exec;
  using SQLDatabase::Query;
  using SQLDatabase::QueryRow;
  using SQLDatabase::WithTransaction;

  // `relaxable_` is computed from `pool_`, so `pool_` must stay declared before it. WAL with FULL
  // gives true; WAL with NORMAL gives false, as there is nothing to relax.
  explicit SQLiteDatabase(std::shared_ptr<Pool> pool)
      : pool_(std::move(pool)),
        relaxable_(EqualsIgnoreCase(pool_->config().Journal, "WAL") &&
                   OneOf(pool_->config().Sync, {"FULL", "EXTRA", "2", "3"})) {}
  ~SQLiteDatabase() override {
    if (!closed_.load()) (void)Close();  // best effort
  }

  base::Status Close() override {
    if (closed_.load()) return base::Status::FromKind(kErrDatabaseClosed);
    // Waits without a time limit for a running write. Called from inside this thread's own
    // transaction it fails here and leaves `closed_` false, so the database stays usable.
    ASSIGN_OR_RETURN(WriteLock lock, LockWrite(base::Context::Background()));
    // Set before the pool closes, so that the destructor does not close it again even if that
    // fails.
    closed_.store(true);
    return pool_->Close();
  }

  base::Result<ExecResult> Exec(const base::Context& ctx, std::string_view query,
                                const Args& args) override {
    // The lock comes before the connection, so a waiting writer does not tie up a pooled
    // connection that readers could use.
    ASSIGN_OR_RETURN(WriteLock lock, LockWrite(ctx));
    ASSIGN_OR_RETURN(auto conn, pool_->Acquire());
    return ExecOn(ctx, *conn, query, args);
  }

  base::Result<Rows> Query(const base::Context& ctx, std::string_view query,
                           const Args& args) override {
    ASSIGN_OR_RETURN(auto conn, pool_->Acquire());
    return QueryOn(ctx, std::move(conn), query, args);
  }

  Row QueryRow(const base::Context& ctx, std::string_view query, const Args& args) override {
    auto conn = pool_->Acquire();
    if (!conn.ok()) return Row(conn.status());
    return QueryRowOn(ctx, std::move(conn).value(), query, args);
  }

  base::Status WithTransaction(const base::Context& ctx, const TransactionAction& action,
                               const std::vector<TransactionOption>& options) override {
    TransactionConfig cfg;
    for (const auto& opt : options) opt(cfg);
    std::optional<WriteLock> lock;
    if (!cfg.ReadOnly) {
      ASSIGN_OR_RETURN(WriteLock l, LockWrite(ctx));
      lock.emplace(std::move(l));
    }
    // A read-only transaction has not looked at the context yet, and a writer may have waited a
    // long time for the lock.
    if (ctx.Done()) return ctx.Err();
    ASSIGN_OR_RETURN(auto conn, pool_->Acquire());
    sqlite3* db = conn->db();
    Tx tx(conn);
    // Declared after the lock and the lease so that it rolls back before either is released.
    // The interrupt only reaches a statement that is running when the context ends; the progress
    // handler also stops one that starts after that, so no statement of the action outlives it.
    const std::stop_token stop = ctx.StopToken();
    // Ends the transaction on every way out, including an exception from the action. `stop` is
    // declared earlier because the progress handler keeps a pointer to it until Unhook.
    struct Guard {
      Tx& tx;
      sqlite3* db;
      std::optional<InterruptCallback> interrupt;
      bool finished = false;
      // Must run before COMMIT or ROLLBACK; otherwise an ended context would interrupt those
      // statements as well.
      void Unhook() {
        interrupt.reset();
        sqlite3_progress_handler(db, 0, nullptr, nullptr);
      }
      ~Guard() {
        tx.MarkDone();
        Unhook();
        // Autocommit is off only while a transaction is open. It is on when BEGIN failed or when
        // SQLite already rolled back by itself after an error, and a ROLLBACK would then fail.
        if (!finished && sqlite3_get_autocommit(db) == 0) {
          (void)RunSimple(db, "ROLLBACK");  // best effort; the lease drops a stuck connection
        }
      }
    } guard{tx, db, std::nullopt};

    // The level has to change before BEGIN, because SQLite refuses to change it inside a
    // transaction.
    if (cfg.RelaxedSync && !cfg.ReadOnly && relaxable_) {
      // Marked first: the pool restores the level even when setting it half failed.
      conn->set_relaxed(true);
      RETURN_IF_ERROR(RunSimple(db, "PRAGMA synchronous(NORMAL)"));
    }
    // BEGIN IMMEDIATE takes the file's write lock now, so a conflict with another process shows up
    // before the action has run instead of at its first write.
    RETURN_IF_ERROR(RunSimple(db, cfg.ReadOnly ? "BEGIN" : "BEGIN IMMEDIATE"));
    guard.interrupt.emplace(stop, Interrupter{db});
    // The handler reads the stop token through this pointer at intervals while a statement runs.
    sqlite3_progress_handler(db, kProgressOps, &StopRequested, const_cast<std::stop_token*>(&stop));
    base::Status st = action(tx);
    tx.MarkDone();
    guard.Unhook();
    if (!st.ok()) {
      // Only an interruption is replaced by the context's error; another failure of the action is
      // returned as it is, even if the context has ended too.
      if ((Is(st, kErrSQLiteInterrupted)) && ctx.Done()) return ctx.Err();
      return st;
    }
    // An action that succeeded is still rolled back, by the guard, when the context ended before
    // the commit.
    if (ctx.Done()) return ctx.Err();
    st = RunSimple(db, "COMMIT");
    // A failed COMMIT, for example on a busy file, can leave the transaction open, so `finished`
    // stays false and the guard rolls back.
    if (st.ok()) guard.finished = true;
    return st;
  }

 private:
  // Holds the write lock and records its owner so that a nested call fails instead of waiting.
  class WriteLock {
   public:
    explicit WriteLock(SQLiteDatabase* db) : db_(db) {}
    // The moved-from lock holds null and releases nothing, so the lock is freed once although it
    // passes through a Result and an optional.
    WriteLock(WriteLock&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
    WriteLock& operator=(WriteLock&&) = delete;
    ~WriteLock() {
      if (db_ != nullptr) {
        {
          base::MutexLock l(&db_->write_mu_);
          // The owner is cleared under the mutex, before another thread can take the lock; done
          // later, it could wipe the new owner's id.
          db_->writer_.store(std::thread::id());
          db_->writing_ = false;
        }
        db_->write_free_.SignalAll();
      }
    }

   private:
    SQLiteDatabase* db_;
  };

  // Waits for the write lock while `ctx` runs; the context's error when it ends first.
  base::Result<WriteLock> LockWrite(const base::Context& ctx) {
    // Reading this without the mutex is sound: only this thread stores its own id, so other
    // threads' changes cannot make the test true by mistake. Ownership goes by thread, so a thread
    // started by an action waits like any other writer.
    if (writer_.load() == std::this_thread::get_id()) {
      return base::Status::FromKind(kErrWriteLockHeld);
    }
    base::MutexLock l(&write_mu_);
    if (!write_free_.Wait(ctx.StopToken(), [&]() ORVEL_REQUIRES(write_mu_) { return !writing_; })) {
      return ctx.Err();
    }
    writing_ = true;
    writer_.store(std::this_thread::get_id());
    return WriteLock(this);
  }

  const std::shared_ptr<Pool> pool_;
  // Commits may be relaxed: the write-ahead log with a level above NORMAL.
  const bool relaxable_;
  base::Mutex write_mu_;
  base::CondVar write_free_{&write_mu_};
  bool writing_ ORVEL_GUARDED_BY(write_mu_) = false;  // the write lock is taken
  // The thread holding the write lock; the default id, which matches no running thread, means
  // none.
  std::atomic<std::thread::id> writer_{};
  std::atomic<bool> closed_{false};
};

// Applies the missing migrations through `tx` and records the count. It relies on the caller's
// transaction to undo everything if one fails.
base::Status Migrate(SQLQueryExecuter& tx, const std::vector<std::string>& migrations) {
  std::string name;
  base::Status st =
      tx.QueryRow("SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'version'")
          .Scan(&name);
  // Asking sqlite_master first tells a new file from a broken one, since selecting from a missing
  // table would give only a general error.
  if (Is(st, kErrNoRows)) {
    RETURN_IF_ERROR(
        tx.Exec("CREATE TABLE version (key TEXT NOT NULL UNIQUE, value INTEGER NOT NULL)")
            .status());
  } else if (!st.ok()) {
    return st;
  }
  int64_t version = 0;
  st = tx.QueryRow("SELECT value FROM version WHERE key = 'version'").Scan(&version);
  if (!st.ok() && !Is(st, kErrNoRows)) return st;
  if (!st.ok()) version = 0;
  log::Debug("Migrating sqlite database", "version", version);
  for (size_t i = 0; i < migrations.size(); ++i) {
    // `version` is a count, so it is also the index of the next migration: with version 2 and
    // three texts, 0 and 1 are skipped, 2 runs, and 3 is stored.
    if (static_cast<int64_t>(i) < version) continue;
    // No arguments are passed, so a migration text that holds a parameter fails.
    RETURN_IF_ERROR(tx.Exec(migrations[i]).status());
    ++version;
    // REPLACE depends on the UNIQUE key to overwrite the row instead of adding another.
    RETURN_IF_ERROR(
        tx.Exec("REPLACE INTO version(key, value) VALUES ('version', $1)", {version}).status());
  }
  log::Debug("Migrated sqlite database", "version", version);
  return base::OkStatus();
}

// Whether the file's schema is current, read without taking the write lock.
bool IsCurrent(SQLDatabase& db, size_t migrations) {
  int64_t version = 0;
  base::Status st = db.QueryRow("SELECT value FROM version WHERE key = 'version'").Scan(&version);
  // A failed read, such as the missing table of a new file, counts as not current; the migration
  // then meets any real error again and reports it. A file with a higher version than this list
  // counts as current.
  return st.ok() && version >= static_cast<int64_t>(migrations);
}

}  // namespace

// ---- Rows ----

Rows::Rows(std::unique_ptr<internal::RowsState> s) : s_(std::move(s)) {}
// Defined here because RowsState is incomplete in the header, where the unique_ptr to it could not
// be destroyed.
Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&&) noexcept = default;
Rows::~Rows() = default;

bool Rows::Next() {
  // Without the check for a released statement, a call after the end would step nothing valid;
  // this makes further calls simply return false.
  if (s_ == nullptr || s_->stmt == nullptr) return false;
  const int rc = sqlite3_step(s_->stmt.get());
  if (rc == SQLITE_ROW) {
    const int n = sqlite3_column_count(s_->stmt.get());
    s_->values.clear();
    s_->values.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) s_->values.push_back(ColumnValue(s_->stmt.get(), i));
    return true;
  }
  // The error must be read before Finish, which drops the connection it is taken from.
  if (rc != SQLITE_DONE) s_->err = StatementError(s_->ctx, s_->conn->db(), rc);
  s_->Finish();
  return false;
}

base::Status Rows::Err() const { return s_ == nullptr ? base::OkStatus() : s_->err; }

// The reference shows the current row only: the next call of Next or Close changes or empties the
// vector behind it.
const std::vector<SQLValue>& Rows::Values() const {
  static const std::vector<SQLValue> kEmpty;
  return s_ == nullptr ? kEmpty : s_->values;
}

std::vector<std::string> Rows::Columns() const {
  return s_ == nullptr ? std::vector<std::string>{} : s_->columns;
}

base::Status Rows::Close() {
  if (s_ == nullptr) return base::OkStatus();
  s_->Finish();
  return s_->err;
}

// ---- opening ----

TransactionOption WithReadOnlyTransaction() {
  return [](TransactionConfig& c) { c.ReadOnly = true; };
}

TransactionOption WithRelaxedSyncTransaction() {
  return [](TransactionConfig& c) { c.RelaxedSync = true; };
}

DatabaseOption WithReadOnlyDatabase() {
  return [](DatabaseConfig& c) { c.ReadOnly = true; };
}

DatabaseOption WithNoFollowDatabase() {
  return [](DatabaseConfig& c) { c.NoFollow = true; };
}

DatabaseOption WithDatabaseFolder(int folder_fd) {
  return [folder_fd](DatabaseConfig& c) { c.FolderFd = folder_fd; };
}

std::string SQLiteURI(std::string_view path, const DatabaseConfig& config) {
  // An absolute path gets an empty authority ("file://" + "/x"), so that a path beginning with
  // "//" cannot be read as a host name; "%", "?" and "#" would otherwise end or change the path.
  std::string uri = path.starts_with('/') ? "file://" : "file:";
  for (char c : path) {
    switch (c) {
      case '%':
        uri += "%25";
        break;
      case '?':
        uri += "%3f";
        break;
      case '#':
        uri += "%23";
        break;
      default:
        uri += c;
    }
  }
  std::vector<std::string> params;
  if (config.ReadOnly) params.emplace_back("mode=ro");
  if (config.Immutable) params.emplace_back("immutable=1");
  // Zero is a valid descriptor, so only negative values mean that no folder was given.
  if (config.FolderFd >= 0) params.emplace_back(std::string("vfs=") + internal::FolderHandleVfs());
  // Read-only with immutable gives "?mode=ro&immutable=1".
  for (size_t i = 0; i < params.size(); ++i) {
    uri += i == 0 ? '?' : '&';
    uri += params[i];
  }
  return uri;
}

base::Result<std::unique_ptr<SQLDatabase>> CreateSQLiteDatabase(
    std::string_view path, const std::vector<std::string>& migrations,
    const std::vector<DatabaseOption>& options) {
  log::Debug("Opening sqlite database", "path", path);
  DatabaseConfig cfg;
  // Options apply in order, so a later one overrides an earlier one that sets the same field.
  for (const auto& opt : options) opt(cfg);
  // The journal and sync names become part of a PRAGMA statement: only SQLite's own are taken.
  if (!OneOf(cfg.Journal, {"DELETE", "TRUNCATE", "PERSIST", "MEMORY", "WAL", "OFF"})) {
    return base::Status::FromKind(base::kInvalidArgument,
                                  fmt::format("unknown journal mode {:?}", cfg.Journal));
  }
  if (!OneOf(cfg.Sync, {"OFF", "NORMAL", "FULL", "EXTRA", "0", "1", "2", "3"})) {
    return base::Status::FromKind(base::kInvalidArgument,
                                  fmt::format("unknown synchronous level {:?}", cfg.Sync));
  }
  // SQLite reads the name as a C string, so a NUL would cut it short and open a different file.
  if (path.find('\0') != std::string_view::npos) {
    return base::Status::FromKind(base::kInvalidArgument, "database path holds a NUL byte");
  }
  std::string file(path);
  if (cfg.FolderFd >= 0) {
    // A slash or ".." could lead out of the folder, and an empty name or "." names no file in it.
    if (path.empty() || path.find('/') != std::string_view::npos || path == "." || path == "..") {
      return base::Status::FromKind(base::kInvalidArgument,
                                    "a database in a folder handle needs a plain file name");
    }
    file = internal::FolderHandlePath(cfg.FolderFd, path);
  }
  auto pool = std::make_shared<Pool>(SQLiteURI(file, cfg), cfg);
  auto db = std::make_unique<SQLiteDatabase>(pool);

  base::Status st;
  // A current file is opened without a write, so that read-only opens and concurrent openers
  // never wait for the write lock; otherwise migrate under it.
  if (!IsCurrent(*db, migrations.size())) {
    // Migrate reads the version again inside the transaction. If two openers both saw an old file,
    // the second finds the first one's work done and applies nothing twice.
    st = db->WithTransaction([&](SQLQueryExecuter& tx) { return Migrate(tx, migrations); });
  }
  if (st.ok()) return std::unique_ptr<SQLDatabase>(std::move(db));
  (void)db->Close();  // best effort
  // Just these two kinds become kErrDataCorrupted; others, such as a busy file, pass through
  // unchanged, because a caller may treat damage as a reason to delete the file.
  if (Is(st, kErrSQLiteCorrupt) || Is(st, kErrSQLiteNotADB)) {
    log::Warn("SQLite database file is damaged", "path", path, "error", st);
    return base::Status::FromKind(kErrDataCorrupted);
  }
  return st;
}

}  // namespace sinkkit
