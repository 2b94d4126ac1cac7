/*
 * Stores a volume's node tree, block hashes and settings in an SQLite database inside a hidden
 * folder at the top of the volume. Opening goes in a fixed order: the folder is opened as a handle
 * and checked, the database's file names are checked through that handle, and only then is the
 * database opened through it and migrated. One repository class holds the SQL and runs it on
 * whatever executer it is given. The index object owns the folder handle and the database, keeps
 * one repository bound directly to the database, and makes another, bound to the transaction, for
 * each WithTransaction call.
 */
#include "pkg/tree/index.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "pkg/base/io.h"
#include "pkg/filesystem/path.h"

namespace tree {
namespace {

using sinkkit::Args;
using sinkkit::Blob;

// A null parent becomes SQL NULL, which marks the root level. Otherwise the parent's ID must
// already be that of its stored row, so parents have to be created before their children.
sinkkit::SQLValue ParentArg(const Node* parent) {
  if (parent == nullptr) return sinkkit::SQLValue();
  return parent->ID;
}

Blob HashArg(const NodeHash& h) { return Blob(HashBytes(h)); }

// The arguments moved into place (a braced list would copy each one, hashes included).
template <typename... T>
Args MakeArgs(T&&... values) {
  Args args;
  // The fold below runs left to right, so the first value binds to $1, the second to $2 and so on.
  // Reserving first keeps the list from growing, and moving its values again, on the way.
  args.reserve(sizeof...(values));
  (args.emplace_back(std::forward<T>(values)), ...);
  return args;
}

base::Status NoRows() { return base::Status::FromKind(sinkkit::kErrNoRows); }

// Passes on a failure of the statement itself, then turns "nothing touched" into kErrNoRows.
// SQLite counts a matched row as changed even when the new values equal the old ones, so writing
// the same hash again is not an error.
base::Status ExpectRows(const base::Result<sinkkit::ExecResult>& r) {
  if (!r.ok()) return r.status();
  if (r->rows_affected == 0) return NoRows();
  return base::OkStatus();
}

// Changes only the bytes A to Z, whatever the locale; all others pass through as they are.
std::string AsciiLower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

base::Status ScanName(const sinkkit::SQLValue& name, Node& n) {
  std::string s;
  RETURN_IF_ERROR(sinkkit::ConvertValue(name, &s));
  n.Name = s;
  return base::OkStatus();
}

// Reads "id, [name,] type, attr_hash, data_hash" rows into nodes.
base::Status ScanNode(const sinkkit::SQLValue& id, const sinkkit::SQLValue& type,
                      const sinkkit::SQLValue& attr, const sinkkit::SQLValue& data, Node& n) {
  // A failed conversion leaves n half filled, so the callers return the error and drop the node.
  // Its name, parent and size are not touched here.
  int64_t type_value = 0;
  Blob attr_hash, data_hash;
  RETURN_IF_ERROR(sinkkit::ConvertValue(id, &n.ID));
  RETURN_IF_ERROR(sinkkit::ConvertValue(type, &type_value));
  RETURN_IF_ERROR(sinkkit::ConvertValue(attr, &attr_hash));
  RETURN_IF_ERROR(sinkkit::ConvertValue(data, &data_hash));
  n.Type = static_cast<filesystem::FileType>(type_value);
  n.AttrHash = NodeHashFromBytes(attr_hash.bytes);
  n.DataHash = NodeHashFromBytes(data_hash.bytes);
  return base::OkStatus();
}

// Walks from the root row down the node's path one name at a time. Paths and names are handled as
// bytes (BLOB semantics for substr/instr/length), so names that are not valid UTF-8 split and
// compare exactly as they are stored.
constexpr std::string_view kClosestParentQuery = R"sql(
WITH RECURSIVE walk(id, name, type, attr_hash, data_hash, rest) AS (
  SELECT id, name, type, attr_hash, data_hash, substr(CAST($1 AS BLOB), 3)
    FROM tree WHERE name = '.' AND parent_id IS NULL
  UNION ALL
  SELECT t.id, t.name, t.type, t.attr_hash, t.data_hash,
         CASE WHEN instr(w.rest, x'2f') = 0 THEN x''
              ELSE substr(w.rest, instr(w.rest, x'2f') + 1) END
    FROM walk w JOIN tree t
      ON t.parent_id = w.id
     AND t.name = CAST(CASE WHEN instr(w.rest, x'2f') = 0 THEN w.rest
                            ELSE substr(w.rest, 1, instr(w.rest, x'2f') - 1) END AS TEXT)
   WHERE length(w.rest) > 0
)
SELECT id, name, type, attr_hash, data_hash, rest FROM walk ORDER BY length(rest) ASC LIMIT 1
)sql";

// Borrows its executer and does not own it, so an instance must not be used after the database or
// transaction behind it is gone.
class SQLiteVolumeTreeIndexRepository final : public VolumeTreeIndexRepository {
 public:
  explicit SQLiteVolumeTreeIndexRepository(sinkkit::SQLQueryExecuter& exec)
      : exec_(exec), config_(exec) {}

