#include "pkg/sinkkit/sqlite.h"

#include <openssl/evp.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "pkg/sinkkit/hash.h"
#include "pkg/sinkkit/internal/sqlite_folder_vfs.h"
#include "pkg/sinkkit/log/log.h"
#include "pkg/sinkkit/utf8.h"

namespace sinkkit {
namespace {

// Idle connections kept per database; more are opened while many readers run at once.
constexpr size_t kMaxIdleConnections = 4;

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

// The error of a failed SQLite call on `db` (which may be null when opening failed early).
base::Status SQLiteError(sqlite3* db, int rc) {
  const char* text = nullptr;
  if (db != nullptr && sqlite3_extended_errcode(db) == rc) text = sqlite3_errmsg(db);
  if (text == nullptr) text = sqlite3_errstr(rc);
  return base::Status::FromKind(KindOf(rc), fmt::format("{} ({})", text, rc));
}

// Maps an interrupted statement to the context's error when the context caused it.
base::Status StatementError(const base::Context& ctx, sqlite3* db, int rc) {
  if ((rc & 0xff) == SQLITE_INTERRUPT && ctx.Done()) return ctx.Err();
  return SQLiteError(db, rc);
}

struct Interrupter {
  sqlite3* db;
  void operator()() const noexcept { sqlite3_interrupt(db); }
};
using InterruptCallback = std::stop_callback<Interrupter>;

// A progress handler over a std::stop_token: a non-zero return interrupts the statement.
int StopRequested(void* token) {
  return static_cast<const std::stop_token*>(token)->stop_requested() ? 1 : 0;
}
// How many virtual machine steps pass between two looks at the stop token.
constexpr int kProgressOps = 1000;

// ---- SQL functions ----

const char* DriverTypeName(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "int64";
    case SQLITE_FLOAT:
      return "float64";
    default:
      return "string";
  }
}

void ResultTypeError(sqlite3_context* c, int type) {
  const std::string msg =
      fmt::format("function did not return a valid driver.Value: {}", DriverTypeName(type));
  sqlite3_result_error(c, msg.c_str(), static_cast<int>(msg.size()));
}

EVP_MD_CTX* NewMd5Context() {
  const EVP_MD* md = Md5Algorithm();
  if (md == nullptr) return nullptr;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx != nullptr && EVP_DigestInit_ex2(ctx, md, nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

// Writes the digest of `ctx` (left unchanged) or of no bytes when `ctx` is null.
void ResultDigest(sqlite3_context* c, const EVP_MD_CTX* ctx) {
  EVP_MD_CTX* copy = ctx != nullptr ? EVP_MD_CTX_new() : NewMd5Context();
  if (copy == nullptr || (ctx != nullptr && EVP_MD_CTX_copy_ex(copy, ctx) != 1)) {
    EVP_MD_CTX_free(copy);
    sqlite3_result_error(c, "md5_agg: MD5 is not available", -1);
    return;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const bool ok = EVP_DigestFinal_ex(copy, digest, &len) == 1;
  EVP_MD_CTX_free(copy);
  if (!ok) {
    sqlite3_result_error(c, "md5_agg: MD5 failed", -1);
    return;
  }
  sqlite3_result_blob(c, digest, static_cast<int>(len), SQLITE_TRANSIENT);
}

void Md5AggStep(sqlite3_context* c, int argc, sqlite3_value** argv) {
  auto** slot = static_cast<EVP_MD_CTX**>(sqlite3_aggregate_context(c, sizeof(EVP_MD_CTX*)));
  if (slot == nullptr) {
    sqlite3_result_error_nomem(c);
    return;
  }
  if (*slot == nullptr) {
    *slot = NewMd5Context();
    if (*slot == nullptr) {
      sqlite3_result_error(c, "md5_agg: MD5 is not available", -1);
      return;
    }
  }
  for (int i = 0; i < argc; ++i) {
    const int type = sqlite3_value_type(argv[i]);
    if (type == SQLITE_NULL) continue;
    if (type != SQLITE_BLOB) {
      ResultTypeError(c, type);
      return;
    }
    const void* data = sqlite3_value_blob(argv[i]);
    const int n = sqlite3_value_bytes(argv[i]);
    if (n > 0 && EVP_DigestUpdate(*slot, data, static_cast<size_t>(n)) != 1) {
      sqlite3_result_error(c, "md5_agg: MD5 failed", -1);
      return;
    }
  }
}

void Md5AggValue(sqlite3_context* c) {
  auto** slot = static_cast<EVP_MD_CTX**>(sqlite3_aggregate_context(c, 0));
  ResultDigest(c, slot != nullptr ? *slot : nullptr);
}

void Md5AggFinal(sqlite3_context* c) {
  auto** slot = static_cast<EVP_MD_CTX**>(sqlite3_aggregate_context(c, 0));
  ResultDigest(c, slot != nullptr ? *slot : nullptr);
  if (slot != nullptr) {
    EVP_MD_CTX_free(*slot);
    *slot = nullptr;
  }
}

// Leaving the window changes nothing: the value covers every row stepped so far.
void Md5AggInverse(sqlite3_context*, int, sqlite3_value**) {}

void ValidUTF8(sqlite3_context* c, int, sqlite3_value** argv) {
  const int type = sqlite3_value_type(argv[0]);
  switch (type) {
    case SQLITE_NULL:
      sqlite3_result_int(c, 0);
      return;
    case SQLITE_BLOB: {
      const auto* p = static_cast<const unsigned char*>(sqlite3_value_blob(argv[0]));
      sqlite3_result_int(
          c, IsValidUTF8(std::string_view(reinterpret_cast<const char*>(p),
                                          static_cast<size_t>(sqlite3_value_bytes(argv[0])))));
      return;
    }
    case SQLITE_TEXT: {
      const unsigned char* p = sqlite3_value_text(argv[0]);
      sqlite3_result_int(
          c, IsValidUTF8(std::string_view(reinterpret_cast<const char*>(p),
                                          static_cast<size_t>(sqlite3_value_bytes(argv[0])))));
      return;
    }
    default:
      ResultTypeError(c, type);
  }
}

// ---- connections ----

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

class Conn {
 public:
  explicit Conn(sqlite3* db) : db_(db) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() { (void)Close(); }

  sqlite3* db() const { return db_; }

  base::Status Close() {
    if (db_ == nullptr) return base::OkStatus();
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
  sqlite3* db_;
};

// Runs a statement that may return rows, discarding them.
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
  int frc =
      sqlite3_create_window_function(db, "md5_agg", -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                     Md5AggStep, Md5AggFinal, Md5AggValue, Md5AggInverse, nullptr);
  if (frc == SQLITE_OK) {
    frc = sqlite3_create_function(db, "valid_utf8", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                  ValidUTF8, nullptr, nullptr);
  }
  if (frc != SQLITE_OK) return SQLiteError(db, frc);
  if (EqualsIgnoreCase(cfg.Journal, "WAL")) {
    int persist = 1;
    const int prc = sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    if (prc != SQLITE_OK) return base::Wrap(SQLiteError(db, prc), "connection hook", ": ");
  }
  return conn;
}

// The connections of one database file. Leases return their connection on destruction.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(std::string uri, DatabaseConfig cfg) : uri_(std::move(uri)), cfg_(std::move(cfg)) {}

  base::Result<std::shared_ptr<Conn>> Acquire() {
    std::unique_ptr<Conn> conn;
    {
      std::lock_guard lock(mu_);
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
        std::lock_guard lock(mu_);
        --in_use_;
        cv_.notify_all();
        return opened.status();
      }
      conn = std::move(opened).value();
    }
    auto self = shared_from_this();
    return std::shared_ptr<Conn>(conn.release(), [self](Conn* c) { self->Release(c); });
  }

  // Waits for every lease to come back, then closes the idle connections.
  base::Status Close() {
    std::vector<std::unique_ptr<Conn>> idle;
    {
      std::unique_lock lock(mu_);
      if (closed_) return base::Status::FromKind(kErrDatabaseClosed);
      closed_ = true;
      cv_.wait(lock, [&] { return in_use_ == 0; });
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
    std::unique_ptr<Conn> to_close;
    {
      std::lock_guard lock(mu_);
      --in_use_;
      if (conn != nullptr && !closed_ && idle_.size() < kMaxIdleConnections) {
        idle_.push_back(std::move(conn));
      } else {
        to_close = std::move(conn);
      }
      cv_.notify_all();
    }
  }

  const std::string uri_;
  const DatabaseConfig cfg_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;  // guarded by mu_
  size_t in_use_ = 0;                        // guarded by mu_
  bool closed_ = false;                      // guarded by mu_
};

// ---- statements ----

base::Status BindArgs(sqlite3_stmt* stmt, const Args& args) {
  const int n = sqlite3_bind_parameter_count(stmt);
  for (int i = 1; i <= n; ++i) {
    size_t index = static_cast<size_t>(i);
    if (const char* name = sqlite3_bind_parameter_name(stmt, i); name != nullptr) {
      std::string_view digits(name + 1);
      size_t num = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), num);
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || num == 0) {
        return base::Status::FromKind(
            base::kInvalidArgument,
            fmt::format("sql: parameter {} is not supported; use $1, $2, ...", name));
      }
      index = num;
    }
    if (index > args.size()) {
      return base::Status::FromKind(
          base::kInvalidArgument,
          fmt::format("sql: expected at least {} arguments, got {}", index, args.size()));
    }
    const SQLValue& v = args[index - 1];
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
        rc = sqlite3_bind_text64(stmt, i, v.text().data(), v.text().size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8);
        break;
      case SQLValue::Type::kBlob:
        // An empty BLOB stays a BLOB (binding no bytes through bind_blob would give NULL).
        rc = v.blob().empty()
                 ? sqlite3_bind_zeroblob(stmt, i, 0)
                 : sqlite3_bind_blob64(stmt, i, v.blob().data(), v.blob().size(), SQLITE_TRANSIENT);
        break;
    }
    if (rc != SQLITE_OK) return SQLiteError(sqlite3_db_handle(stmt), rc);
  }
  return base::OkStatus();
}

