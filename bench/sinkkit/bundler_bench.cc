// The size-capped batcher as the backup uses it: content items of up to 256 KiB into 2 MiB
// bundles, and error records in groups of 512.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "pkg/sinkkit/bundler.h"

namespace {

// Times Add on a Bundler whose callback only counts bundles and returns OK, so the figures show
// the cost of batching without any sending. The closing Flush comes after the timed loop, and the
// bundle count is read only after it.
void BM_BundlerContentItems(benchmark::State& state) {
  const std::string block(static_cast<size_t>(state.range(0)), 'd');
  int64_t bundles = 0;
  sinkkit::Bundler<std::string> bundler(
      [&](std::vector<std::string>& items) {
        benchmark::DoNotOptimize(items.data());
        ++bundles;
        return base::OkStatus();
      },
      2 * 1024 * 1024);
  for (auto _ : state) {
    // The second argument is the item's weight against the cap: eight 256 KiB blocks add up to 2
    // MiB, as do 512 blocks of 4 KiB.
    if (!bundler.Add(block, block.size()).ok()) state.SkipWithError("add failed");
  }
  if (!bundler.Flush().ok()) state.SkipWithError("flush failed");
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.counters["bundles"] = static_cast<double>(bundles);
}
BENCHMARK(BM_BundlerContentItems)->Arg(4096)->Arg(256 * 1024);

void BM_BundlerErrorRecords(benchmark::State& state) {
  int64_t bundles = 0;
  sinkkit::Bundler<int> bundler(
      [&](std::vector<int>& items) {
        benchmark::DoNotOptimize(items.data());
        ++bundles;
        return base::OkStatus();
      },
      512);
  int i = 0;
  for (auto _ : state) {
    // Each record weighs 1, so the cap of 512 counts records, not bytes.
    if (!bundler.Add(i++, 1).ok()) state.SkipWithError("add failed");
  }
  if (!bundler.Flush().ok()) state.SkipWithError("flush failed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BundlerErrorRecords);

}  // namespace
