// What a backup does with a volume of many small files, step by step, on one generated set:
//   walk floor   a bare walk with one fstatat per entry (what any scan must at least pay);
//   build        building and hashing the tree;
//   record       the first backup into an empty index: compare, then for bundles of 32 items
//                (ORVEL_BENCH_BUNDLE_ITEMS) the invalidation before sending and the serialisation
//                after acknowledgement, a few bundles per transaction (see RunBundles);
//   rescan       build and compare, nothing changed;
//   touched      build and compare after 1% of the files got a new modification time;
//   rsync        `rsync -a --dry-run` of the set onto itself (when rsync is installed).
// Each reports entries per second and the process's peak resident memory so far ("peak_MiB").
//
//   build/<dir>/bench/tree/scan_bench                        # 20 000 entries
//   ORVEL_BENCH_ENTRIES=1000000 build/<dir>/bench/tree/scan_bench   # by hand
// The steps run in the order above; a filter that skips "record" makes the rescans record first.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "pkg/filesystem/filesystem.h"
#include "pkg/tree/build.h"
#include "pkg/tree/change.h"
#include "pkg/tree/compare.h"
#include "pkg/tree/index.h"
#include "pkg/tree/update.h"
#include "testing/util/temp_dir.h"

namespace tree {
namespace {

constexpr int kFilesPerFolder = 100;
constexpr int kFoldersPerFolder = 10;

// A positive count from the environment variable `name`, or `fallback`.
int EnvCount(const char* name, int fallback) {
  const char* v = std::getenv(name);
  const int n = v == nullptr ? 0 : std::atoi(v);
  return n > 0 ? n : fallback;
}

int Entries() { return EnvCount("ORVEL_BENCH_ENTRIES", 20000); }

// Folder i: nested kFoldersPerFolder wide, enough levels for all folders.
std::string FolderPath(int i, int folders) {
  std::vector<std::string> parts;
  for (int span = 1; span < folders || parts.empty(); span *= kFoldersPerFolder) {
    std::string part(1, 'd');
    part.append(std::to_string(i % kFoldersPerFolder));
    parts.push_back(std::move(part));
    i /= kFoldersPerFolder;
  }
  std::string p;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (!p.empty()) p.push_back('/');
    p.append(*it);
  }
  return p;
}

struct Volume {
  testing_util::TempDir dir;
  int files = 0;
  int folders = 0;
  // File k below dir (computed, so that the benchmark's own memory stays out of the figures).
  std::string File(int k) const {
    return FolderPath(k / kFilesPerFolder, folders) + "/file" + std::to_string(k % kFilesPerFolder);
  }
};

// Kept until the program exits, then removed with its folder (a million files take gigabytes).
Volume& GeneratedVolume() {
  static std::unique_ptr<Volume> v = [] {
    auto vol = std::make_unique<Volume>();
    vol->files = Entries();
    vol->folders = (vol->files + kFilesPerFolder - 1) / kFilesPerFolder;
    for (int f = 0, k = 0; f < vol->folders; ++f) {
      const std::string folder = FolderPath(f, vol->folders);
      std::filesystem::create_directories(vol->dir.path() / folder);
      for (int i = 0; i < kFilesPerFolder && k < vol->files; ++i, ++k) {
        const std::string rel = vol->File(k);
        const int fd = open((vol->dir.path() / rel).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0 || write(fd, rel.data(), rel.size()) < 0) abort();
        close(fd);
      }
    }
    return vol;
  }();
  return *v;
}

void Report(benchmark::State& state, double entries) {
  state.counters["entries/s"] =
      benchmark::Counter(entries, benchmark::Counter::kIsIterationInvariantRate);
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// One fstatat per entry, directories read through their open handles.
size_t WalkFloor(int dirfd) {
  size_t n = 0;
  DIR* d = fdopendir(dirfd);
  if (d == nullptr) abort();
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))) {
      continue;
    }
    struct stat st {};
    if (fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    ++n;
    if (S_ISDIR(st.st_mode)) {
      const int sub = openat(dirfd, e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
      if (sub >= 0) n += WalkFloor(sub);
    }
  }
  closedir(d);
  return n;
}

