// Comparison and index updates on fixture trees against a real tracking index: each "backup" is
// CompareTree, then InvalidateChanges and SerializeChanges in transactions of their own, as the
// pipeline does for a bundle.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "pkg/sinkkit/sqlite.h"
#include "pkg/tree/compare.h"
#include "pkg/tree/index.h"
#include "pkg/tree/update.h"
#include "testing/util/temp_dir.h"

namespace tree {
namespace {

using filesystem::FileType;
constexpr FileType kFile = FileType::FILE_FILE;
constexpr FileType kDir = FileType::FILE_DIRECTORY;

struct Entry {
  std::string path;  // below the root, without "./"
  FileType type = kFile;
  int64_t mtime = 1;
  uint64_t attrs = 0;
  uint64_t size = 10;
};

// Builds a tree as the walk would: sorted children, every hash computed, folders deepest first.
std::shared_ptr<Node> MakeTree(std::vector<Entry> entries,
                               const std::vector<std::string>& unlisted = {}) {
  // Parents before their children, whatever order the case lists them in.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.path < b.path; });
  auto arena = NodeArena::Create();
  Node* root = arena->Add(Node{.Name = ".", .Type = kDir});
  std::map<std::string, Node*> by_path{{"", root}};
  std::vector<Node*> dirs{root};
  for (const Entry& e : entries) {
    const size_t slash = e.path.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : e.path.substr(0, slash);
    const std::string name = slash == std::string::npos ? e.path : e.path.substr(slash + 1);
    Node* n =
        arena->AddChild(by_path.at(parent),
                        Node{.Name = name, .Type = e.type, .Size = e.size, .ChangeTime = e.mtime});
    filesystem::FileInfo fi;
    fi.Type = e.type;
    fi.Attrs = e.attrs;
    fi.ModTime = e.mtime;
    fi.Size = e.size;
    n->buildAttrHash(fi);
    if (e.type == kDir) {
      dirs.push_back(n);
    } else {
      n->buildFileHash(fi);
    }
    by_path[e.path] = n;
  }
  for (const std::string& p : unlisted) by_path.at(p)->ListFailed = true;
  root->buildAttrHash(filesystem::FileInfo{});
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    Node* d = *it;
    std::sort(d->Children.begin(), d->Children.end(),
              [](const Node* a, const Node* b) { return a->Name < b->Name; });
    if (d->ListFailed) {
      d->DataHash = InvalidNodeHash;
    } else {
      d->buildFolderHash();
    }
  }
  return arena->Ref(root);
}

std::vector<std::string> Describe(const std::vector<Change>& changes) {
  std::vector<std::string> out;
  for (const Change& c : changes) out.push_back(String(c.Type) + " " + c.Node->Path());
  return out;
}

std::vector<Item> Items(const std::vector<Change>& changes) {
  return std::vector<Item>(changes.begin(), changes.end());
}

class CompareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto idx = CreateSQLiteVolumeTreeIndex(dir_.path().string(), false);
    ASSERT_TRUE(idx.ok()) << idx.status().message();
    idx_ = std::move(*idx);
  }

  std::vector<std::string> Compare(const std::shared_ptr<Node>& root) {
    auto changes = CompareTree(base::Context(), root, *idx_);
    EXPECT_TRUE(changes.ok()) << changes.status().message();
    return changes.ok() ? Describe(*changes) : std::vector<std::string>{"error"};
  }

  void Invalidate(const std::vector<Item>& items) {
    ASSERT_TRUE(idx_->WithTransaction([&](VolumeTreeIndexRepository& r) {
                      return InvalidateChanges(base::Context(), items, r);
                    })
                    .ok());
  }
  void Serialize(const std::vector<Item>& items) {
    ASSERT_TRUE(idx_->WithTransaction([&](VolumeTreeIndexRepository& r) {
                      return SerializeChanges(base::Context(), items, r);
                    })
                    .ok());
  }

  // One complete backup of `root`; returns the changes it sent.
  std::vector<std::string> Backup(const std::shared_ptr<Node>& root) {
    auto changes = CompareTree(base::Context(), root, *idx_);
    EXPECT_TRUE(changes.ok()) << changes.status().message();
    if (!changes.ok()) return {"error"};
    const std::vector<Item> items = Items(*changes);
    Invalidate(items);
    Serialize(items);
    return Describe(*changes);
  }

  std::optional<Node> Stored(const std::string& path) {
    std::optional<Node> n = *idx_->GetNode(nullptr, ".");
    size_t pos = 0;
    while (n && pos < path.size()) {
      const size_t slash = path.find('/', pos);
      const std::string name = path.substr(pos, slash == std::string::npos ? slash : slash - pos);
      n = *idx_->GetNode(&*n, name);
      pos = slash == std::string::npos ? path.size() : slash + 1;
    }
    return n;
  }

  testing_util::TempDir dir_;
  std::unique_ptr<VolumeTreeIndex> idx_;
};

