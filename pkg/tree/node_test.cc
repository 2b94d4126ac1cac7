/*
 * Tests the hashing of nodes, their paths and invalidation, and the name, list and arena types
 * that store them. The fixture functions describe single entries, and AddFile turns such a
 * description into a hashed child node; a folder is hashed again once its children are in place.
 * Fixed digests pin the byte layouts, while the other hash tests compare trees that differ in one
 * detail. The storage tests look at ownership, at copies and moves, and at addresses that must
 * hold while the arena grows.
 */
#include "pkg/tree/node.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tree {
namespace {

using filesystem::FileInfo;
using filesystem::FileType;

// The base that the metadata edits start from. ACL, Link and CreateTime are left at their
// defaults, so a case that sets one of them makes a real change.
FileInfo FileA() {
  FileInfo fi;
  fi.Name = "a.txt";
  fi.Type = FileType::FILE_FILE;
  fi.Attrs = filesystem::MakeAttrs(1000, 100);
  fi.XAttrs = {{"user.k", "v"}};
  fi.ModTime = 1700000000123456789;
  fi.AccessTime = 1700000000;
  fi.Mode = 0644;
  fi.Size = 5;
  return fi;
}

FileInfo EmptyFile() {
  FileInfo fi;
  fi.Name = "e";
  fi.Type = FileType::FILE_FILE;
  fi.ModTime = 1000000000;
  return fi;
}

FileInfo Link() {
  FileInfo fi;
  fi.Name = "l";
  fi.Type = FileType::FILE_SYMLINK;
  fi.Link = "a.txt";
  // The data hash takes this in as FF FF FF FF FF FF FF FB.
  fi.ModTime = -5;  // before the epoch: two's complement
  fi.Size = 5;
  // Neither hash reads this field, so the expected digests must come out the same with it set.
  fi.IsRemote = true;
  return fi;
}

FileInfo Dir() {
  FileInfo fi;
  fi.Name = "d";
  fi.Type = FileType::FILE_DIRECTORY;
  // The explicit length keeps the zero bytes; built from the bare literal, the string would end
  // after two bytes.
  fi.ACL = std::string("\x01\x02\x00\x00\x00xy", 7);
  return fi;
}

// A directory is hashed here while it has no children, so a caller that adds entries below it must
// call buildFolderHash again. The parent's hash is not updated either.
Node* AddFile(NodeArena& arena, Node* parent, const FileInfo& fi) {
  Node* n = arena.AddChild(parent, Node{.Name = fi.Name, .Type = fi.Type, .Size = fi.Size});
  n->buildAttrHash(fi);
  if (fi.Type == FileType::FILE_DIRECTORY) {
    n->buildFolderHash();
  } else {
    n->buildFileHash(fi);
  }
  return n;
}

// The values were computed independently from the documented byte layouts.
TEST(NodeHashTest, GoldenValues) {
  auto arena = NodeArena::Create();
  Node* d = arena->Add(Node{.Name = "d", .Type = FileType::FILE_DIRECTORY});
  d->buildAttrHash(Dir());
  Node* a = AddFile(*arena, d, FileA());
  Node* e = AddFile(*arena, d, EmptyFile());
  Node* l = AddFile(*arena, d, Link());
  // Runs after all three children have their hashes. They were added as a.txt, e, l, which is
  // ascending byte order, and the expected folder digest depends on that order.
  d->buildFolderHash();

  EXPECT_EQ(HashHex(a->AttrHash), "819fab5f0084404b32b692eddd5295ee");
  EXPECT_EQ(HashHex(a->DataHash), "55369b1166b772541900f04a5e17bf38");
  EXPECT_EQ(HashHex(e->AttrHash), "433cd65a166590f1362f61530ed881ef");
  EXPECT_EQ(HashHex(e->DataHash), "538430251a826659bf2e78bb870ccca9");
  EXPECT_EQ(HashHex(l->AttrHash), "4aa216e34703d20d166690aa84cff7d8");
  EXPECT_EQ(HashHex(l->DataHash), "25a02365aa207e7fedaad8f81b3c8042");
  EXPECT_EQ(HashHex(d->AttrHash), "1bf1b16d94d880b322259c42fb6406ba");
  EXPECT_EQ(HashHex(d->DataHash), "3d5a6cc4fbc691cc255f7fdf448a7afa");

  Node empty_dir{.Name = "x", .Type = FileType::FILE_DIRECTORY};
  empty_dir.buildFolderHash();
  EXPECT_EQ(HashHex(empty_dir.DataHash), "d41d8cd98f00b204e9800998ecf8427e");  // MD5 of nothing
}

// Each case edits one field of FileA, builds a one-file tree from it and compares both levels with
// an unedited tree. A field that is added to or dropped from a layout shows up here as a wrong
// expectation.
TEST(NodeHashTest, EachMetadataChangeMovesTheRightHash) {
  struct Case {
    const char* what;
    std::function<void(FileInfo&)> edit;
    bool attr_changes;
    bool data_changes;
  };
  const Case cases[] = {
      {"permission bits", [](FileInfo& f) { f.Mode = 0600; }, true, false},
      {"access time", [](FileInfo& f) { f.AccessTime += 1; }, false, false},
      {"creation time", [](FileInfo& f) { f.CreateTime = 7; }, false, false},
      {"owner", [](FileInfo& f) { f.Attrs = filesystem::MakeAttrs(1001, 100); }, true, false},
      {"group", [](FileInfo& f) { f.Attrs = filesystem::MakeAttrs(1000, 101); }, true, false},
      {"ACL", [](FileInfo& f) { f.ACL = std::string("\x01\x00\x00\x00\x00", 5); }, true, false},
      {"xattr value", [](FileInfo& f) { f.XAttrs["user.k"] = "w"; }, true, false},
      {"xattr key",
       [](FileInfo& f) {
         // Replacing the whole map removes "user.k", so only the key differs and the value stays
         // "v".
         f.XAttrs = {{"user.j", "v"}};
       },
       true, false},
      {"xattr added", [](FileInfo& f) { f.XAttrs["user.z"] = ""; }, true, false},
      {"link target", [](FileInfo& f) { f.Link = "b"; }, true, false},
      {"modification time", [](FileInfo& f) { f.ModTime += 1; }, false, true},
      {"size", [](FileInfo& f) { f.Size += 1; }, false, true},
  };
  auto arena = NodeArena::Create();
  Node* base_dir = arena->Add(Node{.Name = ".", .Type = FileType::FILE_DIRECTORY});
  Node* base_file = AddFile(*arena, base_dir, FileA());
  base_dir->buildAttrHash(Dir());
  base_dir->buildFolderHash();

  for (const Case& c : cases) {
    // A fresh copy per case keeps the edits from adding up.
    FileInfo fi = FileA();
    c.edit(fi);
    auto a2 = NodeArena::Create();
    Node* dir = a2->Add(Node{.Name = ".", .Type = FileType::FILE_DIRECTORY});
    Node* file = AddFile(*a2, dir, fi);
    dir->buildAttrHash(Dir());
    dir->buildFolderHash();
    // Comparing the inequality with the expected flag checks both directions: a hash that moves
    // when it should not fails as well.
    EXPECT_EQ(file->AttrHash != base_file->AttrHash, c.attr_changes) << c.what;
    EXPECT_EQ(file->DataHash != base_file->DataHash, c.data_changes) << c.what;
    // The folder's own attributes are untouched; its data hash follows any change of a child.
    EXPECT_EQ(dir->AttrHash, base_dir->AttrHash) << c.what;
    // For the access and creation time cases both flags are false, so the folder hash must stay
    // equal.
    EXPECT_EQ(dir->DataHash != base_dir->DataHash, c.attr_changes || c.data_changes) << c.what;
  }
}

TEST(NodeHashTest, FolderHashDependsOnNamesOnly) {
  // A renamed entry changes its folder's hash; identical content under another folder name does
  // not.
  const auto folder_hash = [](const char* dir_name, const char* child_name) {
    auto arena = NodeArena::Create();
    Node* d = arena->Add(Node{.Name = dir_name, .Type = FileType::FILE_DIRECTORY});
    FileInfo fi = EmptyFile();
    fi.Name = child_name;
    AddFile(*arena, d, fi);
    d->buildFolderHash();
    // The hash is returned by value, since the arena and its nodes are gone once the lambda ends.
    return d->DataHash;
  };
  EXPECT_NE(folder_hash("d", "x"), folder_hash("d", "y"));
  // A folder's own name is not part of its data hash; it enters only the hash of its parent.
  EXPECT_EQ(folder_hash("d", "x"), folder_hash("other", "x"));
}

TEST(NodeTest, PathInvalidateAndBlockable) {
  auto arena = NodeArena::Create();
  Node* root = arena->Add(Node{.Name = ".", .Type = FileType::FILE_DIRECTORY});
  Node* a = arena->AddChild(root, Node{.Name = "a", .Type = FileType::FILE_DIRECTORY});
  // The byte 0xFF is not valid UTF-8, so the path below also shows that names are joined byte for
  // byte.
  Node* b = arena->AddChild(a, Node{.Name = "b\xff", .Type = FileType::FILE_DIRECTORY});
  Node* c = arena->AddChild(b, Node{.Name = "c", .Type = FileType::FILE_FILE});
  EXPECT_EQ(root->Path(), ".");
  EXPECT_EQ(a->Path(), "./a");
  EXPECT_EQ(c->Path(), "./a/b\xff/c");

  const NodeHash h = NodeHashFromBytes("0123456789abcdef");
  // Every hash starts out valid, so the ones that Invalidate clears can be told from those it
  // leaves alone.
  for (Node* n : {root, a, b, c}) n->AttrHash = n->DataHash = h;
  c->Invalidate();
  EXPECT_EQ(c->AttrHash, InvalidNodeHash);
  for (Node* n : {root, a, b, c}) EXPECT_EQ(n->DataHash, InvalidNodeHash) << n->Name;
  for (Node* n : {root, a, b}) EXPECT_EQ(n->AttrHash, h) << n->Name;

  // Exactly one block (262144 bytes) is not blockable because the comparison is strict; one byte
  // more is.
  c->Size = 262144;
  EXPECT_FALSE(c->IsBlockable());
  c->Size = 262145;
  EXPECT_TRUE(c->IsBlockable());

  EXPECT_EQ(NodeHashFromBytes(""), InvalidNodeHash);
  EXPECT_EQ(HashHex(NodeHashFromBytes("\x01")), "01000000000000000000000000000000");
}

TEST(NodeArenaTest, ReferenceKeepsTreeAlive) {
  std::shared_ptr<Node> leaf;
  {
    auto arena = NodeArena::Create();
    Node* root = arena->Add(Node{.Name = "."});
    Node* x = arena->AddChild(root, Node{.Name = "x"});
    // After this block leaf is the arena's only owner. Path then follows Parent through x to the
    // root, which would be dangling pointers if Ref kept just the one node.
    leaf = arena->Ref(arena->AddChild(x, Node{.Name = "y"}));
  }
  EXPECT_EQ(leaf->Path(), "./x/y");
}

// Names kept in place and on the heap behave like the strings they were made from, across copies,
// moves and self-assignment, and order as bytes (0xFF after ASCII).
TEST(NodeNameTest, KeepsBytesWhateverTheLength) {
  // Lengths 15 and 16 sit on either side of the limit between in-place and heap storage. The name
  // with an embedded zero shows that the length is stored and not found by a terminator.
  const std::vector<std::string> names = {"",
                                          ".",
                                          std::string("a\0b", 3),
                                          std::string(15, 'x'),
                                          std::string(16, 'y'),
                                          "name\xff\x80",
                                          std::string(255, 'z')};
  for (const std::string& s : names) {
    NodeName n = s;
    EXPECT_EQ(n, s);
    EXPECT_EQ(n.size(), s.size());
    NodeName copy = n;
    EXPECT_EQ(copy, s);
    // For a long name the move takes over the heap block, so the source must give it up or both
    // destructors would delete it.
    NodeName moved = std::move(copy);
    EXPECT_EQ(moved, s);
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): left empty on purpose
    copy = moved;
    EXPECT_EQ(copy, s);
    NodeName& self = copy;
    copy = self;
    EXPECT_EQ(copy, s);
    // Move-assigns a heap name over each kind of old value, in place or on the heap, whose storage
    // has to be released first.
    moved = NodeName(std::string(40, 'w'));
    EXPECT_EQ(moved, std::string(40, 'w'));
  }
  EXPECT_LT(NodeName("Beta"), NodeName("alpha"));
  // Order goes by the first differing byte, not by length or by where the bytes are stored.
  EXPECT_LT(NodeName(std::string(20, 'a')), NodeName("b"));
  // Bytes compare as unsigned: 'z' is 0x7A and sorts before 0xFF, which as a signed char would be
  // -1 and come first.
  EXPECT_LT(NodeName("namez"), NodeName("name\xff"));
  EXPECT_LT(NodeName("ab"), NodeName("abc"));
}