void BM_WalkFloor(benchmark::State& state) {
  Volume& vol = GeneratedVolume();
  size_t n = 0;
  for (auto _ : state) {
    n = WalkFloor(open(vol.dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  Report(state, static_cast<double>(n));
}

std::shared_ptr<Node> Build(benchmark::State& state, size_t* problems) {
  auto b = BuildTree(base::Context(),
                     filesystem::CreateRelativeFilesystem(GeneratedVolume().dir.path().string()),
                     nullptr);
  while (auto s = b->Errors().Recv()) ++*problems;
  return b->Root();
}

size_t CountNodes(const Node& n) {
  size_t c = 1;
  for (const Node* child : n.Children) c += CountNodes(*child);
  return c;
}

void BM_Build(benchmark::State& state) {
  size_t problems = 0, nodes = 0;
  for (auto _ : state) nodes = CountNodes(*Build(state, &problems));
  state.counters["problems"] = static_cast<double>(problems);
  Report(state, static_cast<double>(nodes));
}

struct Recorded {
  testing_util::TempDir dir;
  std::unique_ptr<VolumeTreeIndex> idx;
};

// As the backup's pipeline does when bundles wait in its queues: up to kBatchBundles bundles
// invalidated in one transaction (each bundle on its own call), then serialised in one transaction
// that does not wait for the disk. ORVEL_BENCH_BATCH=1 with ORVEL_BENCH_DURABLE_ACK=1 gives one
// bundle per transaction, every commit waiting for the disk, as before.
// Items a bundle: ORVEL_BENCH_BUNDLE_ITEMS, 32 by default. The pipeline's bundles are bounded by
// bytes (2 MiB), so a bundle of small files holds far more entries than 32.
size_t BundleItems() { return static_cast<size_t>(EnvCount("ORVEL_BENCH_BUNDLE_ITEMS", 32)); }

size_t BatchBundles() { return static_cast<size_t>(EnvCount("ORVEL_BENCH_BATCH", 4)); }

base::Status RunBundles(VolumeTreeIndex& idx, std::span<const Item> items) {
  const size_t bundle_items = BundleItems();
  const size_t batch = BatchBundles() * bundle_items;
  std::vector<sinkkit::TransactionOption> ack;
  if (std::getenv("ORVEL_BENCH_DURABLE_ACK") == nullptr) {
    ack.push_back(sinkkit::WithRelaxedSyncTransaction());
  }
  for (size_t from = 0; from < items.size(); from += batch) {
    const auto bundles = items.subspan(from, std::min(batch, items.size() - from));
    const auto each = [&](auto&& fn) {
      for (size_t b = 0; b < bundles.size(); b += bundle_items) {
        RETURN_IF_ERROR(fn(bundles.subspan(b, std::min(bundle_items, bundles.size() - b))));
      }
      return base::OkStatus();
    };
    RETURN_IF_ERROR(idx.WithTransaction([&](VolumeTreeIndexRepository& r) {
      return each([&](std::span<const Item> bundle) {
        return InvalidateChanges(base::Context(), bundle, r);
      });
    }));
    RETURN_IF_ERROR(idx.WithTransaction(
        [&](VolumeTreeIndexRepository& r) {
          return each([&](std::span<const Item> bundle) {
            return SerializeChanges(base::Context(), bundle, r);
          });
        },
        ack));
  }
  return base::OkStatus();
}

std::unique_ptr<Recorded> Record(benchmark::State& state, const std::shared_ptr<Node>& root,
                                 size_t* changes) {
  auto rec = std::make_unique<Recorded>();
  auto idx = CreateSQLiteVolumeTreeIndex(rec->dir.path().string(), false);
  if (!idx.ok()) {
    state.SkipWithError(idx.status().message().c_str());
    return nullptr;
  }
  rec->idx = std::move(*idx);
  auto c = CompareTree(base::Context(), root, *rec->idx);
  if (!c.ok()) {
    state.SkipWithError(c.status().message().c_str());
    return nullptr;
  }
  *changes = c->size();
  const std::vector<Item> items(std::make_move_iterator(c->begin()),
                                std::make_move_iterator(c->end()));
  *c = {};  // not held twice
  if (base::Status s = RunBundles(*rec->idx, items); !s.ok()) {
    state.SkipWithError(s.message().c_str());
    return nullptr;
  }
  return rec;
}

std::unique_ptr<Recorded>& Index() {
  static std::unique_ptr<Recorded> rec;
  return rec;
}

void BM_RecordFirstBackup(benchmark::State& state) {
  size_t problems = 0, changes = 0;
  const auto root = Build(state, &problems);
  for (auto _ : state) {
    state.PauseTiming();
    Index().reset();
    state.ResumeTiming();
    Index() = Record(state, root, &changes);
    if (Index() == nullptr) return;
  }
  Report(state, static_cast<double>(changes));
}

void Rescan(benchmark::State& state, bool touch) {
  if (Index() == nullptr) {
    size_t problems = 0, changes = 0;
    Index() = Record(state, Build(state, &problems), &changes);
    if (Index() == nullptr) return;
  }
  Volume& vol = GeneratedVolume();
  if (touch) {
    const timespec times[2] = {{0, UTIME_OMIT}, {1000000, 0}};
    for (int k = 0; k < vol.files; k += 100) {
      utimensat(AT_FDCWD, (vol.dir.path() / vol.File(k)).c_str(), times, 0);
    }
  }
  size_t nodes = 0, changes = 0, problems = 0;
  for (auto _ : state) {
    const auto root = Build(state, &problems);
    auto c = CompareTree(base::Context(), root, *Index()->idx);
    if (!c.ok()) {
      state.SkipWithError(c.status().message().c_str());
      return;
    }
    changes = c->size();
    nodes = CountNodes(*root);
  }
  state.counters["changes"] = static_cast<double>(changes);
  Report(state, static_cast<double>(nodes));
}

void BM_RescanUnchanged(benchmark::State& state) { Rescan(state, false); }
void BM_RescanOnePercentTouched(benchmark::State& state) { Rescan(state, true); }

void BM_RsyncDryRun(benchmark::State& state) {
  if (std::system("command -v rsync >/dev/null 2>&1") != 0) {
    state.SkipWithError("rsync is not installed");
    return;
  }
  const std::string src = GeneratedVolume().dir.path().string() + "/";
  const std::string cmd = "rsync -a --dry-run '" + src + "' '" + src + "'";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("rsync failed");
      return;
    }
  }
  Report(state, static_cast<double>(GeneratedVolume().files));
}

BENCHMARK(BM_WalkFloor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Build)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RecordFirstBackup)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_RescanUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RescanOnePercentTouched)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RsyncDryRun)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tree
