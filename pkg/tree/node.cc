/*
 * Computes the MD5 hashes of tree nodes and manages the storage the nodes live in. The attribute,
 * file and folder builders each feed a fixed byte layout to a NodeHashFunc and store its Sum
 * through SetHash, so a failed digest ends as InvalidNodeHash instead of an error. A folder hash
 * reads what its children already hold, so hashing runs from the leaves up. NodeArena hands out
 * the stable addresses that Parent and Children point to.
 */
#include "pkg/tree/node.h"

#include <openssl/evp.h>

#include <algorithm>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <utility>

#include "pkg/sinkkit/hash.h"

namespace tree {
namespace {

const EVP_MD* Md5() { return sinkkit::Md5Algorithm(); }

// A failed sum overwrites whatever dst held, so no stale hash survives to compare as unchanged.
void SetHash(NodeHash& dst, base::Result<NodeHash> sum) { dst = sum.ok() ? *sum : InvalidNodeHash; }

}  // namespace

NodeHash NodeHashFromBytes(std::string_view bytes) {
  NodeHash h{};
  std::copy_n(bytes.begin(), std::min(bytes.size(), h.size()), h.begin());
  return h;
}

// Does not free a heap block buf_ may already own, so call it only on a name that owns none, as
// the constructors do.
void NodeName::Assign(std::string_view s) {
  if (s.size() <= kSmall) {
    std::memcpy(buf_, s.data(), s.size());
    buf_[kTag] = static_cast<char>(s.size());
    return;
  }
  // The length is stored in 32 bits; checking before the allocation means the throw leaks nothing.
  if (s.size() > std::numeric_limits<uint32_t>::max()) throw std::length_error("node name");
  char* p = new char[s.size()];
  std::memcpy(p, s.data(), s.size());
  const auto n = static_cast<uint32_t>(s.size());
  std::memcpy(buf_, &p, sizeof(p));
  std::memcpy(buf_ + sizeof(p), &n, sizeof(n));
  buf_[kTag] = kLarge;
}

std::ostream& operator<<(std::ostream& os, const NodeName& n) { return os << n.view(); }

// Copies the pointers, not the nodes. size_ is set last because Reallocate copies size_ elements
// out of data_, which is still null here.
NodeList::NodeList(const NodeList& o) {
  if (o.size_ == 0) return;
  Reallocate(o.size_);
  std::copy(o.begin(), o.end(), data_);
  size_ = o.size_;
}

void NodeList::Grow() {
  if (capacity_ == std::numeric_limits<uint32_t>::max()) throw std::length_error("node list");
  // Capacities run 4, 8, 16 and so on; doubling in 64 bits cannot wrap before the clamp.
  const uint64_t doubled = std::max<uint64_t>(4, uint64_t{capacity_} * 2);
  Reallocate(
      static_cast<uint32_t>(std::min<uint64_t>(doubled, std::numeric_limits<uint32_t>::max())));
}

// Needs capacity >= size_, which is not checked. The new block is allocated before the old one is
// deleted, so a failed allocation leaves the list intact.
void NodeList::Reallocate(uint32_t capacity) {
  Node** fresh = capacity == 0 ? nullptr : new Node*[capacity];
  std::copy(begin(), end(), fresh);
  delete[] data_;
  data_ = fresh;
  capacity_ = capacity;
}

void NodeList::shrink_to_fit() {
  if (capacity_ != size_) Reallocate(size_);
}

std::string HashHex(const NodeHash& h) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const uint8_t b : h) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