const std::vector<Entry> kBase = {
    {"a", kDir}, {"a/f1"}, {"a/f2"}, {"b", kDir}, {"b/c", kDir}, {"b/c/deep"}, {"top"},
};

TEST_F(CompareTest, FirstBackupAddsEverythingThenNothingChanges) {
  EXPECT_EQ(
      Backup(MakeTree(kBase)),
      (std::vector<std::string>{"ADDED ./a/f1", "ADDED ./a/f2", "ADDED ./a", "ADDED ./b/c/deep",
                                "ADDED ./b/c", "ADDED ./b", "ADDED ./top", "ADDED ."}));
  EXPECT_EQ(Compare(MakeTree(kBase)), std::vector<std::string>{});
  // What was acknowledged survives closing and reopening.
  ASSERT_TRUE(idx_->Close().ok());
  idx_ = std::move(*CreateSQLiteVolumeTreeIndex(dir_.path().string(), false));
  EXPECT_EQ(Compare(MakeTree(kBase)), std::vector<std::string>{});
  const auto tree = MakeTree(kBase);
  EXPECT_EQ(Stored("b/c/deep")->DataHash, tree->Children[1]->Children[0]->Children[0]->DataHash);
}

TEST_F(CompareTest, Changes) {
  struct Case {
    const char* what;
    std::vector<Entry> current;
    std::vector<std::string> want;
  };
  auto with = [](std::initializer_list<std::pair<const char*, Entry>> edits, bool remove = false) {
    std::vector<Entry> out;
    for (const Entry& e : kBase) {
      bool skip = false;
      for (const auto& [path, repl] : edits) {
        if (e.path == path || (remove && e.path.rfind(std::string(path) + "/", 0) == 0))
          skip = true;
      }
      if (!skip) out.push_back(e);
    }
    if (!remove) {
      for (const auto& [path, repl] : edits) out.push_back(repl);
    }
    return out;
  };
  const Case cases[] = {
      {"content of a deep file",
       with({{"b/c/deep", Entry{"b/c/deep", kFile, 2}}}),
       {"DATA_CHANGED ./b/c/deep", "DATA_CHANGED ./b/c", "DATA_CHANGED ./b", "DATA_CHANGED ."}},
      {"content and owner",
       with({{"top", Entry{"top", kFile, 2, 7}}}),
       {"ATTR_CHANGED|DATA_CHANGED ./top", "DATA_CHANGED ."}},
      {"a folder's own owner",
       with({{"b/c", Entry{"b/c", kDir, 1, 7}}}),
       {"ATTR_CHANGED ./b/c", "DATA_CHANGED ./b", "DATA_CHANGED ."}},
      {"a folder with two files deleted",
       with({{"a", {}}}, true),
       {"REMOVED ./a/f1", "REMOVED ./a/f2", "REMOVED ./a", "DATA_CHANGED ."}},
      {"a file renamed",
       with({{"a/f1", Entry{"a/f3"}}}),
       {"REMOVED ./a/f1", "ADDED ./a/f3", "DATA_CHANGED ./a", "DATA_CHANGED ."}},
      {"a file replaced by a folder holding a file",
       [] {
         auto v = kBase;
         v.erase(v.begin() + 6);
         v.push_back(Entry{"top", kDir});
         v.push_back(Entry{"top/inner"});
         return v;
       }(),
       {"REMOVED|KEEP_TRACK ./top", "ADDED ./top/inner", "ADDED ./top", "DATA_CHANGED ."}},
  };
  for (const Case& c : cases) {
    testing_util::TempDir d;
    idx_ = std::move(*CreateSQLiteVolumeTreeIndex(d.path().string(), false));
    Backup(MakeTree(kBase));
    EXPECT_EQ(Backup(MakeTree(c.current)), c.want) << c.what;
    // Once acknowledged, the index describes the current tree exactly.
    EXPECT_EQ(Compare(MakeTree(c.current)), std::vector<std::string>{}) << c.what;
    ASSERT_TRUE(idx_->Close().ok());
  }
}

