// The tracking index of a volume: "tracking.sqlite" in the hidden folder ".orvel" at the top of
// the volume. It records one row per tree node with its attribute and data hashes, the hash of
// every block of the larger files, and a few settings (the tree stamp, the volume identifier, the
// last backup statistics). It must never claim that the storage service holds something it did
// not acknowledge; see update.h for how it is written.
//
// A node is identified by its ID. Node names are bytes: names that are not valid UTF-8 are stored,
// compared and split byte by byte.
#ifndef ORVEL_PKG_TREE_INDEX_H_
#define ORVEL_PKG_TREE_INDEX_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/status.h"
#include "pkg/sinkkit/config.h"
#include "pkg/sinkkit/layout.h"
#include "pkg/sinkkit/sqlite.h"
#include "pkg/tree/block.h"
#include "pkg/tree/node.h"

namespace tree {

// Stands in for the stamp of an index that has none.
inline constexpr std::string_view kDefaultTreeStamp = sinkkit::kEmptyTreeStamp;
inline constexpr std::string_view kTreeDataFolderName = ".orvel";
inline constexpr std::string_view kTrackingIndexFileName = "tracking.sqlite";
inline constexpr std::string_view kConfigKeyTreeStamp = "tree_stamp";
inline constexpr std::string_view kConfigKeyVolumeID = "volume_id";
inline constexpr std::string_view kConfigKeyBackupStats = "backup_stats";

// What GetNodeClosestParent found: the deepest stored node on the path (none when the index has
// no root row) and the names below it that are not stored, joined with "/" ("" when the node
// itself is stored).
struct ClosestParent {
  std::optional<Node> node;
  std::string remainder;
};

// The statements of the index, run either directly on the database or inside one transaction,
// with the settings of the table `config` (sinkkit::ConfigRepository: an absent key gives
// sinkkit::kErrConfigNoValue). Failures are the database's errors; "no rows" is
// sinkkit::kErrNoRows. Not thread-safe when bound to a transaction; see VolumeTreeIndex otherwise.
class VolumeTreeIndexRepository : public sinkkit::ConfigRepository {
 public:
  // Inserts a row for `node` under its Parent's ID (NULL for none) with its name, type and both
  // hashes; stores the new row id into node.ID and returns it.
  virtual base::Result<int64_t> CreateNode(Node& node) = 0;
  // Deletes the node's block rows; kErrNoRows when there were none.
  virtual base::Status DeleteBlocks(const Node& node) = 0;
  // Deletes the node's row; rows below it and all their blocks follow. kErrNoRows when no row
  // was deleted.
  virtual base::Status DeleteNode(const Node& node) = 0;
  // Deletes every block row, then every node row.
  virtual base::Status DeleteTree() = 0;
  // The stored block of `node` at `offset` (Size 0, no data), or none.
  virtual base::Result<std::optional<Block>> GetBlock(const std::shared_ptr<Node>& node,
                                                      int64_t offset) = 0;
  // The row named `name` below `parent` (none: the root level), or none. The node has ID, Type,
  // both hashes and the name; no parent, children, size or times.
  virtual base::Result<std::optional<Node>> GetNode(const Node* parent, std::string_view name) = 0;
  // The rows below `parent`, in ascending byte order of names, without parents set.
  virtual base::Result<std::vector<Node>> GetNodeChildren(const Node& parent) = 0;
  // The deepest stored node on node.Path(), found with one recursive query.
  virtual base::Result<ClosestParent> GetNodeClosestParent(const Node& node) = 0;
  // The stamp, lower-cased; kDefaultTreeStamp when absent.
  virtual base::Result<std::string> GetTreeStamp() = 0;
  // The volume identifier; sinkkit::kErrConfigNoValue when absent.
  virtual base::Result<std::string> GetVolumeID() = 0;
  // Inserts or replaces the row of the block's node and offset with `hash`.
  virtual base::Status SetBlock(const Block& block, const NodeHash& hash) = 0;
  virtual base::Status SetTreeStamp(std::string_view stamp) = 0;
  virtual base::Status SetVolumeID(std::string_view id) = 0;
  // Deletes the node's block rows at or beyond node.Size; no error when there were none.
  virtual base::Status TruncateBlocks(const Node& node) = 0;
  // Sets the row's attribute hash and its type (node.Type); kErrNoRows when no row changed.
  virtual base::Status UpdateNodeAttrHash(const Node& node, const NodeHash& hash) = 0;
  // Sets the row's data hash; kErrNoRows when no row changed.
  virtual base::Status UpdateNodeDataHash(const Node& node, const NodeHash& hash) = 0;
  // Sets the row's attribute hash, type and data hash at once; kErrNoRows when no row changed.
  virtual base::Status UpdateNodeHashes(const Node& node, const NodeHash& attr,
                                        const NodeHash& data) {
    RETURN_IF_ERROR(UpdateNodeAttrHash(node, attr));
    return UpdateNodeDataHash(node, data);
  }
};

using IndexTransactionAction = std::function<base::Status(VolumeTreeIndexRepository& repo)>;

// An open tracking index. Called on the index itself, each operation runs on its own (each write
// under the database's write lock). Thread-safe.
class VolumeTreeIndex : public VolumeTreeIndexRepository {
 public:
  // Closes the database. Afterwards every operation fails.
  virtual base::Status Close() = 0;
  // Runs `action` with a repository whose operations all run inside one transaction (immediate,
  // holding the write lock unless a read-only option is given): committed when the action
  // returns OK, rolled back otherwise. Returns the action's error, or the error of beginning or
  // committing. Do not use the index itself inside the action.
  //
  // `ctx` bounds the whole transaction: the wait for the write lock ends with the context's error
  // when it ends first, and a statement running or starting after the end is interrupted, after
  // which the transaction is rolled back and the context's error returned. Nothing of a
  // transaction that the context cut short is written.
  virtual base::Status WithTransaction(
      const base::Context& ctx, const IndexTransactionAction& action,
      const std::vector<sinkkit::TransactionOption>& options = {}) = 0;
  // The same without a context of the caller's (it never ends).
  base::Status WithTransaction(const IndexTransactionAction& action,
                               const std::vector<sinkkit::TransactionOption>& options = {}) {
    return WithTransaction(base::Context::Background(), action, options);
  }
};

// The hidden folder of the volume mounted at `mountpoint`: <mountpoint>/.orvel.
std::string GetTreeDataFolder(std::string_view mountpoint);
// <mountpoint>/.orvel/tracking.sqlite.
std::string GetTrackingIndexPath(std::string_view mountpoint);

// Creates the hidden folder (and missing parents) and returns its path. What is found at the
// folder's name is used only when it is a real directory (never a symbolic link) owned by root or
// by the owner of the volume's top folder (a vfat volume mounted for a user, a user's own disk);
// anything else is refused with kPermissionDenied, so that a local user who can write the
// volume's top folder cannot have root write elsewhere through it. The folder is created with
// mode 0700, and an existing one is narrowed to its owner alone: the index holds the name of
// every file on the volume. Failure: "failed to create tree data directory - <cause>".
base::Result<std::string> CreateTreeDataFolder(std::string_view mountpoint);

// Opens the volume's index, creating and migrating it in write mode. In read-only mode a missing
// index fails with the file-system error and nothing is created. The hidden folder is checked as
// CreateTreeDataFolder describes, and the database and its -wal, -shm and journal files are
// opened through a handle of that folder, each without following a link: one that exists must
// be a plain file with a single name (kPermissionDenied otherwise). Failures: the folder's error,
// the files' error, sinkkit::kErrDataCorrupted for a damaged file, or the database's error.
base::Result<std::unique_ptr<VolumeTreeIndex>> CreateSQLiteVolumeTreeIndex(
    std::string_view mountpoint, bool read_only);

// The migration scripts of the index, in order. Exposed for tests.
const std::vector<std::string>& TrackingIndexMigrations();

}  // namespace tree

#endif  // ORVEL_PKG_TREE_INDEX_H_
