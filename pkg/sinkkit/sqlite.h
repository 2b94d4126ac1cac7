// SQLite databases: a small SQL access layer with a pool of connections, ordered migrations,
// corruption detection, one write lock per open database and two SQL functions of our own.
//
//   ASSIGN_OR_RETURN(auto db, CreateSQLiteDatabase(path, {"CREATE TABLE t (k TEXT, v BLOB);"}));
//   RETURN_IF_ERROR(db->Exec("INSERT INTO t (k, v) VALUES ($1, $2)", {"a", Blob("xyz")}).status());
//   std::string v;
//   RETURN_IF_ERROR(db->QueryRow("SELECT v FROM t WHERE k = $1", {"a"}).Scan(&v));
//
// Arguments are always bound as parameters; they never become part of the SQL text. A parameter
// "$N" (or "?N") takes the N-th argument, an anonymous "?" the argument at its own position.
//
// Every connection runs with busy_timeout 5000 ms, foreign keys on, the write-ahead log in full
// synchronous mode (and keeps its "-wal" and "-shm" files after closing), and has the functions
// `md5_agg` (MD5 aggregate over BLOB arguments, NULLs skipped) and `valid_utf8` registered.
#ifndef ORVEL_PKG_SINKKIT_SQLITE_H_
#define ORVEL_PKG_SINKKIT_SQLITE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/status.h"

namespace sinkkit {

// A database file is damaged: SQLite reported a corrupt file or a file that is not a database
// while it was being opened and migrated.
inline constexpr base::Kind kErrDataCorrupted{"data corrupted"};
// QueryRow found no row. Reported by Row::Scan / Row::Err.
inline constexpr base::Kind kErrNoRows{"sql: no rows in result set"};
// The database was closed.
inline constexpr base::Kind kErrDatabaseClosed{"sql: database is closed"};
// A transaction's executer was used after its action returned.
inline constexpr base::Kind kErrTxDone{
    "sql: transaction has already been committed or rolled back"};
// Exec, a write transaction or Close of a database was called by the task that already holds
// that database's write lock, i.e. from inside one of its transactions. Use the executer handed
// to the action instead.
inline constexpr base::Kind kErrWriteLockHeld{
    "sql: the write lock of this database is held by the calling task's own transaction"};

// Errors reported by SQLite carry one of these kinds, chosen by the primary result code, and the
// message "<SQLite's text> (<extended result code>)".
inline constexpr base::Kind kErrSQLite{"sqlite error"};
inline constexpr base::Kind kErrSQLiteBusy{"database is locked"};          // SQLITE_BUSY
inline constexpr base::Kind kErrSQLiteLocked{"database table is locked"};  // SQLITE_LOCKED
inline constexpr base::Kind kErrSQLiteReadOnly{"attempt to write a readonly database"};
inline constexpr base::Kind kErrSQLiteInterrupted{"interrupted"};  // SQLITE_INTERRUPT
inline constexpr base::Kind kErrSQLiteIO{"disk I/O error"};        // SQLITE_IOERR
inline constexpr base::Kind kErrSQLiteCorrupt{"database disk image is malformed"};
inline constexpr base::Kind kErrSQLiteFull{"database or disk is full"};  // SQLITE_FULL
inline constexpr base::Kind kErrSQLiteCantOpen{"unable to open database file"};
inline constexpr base::Kind kErrSQLiteConstraint{"constraint failed"};   // SQLITE_CONSTRAINT
inline constexpr base::Kind kErrSQLiteNotADB{"file is not a database"};  // SQLITE_NOTADB

// Bytes bound or read as a BLOB (as opposed to TEXT).
struct Blob {
  Blob() = default;
  explicit Blob(std::string_view b) : bytes(b) {}
  explicit Blob(std::span<const uint8_t> b) : bytes(b.begin(), b.end()) {}
  std::string bytes;
  friend bool operator==(const Blob&, const Blob&) = default;
};

// One SQL value: an argument to bind or a column read from a row. Implicitly made from the
// usual C++ types: integers (and bool, as 0/1), floating point, text, Blob, nullptr and
// std::nullopt (NULL); an empty std::optional binds NULL.
class SQLValue {
 public:
  enum class Type { kNull, kInteger, kReal, kText, kBlob };