TEST_F(CompareTest, TypeChangeKeepsTheRowAndDropsItsBlocks) {
  auto first = MakeTree({{"x", kFile, 1, 0, 600000}});
  Backup(first);
  const std::shared_ptr<Node> file(first, first->Children[0]);
  Block blk{.Node = file, .Offset = NODE_BLOCK_SIZE, .Hash = NodeHashFromBytes("0123456789abcdef")};
  Serialize({blk});
  const int64_t id = Stored("x")->ID;

  EXPECT_EQ(Backup(MakeTree({{"x", kDir}, {"x/y"}})),
            (std::vector<std::string>{"REMOVED|KEEP_TRACK ./x", "ADDED ./x/y", "ADDED ./x",
                                      "DATA_CHANGED ."}));
  EXPECT_EQ(Stored("x")->ID, id);
  EXPECT_EQ(Stored("x")->Type, kDir);
  EXPECT_FALSE(idx_->GetBlock(file, NODE_BLOCK_SIZE)->has_value());
}

TEST_F(CompareTest, UnlistableFolderKeepsWhatIsRecordedBelowIt) {
  Backup(MakeTree(kBase));
  // "b" cannot be listed this time: no child of it counts as removed, and the ancestors' change
  // is still recorded.
  auto blind = MakeTree({{"a", kDir}, {"a/f1"}, {"a/f2"}, {"b", kDir}, {"top"}}, {"b"});
  EXPECT_EQ(Backup(blind), std::vector<std::string>{"DATA_CHANGED ."});
  ASSERT_TRUE(Stored("b/c/deep").has_value());
  // Readable again and unchanged: nothing below it is sent again.
  EXPECT_EQ(Backup(MakeTree(kBase)), std::vector<std::string>{"DATA_CHANGED ."});
  // Readable again with a change below it: found as usual.
  auto v = kBase;
  v[5].mtime = 9;
  EXPECT_EQ(Backup(MakeTree(v)),
            (std::vector<std::string>{"DATA_CHANGED ./b/c/deep", "DATA_CHANGED ./b/c",
                                      "DATA_CHANGED ./b", "DATA_CHANGED ."}));
  // A new folder that cannot be listed is recorded as invalid, so its content is found later.
  auto w = v;
  w.push_back({"n", kDir});
  Backup(MakeTree(w, {"n"}));
  EXPECT_EQ(Stored("n")->DataHash, InvalidNodeHash);
  w.push_back({"n/inside"});
  EXPECT_EQ(Backup(MakeTree(w)),
            (std::vector<std::string>{"ADDED ./n/inside", "DATA_CHANGED ./n", "DATA_CHANGED ."}));
}

TEST_F(CompareTest, NamesThatAreNotUTF8) {
  const std::string bad = "n\xff\x80";
  std::vector<Entry> v = {{bad, kDir}, {bad + "/f"}, {"n\xff"}, {"n"}};
  EXPECT_EQ(Backup(MakeTree(v)).size(), 5u);
  EXPECT_EQ(Compare(MakeTree(v)), std::vector<std::string>{});
  v.push_back({bad + "/sub", kDir});
  v.push_back({bad + "/sub/g\xc3"});
  EXPECT_EQ(Backup(MakeTree(v)),
            (std::vector<std::string>{"ADDED ./" + bad + "/sub/g\xc3", "ADDED ./" + bad + "/sub",
                                      "DATA_CHANGED ./" + bad, "DATA_CHANGED ."}));
  EXPECT_EQ(Compare(MakeTree(v)), std::vector<std::string>{});
  ASSERT_TRUE(Stored(bad + "/sub/g\xc3").has_value());
}