SQLValue ColumnValue(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      return SQLValue(static_cast<int64_t>(sqlite3_column_int64(stmt, i)));
    case SQLITE_FLOAT:
      return SQLValue(sqlite3_column_double(stmt, i));
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      return SQLValue(std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt, i))));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
      const auto n = static_cast<size_t>(sqlite3_column_bytes(stmt, i));
      return SQLValue(Blob(std::string_view(p == nullptr ? "" : p, p == nullptr ? 0 : n)));
    }
    default:
      return SQLValue();
  }
}

struct StmtDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

// Prepares the first statement of `sql` starting at `*pos`, moving `*pos` past it. A null
// statement means only blanks or comments were left.
base::Result<StmtPtr> PrepareNext(sqlite3* db, std::string_view sql, size_t* pos) {
  sqlite3_stmt* stmt = nullptr;
  const char* start = sql.data() + *pos;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db, start, static_cast<int>(sql.size() - *pos), &stmt, &tail);
  if (rc != SQLITE_OK) return SQLiteError(db, rc);
  *pos = tail == nullptr ? sql.size() : static_cast<size_t>(tail - sql.data());
  return StmtPtr(stmt);
}

base::Result<ExecResult> ExecOn(const base::Context& ctx, Conn& conn, std::string_view sql,
                                const Args& args) {
  if (ctx.Done()) return ctx.Err();
  if (sql.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return base::Status::FromKind(base::kInvalidArgument, "sql: statement text too long");
  }
  sqlite3* db = conn.db();
  InterruptCallback interrupt(ctx.StopToken(), Interrupter{db});
  size_t pos = 0;
  ExecResult result;
  while (pos < sql.size()) {
    auto stmt = PrepareNext(db, sql, &pos);
    if (!stmt.ok()) {
      if (ctx.Done()) return ctx.Err();
      return stmt.status();
    }
    if (*stmt == nullptr) break;
    RETURN_IF_ERROR(BindArgs(stmt->get(), args));
    int rc;
    while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return StatementError(ctx, db, rc);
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

struct RowsState {
  base::Context ctx;
  std::shared_ptr<Conn> conn;  // released at the end of the iteration
  StmtPtr stmt;
  std::optional<InterruptCallback> interrupt;
  std::vector<std::string> columns;
  std::vector<SQLValue> values;
  base::Status err;

  void Finish() {
    values.clear();
    interrupt.reset();
    stmt.reset();
    conn.reset();
  }
};

}  // namespace internal

namespace {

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
  ASSIGN_OR_RETURN(s->stmt, PrepareNext(db, sql, &pos));
  if (s->stmt == nullptr) {
    return base::Status::FromKind(base::kInvalidArgument, "sql: query holds no statement");
  }
  ASSIGN_OR_RETURN(StmtPtr rest, PrepareNext(db, sql, &pos));
  if (rest != nullptr) {
    return base::Status::FromKind(base::kInvalidArgument,
                                  "sql: a query must be a single statement");
  }
  RETURN_IF_ERROR(BindArgs(s->stmt.get(), args));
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
  if (!rows->Next()) {
    base::Status err = rows->Err();
    return Row(err.ok() ? base::Status::FromKind(kErrNoRows) : err);
  }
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

class SQLiteDatabase final : public SQLDatabase {
 public:
  using SQLDatabase::Exec;
  using SQLDatabase::Query;
  using SQLDatabase::QueryRow;
  using SQLDatabase::WithTransaction;

  explicit SQLiteDatabase(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
  ~SQLiteDatabase() override {
    if (!closed_.load()) (void)Close();  // best effort
  }

  base::Status Close() override {
    if (closed_.load()) return base::Status::FromKind(kErrDatabaseClosed);
    ASSIGN_OR_RETURN(WriteLock lock, LockWrite(base::Context::Background()));
    closed_.store(true);
    return pool_->Close();
  }

  base::Result<ExecResult> Exec(const base::Context& ctx, std::string_view query,
                                const Args& args) override {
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
    if (ctx.Done()) return ctx.Err();
    ASSIGN_OR_RETURN(auto conn, pool_->Acquire());
    sqlite3* db = conn->db();
    Tx tx(conn);
    // Declared after the lock and the lease so that it rolls back before either is released.
    // The interrupt only reaches a statement that is running when the context ends; the progress
    // handler also stops one that starts after that, so no statement of the action outlives it.
    const std::stop_token stop = ctx.StopToken();
    struct Guard {
      Tx& tx;
      sqlite3* db;
      std::optional<InterruptCallback> interrupt;
      bool finished = false;
      void Unhook() {
        interrupt.reset();
        sqlite3_progress_handler(db, 0, nullptr, nullptr);
      }
      ~Guard() {
        tx.MarkDone();
        Unhook();
        if (!finished && sqlite3_get_autocommit(db) == 0) {
          (void)RunSimple(db, "ROLLBACK");  // best effort; the lease drops a stuck connection
        }
      }
    } guard{tx, db, std::nullopt};

    RETURN_IF_ERROR(RunSimple(db, cfg.ReadOnly ? "BEGIN" : "BEGIN IMMEDIATE"));
    guard.interrupt.emplace(stop, Interrupter{db});
    sqlite3_progress_handler(db, kProgressOps, &StopRequested, const_cast<std::stop_token*>(&stop));
    base::Status st = action(tx);
    tx.MarkDone();
    guard.Unhook();
    if (!st.ok()) {
      if ((Is(st, kErrSQLiteInterrupted)) && ctx.Done()) return ctx.Err();
      return st;
    }
    if (ctx.Done()) return ctx.Err();
    st = RunSimple(db, "COMMIT");
    if (st.ok()) guard.finished = true;
    return st;
  }

 private:
  // Holds the write lock and records its owner so that a nested call fails instead of waiting.
  class WriteLock {
   public:
    explicit WriteLock(SQLiteDatabase* db) : db_(db) {}
    WriteLock(WriteLock&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
    WriteLock& operator=(WriteLock&&) = delete;
    ~WriteLock() {
      if (db_ != nullptr) {
        {
          std::lock_guard l(db_->write_mu_);
          db_->writer_.store(std::thread::id());
          db_->writing_ = false;
        }
        db_->write_free_.notify_all();
      }
    }

   private:
    SQLiteDatabase* db_;
  };

  // Waits for the write lock while `ctx` runs; the context's error when it ends first.
  base::Result<WriteLock> LockWrite(const base::Context& ctx) {
    if (writer_.load() == std::this_thread::get_id()) {
      return base::Status::FromKind(kErrWriteLockHeld);
    }
    std::unique_lock l(write_mu_);
    if (!write_free_.wait(l, ctx.StopToken(), [&] { return !writing_; })) return ctx.Err();
    writing_ = true;
    writer_.store(std::this_thread::get_id());
    return WriteLock(this);
  }

  const std::shared_ptr<Pool> pool_;
  std::mutex write_mu_;
  std::condition_variable_any write_free_;
  bool writing_ = false;  // guarded by write_mu_: the write lock is taken
  std::atomic<std::thread::id> writer_{};
  std::atomic<bool> closed_{false};
};

base::Status Migrate(SQLQueryExecuter& tx, const std::vector<std::string>& migrations) {
  std::string name;
  base::Status st =
      tx.QueryRow("SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'version'")
          .Scan(&name);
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
    if (static_cast<int64_t>(i) < version) continue;
    RETURN_IF_ERROR(tx.Exec(migrations[i]).status());
    ++version;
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
  return st.ok() && version >= static_cast<int64_t>(migrations);
}

}  // namespace

// ---- values ----

namespace {

std::string_view TypeName(const SQLValue& v) {
  switch (v.type()) {
    case SQLValue::Type::kNull:
      return "NULL";
    case SQLValue::Type::kInteger:
      return "int64";
    case SQLValue::Type::kReal:
      return "float64";
    case SQLValue::Type::kText:
      return "string";
    case SQLValue::Type::kBlob:
      return "[]uint8";
  }
  return "?";
}

base::Status ConvertError(const SQLValue& v, std::string_view to, std::string_view why = "") {
  if (v.is_null()) {
    return base::Status::FromKind(base::kInvalidArgument,
                                  fmt::format("converting NULL to {} is unsupported", to));
  }
  return base::Status::FromKind(base::kInvalidArgument,
                                fmt::format("converting driver.Value type {} to a {}{}{}",
                                            TypeName(v), to, why.empty() ? "" : ": ", why));
}

template <typename T>
base::Status ConvertInteger(const SQLValue& v, T* out, std::string_view name) {
  switch (v.type()) {
    case SQLValue::Type::kInteger: {
      const int64_t i = v.integer();
      if constexpr (std::is_unsigned_v<T>) {
        if (i < 0 || static_cast<uint64_t>(i) > std::numeric_limits<T>::max()) {
          return ConvertError(v, name, "value out of range");
        }
      } else {
        if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) {
          return ConvertError(v, name, "value out of range");
        }
      }
      *out = static_cast<T>(i);
      return base::OkStatus();
    }
    case SQLValue::Type::kText:
    case SQLValue::Type::kBlob: {
      const std::string& s = v.type() == SQLValue::Type::kText ? v.text() : v.blob();
      T parsed{};
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), parsed);
      if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
        return ConvertError(v, name, fmt::format("invalid syntax {:?}", s));
      }
      *out = parsed;
      return base::OkStatus();
    }
    default:
      return ConvertError(v, name);
  }
}

}  // namespace

