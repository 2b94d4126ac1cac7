// Block hashing on the owner's thread against ParallelBlockHasher, over 64 MiB in blocks of one
// size (whole 256 KiB blocks as of a large file, or the single short block of small files), with
// each follow-up taking the bytes as the backup's read stage does.
//
//   build/<dir>/bench/tree/parallel_hash_bench --benchmark_min_time=1
#include <benchmark/benchmark.h>

#include <string>
#include <thread>
#include <vector>

#include "pkg/tree/block.h"
#include "pkg/tree/parallel_hash.h"

namespace tree {
namespace {

constexpr int64_t kTotal = 64 << 20;

std::vector<std::string> Blocks(size_t size) {
  std::vector<std::string> blocks(static_cast<size_t>(kTotal) / size);
  for (size_t i = 0; i < blocks.size(); ++i) {
    blocks[i].resize(size);
    for (size_t k = 0; k < size; k += 64) blocks[i][k] = static_cast<char>(i + k);
  }
  return blocks;
}

// Arg: the block size. One HashBlock after the other, as the read stage did.
void BM_HashInOrder(benchmark::State& state) {
  const std::vector<std::string> blocks = Blocks(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    for (const std::string& b : blocks) {
      std::string copy = b;  // the read stage copies each block into its request
      benchmark::DoNotOptimize(HashBlock(0, copy));
    }
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}
BENCHMARK(BM_HashInOrder)->Arg(4096)->Arg(16384)->Arg(65536)->Arg(NODE_BLOCK_SIZE)->UseRealTime();

// The ceiling: Arg threads each hash their share of the blocks, with no order and no hand-over.
void BM_HashSplit(benchmark::State& state) {
  const std::vector<std::string> blocks = Blocks(NODE_BLOCK_SIZE);
  const auto threads = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    std::vector<std::thread> workers;
    for (size_t t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        for (size_t i = t; i < blocks.size(); i += threads) {
          benchmark::DoNotOptimize(HashBlock(0, blocks[i]));
        }
      });
    }
    for (std::thread& w : workers) w.join();
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}
BENCHMARK(BM_HashSplit)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();

// Args: the block size, the hashing threads, the size below which blocks are hashed inline, and
// the window (0: the default).
void BM_ParallelBlockHasher(benchmark::State& state) {
  const std::vector<std::string> blocks = Blocks(static_cast<size_t>(state.range(0)));
  const int threads = static_cast<int>(state.range(1));
  for (auto _ : state) {
    ParallelBlockHasher hasher({.threads = threads,
                                .window = static_cast<size_t>(state.range(3)),
                                .inline_below = static_cast<size_t>(state.range(2))});
    int64_t offset = 0;
    size_t done = 0;
    for (const std::string& b : blocks) {
      (void)hasher.Hash(offset, b, [&](base::Result<NodeHash> h, std::string data) {
        benchmark::DoNotOptimize(h);
        benchmark::DoNotOptimize(data);
        ++done;
        return true;
      });
      if (b.size() == static_cast<size_t>(NODE_BLOCK_SIZE)) offset += NODE_BLOCK_SIZE;
    }
    (void)hasher.Flush();
    if (done != blocks.size()) state.SkipWithError("a block went missing");
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
  state.counters["threads"] = threads;
}
BENCHMARK(BM_ParallelBlockHasher)
    ->ArgsProduct({{NODE_BLOCK_SIZE}, {1, 2, 4, 8}, {16384}, {0}})
    ->ArgsProduct({{NODE_BLOCK_SIZE}, {8}, {16384}, {16, 64}})
    ->ArgsProduct({{4096, 16384, 65536}, {4}, {0, 16384}, {0}})
    ->UseRealTime();

}  // namespace
}  // namespace tree
