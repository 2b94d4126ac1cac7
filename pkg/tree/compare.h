// Comparisons against the tracking index: the current tree with the recorded one, and one block of
// a file with its recorded hash.
#ifndef ORVEL_PKG_TREE_COMPARE_H_
#define ORVEL_PKG_TREE_COMPARE_H_

#include <memory>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/status.h"
#include "pkg/tree/block.h"
#include "pkg/tree/change.h"
#include "pkg/tree/index.h"
#include "pkg/tree/node.h"

namespace tree {

// Compares the current tree under `root` with the tree recorded in `repo`, descending only where
// a data hash differs (one GetNode per visited node, one GetNodeChildren where the data hash
// differs). Copies the stored IDs into the current nodes it visits.
//
// The result lists all removals, then all additions, then the changed nodes, each node before its
// ancestors: every entry of a vanished subtree is its own REMOVED change (REMOVED|KEEP_TRACK for
// an entry replaced by one of another type), every entry of a new subtree its own ADDED change.
// The nodes of REMOVED changes live in a new arena that keeps the current tree alive.
//
// Fails with the index's error, or with the cancellation error (kCanceled, also after a deadline)
// when `ctx` ends; no partial list is returned. Does not modify the index. Blocks on the index.
base::Result<std::vector<Change>> CompareTree(const base::Context& ctx,
                                              const std::shared_ptr<Node>& root,
                                              VolumeTreeIndexRepository& repo);

// True only when the index holds a block for the same node and offset with the same hash (an
// invalid stored hash therefore never compares as unchanged). `ctx` is not consulted. Fails with
// the index's error.
base::Result<bool> CompareBlock(const base::Context& ctx, const Block& block,
                                VolumeTreeIndexRepository& repo);

}  // namespace tree

#endif  // ORVEL_PKG_TREE_COMPARE_H_