  SQLValue() = default;                         // NULL
  SQLValue(std::nullptr_t) {}                   // NOLINT
  SQLValue(std::nullopt_t) {}                   // NOLINT
  SQLValue(bool b) : v_(int64_t{b ? 1 : 0}) {}  // NOLINT
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
      SQLValue(T i) {  // NOLINT
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(int64_t)) {
      // SQLite integers are signed 64-bit; a larger value would change meaning when stored.
      if (i > static_cast<T>(INT64_MAX)) {
        unrepresentable_ = true;
        return;
      }
    }
    v_ = static_cast<int64_t>(i);
  }
  SQLValue(double d) : v_(d) {}                             // NOLINT
  SQLValue(float f) : v_(static_cast<double>(f)) {}         // NOLINT
  SQLValue(const char* s) : v_(std::string(s ? s : "")) {}  // NOLINT
  SQLValue(std::string s) : v_(std::move(s)) {}             // NOLINT
  SQLValue(std::string_view s) : v_(std::string(s)) {}      // NOLINT
  SQLValue(Blob b) : v_(std::move(b)) {}                    // NOLINT
  template <typename T>
  SQLValue(const std::optional<T>& o) {  // NOLINT
    if (o.has_value()) *this = SQLValue(*o);
  }

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::kNull; }
  // Accessors for the stored type; calling one for another type is a programming fault.
  int64_t integer() const { return std::get<int64_t>(v_); }
  double real() const { return std::get<double>(v_); }
  const std::string& text() const { return std::get<std::string>(v_); }
  const std::string& blob() const { return std::get<Blob>(v_).bytes; }
  // True for an unsigned argument above the largest signed 64-bit value; binding it fails.
  bool unrepresentable() const { return unrepresentable_; }

  friend bool operator==(const SQLValue&, const SQLValue&) = default;

 private:
  std::variant<std::monostate, int64_t, double, std::string, Blob> v_;
  bool unrepresentable_ = false;
};

using Args = std::vector<SQLValue>;

// Conversions used by Scan. Each returns an error naming both types when the value cannot be
// represented in the destination (NULL into a non-optional number or text, text that is not a
// number, a number out of range). NULL into Blob or std::vector<uint8_t> gives empty bytes.
base::Status ConvertValue(const SQLValue& v, int64_t* out);
base::Status ConvertValue(const SQLValue& v, int32_t* out);
base::Status ConvertValue(const SQLValue& v, uint64_t* out);
base::Status ConvertValue(const SQLValue& v, uint32_t* out);
base::Status ConvertValue(const SQLValue& v, double* out);
base::Status ConvertValue(const SQLValue& v, bool* out);
base::Status ConvertValue(const SQLValue& v, std::string* out);  // TEXT, BLOB bytes, numbers
base::Status ConvertValue(const SQLValue& v, Blob* out);
base::Status ConvertValue(const SQLValue& v, std::vector<uint8_t>* out);
base::Status ConvertValue(const SQLValue& v, SQLValue* out);
template <typename T>
base::Status ConvertValue(const SQLValue& v, std::optional<T>* out) {
  if (v.is_null()) {
    out->reset();
    return base::OkStatus();
  }
  T value{};
  RETURN_IF_ERROR(ConvertValue(v, &value));
  *out = std::move(value);
  return base::OkStatus();
}

namespace internal {
base::Status ScanCountError(size_t columns, size_t destinations);
template <typename... T>
base::Status ScanValues(const std::vector<SQLValue>& values, T*... out) {
  if (values.size() != sizeof...(T)) return ScanCountError(values.size(), sizeof...(T));
  base::Status st;
  [[maybe_unused]] size_t i = 0;
  ((st.ok() ? (st = ConvertValue(values[i++], out), 0) : 0), ...);
  if (!st.ok())
    return base::Wrap(st, "sql: Scan error on column index " + std::to_string(i - 1), ": ");
  return st;
}
struct RowsState;
}  // namespace internal

// The result of Exec.
struct ExecResult {
  int64_t rows_affected = 0;
  int64_t last_insert_id = 0;
};