void uint64ToBytes(std::string& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

// Mode 0644 is 0x1A4 and gives the bytes 00 00 01 A4 on any host.
void uint32ToBytes(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

NodeHashFunc::NodeHashFunc() : ctx_(EVP_MD_CTX_new()) {
  ok_ = ctx_ != nullptr && Md5() != nullptr && EVP_DigestInit_ex2(ctx_, Md5(), nullptr) == 1;
}

NodeHashFunc::~NodeHashFunc() { EVP_MD_CTX_free(ctx_); }

// A failed update clears ok_, later writes are then skipped, and the error surfaces in Sum.
void NodeHashFunc::Write(std::string_view data) {
  if (ok_ && !data.empty()) ok_ = EVP_DigestUpdate(ctx_, data.data(), data.size()) == 1;
}

base::Result<NodeHash> NodeHashFunc::Sum() {
  NodeHash h{};
  unsigned int len = 0;
  const bool ok = ok_ && EVP_DigestFinal_ex(ctx_, h.data(), &len) == 1 && len == h.size();
  // Restarting after the outcome is saved in ok keeps one failed value from spoiling the next.
  ok_ = ctx_ != nullptr && Md5() != nullptr && EVP_DigestInit_ex2(ctx_, Md5(), nullptr) == 1;
  if (!ok) return base::Status::Error("failed to compute MD5 digest");
  return h;
}

base::Result<NodeHash> NodeHashOf(std::string_view data) {
  NodeHashFunc h;
  h.Write(data);
  return h.Sum();
}

// The walk collects names leaf first, so they are joined in reverse. Counting a separator per name
// reserves one byte too many: 6 for "./a/b".
std::string Node::Path() const {
  std::vector<const Node*> chain;
  size_t len = 0;
  for (const Node* n = this; n != nullptr; n = n->Parent) {
    chain.push_back(n);
    len += n->Name.size() + 1;
  }
  std::string out;
  out.reserve(len);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (it != chain.rbegin()) out.push_back('/');
    out.append((*it)->Name);
  }
  return out;
}

void Node::Invalidate() {
  AttrHash = InvalidNodeHash;
  for (Node* n = this; n != nullptr; n = n->Parent) n->DataHash = InvalidNodeHash;
}

void Node::buildAttrHash(const filesystem::FileInfo& info, NodeHashFunc& h) {
  std::string buf;
  buf.push_back(static_cast<char>(info.Type));
  uint64ToBytes(buf, info.Attrs);
  h.Write(buf);
  h.Write(info.ACL);
  for (const auto& [key, value] : info.XAttrs) {  // std::map: ascending byte order
    h.Write(key);
    h.Write(value);
  }
  h.Write(info.Link);
  // The mode word ends the input: a change of permission bits alone must reach the next backup,
  // or a restore would bring back the permissions of the first one.
  std::string mode;
  uint32ToBytes(mode, info.Mode);
  h.Write(mode);
  SetHash(AttrHash, h.Sum());
}

void Node::buildFileHash(const filesystem::FileInfo& info, NodeHashFunc& h) {
  std::string buf;
  uint64ToBytes(buf, static_cast<uint64_t>(info.ModTime));
  uint64ToBytes(buf, info.Size);
  h.Write(buf);
  SetHash(DataHash, h.Sum());
}

// Children are hashed in list order, so the same entries in another order give another digest.
void Node::buildFolderHash(NodeHashFunc& h) {
  for (const Node* child : Children) {
    h.Write(child->Name);
    h.Write(child->DataHash);
    h.Write(child->AttrHash);
  }
  SetHash(DataHash, h.Sum());
}

void Node::buildAttrHash(const filesystem::FileInfo& info) {
  NodeHashFunc h;
  buildAttrHash(info, h);
}

void Node::buildFileHash(const filesystem::FileInfo& info) {
  NodeHashFunc h;
  buildFileHash(info, h);
}

void Node::buildFolderHash() {
  NodeHashFunc h;
  buildFolderHash(h);
}

std::shared_ptr<NodeArena> NodeArena::Create() {
  // The constructor is private, out of make_shared's reach. Ref needs a shared_ptr owner for
  // shared_from_this.
  return std::shared_ptr<NodeArena>(new NodeArena());
}

Node* NodeArena::Add(Node node) {
  if (chunks_.empty() || last_used_ == last_size_) {
    // Small arenas (a comparison's removed entries) stay small; big ones grow a chunk at a time.
    last_size_ = std::clamp<size_t>(size_, kFirstChunkNodes, kChunkNodes);
    chunks_.push_back(std::make_unique<Node[]>(last_size_));
    last_used_ = 0;
  }
  // Chunks are never resized; when chunks_ grows, only the owning pointers move, so slot addresses
  // hold.
  Node* slot = &chunks_.back()[last_used_++];
  *slot = std::move(node);
  ++size_;
  return slot;
}

Node* NodeArena::AddChild(Node* parent, Node child) {
  child.Parent = parent;
  Node* n = Add(std::move(child));
  parent->Children.push_back(n);
  return n;
}

std::shared_ptr<Node> NodeArena::Ref(Node* node) {
  return std::shared_ptr<Node>(shared_from_this(), node);
}

}  // namespace tree