TEST_F(CompareTest, InvalidateWithoutSerializeLosesNothing) {
  Backup(MakeTree(kBase));
  auto v = kBase;
  v[1].mtime = 5;            // a/f1 changed
  v.push_back({"a/new/x"});  // below a new folder
  v.insert(v.begin() + 2, Entry{"a/new", kDir});
  auto changes = CompareTree(base::Context(), MakeTree(v), *idx_);
  ASSERT_TRUE(changes.ok());
  Invalidate(Items(*changes));
  // The agent stops before the acknowledgement: the next run finds the same entries again.
  ASSERT_TRUE(idx_->Close().ok());
  idx_ = std::move(*CreateSQLiteVolumeTreeIndex(dir_.path().string(), false));
  std::vector<std::string> again = Compare(MakeTree(v));
  // The folder rows now exist (with invalid hashes), so they come back as changed, not added.
  std::sort(again.begin(), again.end());
  EXPECT_EQ(again, (std::vector<std::string>{
                       "ATTR_CHANGED|DATA_CHANGED ./a/new", "ATTR_CHANGED|DATA_CHANGED ./a/new/x",
                       "DATA_CHANGED .", "DATA_CHANGED ./a", "DATA_CHANGED ./a/f1"}));
  EXPECT_EQ(Backup(MakeTree(v)).size(), 5u);
  EXPECT_EQ(Compare(MakeTree(v)), std::vector<std::string>{});
}

TEST_F(CompareTest, InvalidateCreatesMissingAncestorsWithZeroHashes) {
  Backup(MakeTree({{"a", kDir}}));
  auto tree = MakeTree({{"a", kDir}, {"a/b", kDir}, {"a/b/c"}});
  ASSERT_TRUE(CompareTree(base::Context(), tree, *idx_).ok());  // gives the stored IDs
  Node* c = tree->Children[0]->Children[0]->Children[0];
  const std::vector<Item> items = {Change{NODE_ADDED, std::shared_ptr<Node>(tree, c)}};
  Invalidate(items);
  EXPECT_EQ(Stored("a/b")->AttrHash, InvalidNodeHash);
  EXPECT_EQ(Stored("a/b")->DataHash, InvalidNodeHash);
  EXPECT_EQ(Stored("a/b/c")->DataHash, InvalidNodeHash);
  EXPECT_EQ(Stored("a")->DataHash, InvalidNodeHash);
  EXPECT_EQ(Stored("")->DataHash, InvalidNodeHash);
  EXPECT_NE(Stored("a")->AttrHash, InvalidNodeHash);
  Serialize(items);
  EXPECT_EQ(Stored("a/b/c")->DataHash, c->DataHash);
  EXPECT_EQ(Stored("a/b/c")->AttrHash, c->AttrHash);
  EXPECT_EQ(Stored("a/b")->DataHash, InvalidNodeHash);  // until its own change is acknowledged
}

TEST_F(CompareTest, BlocksAreInvalidatedThenWritten) {
  auto tree = MakeTree({{"big", kFile, 1, 0, 3 * NODE_BLOCK_SIZE}});
  Backup(tree);
  const std::shared_ptr<Node> big(tree, tree->Children[0]);
  for (int64_t off : {0L, NODE_BLOCK_SIZE, 2 * NODE_BLOCK_SIZE}) {
    // A named block: for a temporary one, GCC 12 at -O3 warns of an uninitialised pointer.
    const Block stored{.Node = big, .Offset = off, .Hash = NodeHashFromBytes("0123456789abcdef")};
    Serialize({stored});
  }
  // The file shrank to one and a half blocks; its second block is being resent.
  auto small = MakeTree({{"big", kFile, 2, 0, NODE_BLOCK_SIZE + NODE_BLOCK_SIZE / 2}});
  ASSERT_TRUE(CompareTree(base::Context(), small, *idx_).ok());
  const std::shared_ptr<Node> node(small, small->Children[0]);
  auto blk = CreateBlock(node, NODE_BLOCK_SIZE, std::string(NODE_BLOCK_SIZE / 2, 'z'));
  ASSERT_TRUE(blk.ok());
  Invalidate({*blk});
  EXPECT_EQ((*idx_->GetBlock(node, NODE_BLOCK_SIZE))->Hash, InvalidNodeHash);
  EXPECT_FALSE(idx_->GetBlock(node, 2 * NODE_BLOCK_SIZE)->has_value());
  EXPECT_TRUE((*idx_->GetBlock(node, 0)).has_value());
  // An invalid stored hash never compares as unchanged.
  EXPECT_FALSE(*CompareBlock(base::Context(), *blk, *idx_));
  Serialize({*blk});
  EXPECT_EQ((*idx_->GetBlock(node, NODE_BLOCK_SIZE))->Hash, blk->Hash);
  EXPECT_TRUE(*CompareBlock(base::Context(), *blk, *idx_));
}

