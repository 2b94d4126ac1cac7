// The file tree of a volume: one Node per directory entry with an attribute hash and a data hash.
//
// Both hashes are 16-byte MD5 digests over fixed byte layouts (the tracking index stores them and
// recomputes nothing, so a layout change makes the next backup resend every entry's header once):
//   - attribute hash: type (1 byte), owner word (8 bytes big-endian), the ACL blob, for each
//     extended attribute in ascending byte order of keys its key then its value, the link
//     target, and the mode word (4 bytes big-endian); nothing else (no times, no name);
//   - file data hash (every entry that is not a directory): modification time then size, each
//     8 bytes big-endian; content is never read for it;
//   - folder data hash: for each child in Children order its name, its data hash, its attribute
//     hash. An empty folder hashes empty input.
// Any change below a folder therefore changes the data hash of that folder and of every ancestor.
//
// Memory: the nodes of a tree live in a NodeArena. Node::Parent and Node::Children are plain
// pointers into arenas; a std::shared_ptr<Node> obtained from NodeArena::Ref (or by aliasing
// another such pointer) keeps the whole arena alive, so a node held that way can always walk to
// its root. An arena may keep other arenas alive (Keep), for nodes whose parents live elsewhere.
// Nodes are not synchronised: a tree is written by one task and then handed over.
#ifndef ORVEL_PKG_TREE_NODE_H_
#define ORVEL_PKG_TREE_NODE_H_

#include <openssl/evp.h>

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/status.h"
#include "pkg/filesystem/metadata.h"
#include "pkg/sinkkit/layout.h"

namespace tree {

inline constexpr size_t NODE_HASH_SIZE = 16;
// Files are sent and compared in blocks of this many bytes.
inline constexpr int64_t NODE_BLOCK_SIZE = sinkkit::kDataBlockSize;

using NodeHash = std::array<uint8_t, NODE_HASH_SIZE>;

// 16 zero bytes: marks a hash as invalid. It never equals a computed digest in practice, so a node
// whose stored hash is invalid always compares as changed.
inline constexpr NodeHash InvalidNodeHash{};

// A 16-byte hash from the first (at most 16) bytes of `bytes`; missing bytes stay zero, so an
// empty value gives InvalidNodeHash.
NodeHash NodeHashFromBytes(std::string_view bytes);
// The hash as a byte string (for binding as a BLOB).
inline std::string_view HashBytes(const NodeHash& h) {
  return {reinterpret_cast<const char*>(h.data()), h.size()};
}
// Lower-case hexadecimal text of a hash, for logs and test messages.
std::string HashHex(const NodeHash& h);

// Appends `v` as 8 bytes, most significant first (two's complement for signed values).
void uint64ToBytes(std::string& out, uint64_t v);

// The hash used for every node and block hash: MD5, fetched from OpenSSL with the "-fips"
// property query so that it keeps working in approved mode. One object hashes one value at a
// time; not thread-safe, cheap to reuse after Sum.
class NodeHashFunc {
 public:
  NodeHashFunc();
  ~NodeHashFunc();
  NodeHashFunc(const NodeHashFunc&) = delete;
  NodeHashFunc& operator=(const NodeHashFunc&) = delete;

  void Write(std::string_view data);
  void Write(const NodeHash& h) { Write(HashBytes(h)); }
  // The digest of everything written since construction or the previous Sum, then starts anew.
  // Fails only when OpenSSL offers no MD5 implementation.
  base::Result<NodeHash> Sum();