// A cursor over the rows of a query. Holds a database connection until it reaches the end, fails
// or is closed (or destroyed), so close it promptly; a cursor made inside a transaction must be
// closed before the transaction's action returns. Movable, not thread-safe.
//
//   ASSIGN_OR_RETURN(auto rows, db.Query("SELECT k, v FROM t"));
//   while (rows.Next()) { RETURN_IF_ERROR(rows.Scan(&k, &v)); }
//   RETURN_IF_ERROR(rows.Err());
class Rows {
 public:
  explicit Rows(std::unique_ptr<internal::RowsState> s);
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  // Advances to the next row: true when there is one. False at the end, after a failure (see
  // Err) and after Close; the cursor then releases its connection. A cancelled context (the one
  // given to Query) interrupts the statement.
  bool Next();
  // The failure that ended the iteration, or OK.
  base::Status Err() const;
  // Reads the current row's columns, in order, into the destinations (one per column).
  template <typename... T>
  base::Status Scan(T*... out) const {
    return internal::ScanValues(Values(), out...);
  }
  // The current row's values (empty when there is no current row).
  const std::vector<SQLValue>& Values() const;
  // The result's column names.
  std::vector<std::string> Columns() const;
  // Ends the iteration and releases the connection. Returns Err().
  base::Status Close();

 private:
  std::unique_ptr<internal::RowsState> s_;
};

// The result of QueryRow: the first row (already read, the connection released) or the error.
class Row {
 public:
  Row(base::Status err) : err_(std::move(err)) {}  // NOLINT
  Row(std::vector<std::string> columns, std::vector<SQLValue> values)
      : columns_(std::move(columns)), values_(std::move(values)) {}

  // OK, the query's error, or kErrNoRows when it returned no row.
  const base::Status& Err() const { return err_; }
  // Err() when it is not OK; otherwise reads the row's columns into the destinations.
  template <typename... T>
  base::Status Scan(T*... out) const {
    if (!err_.ok()) return err_;
    return internal::ScanValues(values_, out...);
  }
  const std::vector<std::string>& Columns() const { return columns_; }
  const std::vector<SQLValue>& Values() const { return values_; }

 private:
  base::Status err_;
  std::vector<std::string> columns_;
  std::vector<SQLValue> values_;
};

// The statements that a database and a transaction both run, so that the same code works inside
// or outside a transaction. A text may hold several statements separated by semicolons; Exec runs
// them all in order. Each statement's parameters are bound from `args`.
//
// The context interrupts a running statement when it ends (the statement then fails with the
// context's error); a context that has already ended runs nothing.
class SQLQueryExecuter {
 public:
  virtual ~SQLQueryExecuter() = default;

  virtual base::Result<ExecResult> Exec(const base::Context& ctx, std::string_view query,
                                        const Args& args = {}) = 0;
  virtual base::Result<Rows> Query(const base::Context& ctx, std::string_view query,
                                   const Args& args = {}) = 0;
  virtual Row QueryRow(const base::Context& ctx, std::string_view query, const Args& args = {}) = 0;

  // The same with a context that never ends.
  base::Result<ExecResult> Exec(std::string_view query, const Args& args = {}) {
    return Exec(base::Context::Background(), query, args);
  }
  base::Result<Rows> Query(std::string_view query, const Args& args = {}) {
    return Query(base::Context::Background(), query, args);
  }
  Row QueryRow(std::string_view query, const Args& args = {}) {
    return QueryRow(base::Context::Background(), query, args);
  }
};

struct TransactionConfig {
  // A read-only transaction takes no write lock and begins with a plain BEGIN.
  bool ReadOnly = false;
  // The commit does not wait for the disk (synchronous NORMAL, in the write-ahead log only). A
  // power cut or system crash may then lose it, with whatever was committed after it, but never
  // leaves the file damaged, and never keeps a later commit while losing it: the next commit that
  // waits for the disk (any other transaction or write) makes it durable too. A process that dies
  // loses nothing. Ignored outside the write-ahead log or when the database's own level is
  // already NORMAL or lower.
  bool RelaxedSync = false;
};
using TransactionOption = std::function<void(TransactionConfig&)>;
TransactionOption WithReadOnlyTransaction();
// Sets TransactionConfig::RelaxedSync.
TransactionOption WithRelaxedSyncTransaction();

// The action of a transaction: its statements run through the executer it is handed, which is
// valid only until the action returns.
using TransactionAction = std::function<base::Status(SQLQueryExecuter& tx)>;