  base::Status DeleteConfig() override { return config_.DeleteConfig(); }
  base::Status DeleteConfigValue(std::string_view key) override {
    return config_.DeleteConfigValue(key);
  }
  base::Result<std::string> GetConfigValue(std::string_view key) override {
    return config_.GetConfigValue(key);
  }
  base::Status SetConfigValue(std::string_view key, std::string_view value) override {
    return config_.SetConfigValue(key, value);
  }

  // The ID is written into the node only when the insert succeeds. It stays there if a surrounding
  // transaction is rolled back later, so a set ID alone does not prove that the row exists.
  base::Result<int64_t> CreateNode(Node& node) override {
    base::Result<sinkkit::ExecResult> r = exec_.Exec(
        "INSERT INTO tree (parent_id, name, type, attr_hash, data_hash) VALUES ($1, $2, $3, $4, "
        "$5)",
        MakeArgs(ParentArg(node.Parent), node.Name.str(), static_cast<int64_t>(node.Type),
                 HashArg(node.AttrHash), HashArg(node.DataHash)));
    if (!r.ok()) return r.status();
    node.ID = r->last_insert_id;
    return node.ID;
  }

  base::Status DeleteBlocks(const Node& node) override {
    return ExpectRows(exec_.Exec("DELETE FROM blocks WHERE node_id = $1", Args{node.ID}));
  }

  // The statement names a single row; what lies below it is removed by the schema's own rules, not
  // by code here. Whether the result is OK or kErrNoRows therefore depends on the named row alone.
  base::Status DeleteNode(const Node& node) override {
    return ExpectRows(exec_.Exec("DELETE FROM tree WHERE id = $1", Args{node.ID}));
  }

  base::Status DeleteTree() override {
    // Blocks go first, so at no point does a block row refer to a node that is already deleted.
    // These are two statements: outside a transaction, a failure of the second leaves the nodes
    // without their blocks. An empty index gives OK, and the settings are kept.
    RETURN_IF_ERROR(exec_.Exec("DELETE FROM blocks").status());
    return exec_.Exec("DELETE FROM tree").status();
  }

  base::Result<std::optional<Block>> GetBlock(const std::shared_ptr<Node>& node,
                                              int64_t offset) override {
    if (node == nullptr)
      return base::Status::FromKind(base::kInvalidArgument, "provided node is nil");
    Blob hash;
    base::Status s = exec_
                         .QueryRow("SELECT hash FROM blocks WHERE node_id = $1 AND offset = $2",
                                   Args{node->ID, offset})
                         .Scan(&hash);
    // A missing block is an ordinary answer and becomes an empty optional; other errors go to the
    // caller.
    if (base::Is(s, sinkkit::kErrNoRows)) return std::optional<Block>();
    RETURN_IF_ERROR(s);
    return std::optional<Block>(
        Block{.Node = node, .Offset = offset, .Size = 0, .Hash = NodeHashFromBytes(hash.bytes)});
  }

