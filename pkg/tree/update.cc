#include "pkg/tree/update.h"

#include <algorithm>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pkg/sinkkit/log/log.h"
#include "pkg/sinkkit/sqlite.h"

namespace tree {
namespace {

// Nodes keyed by path, so that a node met several times is handled once.
using NodeSet = std::unordered_map<std::string, Node*>;

void AddTo(NodeSet& set, Node* n) { set.try_emplace(n->Path(), n); }

// `walked` holds the nodes whose ancestors are all in the set already: the walk up stops there.
void AddAncestors(NodeSet& set, std::unordered_set<const Node*>& walked, Node* n) {
  for (Node* p = n->Parent; p != nullptr && walked.insert(p).second; p = p->Parent) {
    set.try_emplace(p->Path(), p);
  }
}

base::Status InvalidItem(const Item& item) {
  const char* name = std::holds_alternative<std::monostate>(item) ? "std::monostate" : "unknown";
  return base::Status::FromKind(base::kInternal, std::string("invalid object type: ") + name);
}

size_t Depth(const Node* n) {
  size_t d = 0;
  for (; n->Parent != nullptr; n = n->Parent) ++d;
  return d;
}

// Compares the paths of two nodes as Path() strings compare (bytes, "/" between names) without
// building them: the paths agree up to the names where the chains part, which decide unless one
// is the other's prefix.
int ComparePaths(const Node* a, const Node* b) {
  if (a == b) return 0;
  const Node* x = a;
  const Node* y = b;
  size_t dx = Depth(x), dy = Depth(y);
  for (; dx > dy; --dx) x = x->Parent;
  for (; dy > dx; --dy) y = y->Parent;
  if (x == y) return a == x ? -1 : 1;  // one is an ancestor of the other: the shorter path first
  while (x->Parent != y->Parent) {
    x = x->Parent;
    y = y->Parent;
  }
  const std::string_view nx = x->Name, ny = y->Name;
  const size_t common = std::min(nx.size(), ny.size());
  for (size_t i = 0; i < common; ++i) {
    const auto cx = static_cast<unsigned char>(nx[i]), cy = static_cast<unsigned char>(ny[i]);
    if (cx != cy) return cx < cy ? -1 : 1;
  }
  if (nx.size() != ny.size()) {
    // The shorter name ends its path or goes on with "/"; the longer one goes on with its next
    // byte.
    const bool x_shorter = nx.size() < ny.size();
    const Node* shorter_end = x_shorter ? a : b;
    const Node* shorter = x_shorter ? x : y;
    const auto next = static_cast<unsigned char>(x_shorter ? ny[common] : nx[common]);
    if (shorter == shorter_end || next != '/') {
      const bool shorter_first = shorter == shorter_end || '/' < next;
      return shorter_first == x_shorter ? -1 : 1;
    }
  }
  // Twins of one name (or a name holding "/"): the full strings decide.
  return a->Path().compare(b->Path());
}

size_t CountSegments(std::string_view rest) {
  if (rest.empty()) return 0;
  size_t n = 1;
  for (const char c : rest) n += c == '/';
  return n;
}

}  // namespace

namespace {

// The rows one call has made sure of, so that a node is looked up at most once and a node below
// a row it created is not looked up at all: true for a row created by the call, false for one
// that was stored before.
using KnownRows = std::unordered_map<const Node*, bool>;

base::Status CreateRow(Node& n, VolumeTreeIndexRepository& repo, KnownRows& known) {
  Node record{.Parent = n.Parent, .Name = n.Name, .Type = n.Type};
  ASSIGN_OR_RETURN(int64_t id, repo.CreateNode(record));
  n.ID = id;
  known[&n] = true;
  return base::OkStatus();
}

base::Status EnsureRow(Node& node, VolumeTreeIndexRepository& repo, KnownRows& known) {
  if (known.contains(&node)) return base::OkStatus();
  if (node.Parent != nullptr) {
    if (auto it = known.find(node.Parent); it != known.end()) {
      if (!it->second) {  // a stored parent may hold the node already
        ASSIGN_OR_RETURN(std::optional<Node> stored, repo.GetNode(node.Parent, node.Name));
        if (stored.has_value()) {
          node.ID = stored->ID;
          known[&node] = false;
          return base::OkStatus();
        }
      }
      return CreateRow(node, repo, known);
    }
  }
  ASSIGN_OR_RETURN(ClosestParent closest, repo.GetNodeClosestParent(node));
  std::vector<Node*> missing;
  if (closest.node.has_value()) {
    size_t count = CountSegments(closest.remainder);
    Node* n = &node;
    while (n != nullptr && count > 0) {
      missing.push_back(n);
      n = n->Parent;
      --count;
    }
    if (n == nullptr) {
      return base::Status::FromKind(base::kInternal,
                                    "stored path is deeper than the node's: " + node.Path());
    }
    n->ID = closest.node->ID;
    known[n] = false;
  } else {
    for (Node* n = &node; n != nullptr; n = n->Parent) missing.push_back(n);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    RETURN_IF_ERROR(CreateRow(**it, repo, known));
  }
  return base::OkStatus();
}

bool Created(const KnownRows& known, const Node* n) {
  auto it = known.find(n);
  return it != known.end() && it->second;
}

}  // namespace

base::Status recreateNode(Node& node, VolumeTreeIndexRepository& repo) {
  KnownRows known;
  return EnsureRow(node, repo, known);
}

base::Status InvalidateChanges(const base::Context& ctx, std::span<const Item> items,
                               VolumeTreeIndexRepository& repo) {
  // Rows are made sure of in path order, so that a parent comes before its children; of nodes
  // with the same path the first one counts.
  std::vector<Node*> recreate;
  NodeSet truncate, ancestors;
  std::unordered_set<const Node*> walked;
  for (const Item& item : items) {
    if (ctx.Done()) return CanceledError();
    if (const Change* c = std::get_if<Change>(&item)) {
      if (c->Node == nullptr) return InvalidItem(item);
      if (IsAdded(c->Type)) recreate.push_back(c->Node.get());
      if (IsDataChanged(c->Type)) AddTo(truncate, c->Node.get());
      AddAncestors(ancestors, walked, c->Node.get());
    } else if (const Block* b = std::get_if<Block>(&item)) {
      if (b->Node == nullptr) return InvalidItem(item);
      recreate.push_back(b->Node.get());
      AddTo(truncate, b->Node.get());
      AddTo(ancestors, b->Node.get());
      AddAncestors(ancestors, walked, b->Node.get());
    }
  }
  const auto before = [](const Node* a, const Node* b) { return ComparePaths(a, b) < 0; };
  if (!std::is_sorted(recreate.begin(), recreate.end(), before)) {
    std::stable_sort(recreate.begin(), recreate.end(), before);
  }
  recreate.erase(std::unique(recreate.begin(), recreate.end(),
                             [](const Node* a, const Node* b) { return ComparePaths(a, b) == 0; }),
                 recreate.end());
  KnownRows known;
  for (Node* n : recreate) {
    if (ctx.Done()) return CanceledError();
    RETURN_IF_ERROR(EnsureRow(*n, repo, known));
  }
  // A row created here has no blocks and both hashes zero already: it needs none of what follows.
  for (auto& [path, n] : truncate) {
    if (ctx.Done()) return CanceledError();
    if (!Created(known, n)) RETURN_IF_ERROR(repo.TruncateBlocks(*n));
  }
  for (auto& [path, n] : ancestors) {
    if (ctx.Done()) return CanceledError();
    if (!Created(known, n)) RETURN_IF_ERROR(repo.UpdateNodeDataHash(*n, InvalidNodeHash));
  }
  for (const Item& item : items) {
    if (ctx.Done()) return CanceledError();
    if (const Change* c = std::get_if<Change>(&item)) {
      const Node& n = *c->Node;
      if (Created(known, &n)) continue;
      if (IsAdded(c->Type) || IsDeleted(c->Type)) {
        RETURN_IF_ERROR(repo.UpdateNodeHashes(n, InvalidNodeHash, InvalidNodeHash));
      }
      if (IsDeleted(c->Type)) {
        // Once the removal (or withdrawal) is sent, the storage no longer holds the entry's
        // data: its block rows go now, not with the acknowledgement, which may never be
        // recorded. The entry's data is then sent whole if it comes back.
        base::Status s = repo.DeleteBlocks(n);
        if (!s.ok() && !base::Is(s, sinkkit::kErrNoRows)) return s;
      }
      if (IsDataChanged(c->Type)) RETURN_IF_ERROR(repo.UpdateNodeDataHash(n, InvalidNodeHash));
      if (IsAttributeChanged(c->Type)) {
        RETURN_IF_ERROR(repo.UpdateNodeAttrHash(n, InvalidNodeHash));
      }
    } else if (const Block* b = std::get_if<Block>(&item)) {
      RETURN_IF_ERROR(repo.SetBlock(*b, InvalidNodeHash));
    } else {
      return InvalidItem(item);
    }
  }
  return base::OkStatus();
}

base::Status SerializeChanges(const base::Context& ctx, std::span<const Item> items,
                              VolumeTreeIndexRepository& repo) {
  for (const Item& item : items) {
    if (ctx.Done()) return CanceledError();
    if (const Change* c = std::get_if<Change>(&item)) {
      if (c->Node == nullptr) return InvalidItem(item);
      const Node& n = *c->Node;
      if (IsAdded(c->Type)) RETURN_IF_ERROR(repo.UpdateNodeHashes(n, n.AttrHash, n.DataHash));
      if (IsDeleted(c->Type)) {
        if (IsKeepTrack(c->Type)) {
          base::Status s = repo.DeleteBlocks(n);
          if (!s.ok() && !base::Is(s, sinkkit::kErrNoRows)) return s;
        } else {
          RETURN_IF_ERROR(repo.DeleteNode(n));
        }
      }
      if (IsAttributeChanged(c->Type)) RETURN_IF_ERROR(repo.UpdateNodeAttrHash(n, n.AttrHash));
      if (IsDataChanged(c->Type)) RETURN_IF_ERROR(repo.UpdateNodeDataHash(n, n.DataHash));
    } else if (const Block* b = std::get_if<Block>(&item)) {
      if (b->Node == nullptr) return InvalidItem(item);
      // A file marked invalid since its block was read may have been withdrawn from the storage
      // in a later bundle whose invalidation came first: its row must not vouch for the block.
      const bool vouch = b->Node->DataHash != InvalidNodeHash;
      RETURN_IF_ERROR(repo.SetBlock(*b, vouch ? b->Hash : InvalidNodeHash));
    } else {
      return InvalidItem(item);
    }
  }
  return base::OkStatus();
}

base::Status ResetIndex(const base::Context& ctx, VolumeTreeIndexRepository& repo) {
  RETURN_IF_ERROR(repo.DeleteConfig());
  return repo.DeleteTree();
}

base::Status ResetNodes(const base::Context& ctx, const std::map<int64_t, Node*>& nodes,
                        VolumeTreeIndexRepository& repo) {
  for (const auto& [id, n] : nodes) {
    if (ctx.Done()) return CanceledError();
    RETURN_IF_ERROR(recreateNode(*n, repo));
    RETURN_IF_ERROR(repo.UpdateNodeAttrHash(*n, InvalidNodeHash));
    RETURN_IF_ERROR(repo.UpdateNodeDataHash(*n, InvalidNodeHash));
    base::Status s = repo.DeleteBlocks(*n);
    if (!s.ok() && !base::Is(s, sinkkit::kErrNoRows)) return s;
  }
  return base::OkStatus();
}

base::Status ResetTreeAfter(const base::Context& ctx, const std::shared_ptr<Node>& root,
                            VolumeTreeIndex& index, int64_t time_ns) {
  std::map<int64_t, Node*> reset;
  std::vector<Node*> stack{root.get()};
  while (!stack.empty()) {
    if (ctx.Done()) return CanceledError();
    Node* node = stack.back();
    stack.pop_back();
    ASSIGN_OR_RETURN(std::optional<Node> stored, index.GetNode(node->Parent, node->Name));
    if (!stored.has_value()) continue;
    node->ID = stored->ID;
    if (node->ChangeTime >= time_ns) {
      for (Node* n = node; n != nullptr; n = n->Parent) reset.emplace(n->ID, n);
    }
    ASSIGN_OR_RETURN(std::vector<Node> children, index.GetNodeChildren(*node));
    size_t c = 0, s = 0;
    while (c < node->Children.size() && s < children.size()) {
      const int cmp = node->Children[c]->Name.compare(children[s].Name);
      if (cmp < 0) {
        ++c;
      } else if (cmp > 0) {
        ++s;
      } else {
        stack.push_back(node->Children[c]);
        ++c;
        ++s;
      }
    }
  }
  base::Status s = index.WithTransaction(
      ctx, [&](VolumeTreeIndexRepository& repo) { return ResetNodes(ctx, reset, repo); });
  if (!s.ok()) sinkkit::log::Warn("Failed to reset tree after timestamp", "error", s);
  return s;
}

}  // namespace tree
