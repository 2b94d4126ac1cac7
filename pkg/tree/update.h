// Writing the tracking index around the sending of a bundle, so that it never claims that the
// storage service holds something it did not acknowledge:
//   - before a bundle is sent, InvalidateChanges records every entry and block in it, and every
//     ancestor directory, with InvalidNodeHash;
//   - after the storage service acknowledged it, SerializeChanges writes the real hashes and
//     removes what was removed.
// If the agent stops in between, the invalid hashes make the next comparison report those entries
// again. ResetIndex empties the index for a full backup; ResetTreeAfter invalidates everything that
// changed since a given time.
//
// The repository arguments are bound to a transaction chosen by the caller, so that one item list
// is applied completely or not at all: any error returned here must make the caller roll back.
#ifndef ORVEL_PKG_TREE_UPDATE_H_
#define ORVEL_PKG_TREE_UPDATE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <variant>

#include "pkg/base/context.h"
#include "pkg/base/status.h"
#include "pkg/tree/block.h"
#include "pkg/tree/change.h"
#include "pkg/tree/index.h"
#include "pkg/tree/node.h"

namespace tree {

// One item of a bundle: a change or a block. An empty item is a programming error.
using Item = std::variant<std::monostate, Change, Block>;

// Before sending: makes sure every added entry and every block's file has a row (with its missing
// ancestors, hashes all zero), truncates the block rows of data-changed files and blocks' files at
// their current size, sets the data hash of every ancestor to InvalidNodeHash, and then per item:
// ADDED and REMOVED invalidate both hashes, DATA_CHANGED the data hash, ATTR_CHANGED the attribute
// hash (and type); REMOVED also deletes the node's block rows (none is fine), so that no row
// vouches for data the storage drops with the entry even if the acknowledgement is never
// recorded; a block's row is written with InvalidNodeHash. Returns the first repository error, the
// cancellation error when `ctx` ends, or kInternal for an empty item.
//
// Block rows are cut at the node's Size: the size of the data the backup sends for the file.
base::Status InvalidateChanges(const base::Context& ctx, std::span<const Item> items,
                               VolumeTreeIndexRepository& repo);

// After acknowledgement, per item in order: ADDED writes both real hashes; REMOVED|KEEP_TRACK
// deletes the node's block rows (none is fine), REMOVED deletes the row with everything below it;
// ATTR_CHANGED writes the attribute hash, DATA_CHANGED the data hash; a block's row gets the
// block's own hash, or InvalidNodeHash when its node's data hash is invalid by now (the file was
// left out or withdrawn after the block was read). Same failures as InvalidateChanges.
base::Status SerializeChanges(const base::Context& ctx, std::span<const Item> items,
                              VolumeTreeIndexRepository& repo);

// Deletes every setting (stamp, volume identifier, statistics), then every block and node row.
base::Status ResetIndex(const base::Context& ctx, VolumeTreeIndexRepository& repo);

// Walks the current tree along the entries the index also holds (outside a transaction), and
// resets, in one transaction, every stored node whose ChangeTime is at or after `time_ns`
// (nanoseconds since the Unix epoch) together with all its ancestors: both hashes invalid and its
// block rows deleted, so that the next comparison reports it as ATTR_CHANGED|DATA_CHANGED and its
// data is sent whole. Copies the stored IDs into the visited nodes. A failed transaction is
// logged at WARN ("Failed to reset tree after timestamp") and returned.
base::Status ResetTreeAfter(const base::Context& ctx, const std::shared_ptr<Node>& root,
                            VolumeTreeIndex& index, int64_t time_ns);

// Resets each node (by ID): recreateNode, both hashes invalid, its block rows deleted.
base::Status ResetNodes(const base::Context& ctx, const std::map<int64_t, Node*>& nodes,
                        VolumeTreeIndexRepository& repo);

// Makes sure `node` and every ancestor have a row (created with zero hashes from the top down)
// and sets their IDs. A node already stored only gets its ID.
base::Status recreateNode(Node& node, VolumeTreeIndexRepository& repo);

}  // namespace tree

#endif  // ORVEL_PKG_TREE_UPDATE_H_