  // "IS" rather than "=" is needed in the query because "parent_id = NULL" is never true in SQL.
  // With "IS", the same statement finds a root row for a null parent and a child row for a given
  // one.
  base::Result<std::optional<Node>> GetNode(const Node* parent, std::string_view name) override {
    sinkkit::Row row = exec_.QueryRow(
        "SELECT id, type, attr_hash, data_hash FROM tree WHERE name = $1 AND "
        "parent_id IS $2",
        Args{name, ParentArg(parent)});
    if (base::Is(row.Err(), sinkkit::kErrNoRows)) return std::optional<Node>();
    RETURN_IF_ERROR(row.Err());
    const auto& v = row.Values();
    // The columns are read by position below, so their count is checked before the first access.
    if (v.size() != 4) return base::Status::FromKind(base::kInternal, "unexpected column count");
    Node n;
    n.Name = std::string(name);
    RETURN_IF_ERROR(ScanNode(v[0], v[1], v[2], v[3], n));
    return std::optional<Node>(std::move(n));
  }

  // The names are selected too, so the columns are id, name, type and the two hashes; ScanNode
  // gets them with the name left out.
  base::Result<std::vector<Node>> GetNodeChildren(const Node& parent) override {
    ASSIGN_OR_RETURN(sinkkit::Rows rows,
                     exec_.Query("SELECT id, name, type, attr_hash, data_hash FROM tree WHERE "
                                 "parent_id IS $1 ORDER BY name ASC",
                                 Args{parent.ID}));
    std::vector<Node> out;
    while (rows.Next()) {
      const auto& v = rows.Values();
      Node n;
      RETURN_IF_ERROR(ScanName(v[1], n));
      RETURN_IF_ERROR(ScanNode(v[0], v[2], v[3], v[4], n));
      out.push_back(std::move(n));
    }
    // Next only answers yes or no, so the status of Close is what tells a finished read from one
    // cut short. Without this check a partial list could pass for the complete set of children.
    RETURN_IF_ERROR(rows.Close());
    return out;
  }

  // For the path "./etc/f" the query drops the first two bytes and starts at the root row with
  // "etc/f" still to match; the row "etc" leaves "f", and the row "f" leaves nothing. Each step
  // shortens the rest, so the walk ends, and the row with the shortest rest is the deepest one
  // stored. If "f" has no row, the answer is "etc" with the remainder "f".
  base::Result<ClosestParent> GetNodeClosestParent(const Node& node) override {
    const std::string path = node.Path();
    sinkkit::Row row = exec_.QueryRow(kClosestParentQuery, Args{path});
    if (base::Is(row.Err(), sinkkit::kErrNoRows)) {
      // With no root row the walk has no start. The remainder is then the node's whole path, its
      // leading part included, unlike the remainders the query produces.
      return ClosestParent{.node = std::nullopt, .remainder = path};
    }
    RETURN_IF_ERROR(row.Err());
    const auto& v = row.Values();
    if (v.size() != 6) return base::Status::FromKind(base::kInternal, "unexpected column count");
    Node n;
    ClosestParent res;
    RETURN_IF_ERROR(ScanName(v[1], n));
    RETURN_IF_ERROR(ScanNode(v[0], v[2], v[3], v[4], n));
    RETURN_IF_ERROR(sinkkit::ConvertValue(v[5], &res.remainder));
    res.node = std::move(n);
    return res;
  }

  base::Result<std::string> GetTreeStamp() override {
    base::Result<std::string> v = config_.GetConfigValue(kConfigKeyTreeStamp);
    if (!v.ok()) {
      // Only an absent key is replaced by the default; a failed read must not look like an index
      // without a stamp.
      if (base::Is(v.status(), sinkkit::kErrConfigNoValue)) return std::string(kDefaultTreeStamp);
      return v.status();
    }
    // Case is evened out on reading. SetTreeStamp stores the text as it was given.
    return AsciiLower(std::move(*v));
  }

  base::Result<std::string> GetVolumeID() override {
    return config_.GetConfigValue(kConfigKeyVolumeID);
  }

  // The hash stored is the argument, not block.Hash, and block.Size is not stored either. A block
  // that was read earlier can thus be passed back together with its new hash.
  base::Status SetBlock(const Block& block, const NodeHash& hash) override {
    if (block.Node == nullptr) {
      return base::Status::FromKind(base::kInvalidArgument, "provided node is nil");
    }
    return exec_
        .Exec("REPLACE INTO blocks(node_id, offset, hash) VALUES($1, $2, $3)",
              MakeArgs(block.Node->ID, block.Offset, HashArg(hash)))
        .status();
  }