 private:
  EVP_MD_CTX* ctx_ = nullptr;
  bool ok_ = false;
};

// MD5 of `data` in one call.
base::Result<NodeHash> NodeHashOf(std::string_view data);

// The name of a node: a byte string in 16 bytes. Names of up to 15 bytes (most of them) sit in
// place; longer ones get a heap block of their own. A tree holds one per entry, so this keeps the
// node small where a std::string would take 32 bytes.
class NodeName {
 public:
  NodeName() noexcept { buf_[kTag] = 0; }
  NodeName(std::string_view s) { Assign(s); }  // NOLINT: implicit, like std::string
  NodeName(const char* s) : NodeName(std::string_view(s)) {}
  NodeName(const std::string& s) : NodeName(std::string_view(s)) {}
  NodeName(const NodeName& o) : NodeName(o.view()) {}
  NodeName(NodeName&& o) noexcept {
    std::memcpy(buf_, o.buf_, sizeof(buf_));
    o.buf_[kTag] = 0;
  }
  NodeName& operator=(const NodeName& o) {
    if (this != &o) *this = NodeName(o);
    return *this;
  }
  NodeName& operator=(NodeName&& o) noexcept {
    if (this != &o) {
      Free();
      std::memcpy(buf_, o.buf_, sizeof(buf_));
      o.buf_[kTag] = 0;
    }
    return *this;
  }
  ~NodeName() { Free(); }

  std::string_view view() const noexcept {
    if (!IsLarge()) return {buf_, static_cast<size_t>(buf_[kTag])};
    return {LargeData(), LargeSize()};
  }
  operator std::string_view() const noexcept { return view(); }  // NOLINT: implicit
  std::string str() const { return std::string(view()); }
  const char* data() const noexcept { return view().data(); }
  size_t size() const noexcept { return view().size(); }
  bool empty() const noexcept { return size() == 0; }
  int compare(std::string_view o) const noexcept { return view().compare(o); }

