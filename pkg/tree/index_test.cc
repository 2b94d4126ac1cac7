/*
 * Runs the tracking index against real files in temporary directories. Most tests open it through
 * its public function and check what the operations return. Others open the same database file
 * directly, either to fill a schema of an earlier version before the index migrates it, or to read
 * columns that the index does not expose. The remaining ones plant links, foreign folders or
 * damaged data and expect the open to fail, or end a context during a transaction. Two tests
 * change file owners and are skipped unless run as root.
 */
#include "pkg/tree/index.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pkg/sinkkit/config.h"
#include "pkg/sinkkit/sqlite.h"
#include "testing/util/temp_dir.h"

namespace tree {
namespace {

using filesystem::FileType;
using sinkkit::Args;
using sinkkit::Blob;

// H and B make the same 16 repeated bytes, once as a hash and once as a query argument, so a value
// inserted with B('x') reads back through the index as H('x').
NodeHash H(char c) { return NodeHashFromBytes(std::string(16, c)); }
Blob B(char c) { return Blob(std::string(16, c)); }

std::string Upper(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

// Feeds the parts to one hash in the given order, so the order of the list is part of what a test
// expects. The result is in upper case; tests lower it before comparing it with GetTreeStamp.
std::string Md5Hex(const std::vector<std::string>& parts) {
  NodeHashFunc h;
  for (const auto& p : parts) h.Write(p);
  return Upper(HashHex(*h.Sum()));
}

// A failure is recorded but does not stop the test, so callers check the result for null before
// using it.
std::unique_ptr<VolumeTreeIndex> Open(const std::string& mount, bool ro = false) {
  auto idx = CreateSQLiteVolumeTreeIndex(mount, ro);
  EXPECT_TRUE(idx.ok()) << idx.status().message();
  return idx.ok() ? std::move(*idx) : nullptr;
}

// A database at an earlier schema version: the first `n` scripts applied.
std::unique_ptr<sinkkit::SQLDatabase> OpenAtVersion(const std::string& mount, size_t n) {
  // The database below is opened by its full path, and the folder has to exist for that.
  EXPECT_TRUE(CreateTreeDataFolder(mount).ok());
  // n must not exceed the number of scripts; 0 gives a database to which no script has been
  // applied.
  std::vector<std::string> scripts(TrackingIndexMigrations().begin(),
                                   TrackingIndexMigrations().begin() + n);
  auto db = sinkkit::CreateSQLiteDatabase(GetTrackingIndexPath(mount), scripts);
  EXPECT_TRUE(db.ok()) << db.status().message();
  return db.ok() ? std::move(*db) : nullptr;
}

void Exec(sinkkit::SQLDatabase& db, std::string_view q, const Args& args = {}) {
  // The assertion leaves only this helper. The calling test goes on after a failed statement,
  // though it is marked as failed.
  auto r = db.Exec(q, args);
  ASSERT_TRUE(r.ok()) << q << ": " << r.status().message();
}

// Returns the schema as text, one line for each object and the version at the end, so two
// databases can be compared as strings. Opening read-only with no scripts leaves the file at the
// version it has.
std::string Schema(const std::string& mount) {
  auto db = sinkkit::CreateSQLiteDatabase(GetTrackingIndexPath(mount), {},
                                          {sinkkit::WithReadOnlyDatabase()});
  EXPECT_TRUE(db.ok());
  std::string out;
  // SQLite keeps no SQL text for the indexes it makes by itself; coalesce turns that NULL into
  // text that can be scanned into a string.
  auto rows = (*db)->Query(
      "SELECT type, name, tbl_name, coalesce(sql, '') FROM sqlite_master ORDER BY name");
  EXPECT_TRUE(rows.ok());
  while (rows->Next()) {
    std::string a, b, c, d;
    EXPECT_TRUE(rows->Scan(&a, &b, &c, &d).ok());
    out += a + "|" + b + "|" + c + "|" + d + "\n";
  }
  int64_t version = 0;
  EXPECT_TRUE(
      (*db)->QueryRow("SELECT value FROM version WHERE key = 'version'").Scan(&version).ok());
  out += "version " + std::to_string(version);
  (void)(*db)->Close();
  return out;
}

// The optional fields tell NULL from a stored value. For the hash this matters: the migrations
// clear a hash to NULL, which is not the same as zero bytes.
struct Row {
  int64_t id;
  std::optional<int64_t> parent;
  std::string name;
  int64_t type;
  std::optional<std::string> data;
};

// Reads over a second, read-only connection and sorts by id, so tests can address the rows by
// position.
std::vector<Row> Rows(VolumeTreeIndex& idx, const std::string& mount) {
  auto db = sinkkit::CreateSQLiteDatabase(GetTrackingIndexPath(mount), {},
                                          {sinkkit::WithReadOnlyDatabase()});
  EXPECT_TRUE(db.ok());
  std::vector<Row> out;
  auto rows = (*db)->Query("SELECT id, parent_id, name, type, data_hash FROM tree ORDER BY id");
  EXPECT_TRUE(rows.ok());
  while (rows->Next()) {
    Row r;
    std::optional<Blob> data;
    EXPECT_TRUE(rows->Scan(&r.id, &r.parent, &r.name, &r.type, &data).ok());
    if (data) r.data = data->bytes;
    out.push_back(r);
  }
  (void)(*db)->Close();
  return out;
}

TEST(TrackingIndexTest, NewIndex) {
  testing_util::TempDir dir;
  const std::string mount = dir.path().string();
  auto idx = Open(mount);
  ASSERT_NE(idx, nullptr);

  struct stat st;
  ASSERT_EQ(::lstat((mount + "/.orvel").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);  // the index lists every name on the volume
  EXPECT_EQ(*idx->GetTreeStamp(), "00000000-0000-0000-0000-ffffffffffff");
  EXPECT_TRUE(base::Is(idx->GetVolumeID().status(), sinkkit::kErrConfigNoValue));
  // Opening creates the schema but no root node.
  EXPECT_FALSE(idx->GetNode(nullptr, ".")->has_value());
  // Closed before Schema opens the same file on a connection of its own.
  ASSERT_TRUE(idx->Close().ok());
  // This is the number of migration scripts applied, so it changes when a script is added.
  EXPECT_NE(Schema(mount).find("version 12"), std::string::npos);

  // Settings round-trip; a stamp stored in upper case reads in lower case.
  idx = Open(mount);
  ASSERT_TRUE(idx->SetTreeStamp("ABCDEF00-1111-2222-3333-444455556666").ok());
  ASSERT_TRUE(idx->SetVolumeID("vol-1").ok());
  EXPECT_EQ(*idx->GetTreeStamp(), "abcdef00-1111-2222-3333-444455556666");
  EXPECT_EQ(*idx->GetVolumeID(), "vol-1");
}

TEST(TrackingIndexTest, ReadOnlyOnMissingIndexCreatesNothing) {
  testing_util::TempDir dir;
  auto idx = CreateSQLiteVolumeTreeIndex(dir.path().string(), true);
  ASSERT_FALSE(idx.ok());
  // Comes from the look at the database file, which precedes the work on the folder; that is also
  // why no folder is left behind.
  EXPECT_TRUE(base::Is(idx.status(), base::kNotFound)) << idx.status().message();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".orvel"));

  // Once written, it opens read-only and refuses writes.
  ASSERT_NE(Open(dir.path().string()), nullptr);
  auto ro = Open(dir.path().string(), true);
  ASSERT_NE(ro, nullptr);
  EXPECT_EQ(*ro->GetTreeStamp(), kDefaultTreeStamp);
  // Reading gives the default stamp, but a write must fail and not be dropped silently.
  EXPECT_FALSE(ro->SetVolumeID("x").ok());
}

TEST(TrackingIndexTest, HiddenFolderOnARootVolumeMustBeRootsOwnRealDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create folders of other owners";
  testing_util::TempDir dir;
  const std::string mount = dir.path().string();
  const std::string folder = mount + "/.orvel";
  const std::string elsewhere = dir.Path("elsewhere");
  std::filesystem::create_directory(elsewhere);

  // A link planted by a user who can write the volume's root.
  ASSERT_EQ(::symlink(elsewhere.c_str(), folder.c_str()), 0);
  // Creating the folder finds the name taken, which is tolerated, and the open that follows
  // refuses the link. Nothing may appear in the directory it points to.
  auto idx = CreateSQLiteVolumeTreeIndex(mount, false);
  ASSERT_FALSE(idx.ok());
  EXPECT_NE(idx.status().message().find("failed to create tree data directory"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(elsewhere + "/tracking.sqlite"));
  ASSERT_EQ(::unlink(folder.c_str()), 0);

  // A folder of another user.
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  // The test runs as root, so the top folder is root's, and user 1000 is neither root nor its
  // owner.
  ASSERT_EQ(::chown(folder.c_str(), 1000, 1000), 0);
  idx = CreateSQLiteVolumeTreeIndex(mount, false);
  ASSERT_FALSE(idx.ok());
  EXPECT_TRUE(base::Is(idx.status(), base::kPermissionDenied));
  EXPECT_FALSE(std::filesystem::exists(folder + "/tracking.sqlite"));

  // A folder of root's that others could read is narrowed to root alone.
  ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  // The folder is root's again, so it is accepted, and its mode 0755 loses the bits for group and
  // others.
  ASSERT_TRUE(CreateSQLiteVolumeTreeIndex(mount, false).ok());
  struct stat st;
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A plain file.
  std::filesystem::remove_all(folder);
  // Takes the folder's name with a regular file, which cannot be opened as a directory.
  dir.WriteFile(".orvel", "x");
  EXPECT_FALSE(CreateSQLiteVolumeTreeIndex(mount, false).ok());
}

// A volume whose top folder belongs to a user (a vfat volume mounted for them, their own disk):
// a hidden folder of theirs is used, while links planted as the folder or as any of the index's
// files are refused and nothing is written where they point.
TEST(TrackingIndexTest, VolumeOfAUserIsIndexedButPlantedLinksAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create folders of other owners";
  testing_util::TempDir dir;
  const std::string mount = dir.Path("volume");
  const std::string folder = mount + "/.orvel";
  const std::string elsewhere = dir.Path("elsewhere");
  std::filesystem::create_directories(elsewhere);
  const std::string victim = dir.WriteFile("elsewhere/victim", "keep");
  ASSERT_EQ(::mkdir(mount.c_str(), 0755), 0);
  // The folder below gets the same owner as the volume's top. That match is what makes it
  // acceptable although the test itself runs as root.
  ASSERT_EQ(::chown(mount.c_str(), 1000, 1000), 0);
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(::chown(folder.c_str(), 1000, 1000), 0);

  auto idx = Open(mount);
  ASSERT_NE(idx, nullptr);
  ASSERT_TRUE(idx->SetVolumeID("vol-1").ok());
  ASSERT_TRUE(idx->Close().ok());
  // Reopened read-only to show that the value was written and that a user's folder is accepted in
  // this mode too.
  idx = Open(mount, true);
  ASSERT_NE(idx, nullptr);
  EXPECT_EQ(*idx->GetVolumeID(), "vol-1");
  ASSERT_TRUE(idx->Close().ok());

  // Each file is replaced in turn. The rename must succeed, so the test also relies on the -wal
  // and -shm files still being there after the closes above.
  for (const char* name : {"tracking.sqlite", "tracking.sqlite-wal", "tracking.sqlite-shm"}) {
    SCOPED_TRACE(name);
    const std::string planted = folder + "/" + name;
    // The kept copy has a name that the check of the index files does not look at, so only the
    // planted link can cause the refusal.
    const std::string kept = planted + ".kept";
    ASSERT_EQ(::rename(planted.c_str(), kept.c_str()), 0);
    ASSERT_EQ(::symlink(victim.c_str(), planted.c_str()), 0);
    // In read-only mode the first look at the path does not follow links, so the planted database
    // link counts as present and is refused for what it is, not reported as missing.
    for (bool read_only : {false, true}) {
      auto refused = CreateSQLiteVolumeTreeIndex(mount, read_only);
      ASSERT_FALSE(refused.ok());
      EXPECT_TRUE(base::Is(refused.status(), base::kPermissionDenied))
          << refused.status().message();
    }
    ASSERT_EQ(::unlink(planted.c_str()), 0);
    // Puts the real file back, so the next round again has just one link in the folder.
    ASSERT_EQ(::rename(kept.c_str(), planted.c_str()), 0);
  }

  // The hidden folder itself as a link, to a folder of the user's and to one of root's.
  std::filesystem::rename(folder, mount + "/old");
  // The target belongs to root and would pass the check of the owner, so the refusal shows that
  // the link itself is not accepted.
  ASSERT_EQ(::symlink(elsewhere.c_str(), folder.c_str()), 0);
  auto refused = CreateSQLiteVolumeTreeIndex(mount, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(base::Is(refused.status(), base::kPermissionDenied)) << refused.status().message();

  // A folder of a third owner.
  ASSERT_EQ(::unlink(folder.c_str()), 0);
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  // User 1001 is neither root nor the owner of the top folder, which is 1000.
  ASSERT_EQ(::chown(folder.c_str(), 1001, 1001), 0);
  EXPECT_FALSE(CreateSQLiteVolumeTreeIndex(mount, false).ok());

  // The file the links pointed to is unchanged, and the listing below shows that nothing was
  // created beside it.
  EXPECT_EQ(testing_util::TempDir::ReadFile(victim), "keep");
  std::vector<std::string> outside;
  for (const auto& e : std::filesystem::directory_iterator(elsewhere)) {
    outside.push_back(e.path().filename().string());
  }
  EXPECT_EQ(outside, std::vector<std::string>{"victim"});
}

TEST(TrackingIndexTest, NodesBlocksAndCascade) {
  testing_util::TempDir dir;
  auto idx = Open(dir.path().string());
  ASSERT_NE(idx, nullptr);
  auto arena = NodeArena::Create();
  Node* root = arena->Add(Node{.Name = ".", .Type = FileType::FILE_DIRECTORY, .AttrHash = H('r')});
  Node* etc = arena->AddChild(root, Node{.Name = "etc", .Type = FileType::FILE_DIRECTORY});
  Node* f = arena->AddChild(etc, Node{.Name = "f", .Type = FileType::FILE_FILE, .Size = 300000});
  // Parents come first, because each insert stores the ID that the parent got from its own insert.
  for (Node* n : {root, etc, f}) ASSERT_TRUE(idx->CreateNode(*n).ok());
  EXPECT_GT(f->ID, etc->ID);

  auto got = idx->GetNode(nullptr, ".");
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->ID, root->ID);
  EXPECT_EQ((*got)->AttrHash, H('r'));
  EXPECT_EQ((*got)->DataHash, InvalidNodeHash);  // stored as zeros
  got = idx->GetNode(root, "etc");
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->ID, etc->ID);
  EXPECT_EQ((*got)->Type, FileType::FILE_DIRECTORY);
  // GetNode looks one level down only; "f" lies below "etc", so asking the root for it finds
  // nothing.
  EXPECT_FALSE(idx->GetNode(root, "f")->has_value());  // not at that level

  // Blocks: replace, compare, truncate, delete.
  const std::shared_ptr<Node> fref = arena->Ref(f);
  Block b0{.Node = fref, .Offset = 0}, b1{.Node = fref, .Offset = NODE_BLOCK_SIZE};
  ASSERT_TRUE(idx->SetBlock(b0, H('a')).ok());
  // The same node and offset again: the second hash must take the place of the first, not fail or
  // add a row.
  ASSERT_TRUE(idx->SetBlock(b0, H('b')).ok());  // replaces
  ASSERT_TRUE(idx->SetBlock(b1, H('c')).ok());
  EXPECT_EQ((*idx->GetBlock(fref, 0))->Hash, H('b'));
  // An offset without a row gives an empty optional and not an error.
  EXPECT_FALSE(idx->GetBlock(fref, 2 * NODE_BLOCK_SIZE)->has_value());
  f->Size = 1000;  // shrunk below the second block
  // The size of 1000 lies between the two offsets, so the block at 0 stays and the second one
  // goes.
  ASSERT_TRUE(idx->TruncateBlocks(*f).ok());
  EXPECT_FALSE(idx->GetBlock(fref, NODE_BLOCK_SIZE)->has_value());
  ASSERT_TRUE(idx->TruncateBlocks(*f).ok());  // nothing left to truncate: still fine
  // The block at 0 is still stored, so this call has a row to delete. The next one has none and
  // reports that, where TruncateBlocks gives OK.
  ASSERT_TRUE(idx->DeleteBlocks(*f).ok());
  EXPECT_TRUE(base::Is(idx->DeleteBlocks(*f), sinkkit::kErrNoRows));

  // Updates of a missing row report no rows.
  Node ghost{.ID = 9999};
  EXPECT_TRUE(base::Is(idx->UpdateNodeDataHash(ghost, H('x')), sinkkit::kErrNoRows));
  EXPECT_TRUE(base::Is(idx->UpdateNodeAttrHash(ghost, H('x')), sinkkit::kErrNoRows));
  EXPECT_TRUE(base::Is(idx->DeleteNode(ghost), sinkkit::kErrNoRows));

  // Deleting a directory takes everything below it with its blocks.
  ASSERT_TRUE(idx->SetBlock(b0, H('d')).ok());
  ASSERT_TRUE(idx->DeleteNode(*etc).ok());
  // The nodes in memory still hold their old IDs, which is why they can be used to ask for rows
  // that are gone.
  EXPECT_FALSE(idx->GetNode(etc, "f")->has_value());
  EXPECT_FALSE(idx->GetBlock(fref, 0)->has_value());
  // The cascade runs downwards only; the parent of the deleted folder stays.
  EXPECT_TRUE(idx->GetNode(nullptr, ".")->has_value());
}

TEST(TrackingIndexTest, TransactionWaitingForTheWriteLockEndsWithItsContext) {
  testing_util::TempDir dir;
  auto idx = Open(dir.path().string());
  ASSERT_NE(idx, nullptr);
  // "holding" tells the test that the first transaction has the write lock, and "release" lets
  // that transaction finish.
  std::promise<void> holding, release;
  std::thread holder([&, released = release.get_future()] {
    EXPECT_TRUE(idx->WithTransaction([&](VolumeTreeIndexRepository&) {
                     holding.set_value();
                     released.wait();
                     return base::OkStatus();
                   })
                    .ok());
  });
  // The second transaction must not start before the first is inside its action, or it could get
  // the lock itself.
  holding.get_future().wait();

  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::atomic<bool> ran{false};
  auto waiter = std::async(std::launch::async, [&, ctx = ctx] {
    return idx->WithTransaction(ctx, [&](VolumeTreeIndexRepository&) {
      ran = true;
      return base::OkStatus();
    });
  });
  // The context may end before the second transaction asks for the lock or while it waits; both
  // have to give the same result.
  cancel();
  // Checked while the lock is still held. If it were released first, the wait could end for that
  // reason and not because of the context.
  const bool ended = waiter.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  release.set_value();
  // The thread is joined before the assertion, since a failing ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the process.
  holder.join();
  ASSERT_TRUE(ended) << "the waiting transaction did not see its context end";
  EXPECT_TRUE(base::Is(waiter.get(), base::kCanceled));
  EXPECT_FALSE(ran.load());
}

// The context ends while the transaction reads after its writes: the read is interrupted and the
// writes are rolled back.
TEST(TrackingIndexTest, CancelledTransactionLeavesNothingWritten) {
  testing_util::TempDir dir;
  auto idx = Open(dir.path().string());
  ASSERT_NE(idx, nullptr);
  auto arena = NodeArena::Create();
  Node* root = arena->Add(Node{.Name = ".", .Type = FileType::FILE_DIRECTORY});
  // Stored outside the transaction, so this row survives the rollback and can be asked for its
  // children at the end.
  ASSERT_TRUE(idx->CreateNode(*root).ok());

  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::promise<void> written;
  std::thread canceller([&, cancel = cancel] {
    written.get_future().wait();
    cancel();
  });
  int reads = 0;
  const base::Status s = idx->WithTransaction(ctx, [&](VolumeTreeIndexRepository& repo) {
    // Many rows make each read of the children long enough for the context to end in the middle of
    // one.
    for (int i = 0; i < 5000; ++i) {
      Node* n =
          arena->AddChild(root, Node{.Name = "f" + std::to_string(i), .Type = FileType::FILE_FILE});
      RETURN_IF_ERROR(repo.CreateNode(*n).status());
    }
    // Signalled only after the last insert, so the context ends when there are writes to roll
    // back.
    written.set_value();
    // Long reads until the context's end stops one (bounded, should it never).
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < give_up) {
      auto children = repo.GetNodeChildren(*root);
      // Passing the error out of the action is what makes the transaction roll back; swallowing it
      // could lead to a commit attempt.
      if (!children.ok()) return children.status();
      ++reads;
    }
    return base::OkStatus();
  });
  canceller.join();
  EXPECT_TRUE(base::Is(s, base::kCanceled)) << s.message() << " after " << reads << " reads";
  // Read through the index after the transaction has ended. The 5000 nodes exist in memory with
  // IDs, but none may have a row.
  auto left = idx->GetNodeChildren(*root);
  ASSERT_TRUE(left.ok()) << left.status().message();
  EXPECT_TRUE(left->empty());
}

TEST(TrackingIndexTest, ClosestParentUsesBytes) {
  testing_util::TempDir dir;
  auto idx = Open(dir.path().string());
  ASSERT_NE(idx, nullptr);
  auto arena = NodeArena::Create();
  Node* root = arena->Add(Node{.Name = ".", .Type = FileType::FILE_DIRECTORY});
  // Names that are not UTF-8, and one that is a byte-prefix of its sibling.
  Node* a = arena->AddChild(root, Node{.Name = "a\xff\x80", .Type = FileType::FILE_DIRECTORY});
  Node* a2 = arena->AddChild(root, Node{.Name = "a\xff", .Type = FileType::FILE_DIRECTORY});
  Node* b = arena->AddChild(a, Node{.Name = "\xc3(b", .Type = FileType::FILE_DIRECTORY});
  Node* c = arena->AddChild(b, Node{.Name = "c", .Type = FileType::FILE_FILE});

  auto cp = idx->GetNodeClosestParent(*c);
  ASSERT_TRUE(cp.ok());
  // Nothing is stored, so there is no node and the remainder is the full path.
  EXPECT_FALSE(cp->node.has_value());  // no root row yet
  EXPECT_EQ(cp->remainder, c->Path());

  // "b" and "c" are left out, so the walk has to stop at "a".
  for (Node* n : {root, a, a2}) ASSERT_TRUE(idx->CreateNode(*n).ok());
  cp = idx->GetNodeClosestParent(*c);
  ASSERT_TRUE(cp.ok()) << cp.status().message();
  ASSERT_TRUE(cp->node.has_value());
  // The sibling whose name lacks the last byte is stored as well; matching it by prefix or after
  // repairing the text would give the wrong ID.
  EXPECT_EQ(cp->node->ID, a->ID);
  EXPECT_EQ(cp->node->Name, a->Name);
  EXPECT_EQ(cp->remainder, "\xc3(b/c");

  for (Node* n : {b, c}) ASSERT_TRUE(idx->CreateNode(*n).ok());
  cp = idx->GetNodeClosestParent(*c);
  ASSERT_TRUE(cp.ok());
  EXPECT_EQ(cp->node->ID, c->ID);
  EXPECT_EQ(cp->remainder, "");
  // The root's own path leaves nothing to match, so the walk ends at its first row.
  cp = idx->GetNodeClosestParent(*root);
  EXPECT_EQ(cp->node->ID, root->ID);
  EXPECT_EQ(cp->remainder, "");

  // Names read back byte for byte, in byte order.
  auto children = idx->GetNodeChildren(*root);
  ASSERT_TRUE(children.ok());
  ASSERT_EQ(children->size(), 2u);
  // The shorter name sorts before the longer one it begins, although it was inserted after it.
  EXPECT_EQ((*children)[0].Name, "a\xff");
  EXPECT_EQ((*children)[1].Name, "a\xff\x80");
}

TEST(TrackingIndexTest, MigrationsFromEachEarlierVersionGiveTheSameSchema) {
  testing_util::TempDir fresh;
  ASSERT_NE(Open(fresh.path().string()), nullptr);
  const std::string want = Schema(fresh.path().string());
  // Starts at 0, a database without any script applied, and goes up to the version just before the
  // current one.
  for (size_t n = 0; n < TrackingIndexMigrations().size(); ++n) {
    testing_util::TempDir dir;
    ASSERT_TRUE(OpenAtVersion(dir.path().string(), n)->Close().ok());
    auto idx = Open(dir.path().string());
    ASSERT_NE(idx, nullptr) << "from version " << n;
    ASSERT_TRUE(idx->Close().ok());
    // The text includes the stored SQL of each object, so a migration that reaches the same tables
    // with different statements also fails here.
    EXPECT_EQ(Schema(dir.path().string()), want) << "from version " << n;
  }
}

// An index from before names, typed rows and nullable parents: rows keyed by backslash paths, an
// orphan, a name that is not UTF-8.
TEST(TrackingIndexTest, LegacyRowsAndFirstStampForm) {
  testing_util::TempDir dir;
  const std::string mount = dir.path().string();
  // At this version the rows hold full paths and no name or type; the values checked below are
  // worked out by the later scripts.
  auto db = OpenAtVersion(mount, 3);
  ASSERT_NE(db, nullptr);
  const char* insert =
      "INSERT INTO tree (id, parent_id, path, attr_hash, data_hash) VALUES ($1, $2, $3, $4, $5)";
  Exec(*db, insert, {1, 0, "\\", B('1'), B('a')});
  Exec(*db, insert, {2, 1, "\\etc", B('2'), B('b')});
  Exec(*db, insert, {3, 2, "\\etc\\passwd", B('3'), B('c')});
  // Parent 99 does not exist, and the data hash is NULL, so this row tests both the removal of
  // orphans and the skipping of NULL in the stamp.
  Exec(*db, insert, {4, 99, "\\orphan", B('4'), nullptr});
  Exec(*db, insert, {5, 2, "\\etc\\bad\xff", B('5'), B('e')});
  const char* block = "INSERT INTO blocks (node_id, offset, hash) VALUES ($1, $2, $3)";
  // The later block is inserted first, so the stamp comes out right only if blocks are sorted by
  // offset and not taken as inserted.
  Exec(*db, block, {3, NODE_BLOCK_SIZE, B('y')});
  Exec(*db, block, {3, 0, B('x')});
  Exec(*db, block, {4, 0, B('z')});
  ASSERT_TRUE(db->Close().ok());

  auto idx = Open(mount);
  ASSERT_NE(idx, nullptr);
  // Tree rows by id (both hashes, NULL skipped), then blocks by node and offset.
  const auto s = [](char c) { return std::string(16, c); };
  // Rows 4 and 5 and the orphan's block count towards the stamp although they are removed
  // afterwards, and so do the hashes that are cleared. The stamp is therefore that of the old
  // content, not of what remains.
  EXPECT_EQ(*idx->GetTreeStamp(), [&] {
    std::string v = Md5Hex({s('1'), s('a'), s('2'), s('b'), s('3'), s('c'), s('4'), s('5'), s('e'),
                            s('x'), s('y'), s('z')});
    for (char& c : v) c = static_cast<char>(tolower(c));
    return v;
  }());

  const std::vector<Row> rows = Rows(*idx, mount);
  // The orphan and the row whose name is not UTF-8 are gone.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].name, ".");
  EXPECT_FALSE(rows[0].parent.has_value());
  // Rows 1 and 2 had rows below them and get type 2; "passwd" had none and gets type 1.
  EXPECT_EQ(rows[0].type, 2);
  EXPECT_EQ(rows[1].name, "etc");
  EXPECT_EQ(rows[1].parent, 1);
  EXPECT_EQ(rows[1].type, 2);
  EXPECT_EQ(rows[2].name, "passwd");
  EXPECT_EQ(rows[2].type, 1);
  // The dropped name made its ancestors compare as changed; the file keeps its hash.
  EXPECT_FALSE(rows[0].data.has_value());
  EXPECT_FALSE(rows[1].data.has_value());
  EXPECT_EQ(rows[2].data, s('c'));
  // The orphan's block went with it.
  auto f = std::make_shared<Node>(Node{.ID = 4});
  EXPECT_FALSE(idx->GetBlock(f, 0)->has_value());
  f->ID = 3;
  EXPECT_EQ((*idx->GetBlock(f, 0))->Hash, H('x'));
}

TEST(TrackingIndexTest, SecondAndThirdStampForms) {
  const auto s = [](char c) { return std::string(16, c); };
  const auto lower = [](std::string v) {
    for (char& c : v) c = static_cast<char>(tolower(c));
    return v;
  };
  {
    // At version 5 the first form ran on empty tables; the second form applies.
    testing_util::TempDir dir;
    auto db = OpenAtVersion(dir.path().string(), 5);
    Exec(*db,
         "INSERT INTO tree (id, parent_id, name, attr_hash, data_hash) VALUES (1, 0, '\\', $1, $2)",
         {B('1'), B('a')});
    Exec(*db, "INSERT INTO blocks (node_id, offset, hash) VALUES (1, 0, $1)", {B('x')});
    ASSERT_TRUE(db->Close().ok());
    auto idx = Open(dir.path().string());
    ASSERT_NE(idx, nullptr);
    // This form hashes the tree rows and the block rows apart and then hashes the two results
    // together, tree first. With one row each, order within the tables plays no part yet.
    NodeHashFunc tree_hash, blocks_hash;
    tree_hash.Write(s('1'));
    tree_hash.Write(s('a'));
    blocks_hash.Write(s('x'));
    EXPECT_EQ(*idx->GetTreeStamp(), lower(Md5Hex({std::string(HashBytes(*tree_hash.Sum())),
                                                  std::string(HashBytes(*blocks_hash.Sum()))})));
  }
  {
    // At version 8: the third form, rows in id order, blocks in node and offset order.
    testing_util::TempDir dir;
    auto db = OpenAtVersion(dir.path().string(), 8);
    const char* insert =
        "INSERT INTO tree (id, parent_id, name, attr_hash, data_hash, type) VALUES ($1, $2, $3, "
        "$4, $5, $6)";
    Exec(*db, insert, {1, nullptr, "\\", B('1'), B('a'), 2});
    Exec(*db, insert, {2, 1, "b", B('2'), B('b'), 1});
    // Inserted before the block at offset 0, while the expected hash takes 'x' before 'y': the
    // order must come from the offset.
    Exec(*db, "INSERT INTO blocks (node_id, offset, hash) VALUES (2, $1, $2)",
         {NODE_BLOCK_SIZE, B('y')});
    Exec(*db, "INSERT INTO blocks (node_id, offset, hash) VALUES (2, 0, $1)", {B('x')});
    ASSERT_TRUE(db->Close().ok());
    auto idx = Open(dir.path().string());
    ASSERT_NE(idx, nullptr);
    NodeHashFunc tree_hash, blocks_hash;
    // Row by row, the attribute hash comes before the data hash.
    for (char c : {'1', 'a', '2', 'b'}) tree_hash.Write(s(c));
    for (char c : {'x', 'y'}) blocks_hash.Write(s(c));
    EXPECT_EQ(*idx->GetTreeStamp(), lower(Md5Hex({std::string(HashBytes(*tree_hash.Sum())),
                                                  std::string(HashBytes(*blocks_hash.Sum()))})));
    // The old root became ".".
    EXPECT_TRUE(idx->GetNode(nullptr, ".")->has_value());
  }
}

TEST(TrackingIndexTest, FolderHashesThatDoNotFollowTheLayoutAreCleared) {
  testing_util::TempDir dir;
  auto db = OpenAtVersion(dir.path().string(), 10);
  // root "/" > good (correct folder hash over its file) > f; root > bad (wrong hash) > g.
  NodeHashFunc h;
  // The folder hash expected by the migration covers the child's name, then its data hash, then
  // its attribute hash. These must match the row of "f" inserted below, where the two hashes are
  // listed the other way round.
  h.Write("f");
  h.Write(std::string(16, 'd'));
  h.Write(std::string(16, 'a'));
  const std::string good_hash(HashBytes(*h.Sum()));
  const char* insert =
      "INSERT INTO tree (id, parent_id, name, attr_hash, data_hash, type) VALUES ($1, $2, $3, $4, "
      "$5, $6)";
  Exec(*db, insert, {1, nullptr, "/", B('r'), B('r'), 2});
  Exec(*db, insert, {2, 1, "good", B('a'), Blob(good_hash), 2});
  Exec(*db, insert, {3, 2, "f", B('a'), B('d'), 1});
  // The data hash is an arbitrary value that does not follow from the child "g", so it has to be
  // cleared.
  Exec(*db, insert, {4, 1, "bad", B('a'), B('w'), 2});
  Exec(*db, insert, {5, 4, "g", B('a'), B('d'), 1});
  ASSERT_TRUE(db->Close().ok());
  auto idx = Open(dir.path().string());
  ASSERT_NE(idx, nullptr);
  const std::vector<Row> rows = Rows(*idx, dir.path().string());
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].name, ".");
  EXPECT_FALSE(rows[0].data.has_value());  // ancestor of a bad folder
  // A correct folder keeps its hash even beside a wrong one; clearing reaches the wrong folder and
  // its ancestors, not its siblings.
  EXPECT_EQ(rows[1].data, good_hash);
  EXPECT_FALSE(rows[3].data.has_value());
  // The file below the wrong folder keeps its hash too, since only folder hashes are derived from
  // children.
  EXPECT_EQ(rows[4].data, std::string(16, 'd'));
}

TEST(TrackingIndexTest, CorruptFileIsReported) {
  testing_util::TempDir dir;
  // The folder is made in the proper way and the file is a plain one, so the checks before the
  // database pass and the error has to come from the file's content.
  ASSERT_TRUE(CreateTreeDataFolder(dir.path().string()).ok());
  dir.WriteFile(".orvel/tracking.sqlite", std::string(8192, 'x'));
  auto idx = CreateSQLiteVolumeTreeIndex(dir.path().string(), false);
  ASSERT_FALSE(idx.ok());
  EXPECT_TRUE(base::Is(idx.status(), sinkkit::kErrDataCorrupted)) << idx.status().message();
}

}  // namespace
}  // namespace tree
