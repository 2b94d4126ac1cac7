// A log record written through the global logger into the daily log file.
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "pkg/sinkkit/log/log.h"
#include "pkg/sinkkit/log/rolling.h"

namespace {

namespace fs = std::filesystem;

// Measures logging at two depths: a structured Info call through the global logger, and a bare
// Write on the rolling writer. Each benchmark opens its writer in a temporary folder of its own
// and gives up with an error if that fails. The folder goes when the function returns; an empty
// path, left by a failed mkdtemp, is skipped.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "sinkkit_bench_XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void BM_LogLineToFile(benchmark::State& state) {
  ScratchDir dir;
  auto writer = sinkkit::log::CreateRollingWriter(dir.path());
  if (!writer.ok()) {
    state.SkipWithError(writer.status().message().c_str());
    return;
  }
  sinkkit::log::SetLogWriter(std::shared_ptr<sinkkit::log::RollingWriter>(std::move(*writer)));
  sinkkit::log::SetLogLevel(sinkkit::log::LevelInfo);
  int64_t n = 0;
  for (auto _ : state) {
    // The size field grows by one per record (1536, 1537, ...), so no two records carry the same
    // fields.
    sinkkit::log::Info("Sent file", "path", "/home/user/documents/report final.pdf", "size",
                       int64_t{1536} + n, "volume", "ext4-root");
    ++n;
  }
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_LogLineToFile);

void BM_RollingWriterWrite(benchmark::State& state) {
  ScratchDir dir;
  auto writer = sinkkit::log::CreateRollingWriter(dir.path());
  if (!writer.ok()) {
    state.SkipWithError(writer.status().message().c_str());
    return;
  }
  // One character short, because the newline makes up the rest: Arg 128 gives 127 letters plus the
  // line end, which keeps the byte count below exact.
  const std::string line(static_cast<size_t>(state.range(0)) - 1, 'x');
  const std::string record = line + "\n";
  for (auto _ : state) {
    if (!(*writer)->Write(record).ok()) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RollingWriterWrite)->Arg(128)->Arg(4096);

}  // namespace