// Once a removal is sent the storage holds none of the entry's data, whether or not its
// acknowledgement is ever recorded: its invalidation alone leaves no block row that vouches for
// data. A withdrawal (an added file removed again in the same backup, its blocks acknowledged in
// an earlier bundle after the withdrawal was invalidated) leaves none either.
TEST_F(CompareTest, RemovalsLeaveNoBlockThatVouchesOnceSent) {
  const uint64_t size = 3 * NODE_BLOCK_SIZE;
  auto tree = MakeTree({{"x", kFile, 1, 0, size}, {"y", kFile, 1, 0, size}});
  Backup(tree);
  const std::shared_ptr<Node> x(tree, tree->Children[0]);
  const std::shared_ptr<Node> y(tree, tree->Children[1]);
  const auto blocks_of = [&](const std::shared_ptr<Node>& n) {
    std::vector<Block> out;
    for (int64_t off = 0; off < static_cast<int64_t>(size); off += NODE_BLOCK_SIZE) {
      out.push_back(*CreateBlock(n, off, std::string(NODE_BLOCK_SIZE, static_cast<char>(off))));
    }
    return out;
  };
  const auto vouching = [&](const std::shared_ptr<Node>& n) {
    int count = 0;
    for (int64_t off = 0; off < static_cast<int64_t>(size); off += NODE_BLOCK_SIZE) {
      std::optional<Block> b = *idx_->GetBlock(n, off);
      count += b.has_value() && b->Hash != InvalidNodeHash;
    }
    return count;
  };
  for (const Block& b : blocks_of(x)) Serialize({b});
  ASSERT_EQ(vouching(x), 3);

  // x is deleted; its removal is invalidated and sent, and the acknowledgement is lost.
  auto gone = MakeTree({{"y", kFile, 1, 0, size}});
  auto changes = CompareTree(base::Context(), gone, *idx_);
  ASSERT_TRUE(changes.ok());
  Invalidate(Items(*changes));
  EXPECT_EQ(vouching(x), 0) << "blocks of a removed file outlive its sent removal";

  // y is read again (its blocks go in one bundle), then withdrawn in the next, whose invalidation
  // comes before the first bundle's acknowledgement; the withdrawal's acknowledgement is lost.
  std::vector<Item> first;
  for (const Block& b : blocks_of(y)) first.emplace_back(b);
  Invalidate(first);
  y->Invalidate();  // the read failed: the file is left out and withdrawn
  Invalidate({Change{NODE_ADDED | NODE_REMOVED | NODE_KEEP_TRACK, y}});
  Serialize(first);
  EXPECT_EQ(vouching(y), 0) << "blocks of a withdrawn file vouch for data the storage dropped";
}

TEST_F(CompareTest, FailuresRollBackTheWholeItemList) {
  Backup(MakeTree(kBase));
  auto tree = MakeTree(kBase);
  ASSERT_TRUE(CompareTree(base::Context(), tree, *idx_).ok());
  Node ghost{.ID = 424242, .Name = "ghost"};
  auto arena = NodeArena::Create();
  const std::vector<Item> items = {
      Change{NODE_DATA_CHANGED, std::shared_ptr<Node>(tree, tree->Children[2])},
      Change{NODE_DATA_CHANGED, arena->Ref(arena->Add(ghost))},
  };
  const NodeHash before = Stored("top")->DataHash;
  EXPECT_TRUE(base::Is(idx_->WithTransaction([&](VolumeTreeIndexRepository& r) {
    return SerializeChanges(base::Context(), items, r);
  }),
                       sinkkit::kErrNoRows));
  EXPECT_EQ(Stored("top")->DataHash, before);
  // An empty item is a programming error, reported rather than applied.
  const std::vector<Item> empty = {std::monostate{}};
  EXPECT_TRUE(base::Is(idx_->WithTransaction([&](VolumeTreeIndexRepository& r) {
    return SerializeChanges(base::Context(), empty, r);
  }),
                       base::kInternal));
}

