// Building and hashing a volume's tree, comparing it with the tracking index, hashing data blocks
// and writing the index.
//
//   build/<dir>/bench/tree/tree_bench --benchmark_min_time=1s
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/filesystem/filesystem.h"
#include "pkg/tree/block.h"
#include "pkg/tree/build.h"
#include "pkg/tree/change.h"
#include "pkg/tree/compare.h"
#include "pkg/tree/index.h"
#include "pkg/tree/update.h"
#include "testing/util/temp_dir.h"

namespace tree {
namespace {

// Times four parts of volume tracking with Google Benchmark: building a tree from a folder on
// disk, comparing a tree with a SQLite index, hashing one block and writing block rows. The build
// run reads real files that GeneratedVolume makes once, while the compare run uses nodes from
// MakeTree with no files behind them; both take their layout from FolderPath and their size from
// these constants. Record has to fill an index before trees are compared with it or block rows are
// added, and that setup stays outside the timed loops.
constexpr int kFiles = 100000;
constexpr int kFilesPerFolder = 100;
constexpr int kFoldersPerFolder = 10;

// Folder i holds kFilesPerFolder files; folders nest kFoldersPerFolder wide (three levels for
// 1000 folders).
std::string FolderPath(int i) {
  std::string p;
  for (int level = 0; level < 3; ++level) {
    // Takes the decimal digits of i from the last to the first and puts each in front, so 123
    // gives "d3", "d2/d3", then "d1/d2/d3", and 7 gives "d0/d0/d7". Three digits keep paths
    // distinct only for i below 1000.
    p = "d" + std::to_string(i % kFoldersPerFolder) + (p.empty() ? "" : "/" + p);
    i /= kFoldersPerFolder;
  }
  return p;
}

// The static is filled on the first call, which BM_BuildTree makes before its loop, so creating
// the files is not timed and repeated runs share them.
const testing_util::TempDir& GeneratedVolume() {
  // Removed when the program exits, so runs leave no data behind.
  static const std::unique_ptr<testing_util::TempDir> dir = [] {
    auto d = std::make_unique<testing_util::TempDir>();
    for (int f = 0; f < kFiles / kFilesPerFolder; ++f) {
      const std::filesystem::path folder = d->path() / FolderPath(f);
      std::filesystem::create_directories(folder);
      for (int i = 0; i < kFilesPerFolder; ++i) {
        std::ofstream(folder / ("file" + std::to_string(i))) << i;
      }
    }
    return d;
  }();
  return *dir;
}

void BM_BuildTree(benchmark::State& state) {
  auto view = filesystem::CreateRelativeFilesystem(GeneratedVolume().path().string());
  for (auto _ : state) {
    auto b = BuildTree(base::Context(), view, nullptr);
    while (auto s = b->Errors().Recv()) benchmark::DoNotOptimize(*s);
    benchmark::DoNotOptimize(b->Root()->DataHash);
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
  state.counters["files/s"] = benchmark::Counter(static_cast<double>(kFiles),
                                                 benchmark::Counter::kIsIterationInvariantRate);
}
// Real time makes the rates follow the wall clock instead of the main thread's CPU time, which
// would miss work done on other threads.
BENCHMARK(BM_BuildTree)->Unit(benchmark::kMillisecond)->UseRealTime();

// An in-memory tree of the same shape; `changed_every` > 0 changes the modification time of every
// n-th file.
std::shared_ptr<Node> MakeTree(int changed_every) {
  auto arena = NodeArena::Create();
  Node* root = arena->Add(Node{.Name = ".", .Type = filesystem::FileType::FILE_DIRECTORY});
  std::map<std::string, Node*> folders{{"", root}};
  std::vector<Node*> dirs{root};
  // Returns the node for a path, creating missing parents first. The lambda is passed to itself as
  // `self` to recurse, and the "" entry seeded with root ends the recursion.
  const auto folder = [&](const std::string& path, auto&& self) -> Node* {
    if (auto it = folders.find(path); it != folders.end()) return it->second;
    const size_t slash = path.rfind('/');
    Node* parent = self(slash == std::string::npos ? "" : path.substr(0, slash), self);
    Node* n = arena->AddChild(parent,
                              Node{.Name = path.substr(slash == std::string::npos ? 0 : slash + 1),
                                   .Type = filesystem::FileType::FILE_DIRECTORY});
    filesystem::FileInfo fi;
    fi.Type = filesystem::FileType::FILE_DIRECTORY;
    n->buildAttrHash(fi);
    dirs.push_back(n);
    return folders[path] = n;
  };
  NodeHashFunc h;
  int k = 0;
  for (int f = 0; f < kFiles / kFilesPerFolder; ++f) {
    Node* dir = folder(FolderPath(f), folder);
    for (int i = 0; i < kFilesPerFolder; ++i, ++k) {
      filesystem::FileInfo fi;
      fi.Type = filesystem::FileType::FILE_FILE;
      fi.Size = 10;
      // k counts files across all folders, so 100 changes 1000 of the 100000 files: file0 in each
      // folder of 100. Testing for > 0 first avoids a modulo by zero.
      fi.ModTime = (changed_every > 0 && k % changed_every == 0) ? 2 : 1;
      Node* n = arena->AddChild(
          dir, Node{.Name = "file" + std::to_string(i), .Type = fi.Type, .Size = fi.Size});
      n->buildAttrHash(fi, h);
      n->buildFileHash(fi, h);
    }
  }
  root->buildAttrHash(filesystem::FileInfo{}, h);
  // A folder enters `dirs` after its parent, so walking backwards finishes subfolders before the
  // folder that contains them. Children are put in name order before the folder is hashed.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    std::sort((*it)->Children.begin(), (*it)->Children.end(),
              [](const Node* a, const Node* b) { return a->Name < b->Name; });
    (*it)->buildFolderHash(h);
  }
  return arena->Ref(root);
}

// Records every node of `root` in one transaction, top down.
void Record(VolumeTreeIndex& idx, const std::shared_ptr<Node>& root) {
  // A node is written before its children are pushed, so a parent's row always precedes theirs. A
  // failed write leaves the lambda with its error, and the program then aborts.
  const base::Status s = idx.WithTransaction([&](VolumeTreeIndexRepository& repo) {
    std::vector<Node*> stack{root.get()};
    while (!stack.empty()) {
      Node* n = stack.back();
      stack.pop_back();
      RETURN_IF_ERROR(repo.CreateNode(*n).status());
      stack.insert(stack.end(), n->Children.begin(), n->Children.end());
    }
    return base::OkStatus();
  });
  if (!s.ok()) abort();
}

void BM_CompareTreeOnePercentChanged(benchmark::State& state) {
  testing_util::TempDir dir;
  auto idx = CreateSQLiteVolumeTreeIndex(dir.path().string(), false);
  if (!idx.ok()) {
    state.SkipWithError(idx.status().message().c_str());
    return;
  }
  // The index gets the tree with every file time at 1; `current` differs from it in one file per
  // hundred.
  Record(**idx, MakeTree(0));
  const auto current = MakeTree(100);
  size_t changes = 0;
  for (auto _ : state) {
    auto r = CompareTree(base::Context(), current, **idx);
    if (!r.ok()) {
      state.SkipWithError(r.status().message().c_str());
      return;
    }
    changes = r->size();
  }
  state.counters["changes"] = static_cast<double>(changes);
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_CompareTreeOnePercentChanged)->Unit(benchmark::kMillisecond);

// Compare with `openssl speed -bytes 262144 md5` on the same machine: MD5 runs on one core.
void BM_HashBlock(benchmark::State& state) {
  const std::string data(NODE_BLOCK_SIZE, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(HashBlock(0, data));
  state.SetBytesProcessed(state.iterations() * NODE_BLOCK_SIZE);
}
BENCHMARK(BM_HashBlock);

// Block rows written per second, state.range(0) writes per transaction (as one acknowledged
// bundle does).
void BM_IndexBlockWrites(benchmark::State& state) {
  testing_util::TempDir dir;
  auto idx = CreateSQLiteVolumeTreeIndex(dir.path().string(), false);
  if (!idx.ok()) {
    state.SkipWithError(idx.status().message().c_str());
    return;
  }
  auto arena = NodeArena::Create();
  Node* root = arena->Add(Node{.Name = "."});
  Node* file = arena->AddChild(root, Node{.Name = "big"});
  Record(**idx, arena->Ref(root));
  const auto node = arena->Ref(file);
  const NodeHash hash = NodeHashFromBytes("0123456789abcdef");
  // Lives outside the loop so that each write in a run uses a new offset: with 8 writes per
  // transaction, the second one starts at 8 * NODE_BLOCK_SIZE.
  int64_t offset = 0;
  for (auto _ : state) {
    const base::Status s = (*idx)->WithTransaction([&](VolumeTreeIndexRepository& repo) {
      for (int i = 0; i < state.range(0); ++i) {
        RETURN_IF_ERROR(repo.SetBlock(Block{.Node = node, .Offset = offset}, hash));
        offset += NODE_BLOCK_SIZE;
      }
      return base::OkStatus();
    });
    if (!s.ok()) {
      state.SkipWithError(s.message().c_str());
      return;
    }
  }
  // Counts rows, not transactions, so the rates for the different batch sizes can be compared
  // directly.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_IndexBlockWrites)
    ->Arg(1)
    ->Arg(8)
    ->Arg(100)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
}  // namespace tree
