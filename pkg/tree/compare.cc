/*
 * Finds what changed by walking the current tree and the recorded one together, going down only
 * where hashes differ. Matching nodes take over their stored IDs, and the tops of new and vanished
 * subtrees are set aside. These are expanded afterwards, the new ones from memory and the vanished
 * ones from the index. The list is built in the opposite order and reversed at the end. A separate
 * check compares one block's hash with its stored row.
 */
#include "pkg/tree/compare.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace tree {
namespace {

// The merge in CompareTree is right only if both child lists are sorted this way, e.g. "Beta"
// before "alpha".
int CompareNames(std::string_view a, std::string_view b) {
  // std::string_view compares with char_traits<char>, i.e. as unsigned bytes (memcmp).
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

base::Status CanceledError() { return base::Status::FromKind(base::kCanceled); }

std::string String(ChangeType t) {
  static constexpr std::pair<ChangeType, std::string_view> kNames[] = {
      {NODE_ADDED, "ADDED"},
      {NODE_REMOVED, "REMOVED"},
      {NODE_ATTR_CHANGED, "ATTR_CHANGED"},
      {NODE_DATA_CHANGED, "DATA_CHANGED"},
      {NODE_KEEP_TRACK, "KEEP_TRACK"},
  };
  std::string out;
  for (const auto& [flag, name] : kNames) {
    if ((t & flag) == 0) continue;
    if (!out.empty()) out.push_back('|');
    out.append(name);
  }
  return out;
}

base::Result<std::vector<Change>> CompareTree(const base::Context& ctx,
                                              const std::shared_ptr<Node>& root,
                                              VolumeTreeIndexRepository& repo) {
  // Stored nodes that are gone live here; the arena keeps the current tree alive because their
  // Parent pointers lead into it.
  std::shared_ptr<NodeArena> removed_arena = NodeArena::Create();
  removed_arena->Keep(root);
  // Shares ownership with `root`, so a single change keeps the whole current tree alive.
  const auto current_ref = [&](Node* n) { return std::shared_ptr<Node>(root, n); };

  std::vector<Node*> stack{root.get()};
  std::vector<Node*> added;
  std::vector<Node*> removed;
  std::unordered_set<const Node*> type_changed;
  std::vector<Change> result;

  const auto remove_stored = [&](Node stored, Node* parent, bool replaced) {
    stored.Parent = parent;
    Node* n = removed_arena->Add(std::move(stored));
    removed.push_back(n);
    if (replaced) type_changed.insert(n);
  };

  while (!stack.empty()) {
    if (ctx.Done()) return CanceledError();
    Node* node = stack.back();
    stack.pop_back();
    // The lookup goes through the parent, which was visited earlier and already carries its stored
    // ID. Children get onto the stack only after matching a stored row, so normally just the root
    // can be missing here.
    ASSIGN_OR_RETURN(std::optional<Node> stored, repo.GetNode(node->Parent, node->Name));
    if (!stored.has_value()) {
      added.push_back(node);
      continue;
    }
    node->ID = stored->ID;
    ChangeType flags = node->AttrHash != stored->AttrHash ? NODE_ATTR_CHANGED : NODE_NO_CHANGE;
    // A directory that could not be listed has no children to compare: what the index holds
    // below it stays as it is.
    if (node->DataHash != stored->DataHash && !node->ListFailed) {
      ASSIGN_OR_RETURN(std::vector<Node> children, repo.GetNodeChildren(*node));
      // Merges two sorted lists. With a, c now and a, b stored: a matches, b is behind c and
      // counts as removed, and the loop after the merge adds c.
      size_t c = 0, s = 0;
      while (c < node->Children.size() && s < children.size()) {
        Node* cur = node->Children[c];
        Node& old = children[s];
        const int cmp = CompareNames(cur->Name, old.Name);
        if (cmp < 0) {
          added.push_back(cur);
          ++c;
        } else if (cmp > 0) {
          remove_stored(std::move(old), node, false);
          ++s;
        } else {
          if (cur->Type != old.Type) {
            remove_stored(std::move(old), node, true);
            added.push_back(cur);
          } else if (cur->AttrHash != old.AttrHash || cur->DataHash != old.DataHash) {
            // Children with equal hashes are not visited, which skips their whole subtrees.
            stack.push_back(cur);
          }
          ++c;
          ++s;
        }
      }
      for (; c < node->Children.size(); ++c) added.push_back(node->Children[c]);
      for (; s < children.size(); ++s) remove_stored(std::move(children[s]), node, false);
      flags |= NODE_DATA_CHANGED;
    }
    if (flags != NODE_NO_CHANGE) result.push_back(Change{flags, current_ref(node)});
  }

  // A first backup lists every entry: room for the additions up front, so the list is not left
  // with up to half of its size unused (and copied) by its doubling.
  size_t adding = 0;
  {
    std::vector<const Node*> walk(added.begin(), added.end());
    while (!walk.empty()) {
      const Node* node = walk.back();
      walk.pop_back();
      ++adding;
      walk.insert(walk.end(), node->Children.begin(), node->Children.end());
    }
  }
  result.reserve(result.size() + adding + removed.size());

  // Parents are emitted before their children: a folder a with f1 and f2 gives a, f2, f1, which
  // the final reversal turns into f1, f2, a.
  while (!added.empty()) {
    if (ctx.Done()) return CanceledError();
    Node* node = added.back();
    added.pop_back();
    result.push_back(Change{NODE_ADDED, current_ref(node)});
    added.insert(added.end(), node->Children.begin(), node->Children.end());
  }

  while (!removed.empty()) {
    if (ctx.Done()) return CanceledError();
    Node* node = removed.back();
    removed.pop_back();
    // Only the replaced entry itself keeps its row; what was stored below it is plainly REMOVED.
    const ChangeType flags =
        type_changed.contains(node) ? (NODE_REMOVED | NODE_KEEP_TRACK) : NODE_REMOVED;
    result.push_back(Change{flags, removed_arena->Ref(node)});
    ASSIGN_OR_RETURN(std::vector<Node> children, repo.GetNodeChildren(*node));
    for (Node& child : children) {
      child.Parent = node;
      removed.push_back(removed_arena->Add(std::move(child)));
    }
  }

  // Turns changed, added, removed into removed, added, changed, and puts descendants before their
  // ancestors.
  std::reverse(result.begin(), result.end());
  return result;
}

base::Result<bool> CompareBlock(const base::Context& ctx, const Block& block,
                                VolumeTreeIndexRepository& repo) {
  ASSIGN_OR_RETURN(std::optional<Block> stored, repo.GetBlock(block.Node, block.Offset));
  // A block without a stored row counts as different.
  return stored.has_value() && stored->Hash == block.Hash;
}

}  // namespace tree