TEST_F(CompareTest, ResetIndexAndResetTreeAfter) {
  auto v = kBase;
  for (Entry& e : v) e.mtime = 100;
  v[5].mtime = 500;  // b/c/deep
  auto tree = MakeTree(v);
  Backup(tree);
  const std::shared_ptr<Node> deep(tree, tree->Children[1]->Children[0]->Children[0]);
  const Block stored{.Node = deep, .Offset = 0, .Hash = NodeHashFromBytes("0123456789abcdef")};
  Serialize({stored});

  // Nothing changed after the time: nothing is reset.
  ASSERT_TRUE(ResetTreeAfter(base::Context(), MakeTree(v), *idx_, 501).ok());
  EXPECT_EQ(Compare(MakeTree(v)), std::vector<std::string>{});

  ASSERT_TRUE(ResetTreeAfter(base::Context(), MakeTree(v), *idx_, 500).ok());
  EXPECT_FALSE(idx_->GetBlock(deep, 0)->has_value());
  EXPECT_EQ(Compare(MakeTree(v)),
            (std::vector<std::string>{
                "ATTR_CHANGED|DATA_CHANGED ./b/c/deep", "ATTR_CHANGED|DATA_CHANGED ./b/c",
                "ATTR_CHANGED|DATA_CHANGED ./b", "ATTR_CHANGED|DATA_CHANGED ."}));

  ASSERT_TRUE(idx_->SetTreeStamp("abc").ok());
  ASSERT_TRUE(idx_->WithTransaction(
                      [](VolumeTreeIndexRepository& r) { return ResetIndex(base::Context(), r); })
                  .ok());
  EXPECT_EQ(*idx_->GetTreeStamp(), kDefaultTreeStamp);
  EXPECT_FALSE(idx_->GetNode(nullptr, ".")->has_value());
}

// Passes every call to the index's own repository and counts the statements by kind.
class CountingRepository final : public VolumeTreeIndexRepository {
 public:
  explicit CountingRepository(VolumeTreeIndexRepository& r) : r_(r) {}
  std::map<std::string, int> calls;

  base::Status DeleteConfig() override { return r_.DeleteConfig(); }
  base::Status DeleteConfigValue(std::string_view k) override { return r_.DeleteConfigValue(k); }
  base::Result<std::string> GetConfigValue(std::string_view k) override {
    return r_.GetConfigValue(k);
  }
  base::Status SetConfigValue(std::string_view k, std::string_view v) override {
    return r_.SetConfigValue(k, v);
  }
  base::Result<int64_t> CreateNode(Node& n) override { return ++calls["create"], r_.CreateNode(n); }
  base::Status DeleteBlocks(const Node& n) override { return r_.DeleteBlocks(n); }
  base::Status DeleteNode(const Node& n) override { return r_.DeleteNode(n); }
  base::Status DeleteTree() override { return r_.DeleteTree(); }
  base::Result<std::optional<Block>> GetBlock(const std::shared_ptr<Node>& n, int64_t o) override {
    return r_.GetBlock(n, o);
  }
  base::Result<std::optional<Node>> GetNode(const Node* p, std::string_view name) override {
    return ++calls["get"], r_.GetNode(p, name);
  }
  base::Result<std::vector<Node>> GetNodeChildren(const Node& p) override {
    return r_.GetNodeChildren(p);
  }
  base::Result<ClosestParent> GetNodeClosestParent(const Node& n) override {
    return ++calls["closest"], r_.GetNodeClosestParent(n);
  }
  base::Result<std::string> GetTreeStamp() override { return r_.GetTreeStamp(); }
  base::Result<std::string> GetVolumeID() override { return r_.GetVolumeID(); }
  base::Status SetBlock(const Block& b, const NodeHash& h) override { return r_.SetBlock(b, h); }
  base::Status SetTreeStamp(std::string_view s) override { return r_.SetTreeStamp(s); }
  base::Status SetVolumeID(std::string_view id) override { return r_.SetVolumeID(id); }
  base::Status TruncateBlocks(const Node& n) override {
    return ++calls["truncate"], r_.TruncateBlocks(n);
  }
  base::Status UpdateNodeAttrHash(const Node& n, const NodeHash& h) override {
    return ++calls["update"], r_.UpdateNodeAttrHash(n, h);
  }
  base::Status UpdateNodeDataHash(const Node& n, const NodeHash& h) override {
    return ++calls["update"], r_.UpdateNodeDataHash(n, h);
  }
  base::Status UpdateNodeHashes(const Node& n, const NodeHash& a, const NodeHash& d) override {
    return ++calls["update"], r_.UpdateNodeHashes(n, a, d);
  }

 private:
  VolumeTreeIndexRepository& r_;
};

