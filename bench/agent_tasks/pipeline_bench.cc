// The backup pipeline's read, bundle, invalidate and acknowledge stages, next to the two rates that
// bound the read stage: MD5 over 256 KiB blocks, and `cat` of the same files.
//
//   build/<dir>/bench/agent_tasks/agent_tasks_bench --benchmark_min_time=1s
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/agent/tasks/pipeline.h"
#include "pkg/filesystem/filesystem.h"
#include "pkg/tree/build.h"
#include "pkg/tree/change.h"
#include "pkg/tree/compare.h"
#include "pkg/tree/index.h"
#include "testing/util/temp_dir.h"

namespace agent::tasks {
namespace {

// Times the backup stages by building their input in memory or on disk, starting them on a fresh
// task group in each round, and taking their output until it ends. The read stage works on a
// generated volume, while the bundle, invalidate and acknowledge stages get synthetic trees that
// never touch the file system. Trees, index and volume are made once outside the timed loops. Each
// round must let its stages see the end of their input and then wait for the group, since the
// queues and drains they use are locals of that round.
constexpr int64_t B = tree::NODE_BLOCK_SIZE;
constexpr int kLargeFiles = 64;    // 1 MiB each
constexpr int kSmallFiles = 4000;  // 4 KiB each, 100 per folder
constexpr int64_t kLargeSize = 4 * B;
constexpr int64_t kSmallSize = 4096;

std::string Content(size_t n, int seed) {
  std::string s(n, '\0');
  // The i * 7 term repeats every 256 bytes, and i / 4096 shifts the pattern by one for each 4 KiB,
  // so the blocks of one file differ. With seed 1, byte 0 is 31 and byte 4096 is 32, because 4096
  // * 7 is a multiple of 256. Only the low eight bits are kept, so seeds 256 apart give equal
  // content.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed * 31 + i * 7 + i / 4096);
  return s;
}

// The volume is written on the first call and shared by the benchmarks that read files, so none of
// them may change it. The folder names "large" and "small" must match those in kParts.
const testing_util::TempDir& GeneratedVolume() {
  // Removed when the program exits, so runs leave no data behind.
  static const std::unique_ptr<testing_util::TempDir> dir = [] {
    auto d = std::make_unique<testing_util::TempDir>();
    for (int i = 0; i < kLargeFiles; ++i) {
      std::filesystem::create_directories(d->path() / "large");
      std::ofstream(d->path() / "large" / ("f" + std::to_string(i))) << Content(kLargeSize, i);
    }
    for (int i = 0; i < kSmallFiles; ++i) {
      // Integer division fills the folders in turn: files 0 to 99 go to d0, and file 3999 goes to
      // d39.
      const auto folder = d->path() / "small" / ("d" + std::to_string(i / 100));
      std::filesystem::create_directories(folder);
      std::ofstream(folder / ("small" + std::to_string(i))) << Content(kSmallSize, i);
    }
    return d;
  }();
  return *dir;
}

// Drains an attempt's error and statistics queues, as the attempt's consumers do.
struct Drains {
  // The queues are declared before the threads because members are built in this order, and each
  // thread calls Recv on its queue as soon as it starts.
  ErrorQueue errs{0};
  StatsQueue stater{0};
  std::thread e{[this] {
    while (errs.Recv()) {
    }
  }};
  std::thread s{[this] {
    while (stater.Recv()) {
    }
  }};
  ~Drains() {
    // Closing ends the Recv loops. Without it the joins would wait forever, and a std::thread
    // destroyed while still joinable terminates the program. In the benchmarks the object is
    // declared before the task group, so it outlives the stages that hold its queues.
    errs.Close();
    stater.Close();
    e.join();
    s.join();
  }
};

// Reports no intervals and accepts every record without storing it, so the acknowledge stage is
// timed without the cost of a real history.
class NoHistory final : public BackupHistoryProvider {
 public:
  base::Result<std::vector<BackupHistoryInterval>> GetIntervals() override {
    return std::vector<BackupHistoryInterval>{};
  }
  base::Status RecordBackup(base::Time) override { return base::OkStatus(); }
  base::Status RecordSync(base::Time) override { return base::OkStatus(); }
  base::Status UpdateIntervals(base::Time,
                               const controldb::jsonfields::schedule::Schedule&) override {
    return base::OkStatus();
  }
};

void BM_MD5(benchmark::State& state) {
  const std::string block = Content(B, 1);
  for (auto _ : state) benchmark::DoNotOptimize(tree::NodeHashOf(block));
  state.SetBytesProcessed(state.iterations() * B);
}
BENCHMARK(BM_MD5);

// Arg 0: the 64 files of 1 MiB; arg 1: the 4000 files of 4 KiB.
struct Part {
  const char* folder;
  int64_t bytes;
  int files;
};
// The benchmark argument is an index into this array. Bytes are per iteration: 64 * 1 MiB =
// 67108864 for the large files and 4000 * 4096 = 16384000 for the small ones.
constexpr Part kParts[] = {{"large", kLargeFiles* kLargeSize, kLargeFiles},
                           {"small", kSmallFiles* kSmallSize, kSmallFiles}};

void SetRates(benchmark::State& state, const Part& part) {
  state.SetBytesProcessed(state.iterations() * part.bytes);
  // This counter kind is multiplied by the iteration count by the library, so it takes the files
  // of one iteration, whereas SetBytesProcessed above needs the total.
  state.counters["files/s"] =
      benchmark::Counter(part.files, benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(part.folder);
}

// `cat` of the same files into /dev/null.
void BM_Cat(benchmark::State& state) {
  const Part& part = kParts[state.range(0)];
  // The && keeps find from running in the current directory when cd fails, and the failure then
  // shows in the exit status. -print0 and -0 belong together, so that names are split at null
  // bytes only.
  const std::string cmd = "cd '" + GeneratedVolume().path().string() + "/" + part.folder +
                          "' && find . -type f -print0 | xargs -0 cat > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("cat failed");
  }
  SetRates(state, part);
}
// Wall time is what counts here, as the work happens in child processes whose CPU time is not that
// of the benchmark's own thread. The stage benchmarks use it too, because their work runs on other
// threads.
BENCHMARK(BM_Cat)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The read stage over the same files with an empty index: every file's metadata is read, and its
// content read, hashed and queued whole; the consumer only drops the items.
void BM_ReadStage(benchmark::State& state) {
  const Part& part = kParts[state.range(0)];
  auto view = filesystem::CreateRelativeFilesystem(GeneratedVolume().path().string());
  testing_util::TempDir index_dir;
  auto index = *tree::CreateSQLiteVolumeTreeIndex(index_dir.path().string(), false);
  auto build = tree::BuildTree(base::Context(), view, nullptr);
  // The errors are received until their queue ends, and only then is the root used for the
  // comparison.
  while (build->Errors().Recv()) {
  }
  base::Result<std::vector<tree::Change>> all =
      tree::CompareTree(base::Context(), build->Root(), *index);
  if (!all.ok()) {
    state.SkipWithError(all.status().message().c_str());
    return;
  }
  std::vector<tree::Change> changes;
  // The trailing slash limits the match to what lies inside the folder, such as ./small/d0/small0.
  // Together with the type check it leaves out the directories, which the comparison can also
  // report.
  const std::string prefix = std::string("./") + part.folder + "/";
  for (const tree::Change& c : *all) {
    if (c.Node->Type == filesystem::FileType::FILE_FILE && c.Node->Path().starts_with(prefix)) {
      changes.push_back(c);
    }
  }
  TreeLock lock;
  for (auto _ : state) {
    Drains drains;
    base::TaskGroup wg;
    // The output is received to its end before the group is waited for. In the other order a stage
    // waiting for room in its output could never finish.
    auto out = createReadPipe(base::Context(), wg, *index, view, drains.errs, base::CancelFunc(),
                              changes, lock);
    while (auto item = out->Recv()) benchmark::DoNotOptimize(item);
    (void)wg.Wait();
  }
  SetRates(state, part);
}
BENCHMARK(BM_ReadStage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The bundle stage on synthetic items: 64 files of four full blocks and 4000 header-only changes.
void BM_BundleStage(benchmark::State& state) {
  auto arena = tree::NodeArena::Create();
  tree::Node* root =
      arena->Add(tree::Node{.Name = ".", .Type = filesystem::FileType::FILE_DIRECTORY});
  std::vector<std::shared_ptr<tree::Node>> large, small;
  for (int i = 0; i < kLargeFiles; ++i) {
    large.push_back(
        arena->Ref(arena->AddChild(root, tree::Node{.Name = "large" + std::to_string(i),
                                                    .Type = filesystem::FileType::FILE_FILE,
                                                    .Size = kLargeSize})));
  }
  for (int i = 0; i < kSmallFiles; ++i) {
    small.push_back(
        arena->Ref(arena->AddChild(root, tree::Node{.Name = "small" + std::to_string(i),
                                                    .Type = filesystem::FileType::FILE_FILE,
                                                    .Size = 10})));
  }
  const std::string block = Content(B, 2);
  const tree::NodeHash hash = *tree::NodeHashOf(block);
  uint64_t bundles = 0;
  for (auto _ : state) {
    // Sending moves the items away, so the list is rebuilt in each iteration, with the clock
    // stopped to keep that work out of the result.
    state.PauseTiming();
    std::vector<ReadItem> items;
    for (const auto& n : large) {
      items.emplace_back(
          ChangeEx{.Change = {.Type = tree::NODE_ADDED, .Node = n},
                   .Attr = {.Type = filesystem::FileType::FILE_FILE, .Size = n->Size}});
      // Offsets run 0, 256 KiB, 512 KiB and 768 KiB, after the change they belong to. All blocks
      // carry the same payload and hash, so one computed hash serves them all.
      for (int64_t off = 0; off < kLargeSize; off += B) {
        ReadBlock rb;
        rb.Block.Node = n;
        rb.Block.Offset = off;
        rb.Block.Size = static_cast<int32_t>(B);
        rb.Block.Hash = hash;
        rb.Data = block;
        items.emplace_back(std::move(rb));
      }
    }
    for (const auto& n : small) {
      items.emplace_back(ChangeEx{.Change = {.Type = tree::NODE_ATTR_CHANGED, .Node = n},
                                  .Attr = {.Type = filesystem::FileType::FILE_FILE, .Size = 10}});
    }
    state.ResumeTiming();
    Drains drains;
    auto input = std::make_shared<ReadQueue>(kReadQueueSize);
    base::TaskGroup wg;
    auto out = createBundlePipe(base::Context(), wg, input, "agent", "key", "backup", "volume", 0,
                                drains.errs);
    // Feeding runs on its own thread because this one has to receive bundles meanwhile; doing both
    // in turn here could block once the queues are full. Closing the input tells the stage that no
    // more items follow, which in turn ends the receive loop below.
    std::thread feeder([&] {
      for (auto& item : items) (void)input->Send(base::Context(), std::move(item));
      input->Close();
    });
    while (auto b = out->Recv()) ++bundles;
    feeder.join();
    (void)wg.Wait();
  }
  state.SetBytesProcessed(state.iterations() * kLargeFiles * kLargeSize);
  // The bundle count has been summed over all iterations, so it is a plain rate. The items are
  // given per iteration: 64 * 5 + 4000 = 4320.
  state.counters["bundles/s"] =
      benchmark::Counter(static_cast<double>(bundles), benchmark::Counter::kIsRate);
  state.counters["items/s"] = benchmark::Counter(kLargeFiles * 5 + kSmallFiles,
                                                 benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_BundleStage)->Unit(benchmark::kMillisecond)->UseRealTime();

// Invalidate then acknowledge, each bundle in its own index transactions, through both stages:
// arg 0 gives bundles of one file's eight large blocks and its change, arg 1 bundles of 10000
// small changes.
void BM_InvalidateAcknowledge(benchmark::State& state) {
  const bool large = state.range(0) == 0;
  // The large case makes 20 bundles of 9 items, the small case 4 bundles of 10000, so an iteration
  // handles 180 or 40000 items.
  const int kBundles = large ? 20 : 4;
  testing_util::TempDir index_dir;
  auto index = *tree::CreateSQLiteVolumeTreeIndex(index_dir.path().string(), false);
  auto arena = tree::NodeArena::Create();
  tree::Node* root =
      arena->Add(tree::Node{.Name = ".", .Type = filesystem::FileType::FILE_DIRECTORY});
  std::vector<std::vector<tree::Item>> contents;
  for (int b = 0; b < kBundles; ++b) {
    std::vector<tree::Item> content;
    tree::Node* dir = arena->AddChild(
        root,
        tree::Node{.Name = "d" + std::to_string(b), .Type = filesystem::FileType::FILE_DIRECTORY});
    if (large) {
      auto f = arena->Ref(arena->AddChild(
          dir, tree::Node{.Name = "f", .Type = filesystem::FileType::FILE_FILE, .Size = 8 * B}));
      for (int i = 0; i < 8; ++i) {
        // The hashes come from the block numbers 0 to 7, so they differ within a file without any
        // block data being made.
        content.emplace_back(tree::Block{.Node = f,
                                         .Offset = i * B,
                                         .Size = static_cast<int32_t>(B),
                                         .Hash = *tree::NodeHashOf(std::to_string(i))});
      }
      content.emplace_back(tree::Change{.Type = tree::NODE_ADDED, .Node = f});
    } else {
      for (int i = 0; i < 10000; ++i) {
        auto f = arena->Ref(arena->AddChild(dir, tree::Node{.Name = "f" + std::to_string(i),
                                                            .Type = filesystem::FileType::FILE_FILE,
                                                            .Size = 10,
                                                            .AttrHash = *tree::NodeHashOf("a"),
                                                            .DataHash = *tree::NodeHashOf("d")}));
        content.emplace_back(tree::Change{.Type = tree::NODE_ADDED, .Node = f});
      }
    }
    contents.push_back(std::move(content));
  }
  NoHistory history;
  TreeLock lock;
  for (auto _ : state) {
    Drains drains;
    auto input = std::make_shared<BundleQueue>(kBundleQueueSize);
    base::TaskGroup wg;
    auto invalidated = createInvalidatePipe(base::Context(), wg, input, *index, drains.errs, lock);
    createAcknowledgePipe(base::Context(), wg, invalidated, "backup", *index, history,
                          drains.stater, drains.errs, lock);
    // The bundles can be sent from this thread because the acknowledge stage hands back no output
    // to receive here, and both stages are already running to empty the queue.
    for (int b = 0; b < kBundles; ++b) {
      // Content is copied from the prepared list, which the next iteration needs again. The
      // request stays empty, as this benchmark has no send stage between the two.
      auto bundle = std::make_shared<Bundle>(
          Bundle{.ID = static_cast<uint64_t>(b),
                 .Content = contents[b],
                 .Serialized = std::make_shared<datatransport::SendFilesRequest>()});
      (void)input->Send(base::Context(), std::move(bundle));
    }
    input->Close();
    (void)wg.Wait();
  }
  state.counters["bundles/s"] =
      benchmark::Counter(kBundles, benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(large ? "8 blocks of 256 KiB" : "10000 small changes");
}
BENCHMARK(BM_InvalidateAcknowledge)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace agent::tasks