// An open database. Thread-safe: any number of tasks may use one handle.
//
// Writes are serialised by the handle's write lock: Exec and every write transaction (from its
// begin to its commit or rollback) and Close take it; Query and QueryRow take none and run on
// other pooled connections beside a write (the write-ahead log lets them read). Inside a
// transaction's action use only the executer it was handed: Exec, WithTransaction or Close of the
// same handle called there fail at once with kErrWriteLockHeld instead of waiting for themselves.
// Another process writing the same file makes statements wait up to the busy timeout (5000 ms)
// before they fail with kErrSQLiteBusy.
class SQLDatabase : public SQLQueryExecuter {
 public:
  using SQLQueryExecuter::Exec;
  using SQLQueryExecuter::Query;
  using SQLQueryExecuter::QueryRow;

  // Closes every pooled connection after waiting for the ones in use (open Rows) to be returned.
  // Afterwards every operation fails with kErrDatabaseClosed; a second Close returns it too.
  virtual base::Status Close() = 0;

  // Runs `action` inside one transaction: BEGIN IMMEDIATE under the write lock (a read-only
  // transaction: plain BEGIN, no lock). When the action fails its error is returned after a
  // rollback; otherwise the commit's result is returned (a failed commit is rolled back). An
  // exception thrown by the action rolls back and releases the lock before it passes on. When
  // `ctx` ends, running statements are interrupted and the transaction is rolled back with the
  // context's error.
  virtual base::Status WithTransaction(const base::Context& ctx, const TransactionAction& action,
                                       const std::vector<TransactionOption>& options = {}) = 0;
  base::Status WithTransaction(const TransactionAction& action,
                               const std::vector<TransactionOption>& options = {}) {
    return WithTransaction(base::Context::Background(), action, options);
  }
};

struct DatabaseConfig {
  bool ReadOnly = false;   // open with "mode=ro"
  bool Immutable = false;  // open with "immutable=1"
  // Journal mode and synchronous level; only SQLite's own names are accepted.
  std::string Journal = "WAL";
  std::string Sync = "FULL";
  // Refuse a path that runs through a symbolic link anywhere (SQLITE_OPEN_NOFOLLOW).
  bool NoFollow = false;
  // A handle of the folder that holds the file (not owned; must stay open while the database
  // is): the path is then a plain file name inside it, and the database and its -wal, -shm and
  // journal files are opened through the handle, never through the folder's path, so a folder
  // swapped for a link afterwards changes nothing. -1: none.
  int FolderFd = -1;
};
using DatabaseOption = std::function<void(DatabaseConfig&)>;
// Opens the file read-only: writes fail with kErrSQLiteReadOnly, and so does an open that still
// needs a migration.
DatabaseOption WithReadOnlyDatabase();
// Sets DatabaseConfig::NoFollow.
DatabaseOption WithNoFollowDatabase();
// Sets DatabaseConfig::FolderFd.
DatabaseOption WithDatabaseFolder(int folder_fd);

// Opens (creating when missing) the SQLite file at `path` and brings its schema up to date: the
// table `version` holds how many of `migrations` were applied; those at or beyond that count run
// in order, all in one write transaction, so a failure leaves the file as it was. A migration text
// may hold several statements. A file whose migrations have all run is opened without a write.
//
// Returns the open database, or:
//   - kErrDataCorrupted when SQLite reports the file corrupt or not a database (the SQLite error
//     is logged at WARN first, since callers may delete the file on this error);
//   - SQLite's error otherwise (e.g. kErrSQLiteCantOpen for a missing folder).
// The path is used exactly as given: "?", "#", "%" or a leading "//" cannot change what it names.
// Every file SQLite opens for the database is opened without following a final symbolic link.
base::Result<std::unique_ptr<SQLDatabase>> CreateSQLiteDatabase(
    std::string_view path, const std::vector<std::string>& migrations,
    const std::vector<DatabaseOption>& options = {});

// The SQLite URI that opens `path` with `config` ("file:" + the escaped path + "?" parameters).
// Exposed for tests.
std::string SQLiteURI(std::string_view path, const DatabaseConfig& config);

}  // namespace sinkkit

#endif  // ORVEL_PKG_SINKKIT_SQLITE_H_