base::Status ConvertValue(const SQLValue& v, int64_t* out) {
  return ConvertInteger(v, out, "int64");
}
base::Status ConvertValue(const SQLValue& v, int32_t* out) {
  return ConvertInteger(v, out, "int32");
}
base::Status ConvertValue(const SQLValue& v, uint64_t* out) {
  return ConvertInteger(v, out, "uint64");
}
base::Status ConvertValue(const SQLValue& v, uint32_t* out) {
  return ConvertInteger(v, out, "uint32");
}

base::Status ConvertValue(const SQLValue& v, double* out) {
  switch (v.type()) {
    case SQLValue::Type::kInteger:
      *out = static_cast<double>(v.integer());
      return base::OkStatus();
    case SQLValue::Type::kReal:
      *out = v.real();
      return base::OkStatus();
    default:
      return ConvertError(v, "float64");
  }
}

base::Status ConvertValue(const SQLValue& v, bool* out) {
  if (v.type() == SQLValue::Type::kInteger && (v.integer() == 0 || v.integer() == 1)) {
    *out = v.integer() == 1;
    return base::OkStatus();
  }
  return ConvertError(v, "bool");
}

base::Status ConvertValue(const SQLValue& v, std::string* out) {
  switch (v.type()) {
    case SQLValue::Type::kText:
      *out = v.text();
      return base::OkStatus();
    case SQLValue::Type::kBlob:
      *out = v.blob();
      return base::OkStatus();
    case SQLValue::Type::kInteger:
      *out = std::to_string(v.integer());
      return base::OkStatus();
    case SQLValue::Type::kReal:
      *out = log::FormatFloat(v.real());
      return base::OkStatus();
    default:
      return ConvertError(v, "string");
  }
}