  base::Status SetTreeStamp(std::string_view stamp) override {
    return config_.SetConfigValue(kConfigKeyTreeStamp, stamp);
  }
  base::Status SetVolumeID(std::string_view id) override {
    return config_.SetConfigValue(kConfigKeyVolumeID, id);
  }

  // Offsets at or beyond the size go: with a size of 1000 the block at 0 stays and one at 1000 or
  // later is deleted, and with a size of 0 no block is left.
  base::Status TruncateBlocks(const Node& node) override {
    // A size above INT64_MAX would turn negative in the cast below, and "offset >= negative" would
    // match the node's blocks from 0 on. No signed 64-bit offset can reach such a size, so there
    // is nothing to delete.
    if (node.Size > static_cast<uint64_t>(INT64_MAX)) return base::OkStatus();
    return exec_
        .Exec("DELETE FROM blocks WHERE node_id = $1 AND offset >= $2",
              Args{node.ID, static_cast<int64_t>(node.Size)})
        .status();
  }

  // The type is written together with the hash, so node.Type must hold the current type and not
  // just the ID be set.
  base::Status UpdateNodeAttrHash(const Node& node, const NodeHash& hash) override {
    return ExpectRows(
        exec_.Exec("UPDATE tree SET attr_hash = $1, type = $2 WHERE id = $3",
                   MakeArgs(HashArg(hash), static_cast<int64_t>(node.Type), node.ID)));
  }

  base::Status UpdateNodeDataHash(const Node& node, const NodeHash& hash) override {
    return ExpectRows(exec_.Exec("UPDATE tree SET data_hash = $1 WHERE id = $2",
                                 MakeArgs(HashArg(hash), node.ID)));
  }

  // One statement replaces the two updates of the base class, so the row cannot be left with a new
  // attribute hash beside an old data hash.
  base::Status UpdateNodeHashes(const Node& node, const NodeHash& attr,
                                const NodeHash& data) override {
    return ExpectRows(exec_.Exec(
        "UPDATE tree SET attr_hash = $1, type = $2, data_hash = $3 WHERE id = $4",
        MakeArgs(HashArg(attr), static_cast<int64_t>(node.Type), HashArg(data), node.ID)));
  }

 private:
  sinkkit::SQLQueryExecuter& exec_;
  // Built on the same executer as the statements above, so changes to settings made inside a
  // transaction are committed or rolled back with the node rows.
  sinkkit::SQLConfigRepository config_;
};

class SQLiteVolumeTreeIndex final : public VolumeTreeIndex {
 public:
  // The repository is bound to the member db_, not to the parameter, which has already been moved
  // from at that point.
  SQLiteVolumeTreeIndex(base::UniqueFd folder, std::unique_ptr<sinkkit::SQLDatabase> db)
      : folder_(std::move(folder)), db_(std::move(db)), repo_(*db_) {}

  base::Status Close() override { return db_->Close(); }
  using VolumeTreeIndex::WithTransaction;
  // Overriding this overload would hide the one without a context, hence the using declaration
  // above.
  base::Status WithTransaction(const base::Context& ctx, const IndexTransactionAction& action,
                               const std::vector<sinkkit::TransactionOption>& options) override {
    return db_->WithTransaction(
        ctx,
        [&](sinkkit::SQLQueryExecuter& tx) {
          // Lives only as long as the action runs, so the action must not keep a reference to it.
          SQLiteVolumeTreeIndexRepository repo(tx);
          return action(repo);
        },
        options);
  }