// With the root, 5001 nodes spread over 11 chunks, so the arena opens new chunks many times while
// earlier pointers are in use.
TEST(NodeArenaTest, NodesKeepTheirAddressesAsTheArenaGrows) {
  auto arena = NodeArena::Create();
  Node* root = arena->Add(Node{.Name = "."});
  std::vector<Node*> added;
  for (int i = 0; i < 5000; ++i) {
    added.push_back(
        arena->AddChild(root, Node{.Name = "entry-with-a-long-name-" + std::to_string(i)}));
  }
  EXPECT_EQ(arena->size(), 5001u);
  NodeList copy = root->Children;
  // The list has grown to a capacity of 8192 and is cut to 5000, which moves it to a new block.
  // The copy has its own block and must still hold the same pointers.
  root->Children.shrink_to_fit();
  ASSERT_EQ(copy.size(), 5000u);
  EXPECT_TRUE(std::equal(copy.begin(), copy.end(), root->Children.begin(), root->Children.end()));
  NodeList moved = std::move(copy);
  EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): left empty on purpose
  EXPECT_EQ(moved.size(), 5000u);
  for (int i = 0; i < 5000; ++i) {
    ASSERT_EQ(added[i], root->Children[i]);
    // Path reads the root through Parent, so this also checks that the first node added has stayed
    // where it was.
    EXPECT_EQ(added[i]->Path(), "./entry-with-a-long-name-" + std::to_string(i));
  }
}

}  // namespace
}  // namespace tree
