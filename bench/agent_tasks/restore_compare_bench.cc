// The restore's block comparison (CompareBlocks) over one 64 MiB entry in block mode, its local
// copies in the page cache: hashed in order on the comparing thread (0 threads, as the comparison
// ran before it used the hasher) or by 1 to 8 hashing threads.
//   - AtTarget: the copy at the target equals every block (one read and hash per block).
//   - AtSource: the target copy differs in every block and the copy at the backed-up path equals
//     it (two reads and hashes per block; every block's bytes are handed on).
//
//   build/<dir>/bench/agent_tasks/agent_tasks_restore_bench --benchmark_min_time=1
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "pkg/agent/tasks/restorer.h"
#include "pkg/tree/block.h"
#include "testing/util/temp_dir.h"

namespace agent::tasks {
namespace {

namespace dt = datatransport;

constexpr uint64_t kBlocks = 256;  // 64 MiB
constexpr uint64_t kSize = kBlocks * kRestoreBlockSize;

std::string Content(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed * 31 + i * 7 + i / 4096);
  return s;
}

// The entry, its block reply (hashes) and its local copies, made once.
struct Env {
  testing_util::TempDir dir;
  RestoreRequest req;
  dt::File file;
  google::protobuf::RepeatedPtrField<dt::Block> blocks;
  std::vector<const dt::File*> files;
  std::shared_ptr<filesystem::Filesystem> fs;
  std::string error;
};

Env& Shared() {
  static Env* env = [] {
    auto* e = new Env();
    const std::string data = Content(kSize, 1);
    const std::string other = Content(kSize, 2);
    e->req.Base = e->dir.Path("target");
    e->file.set_syn(0);
    e->file.set_name("big");
    e->file.set_path(e->dir.Path("vol"));
    e->file.set_size(kSize);
    std::filesystem::create_directories(e->dir.Path("vol"));
    std::ofstream(backedUpPath(e->file), std::ios::binary) << data;
    base::Result<std::string> target = getRestoredFilePath(e->req, e->file);
    if (!target.ok()) {
      e->error = target.status().message();
      return e;
    }
    std::filesystem::create_directories(std::filesystem::path(*target).parent_path());
    std::ofstream(*target + ".same", std::ios::binary) << data;
    std::ofstream(*target + ".other", std::ios::binary) << other;
    for (uint64_t i = 0; i < kBlocks; ++i) {
      dt::Block* b = e->blocks.Add();
      b->set_syn(0);
      b->set_offset(i * kRestoreBlockSize);
      base::Result<tree::NodeHash> h =
          tree::HashBlock(static_cast<int64_t>(i * kRestoreBlockSize),
                          std::string_view(data).substr(i * kRestoreBlockSize, kRestoreBlockSize));
      if (!h.ok()) {
        e->error = h.status().message();
        return e;
      }
      b->set_data(h->data(), h->size());
      e->files.push_back(&e->file);
    }
    auto view = filesystem::CreateGlobalFilesystem();
    if (!view.ok()) {
      e->error = view.status().message();
      return e;
    }
    e->fs = *view;
    return e;
  }();
  return *env;
}

// Arg: hashing threads. `target_suffix` picks the target copy (".same" or ".other").
void Compare(benchmark::State& state, const char* target_suffix, uint64_t want_at_target,
             uint64_t want_at_source) {
  Env& env = Shared();
  if (!env.error.empty()) {
    state.SkipWithError(env.error.c_str());
    return;
  }
  const std::string target = *getRestoredFilePath(env.req, env.file);
  std::filesystem::remove(target);
  std::filesystem::create_hard_link(target + target_suffix, target);
  tree::ParallelBlockHasher hasher({.threads = static_cast<int>(state.range(0))});
  for (auto _ : state) {
    BlockComparer at_target = makeHashBlockFunc(env.req, false, *env.fs);
    BlockComparer at_source = makeHashBlockFunc(env.req, true, *env.fs);
    uint64_t same = 0, copied = 0, fetched = 0;
    CompareBlocks(hasher, at_target, at_source, env.blocks, env.files,
                  {.at_target = [&](int) { ++same; },
                   .at_source =
                       [&](int, std::string data) {
                         benchmark::DoNotOptimize(data.data());
                         ++copied;
                       },
                   .fetch = [&](int) { ++fetched; }});
    (void)at_target.Close();
    (void)at_source.Close();
    if (same != want_at_target || copied != want_at_source || fetched != 0) {
      state.SkipWithError("unexpected verdicts");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kSize));
}

void BM_AtTarget(benchmark::State& state) { Compare(state, ".same", kBlocks, 0); }
void BM_AtSource(benchmark::State& state) { Compare(state, ".other", 0, kBlocks); }
BENCHMARK(BM_AtTarget)->Arg(0)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();
BENCHMARK(BM_AtSource)->Arg(0)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();

}  // namespace
}  // namespace agent::tasks