  base::Status DeleteConfig() override { return repo_.DeleteConfig(); }
  base::Status DeleteConfigValue(std::string_view key) override {
    return repo_.DeleteConfigValue(key);
  }
  base::Result<std::string> GetConfigValue(std::string_view key) override {
    return repo_.GetConfigValue(key);
  }
  base::Status SetConfigValue(std::string_view key, std::string_view value) override {
    return repo_.SetConfigValue(key, value);
  }
  base::Result<int64_t> CreateNode(Node& node) override { return repo_.CreateNode(node); }
  base::Status DeleteBlocks(const Node& node) override { return repo_.DeleteBlocks(node); }
  base::Status DeleteNode(const Node& node) override { return repo_.DeleteNode(node); }
  base::Status DeleteTree() override { return repo_.DeleteTree(); }
  base::Result<std::optional<Block>> GetBlock(const std::shared_ptr<Node>& node,
                                              int64_t offset) override {
    return repo_.GetBlock(node, offset);
  }
  base::Result<std::optional<Node>> GetNode(const Node* parent, std::string_view name) override {
    return repo_.GetNode(parent, name);
  }
  base::Result<std::vector<Node>> GetNodeChildren(const Node& parent) override {
    return repo_.GetNodeChildren(parent);
  }
  base::Result<ClosestParent> GetNodeClosestParent(const Node& node) override {
    return repo_.GetNodeClosestParent(node);
  }
  base::Result<std::string> GetTreeStamp() override { return repo_.GetTreeStamp(); }
  base::Result<std::string> GetVolumeID() override { return repo_.GetVolumeID(); }
  base::Status SetBlock(const Block& block, const NodeHash& hash) override {
    return repo_.SetBlock(block, hash);
  }
  base::Status SetTreeStamp(std::string_view stamp) override { return repo_.SetTreeStamp(stamp); }
  base::Status SetVolumeID(std::string_view id) override { return repo_.SetVolumeID(id); }
  base::Status TruncateBlocks(const Node& node) override { return repo_.TruncateBlocks(node); }
  base::Status UpdateNodeAttrHash(const Node& node, const NodeHash& hash) override {
    return repo_.UpdateNodeAttrHash(node, hash);
  }
  base::Status UpdateNodeDataHash(const Node& node, const NodeHash& hash) override {
    return repo_.UpdateNodeDataHash(node, hash);
  }

 private:
  // The hidden folder the database's files are opened through; outlives the database.
  const base::UniqueFd folder_;
  // Must stay declared before repo_, which is built from it and refers to it; members are
  // destroyed in reverse order, so the repository goes first.
  const std::unique_ptr<sinkkit::SQLDatabase> db_;
  SQLiteVolumeTreeIndexRepository repo_;
};

// Keeps the status kind of the cause, so callers can still test for kPermissionDenied. The same
// text is used when a folder is only opened and not created.
base::Status FolderError(base::Status cause) {
  return base::Wrap(cause, "failed to create tree data directory");
}

base::Status NotUsableFolder(const std::string& folder) {
  return base::Status::FromKind(
      base::kPermissionDenied,
      fmt::format("{} is not a directory owned by root or by the owner of the volume's top folder",
                  folder));
}

// Opens the volume's hidden folder, creating it (mode 0700) and the missing folders above it when
// `create` is set. Whoever owns the volume's top folder can put anything at the folder's name,
// so what is found there is used only when it is a real directory (never a link) owned by root
// or by the top folder's owner, and is narrowed to its owner alone: the index lists the name of
// every file on the volume. The returned handle is what the index's files are opened through.
base::Result<base::UniqueFd> OpenTreeDataFolder(std::string_view mountpoint, bool create) {
  const std::string top = mountpoint.empty() ? std::string(".") : std::string(mountpoint);
  const std::string folder = GetTreeDataFolder(mountpoint);
  // A link is followed here, as the mount point is the caller's choice; only the hidden folder
  // refuses links. From here on the work goes through this handle, so renaming the path cannot
  // switch the directory between two steps.
  base::UniqueFd top_fd(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top_fd.valid() && errno == ENOENT && create) {
    std::error_code ec;
    std::filesystem::create_directories(top, ec);
    if (ec) {
      return FolderError(base::Status::Error(fmt::format("mkdir({}) - {}", top, ec.message())));
    }
    top_fd.Reset(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (!top_fd.valid()) return FolderError(base::ErrnoStatus("open", top, errno));
  struct stat top_st;
  if (::fstat(top_fd.get(), &top_st) != 0) {
    return FolderError(base::ErrnoStatus("fstat", top, errno));
  }
  const std::string name(kTreeDataFolderName);
  // An existing entry of whatever sort is no failure here; the open and the checks below decide
  // whether it can be used.
  if (create && ::mkdirat(top_fd.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
    return FolderError(base::ErrnoStatus("mkdir", folder, errno));
  }
  base::UniqueFd fd(
      ::openat(top_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    // Opening a link with O_NOFOLLOW and O_DIRECTORY can fail with either code, and a plain file
    // gives ENOTDIR, so both mean that the name is taken by something that is not a real
    // directory.
    if (errno == ELOOP || errno == ENOTDIR) return FolderError(NotUsableFolder(folder));
    return FolderError(base::ErrnoStatus("open", folder, errno));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return FolderError(base::ErrnoStatus("fstat", folder, errno));
  // With a top folder owned by user 1000, owners 0 and 1000 are accepted and 1001 is refused; with
  // a top folder of root's, only 0 is left.
  if (!S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != top_st.st_uid)) {
    return FolderError(NotUsableFolder(folder));
  }
  // Mode 0755 has bits in 077 and becomes 0700, while 0700 is left alone. Owner bits are kept but
  // not added, so 0550 becomes 0500. This also happens when the index is opened read-only.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), st.st_mode & 0700) != 0) {
    return FolderError(base::ErrnoStatus("chmod", folder, errno));
  }
  return fd;
}

// The index's files that exist must be plain files with no other name: SQLite opens them without
// following a link anyway, but a pipe would stall the backup and a second name of another file
// would have root write into that file.
base::Status CheckIndexFiles(int folder_fd, const std::string& folder) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string name = std::string(kTrackingIndexFileName) + suffix;
    struct stat st;
    // Looks at the entry itself, so a link is seen as a link and fails the test for a regular
    // file, even when it points to one.
    if (::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Absent files are fine: a new index has none yet, and the companion files come and go with
      // SQLite's journaling.
      if (errno == ENOENT) continue;
      return base::ErrnoStatus("lstat", filesystem::JoinPath(folder, name), errno);
    }
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
      return base::Status::FromKind(
          base::kPermissionDenied,
          fmt::format("{} is not a plain file of its own", filesystem::JoinPath(folder, name)));
    }
  }
  return base::OkStatus();
}

}  // namespace

