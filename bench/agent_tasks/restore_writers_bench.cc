// The restore's writers filling a fresh target folder with many small files through the restore's
// target view: 10 000 files of 1 KiB in 100 folders, handed over as the attempt does for whole-file
// data (256 blocks a hand-over, the metadata of the entries before the last block's with each, the
// rest at the end of the list). Arg: 0 = times only, 1 = owner, mode, extended attributes, ACL
// and times (RestoreOwnership).
//
//   build/<dir>/bench/agent_tasks/agent_tasks_restore_writers_bench --benchmark_min_time=1
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "pkg/agent/tasks/restore.h"
#include "pkg/agent/tasks/restore_target.h"
#include "testing/util/temp_dir.h"

namespace agent::tasks {
namespace {

namespace dt = datatransport;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;
constexpr size_t kFileSize = 1024;
constexpr size_t kBlocksPerHandOver = 256;

// The list as the storage gives it: each folder's files, then the folder itself.
std::shared_ptr<const FileList> MakeList() {
  FileList files;
  uint64_t syn = 0;
  for (int d = 0; d < kFolders; ++d) {
    const std::string folder = "/data/sel/d" + std::to_string(d);
    for (int i = 0; i < kFilesPerFolder; ++i) {
      dt::File f;
      f.set_path(folder);
      f.set_name("f" + std::to_string(i));
      f.set_type(dt::REGULAR);
      f.set_size(kFileSize);
      f.set_syn(syn++);
      f.set_mtime(1500000000123456000);
      f.set_atime(1500000000123456000);
      f.set_mode(0644);
      files.push_back(std::move(f));
    }
    dt::File dir;
    dir.set_path("/data/sel");
    dir.set_name("d" + std::to_string(d));
    dir.set_type(dt::DIRECTORY);
    dir.set_syn(syn++);
    dir.set_mtime(1500000000123456000);
    dir.set_atime(1500000000123456000);
    dir.set_mode(0x800001EDu);
    files.push_back(std::move(dir));
  }
  return std::make_shared<const FileList>(std::move(files));
}

void BM_SmallFiles(benchmark::State& state) {
  testing_util::TempDir dir;
  const auto files = MakeList();
  const std::string data(kFileSize, 'x');
  const base::Context ctx;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    RestoreRequest req;
    req.Base = dir.Path("target" + std::to_string(round++));
    req.Inclusions = {"/data/sel"};
    req.RestoreID = "r";
    req.RestoreOwnership = state.range(0) != 0;
    auto point = newResumePoint(nullptr, req);
    RestoreRunState run(req, *point, false, nullptr, base::SystemClock::Default());
    auto view = NewRestoreTargetFilesystem(filesystem::CreateGlobalFilesystem().value(), req);
    RestoreWriterRecord record;
    state.ResumeTiming();
    {
      RestoreWriters w(run, *view, record);
      std::vector<dt::Block> blocks;
      for (const dt::File& f : *files) {
        if (f.type() != dt::REGULAR) continue;
        dt::Block b;
        b.set_syn(f.syn());
        b.set_offset(0);
        b.set_data(data);
        blocks.push_back(std::move(b));
        if (blocks.size() == kBlocksPerHandOver) {
          w.restoreBlocks(ctx, files, std::move(blocks), true);
          blocks.clear();
        }
      }
      if (!blocks.empty()) w.restoreBlocks(ctx, files, std::move(blocks), true);
      w.flushMetadata(ctx, files);
      w.Wait();
      (void)w.Close();
    }
    state.PauseTiming();
    if (run.restoredFiles != static_cast<uint64_t>(kFolders * kFilesPerFolder) ||
        !record.failed.empty()) {
      state.SkipWithError("not every file was restored");
      return;
    }
    std::filesystem::remove_all(*req.Base);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kFolders * kFilesPerFolder);
}
BENCHMARK(BM_SmallFiles)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace agent::tasks