// Recording added entries costs one insert each: rows created by the same call are neither looked
// up again nor invalidated again, also when a bundle lists children before their folders and when
// a folder was created by an earlier bundle.
TEST_F(CompareTest, AddedEntriesCostOneInsertEach) {
  std::vector<Entry> entries = kBase;
  for (int i = 0; i < 5; ++i) entries.push_back({"a/more" + std::to_string(i)});
  const auto tree = MakeTree(entries);
  auto changes = CompareTree(base::Context(), tree, *idx_);
  ASSERT_TRUE(changes.ok());
  const std::vector<Item> items = Items(*changes);
  const size_t half = items.size() / 2;
  std::map<std::string, int> first, second;
  for (auto [from, to, counts] :
       {std::tuple{size_t{0}, half, &first}, std::tuple{half, items.size(), &second}}) {
    const std::vector<Item> bundle(items.begin() + from, items.begin() + to);
    ASSERT_TRUE(idx_->WithTransaction([&](VolumeTreeIndexRepository& r) {
                      CountingRepository counting(r);
                      RETURN_IF_ERROR(InvalidateChanges(base::Context(), bundle, counting));
                      *counts = counting.calls;
                      return base::OkStatus();
                    })
                    .ok());
    Serialize(bundle);
  }
  // The first bundle (the files of a/ and of b/c/) finds nothing stored: one lookup, then inserts.
  EXPECT_EQ(first, (std::map<std::string, int>{{"closest", 1}, {"create", int(half) + 2}}));
  // The second finds the folders of the first once each and the remaining entries one by one.
  EXPECT_EQ(second["create"], int(items.size() - half) - 2);
  EXPECT_EQ(second["truncate"], 0);
  EXPECT_LE(second["closest"] + second["get"], int(items.size() - half));
  EXPECT_EQ(Compare(MakeTree(entries)), std::vector<std::string>{});
}

// Rows are created in the byte order of the entries' paths, whatever order the items come in:
// "a-b" ('-' sorts before '/') comes before "a/x", "a0" ('0' after '/') after it; an entry listed
// twice gets one row.
TEST_F(CompareTest, RowsAreCreatedInPathOrder) {
  const std::vector<Entry> entries = {{"a", kDir}, {"a/x"}, {"a/x-y"},   {"a-b"},    {"a0", kDir},
                                      {"a0/z"},    {"ab"},  {"b", kDir}, {"b/\xff"}, {"b/\x7f"}};
  const auto tree = MakeTree(entries);
  auto changes = CompareTree(base::Context(), tree, *idx_);
  ASSERT_TRUE(changes.ok());
  std::vector<Item> items = Items(*changes);
  std::reverse(items.begin(), items.end());
  items.push_back(items.front());
  Invalidate(items);
  std::vector<std::string> paths{"."};
  for (const Entry& e : entries) paths.push_back("./" + e.path);
  std::sort(paths.begin(), paths.end());
  std::vector<std::pair<int64_t, std::string>> rows;
  for (const std::string& p : paths) {
    const std::optional<Node> n = Stored(p == "." ? "" : p.substr(2));
    ASSERT_TRUE(n.has_value()) << p;
    rows.emplace_back(n->ID, p);
  }
  std::sort(rows.begin(), rows.end());
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].second, paths[i]) << i;
  EXPECT_EQ(rows.back().first - rows.front().first, int64_t(rows.size()) - 1);
}

TEST_F(CompareTest, CancelledContext) {
  Backup(MakeTree(kBase));
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  auto changes = CompareTree(ctx, MakeTree(kBase), *idx_);
  ASSERT_FALSE(changes.ok());
  EXPECT_TRUE(base::Is(changes.status(), base::kCanceled));
  auto [dctx, dcancel] = base::WithTimeout(base::Context(), std::chrono::nanoseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  changes = CompareTree(dctx, MakeTree(kBase), *idx_);
  EXPECT_TRUE(base::Is(changes.status(), base::kCanceled));  // also after a deadline
  const std::vector<Item> one = {Change{NODE_ADDED, MakeTree({})}};
  EXPECT_TRUE(base::Is(SerializeChanges(ctx, one, *idx_), base::kCanceled));
  EXPECT_TRUE(base::Is(InvalidateChanges(ctx, one, *idx_), base::kCanceled));
}

}  // namespace
}  // namespace tree