  friend bool operator==(const NodeName& a, const NodeName& b) noexcept {
    return a.view() == b.view();
  }
  friend bool operator==(const NodeName& a, std::string_view b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(const NodeName& a, const NodeName& b) noexcept {
    return a.view() <=> b.view();
  }
  friend std::strong_ordering operator<=>(const NodeName& a, std::string_view b) noexcept {
    return a.view() <=> b;
  }
  // Exact matches for the usual string types, which would otherwise convert both ways.
  friend bool operator==(const NodeName& a, const char* b) noexcept { return a.view() == b; }
  friend bool operator==(const NodeName& a, const std::string& b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(const NodeName& a, const char* b) noexcept {
    return a.view() <=> b;
  }
  friend std::strong_ordering operator<=>(const NodeName& a, const std::string& b) noexcept {
    return a.view() <=> std::string_view(b);
  }
  friend std::ostream& operator<<(std::ostream& os, const NodeName& n);

 private:
  static constexpr size_t kSmall = 15;  // the longest name kept in place
  static constexpr size_t kTag = 15;    // in-place length, or kLarge
  static constexpr char kLarge = static_cast<char>(0x80);

  bool IsLarge() const noexcept { return buf_[kTag] == kLarge; }
  const char* LargeData() const noexcept {
    const char* p;
    std::memcpy(&p, buf_, sizeof(p));
    return p;
  }
  size_t LargeSize() const noexcept {
    uint32_t n;
    std::memcpy(&n, buf_ + sizeof(char*), sizeof(n));
    return n;
  }
  void Assign(std::string_view s);
  void Free() noexcept {
    if (IsLarge()) delete[] LargeData();
    buf_[kTag] = 0;
  }

  alignas(char*) char buf_[16];
};

struct Node;

// The children of a node: a list of pointers in 16 bytes (a std::vector takes 24), with the part
// of std::vector's interface the tree uses.
class NodeList {
 public:
  NodeList() = default;
  NodeList(const NodeList& o);
  NodeList(NodeList&& o) noexcept : data_(o.data_), size_(o.size_), capacity_(o.capacity_) {
    o.data_ = nullptr;
    o.size_ = o.capacity_ = 0;
  }
  NodeList& operator=(NodeList o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(capacity_, o.capacity_);
    return *this;
  }
  ~NodeList() { delete[] data_; }

  void push_back(Node* n) {
    if (size_ == capacity_) Grow();
    data_[size_++] = n;
  }
  void clear() noexcept { size_ = 0; }
  // Gives back the room a growing list keeps in reserve.
  void shrink_to_fit();

  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  Node*& operator[](size_t i) noexcept { return data_[i]; }
  Node* operator[](size_t i) const noexcept { return data_[i]; }
  Node** begin() noexcept { return data_; }
  Node** end() noexcept { return data_ + size_; }
  Node* const* begin() const noexcept { return data_; }
  Node* const* end() const noexcept { return data_ + size_; }

 private:
  void Grow();
  void Reallocate(uint32_t capacity);

  Node** data_ = nullptr;
  uint32_t size_ = 0;
  uint32_t capacity_ = 0;
};

struct Node {
  int64_t ID = -1;  // row id in the tracking index; -1 while not matched with or written to it
  Node* Parent = nullptr;  // none for the root
  NodeList Children;       // after a build: ascending by Name in byte order
  NodeName Name;           // bytes as the file system gives them; the root's is "."
  filesystem::FileType Type = filesystem::FileType::FILE_OTHER;
  // A directory whose listing failed while the tree was built (or a root whose own metadata could
  // not be used): it has no children and an invalid data hash, and the comparison keeps what the
  // index records below it instead of counting it as removed (one unreadable folder must not drop
  // its subtree from the backup).
  bool ListFailed = false;
  uint64_t Size = 0;
  NodeHash AttrHash{};
  NodeHash DataHash{};
  int64_t ChangeTime = 0;  // later of modification and creation time, ns since the Unix epoch

  // The names from the root down joined with "/": "." for the root, "./etc" for its child etc,
  // "./a/b/c" deeper down.
  std::string Path() const;
  // Sets both hashes of this node, and the data hash of every ancestor, to InvalidNodeHash.
  void Invalidate();
  // True when the file is larger than one block and is handled block by block.
  bool IsBlockable() const { return Size > static_cast<uint64_t>(NODE_BLOCK_SIZE); }

  // Compute AttrHash (from the sanitised metadata) or DataHash. A hash that cannot be computed
  // (no MD5 available) is left as InvalidNodeHash, which makes the entry count as changed.
  void buildAttrHash(const filesystem::FileInfo& info);
  void buildFileHash(const filesystem::FileInfo& info);
  // Reads only the children already in Children, so call it after they all have their hashes.
  void buildFolderHash();

  // The same with a caller's hasher, to avoid setting one up per node.
  void buildAttrHash(const filesystem::FileInfo& info, NodeHashFunc& h);
  void buildFileHash(const filesystem::FileInfo& info, NodeHashFunc& h);
  void buildFolderHash(NodeHashFunc& h);
};

// Owns nodes. Pointers to its nodes stay valid for its whole life. Not thread-safe.
class NodeArena : public std::enable_shared_from_this<NodeArena> {
 public:
  static std::shared_ptr<NodeArena> Create();

  // Moves `node` into the arena and returns its stable address.
  Node* Add(Node node);
  // Adds `child` below `parent` (which may live in another arena): sets its Parent and appends it
  // to parent->Children.
  Node* AddChild(Node* parent, Node child);
  // A shared pointer to `node` (which must live in this arena) that keeps the arena alive.
  std::shared_ptr<Node> Ref(Node* node);
  // Keeps `other` alive as long as this arena lives.
  void Keep(std::shared_ptr<const void> other) { keep_.push_back(std::move(other)); }

  size_t size() const { return size_; }

 private:
  // Nodes sit in chunks allocated as the arena fills (doubling from the first size up to the
  // second), so a node costs no heap block of its own.
  static constexpr size_t kFirstChunkNodes = 16;
  static constexpr size_t kChunkNodes = 1024;

  NodeArena() = default;
  std::vector<std::unique_ptr<Node[]>> chunks_;
  size_t size_ = 0;       // nodes in all chunks
  size_t last_used_ = 0;  // nodes in the last chunk
  size_t last_size_ = 0;  // the last chunk's capacity
  std::vector<std::shared_ptr<const void>> keep_;
};

}  // namespace tree

#endif  // ORVEL_PKG_TREE_NODE_H_