std::string GetTreeDataFolder(std::string_view mountpoint) {
  return filesystem::JoinPath(mountpoint, kTreeDataFolderName);
}

std::string GetTrackingIndexPath(std::string_view mountpoint) {
  return filesystem::JoinPath(GetTreeDataFolder(mountpoint), kTrackingIndexFileName);
}

// The handle is closed again before the path is returned. Code that goes on to open files in the
// folder needs OpenTreeDataFolder instead, which keeps the checked handle.
base::Result<std::string> CreateTreeDataFolder(std::string_view mountpoint) {
  RETURN_IF_ERROR(OpenTreeDataFolder(mountpoint, true).status());
  return GetTreeDataFolder(mountpoint);
}

base::Result<std::unique_ptr<VolumeTreeIndex>> CreateSQLiteVolumeTreeIndex(
    std::string_view mountpoint, bool read_only) {
  const std::string path = GetTrackingIndexPath(mountpoint);
  if (read_only) {
    struct stat st;
    // Runs before the folder is opened, so a missing index gives the plain file error and not the
    // folder's. A link counts as present here and is refused by CheckIndexFiles.
    if (::lstat(path.c_str(), &st) != 0) return base::ErrnoStatus("stat", path, errno);
  }
  ASSIGN_OR_RETURN(base::UniqueFd folder, OpenTreeDataFolder(mountpoint, !read_only));
  RETURN_IF_ERROR(CheckIndexFiles(folder.get(), GetTreeDataFolder(mountpoint)));
  // Only the descriptor's number is handed over, so the handle must stay open while the database
  // is in use. It is moved into the index object below, which keeps the number the same.
  std::vector<sinkkit::DatabaseOption> options = {sinkkit::WithDatabaseFolder(folder.get())};
  if (read_only) options.push_back(sinkkit::WithReadOnlyDatabase());
  ASSIGN_OR_RETURN(
      std::unique_ptr<sinkkit::SQLDatabase> db,
      sinkkit::CreateSQLiteDatabase(kTrackingIndexFileName, TrackingIndexMigrations(), options));
  return std::unique_ptr<VolumeTreeIndex>(
      new SQLiteVolumeTreeIndex(std::move(folder), std::move(db)));
}

}  // namespace tree
