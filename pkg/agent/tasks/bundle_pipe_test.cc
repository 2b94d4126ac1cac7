/*
 * Feeds file changes and data blocks through createBundlePipe and checks the send requests that
 * come out. A test adds nodes to an arena, turns them into ReadItems, and lets a second thread
 * push these into a ReadQueue while the test's own thread receives bundles. Each bundle is looked
 * at from two sides: Serialized, the request that goes to the storage, and Content, the changes
 * and blocks that the bundle commits. Wire and Committed turn these into short strings, so that an
 * expected order can be written down as text.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/agent/tasks/pipeline.h"
#include "pkg/agent/tasks/pipeline_testing.h"

namespace agent::tasks {
namespace {

using filesystem::FileType;
using testing::Bytes;
using testing::Consumers;

// Block offsets in these tests are multiples of this size, so offset / B is a block's index, the
// number printed by Wire and Committed.
constexpr int64_t B = tree::NODE_BLOCK_SIZE;

class BundlePipeTest : public ::testing::Test {
 protected:
  // The parent is a raw pointer, but the result is a counted reference, because changes and blocks
  // hold their node by shared_ptr.
  std::shared_ptr<tree::Node> Add(tree::Node* parent, std::string name, FileType type,
                                  uint64_t size) {
    tree::Node* n =
        arena_->AddChild(parent, tree::Node{.Name = std::move(name), .Type = type, .Size = size});
    return arena_->Ref(n);
  }
  std::shared_ptr<tree::Node> Add(std::string name, FileType type = FileType::FILE_FILE,
                                  uint64_t size = 0) {
    return Add(root_, std::move(name), type, size);
  }

  // Type and size are copied from the node at the time of the call, so a test that resizes a node
  // must do so first. A removal keeps an empty Attr.
  static ChangeEx Change(const std::shared_ptr<tree::Node>& n, tree::ChangeType type) {
    ChangeEx c{.Change = {.Type = type, .Node = n}};
    if (!tree::IsDeleted(type)) {
      c.Attr.Type = n->Type;
      c.Attr.Size = n->Size;
    }
    return c;
  }
  // The block's index seeds its data. The hash is taken before the data is moved into the result;
  // the other way round it would be the hash of an emptied string.
  static ReadBlock Block(const std::shared_ptr<tree::Node>& n, int64_t offset, size_t size) {
    std::string data = Bytes(size, static_cast<char>(offset / B));
    tree::Block b{.Node = n,
                  .Offset = offset,
                  .Size = static_cast<int32_t>(size),
                  .Hash = *tree::NodeHashOf(data)};
    return ReadBlock{.Block = b, .Data = std::move(data)};
  }
  // The items of a file with `blocks` blocks, the last one `last` bytes long.
  void AddFile(std::vector<ReadItem>& items, const std::shared_ptr<tree::Node>& n, int blocks) {
    items.emplace_back(Change(n, tree::NODE_ADDED));
    for (int i = 0; i < blocks; ++i) {
      // `blocks` must fit the node's size, since this subtraction is unsigned and would wrap. With
      // a size of 7 * B + 1 and 8 blocks, i = 7 leaves 1 byte, so the last block is 1 byte long.
      const uint64_t left = n->Size - static_cast<uint64_t>(i) * B;
      items.emplace_back(Block(n, i * B, std::min<uint64_t>(left, B)));
    }
  }

  // Runs the pipe from first item to end of output and returns the bundles in order of arrival.
  // Sending happens on its own thread, so that a full queue cannot hold up the test before it
  // starts to receive.
  std::vector<BundlePtr> Run(std::vector<ReadItem> items) {
    auto input = std::make_shared<ReadQueue>(kReadQueueSize);
    base::TaskGroup wg;
    auto out = createBundlePipe(base::Context(), wg, input, "agent", "key", "backup", "volume",
                                12345, consumers_.errs);
    std::thread feeder([&] {
      for (auto& item : items) EXPECT_TRUE(input->Send(base::Context(), std::move(item)).ok());
      // Ends the input. The pipe can then flush what it still holds and end its output, which is
      // what lets the Recv loop below finish.
      input->Close();
    });
    std::vector<BundlePtr> bundles;
    while (auto b = out->Recv()) bundles.push_back(*b);
    // The feeder uses `items` and `input` by reference, so it has to be joined before this
    // function returns.
    feeder.join();
    EXPECT_TRUE(wg.Wait().ok());
    // Checked for every test that uses Run: IDs count up from 0 without a gap, and each request,
    // not just the first, carries the identifiers and the size given to createBundlePipe.
    for (size_t i = 0; i < bundles.size(); ++i) {
      EXPECT_EQ(bundles[i]->ID, i);
      const auto& r = *bundles[i]->Serialized;
      EXPECT_EQ(r.backup_uuid(), "backup");
      EXPECT_EQ(r.volume_uuid(), "volume");
      EXPECT_EQ(r.key(), "key");
      EXPECT_EQ(r.asset_uuid(), "agent");
      EXPECT_EQ(r.backup_size_max(), 12345u);
    }
    return bundles;
  }

  // "F" for a header, "D<offset/B>" for a block; "C<name>" and "B<name>@<offset/B>" for Content.
  static std::string Wire(const Bundle& b) {
    std::string s;
    for (const auto& c : b.Serialized->content()) {
      s += c.has_file() ? "F" + c.file().name() + " "
                        : "D" + std::to_string(c.data().offset() / B) + " ";
    }
    return s;
  }
  static std::string Committed(const Bundle& b) {
    std::string s;
    for (const auto& item : b.Content) {
      if (const auto* c = std::get_if<tree::Change>(&item)) s += "C" + c->Node->Name.str() + " ";
      if (const auto* k = std::get_if<tree::Block>(&item)) {
        s += "B" + k->Node->Name.str() + "@" + std::to_string(k->Offset / B) + " ";
      }
    }
    return s;
  }

  // Must stay declared before root_, whose initialiser already uses the arena.
  std::shared_ptr<tree::NodeArena> arena_ = tree::NodeArena::Create();
  tree::Node* root_ = arena_->Add(tree::Node{.Name = ".", .Type = FileType::FILE_DIRECTORY});
  Consumers consumers_;
};

// Seven full blocks fit under the cap together with the header, the eighth does not. D7 therefore
// opens a second request, which has to begin with f's header again to be readable on its own.
TEST_F(BundlePipeTest, EightFullBlocksSplitWithTheHeaderRepeated) {
  auto f = Add("f", FileType::FILE_FILE, 8 * B);
  std::vector<ReadItem> items;
  AddFile(items, f, 8);
  std::vector<BundlePtr> bundles = Run(std::move(items));
  ASSERT_EQ(bundles.size(), 2u);
  EXPECT_EQ(Wire(*bundles[0]), "Ff D0 D1 D2 D3 D4 D5 D6 ");
  EXPECT_EQ(Wire(*bundles[1]), "Ff D7 ");
  // Comparing the encoded bytes shows that the repeated header equals the first one in every
  // field, not just in name.
  EXPECT_EQ(bundles[1]->Serialized->content(0).file().SerializeAsString(),
            bundles[0]->Serialized->content(0).file().SerializeAsString());
  // The change follows its last block, so it commits with the second bundle (final flush).
  EXPECT_EQ(Committed(*bundles[0]), "Bf@0 Bf@1 Bf@2 Bf@3 Bf@4 Bf@5 Bf@6 ");
  EXPECT_EQ(Committed(*bundles[1]), "Bf@7 Cf ");
  EXPECT_EQ(bundles[1]->Files, std::vector{f}) << "the repeated header's file is listed";
}

// A file spanning several bundles repeats its header in each; the consumer drops every bundle as
// soon as it has it, so a header remembered from an earlier request must not be read after it.
TEST_F(BundlePipeTest, HeaderRepeatedAfterEarlierBundlesWereDropped) {
  // At seven full blocks a bundle, 30 blocks make five bundles (7, 7, 7, 7, 2), so the header is
  // repeated several times after earlier bundles are gone.
  auto f = Add("f", FileType::FILE_FILE, 30 * B);
  std::vector<ReadItem> items;
  AddFile(items, f, 30);
  // Run is no use here: it keeps all bundles alive until the end, which would hide a header read
  // after its bundle was freed.
  auto input = std::make_shared<ReadQueue>(kReadQueueSize);
  base::TaskGroup wg;
  auto out = createBundlePipe(base::Context(), wg, input, "agent", "key", "backup", "volume", 12345,
                              consumers_.errs);
  std::thread feeder([&] {
    for (auto& item : items) EXPECT_TRUE(input->Send(base::Context(), std::move(item)).ok());
    input->Close();
  });
  std::vector<std::string> wires;
  while (auto b = out->Recv()) wires.push_back(Wire(**b));  // the bundle goes away here
  feeder.join();
  EXPECT_TRUE(wg.Wait().ok());
  ASSERT_GE(wires.size(), 4u);
  // rfind with position 0 can match only at the very start, so this is a prefix test: a header
  // first, then a block straight after it.
  for (const std::string& w : wires) EXPECT_EQ(w.rfind("Ff D", 0), 0u) << w;
}

TEST_F(BundlePipeTest, CountedContentOfExactlyTheCapStaysOneBundle) {
  // A header and seven full blocks, then a last block sized so that the counted total is exactly
  // the cap; the next header must open a new bundle.
  auto probe = Add("f", FileType::FILE_FILE, 0);
  // The running total of encoded sizes, starting with the header. The final file size is not known
  // yet, so 7 * B + 1 stands in for it; the assertion further down confirms that this did not
  // change the header's length.
  uint64_t total =
      internal::MakeFileHeader("./f", tree::NODE_ADDED,
                               filesystem::FileInfo{.Type = FileType::FILE_FILE, .Size = 7 * B + 1})
          .ByteSizeLong();
  datatransport::Block wire;
  for (int i = 0; i < 7; ++i) {
    wire.set_offset(i * B);
    wire.set_data(std::string(B, 'x'));
    total += wire.ByteSizeLong();
  }
  wire.set_offset(7 * B);
  // Starts with all the room that is left, as if the last block had no framing. Each step then
  // takes one byte of data away until the offset, the field tags and the length prefix fit in as
  // well.
  size_t last = SEND_BUNDLE_SIZE - total;
  for (;; --last) {
    wire.set_data(std::string(last, 'x'));
    if (total + wire.ByteSizeLong() == SEND_BUNDLE_SIZE) break;
  }
  // The header's size field must match the probe's, so size the node before building its items.
  probe->Size = 7 * B + last;
  uint64_t check = internal::MakeFileHeader(
                       "./f", tree::NODE_ADDED,
                       filesystem::FileInfo{.Type = FileType::FILE_FILE, .Size = probe->Size})
                       .ByteSizeLong();
  // A larger number can take more bytes to encode. If the real size made the header longer than
  // the one counted in `total`, the sum would miss the cap and the test would no longer probe the
  // exact limit.
  ASSERT_EQ(check, internal::MakeFileHeader(
                       "./f", tree::NODE_ADDED,
                       filesystem::FileInfo{.Type = FileType::FILE_FILE, .Size = 7 * B + 1})
                       .ByteSizeLong());
  std::vector<ReadItem> items;
  AddFile(items, probe, 8);
  // An empty file, so its header alone is what no longer fits into the first bundle.
  items.emplace_back(Change(Add("g"), tree::NODE_ADDED));
  std::vector<BundlePtr> bundles = Run(std::move(items));
  ASSERT_EQ(bundles.size(), 2u);
  EXPECT_EQ(Wire(*bundles[0]), "Ff D0 D1 D2 D3 D4 D5 D6 D7 ");
  EXPECT_EQ(Wire(*bundles[1]), "Fg ");
  // Only the file and block messages are summed, without the framing around each content entry or
  // the request's own fields. The cap applies to this sum, so the whole encoded request is
  // somewhat larger.
  uint64_t counted = 0;
  for (const auto& c : bundles[0]->Serialized->content()) {
    counted += c.has_file() ? c.file().ByteSizeLong() : c.data().ByteSizeLong();
  }
  EXPECT_EQ(counted, SEND_BUNDLE_SIZE);
  EXPECT_EQ(Committed(*bundles[1]), "Cf Cg ") << "f is committed when g arrives, in g's bundle";
}

// One bundle with five kinds of change: an attribute change, an added link, a removal, a directory
// with changed contents, and the root itself.
TEST_F(BundlePipeTest, HeadersFollowTheChangeAndTheEntry) {
  auto etc = Add("etc", FileType::FILE_DIRECTORY, 4096);
  auto passwd = Add(etc.get(), "passwd", FileType::FILE_FILE, 10);
  auto notes = Add("notes.txt", FileType::FILE_SYMLINK, 5);
  auto gone = Add(etc.get(), "gone", FileType::FILE_DIRECTORY, 0);
  auto root = arena_->Ref(root_);

  // Time and attribute values all differ, so that two fields filled the wrong way round, such as
  // mtime and atime, would show up below.
  ChangeEx p = Change(passwd, tree::NODE_ATTR_CHANGED);
  p.Attr.Mode = 0644;
  p.Attr.ModTime = 11;
  p.Attr.AccessTime = 12;
  p.Attr.Attrs = filesystem::MakeAttrs(1, 2);
  p.Attr.ACL = "acl";
  p.Attr.XAttrs = {{"user.a", "1"}};
  ChangeEx n = Change(notes, tree::NODE_ADDED);
  n.Attr.Link = "target";
  n.Attr.IsRemote = true;
  std::vector<ReadItem> items;
  items.emplace_back(std::move(p));
  items.emplace_back(std::move(n));
  items.emplace_back(Change(gone, tree::NODE_REMOVED));
  items.emplace_back(Change(etc, tree::NODE_DATA_CHANGED));  // contents only: a header all the same
  items.emplace_back(Change(root, tree::NODE_DATA_CHANGED | tree::NODE_ATTR_CHANGED));
  std::vector<BundlePtr> bundles = Run(std::move(items));
  ASSERT_EQ(bundles.size(), 1u);
  EXPECT_EQ(Committed(*bundles[0]), "Cpasswd Cnotes.txt Cgone Cetc C. ");
  const auto& c = bundles[0]->Serialized->content();
  ASSERT_EQ(c.size(), 5);

  // The path is that of the parent folder, with "." for the root: etc/passwd has the path "etc",
  // while notes.txt has ".". The root has "." as both name and path. The removed directory is
  // expected as REGULAR because a removal sets no type and this is the field's default.
  struct Case {
    std::string name, path;
    datatransport::FileType type;
    bool deleted;
  } cases[] = {{"passwd", "etc", datatransport::REGULAR, false},
               {"notes.txt", ".", datatransport::SYMLINK, false},
               {"gone", "etc", datatransport::REGULAR, true},
               {"etc", ".", datatransport::DIRECTORY, false},
               {".", ".", datatransport::DIRECTORY, false}};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(cases[i].name);
    const datatransport::File& f = c[i].file();
    EXPECT_EQ(f.name(), cases[i].name);
    EXPECT_EQ(f.path(), cases[i].path);
    EXPECT_EQ(f.type(), cases[i].type);
    EXPECT_EQ(f.isdeleted(), cases[i].deleted);
    EXPECT_TRUE(f.isnormalizedpath());
    EXPECT_FALSE(f.isrelativepath());
    EXPECT_EQ(f.syn(), 0u);
    EXPECT_EQ(f.ctime(), 0);
  }
  const datatransport::File& pf = c[0].file();
  EXPECT_EQ(pf.size(), 10u);
  EXPECT_EQ(pf.mode(), 0644u);
  EXPECT_EQ(pf.mtime(), 11);
  EXPECT_EQ(pf.atime(), 12);
  EXPECT_EQ(pf.attributes(), filesystem::MakeAttrs(1, 2));
  EXPECT_EQ(pf.acl(), "acl");
  EXPECT_EQ(pf.xattrs().at("user.a"), "1");
  EXPECT_EQ(c[1].file().link(), "target");
  EXPECT_TRUE(c[1].file().isremote());
  datatransport::File removal;
  // Built by hand with only the four fields a removal may set. Comparing encoded bytes also
  // catches a stray field that no check above names.
  removal.set_name("gone");
  removal.set_path("etc");
  removal.set_isdeleted(true);
  removal.set_isnormalizedpath(true);
  EXPECT_EQ(c[2].file().SerializeAsString(), removal.SerializeAsString())
      << "a removal carries nothing but its place";
  EXPECT_TRUE(consumers_.Errors().empty());
}

// The bytes 0xFF and 0xFE never occur in valid UTF-8. The two neighbours become one marker,
// {0xFFFE}, instead of one each, and the warning shows the cleaned name with its path.
TEST_F(BundlePipeTest, InvalidUTF8PathIsSanitisedWithOneWarning) {
  auto bad = Add("bad\xff\xfe");
  std::vector<ReadItem> items;
  items.emplace_back(Change(bad, tree::NODE_ADDED));
  std::vector<BundlePtr> bundles = Run(std::move(items));
  ASSERT_EQ(bundles.size(), 1u);
  EXPECT_EQ(bundles[0]->Serialized->content(0).file().name(), "bad{0xFFFE}");
  consumers_.Stop();
  EXPECT_EQ(consumers_.Errors(),
            std::vector<std::string>{"W file has invalid UTF-8 characters - ./bad{0xFFFE}"});
}

// Closing the queue without an item must not make the final flush emit an empty bundle.
TEST_F(BundlePipeTest, EmptyInputHandsOverNothing) { EXPECT_TRUE(Run({}).empty()); }

// Over a mixed stream: no request holds a block without its own file's header before it, every
// bundle keeps to the cap, and every change is committed once, never before its last block.
TEST_F(BundlePipeTest, EveryRequestKeepsItsBlocksWithTheirHeader) {
  std::vector<ReadItem> items;
  std::map<std::string, int> blocks_of;
  for (int i = 0; i < 40; ++i) {
    // As 7 and 11 have no common factor, the counts run through all of 0 to 10 before repeating:
    // 0, 7, 3, 10, 6 and so on. Empty files, small files and files too big for one bundle thus
    // follow each other.
    const int blocks = (i * 7) % 11;
    // The part after the full blocks, 1 + (i * 997) % B, lies between 1 and B. The last block is
    // therefore never empty or oversized, and the size needs exactly `blocks` blocks.
    const uint64_t size = blocks == 0 ? 0 : (blocks - 1) * B + 1 + (i * 997) % B;
    auto n = Add("f" + std::to_string(i), FileType::FILE_FILE, size);
    AddFile(items, n, blocks);
    blocks_of[n->Name.str()] = blocks;
    if (i % 5 == 0)
      items.emplace_back(
          Change(Add("d" + std::to_string(i), FileType::FILE_DIRECTORY), tree::NODE_DATA_CHANGED));
  }
  std::vector<BundlePtr> bundles = Run(std::move(items));
  ASSERT_GT(bundles.size(), 5u);

  std::map<std::string, size_t> change_bundle, last_block_bundle, first_header_bundle;
  std::string previous_header;
  for (size_t id = 0; id < bundles.size(); ++id) {
    datatransport::SendFilesRequest req;
    // Parsing the encoded bytes checks what a receiver would read, independent of any memory the
    // bundle still refers to.
    ASSERT_TRUE(req.ParseFromString(bundles[id]->Serialized->SerializeAsString()));
    // Reset for each bundle, because a header in an earlier request does not count for blocks in
    // this one.
    std::string current;
    uint64_t counted = 0;
    for (int i = 0; i < req.content_size(); ++i) {
      const auto& c = req.content(i);
      if (c.has_file()) {
        // A header repeated at the front of a bundle is left out of the count, so such a bundle
        // may pass the cap by that header's length.
        const bool repeated = i == 0 && c.file().name() == previous_header;
        current = c.file().name();
        first_header_bundle.try_emplace(current, id);
        if (!repeated) counted += c.file().ByteSizeLong();
      } else {
        ASSERT_FALSE(current.empty()) << "bundle " << id << " has a block before any header";
        counted += c.data().ByteSizeLong();
      }
    }
    previous_header = current;
    EXPECT_LE(counted, SEND_BUNDLE_SIZE) << "bundle " << id;
    for (const auto& item : bundles[id]->Content) {
      if (const auto* c = std::get_if<tree::Change>(&item)) {
        // emplace reports false for a name that is already there, so a change committed twice
        // fails here.
        EXPECT_TRUE(change_bundle.emplace(c->Node->Name, id).second) << c->Node->Name;
      } else {
        // Overwritten for each block; as IDs ascend, the last bundle holding a block of the file
        // remains.
        last_block_bundle[std::get<tree::Block>(item).Node->Name.str()] = id;
      }
    }
  }
  // Every data block's nearest header is its own file's: the blocks of each request, read with the
  // storage's rule, cover each file exactly.
  std::map<std::string, testing::StoredEntry> model = [&] {
    std::vector<datatransport::SendFilesRequest> reqs;
    for (const auto& b : bundles) reqs.push_back(*b->Serialized);
    return testing::StorageModel(reqs);
  }();
  for (const auto& [name, blocks] : blocks_of) {
    SCOPED_TRACE(name);
    // A block that followed another file's header would be stored under that file, leaving this
    // count too low.
    EXPECT_EQ(model["./" + name].offsets.size(), static_cast<size_t>(blocks));
    ASSERT_TRUE(change_bundle.contains(name));
    EXPECT_LE(first_header_bundle[name], change_bundle[name]);
    if (blocks > 0) {
      // Equal IDs are fine: a change may share the bundle of its last block, but must not come in
      // an earlier one.
      EXPECT_GE(change_bundle[name], last_block_bundle[name]);
    }
  }
  // The 8 are the directories added at i = 0, 5, ... 35, which have no entry in blocks_of.
  EXPECT_EQ(change_bundle.size(), blocks_of.size() + 8);
}

}  // namespace
}  // namespace agent::tasks
