// Typed changes between the tree recorded in a volume's tracking index and the current tree. The
// comparison that finds them is in compare.h.
#ifndef ORVEL_PKG_TREE_CHANGE_H_
#define ORVEL_PKG_TREE_CHANGE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/status.h"
#include "pkg/tree/node.h"

namespace tree {

// Flags of a change; several may be set at once.
enum ChangeType : uint8_t {
  NODE_NO_CHANGE = 0,
  NODE_ADDED = 1,         // the entry is not in the index
  NODE_REMOVED = 2,       // the entry is in the index but no longer on the volume
  NODE_ATTR_CHANGED = 4,  // the attribute hash differs
  NODE_DATA_CHANGED = 8,  // the data hash differs
  // With REMOVED: the entry was replaced by one of another type under the same name; its index
  // row then serves the new entry.
  NODE_KEEP_TRACK = 16,
};

inline bool IsAdded(ChangeType t) { return (t & NODE_ADDED) != 0; }
inline bool IsDeleted(ChangeType t) { return (t & NODE_REMOVED) != 0; }
inline bool IsAttributeChanged(ChangeType t) { return (t & NODE_ATTR_CHANGED) != 0; }
inline bool IsDataChanged(ChangeType t) { return (t & NODE_DATA_CHANGED) != 0; }
inline bool IsKeepTrack(ChangeType t) { return (t & NODE_KEEP_TRACK) != 0; }
// The names of the set flags joined with "|" in flag order ("REMOVED|KEEP_TRACK" for 18); ""
// for none.
std::string String(ChangeType t);

inline ChangeType operator|(ChangeType a, ChangeType b) {
  return static_cast<ChangeType>(static_cast<uint8_t>(a) | static_cast<uint8_t>(b));
}
inline ChangeType& operator|=(ChangeType& a, ChangeType b) { return a = a | b; }

struct Change {
  ChangeType Type = NODE_NO_CHANGE;
  // ADDED, ATTR_CHANGED, DATA_CHANGED: the node of the current tree (with the ID from the index
  // when it is stored). REMOVED: the node read from the index (ID, name, type, stored hashes),
  // whose Parent is the node it was found under, so that Path() is the path it had.
  std::shared_ptr<tree::Node> Node;
};

// The bytes of the entries `changes` leave on the volume (every change but removals), which a
// backup of them reads at most.
inline uint64_t ChangedBytes(const std::vector<Change>& changes) {
  uint64_t bytes = 0;
  for (const Change& c : changes) {
    if (!IsDeleted(c.Type)) bytes += c.Node->Size;
  }
  return bytes;
}

// The cancellation error used when a context ends while the tree is worked on: always kCanceled,
// even when the context ended by its deadline.
base::Status CanceledError();

}  // namespace tree

#endif  // ORVEL_PKG_TREE_CHANGE_H_