base::Status ConvertValue(const SQLValue& v, Blob* out) {
  std::string bytes;
  if (!v.is_null()) RETURN_IF_ERROR(ConvertValue(v, &bytes));
  out->bytes = std::move(bytes);
  return base::OkStatus();
}

base::Status ConvertValue(const SQLValue& v, std::vector<uint8_t>* out) {
  Blob b;
  RETURN_IF_ERROR(ConvertValue(v, &b));
  out->assign(b.bytes.begin(), b.bytes.end());
  return base::OkStatus();
}

base::Status ConvertValue(const SQLValue& v, SQLValue* out) {
  *out = v;
  return base::OkStatus();
}

// ---- Rows ----

Rows::Rows(std::unique_ptr<internal::RowsState> s) : s_(std::move(s)) {}
Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&&) noexcept = default;
Rows::~Rows() = default;

bool Rows::Next() {
  if (s_ == nullptr || s_->stmt == nullptr) return false;
  const int rc = sqlite3_step(s_->stmt.get());
  if (rc == SQLITE_ROW) {
    const int n = sqlite3_column_count(s_->stmt.get());
    s_->values.clear();
    s_->values.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) s_->values.push_back(ColumnValue(s_->stmt.get(), i));
    return true;
  }
  if (rc != SQLITE_DONE) s_->err = StatementError(s_->ctx, s_->conn->db(), rc);
  s_->Finish();
  return false;
}

base::Status Rows::Err() const { return s_ == nullptr ? base::OkStatus() : s_->err; }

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
  if (config.FolderFd >= 0) params.emplace_back(std::string("vfs=") + internal::FolderHandleVfs());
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
  if (path.find('\0') != std::string_view::npos) {
    return base::Status::FromKind(base::kInvalidArgument, "database path holds a NUL byte");
  }
  std::string file(path);
  if (cfg.FolderFd >= 0) {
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
    st = db->WithTransaction([&](SQLQueryExecuter& tx) { return Migrate(tx, migrations); });
  }
  if (st.ok()) return std::unique_ptr<SQLDatabase>(std::move(db));
  (void)db->Close();  // best effort
  if (Is(st, kErrSQLiteCorrupt) || Is(st, kErrSQLiteNotADB)) {
    log::Warn("SQLite database file is damaged", "path", path, "error", st);
    return base::Status::FromKind(kErrDataCorrupted);
  }
  return st;
}

}  // namespace sinkkit
