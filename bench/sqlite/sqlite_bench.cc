// Speed of the SQLite wrapper's hot paths: the md5_agg aggregate that the tracking index uses to
// digest a volume's rows, and many small writes inside one transaction.
#include <stdlib.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "pkg/sinkkit/config.h"
#include "pkg/sinkkit/sqlite.h"

namespace sinkkit {
namespace {

// Runs the SQLite wrapper on a new database file in a temporary folder made for each benchmark
// call. The first benchmark fills a table once, outside the timing, and then times an ordered
// digest over all its rows; the second times whole transactions, each made of many small key
// writes. A failure during setup is reported through the benchmark state and ends the function
// early.
class BenchDir {
 public:
  BenchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvel-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string Path(const char* name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

void BM_Md5AggMillionRows(benchmark::State& state) {
  BenchDir dir;
  auto db = CreateSQLiteDatabase(dir.Path("md5.sqlite"),
                                 {"CREATE TABLE h (id INTEGER PRIMARY KEY, hash BLOB NOT NULL);"});
  if (!db.ok()) {
    state.SkipWithError(db.status().message().c_str());
    return;
  }
  const int64_t rows = state.range(0);
  // The recursive query counts from 1 up to the bound row number, and a single INSERT gives each
  // id a random 16-byte hash.
  base::Status st =
      (*db)
          ->Exec(
              "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < $1) "
              "INSERT INTO h (id, hash) SELECT i, randomblob(16) FROM c",
              {rows})
          .status();
  if (!st.ok()) {
    state.SkipWithError(st.message().c_str());
    return;
  }
  for (auto _ : state) {
    Blob digest;
    // MD5 depends on the order of its input, so the ORDER BY inside the aggregate is what makes
    // the digest well defined.
    st = (*db)->QueryRow("SELECT md5_agg(hash ORDER BY id) FROM h").Scan(&digest);
    if (!st.ok()) state.SkipWithError(st.message().c_str());
    benchmark::DoNotOptimize(digest);
  }
  state.SetItemsProcessed(state.iterations() * rows);
  state.SetBytesProcessed(state.iterations() * rows * 16);
}
BENCHMARK(BM_Md5AggMillionRows)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_ReplaceInOneTransaction(benchmark::State& state) {
  BenchDir dir;
  auto db = CreateSQLiteDatabase(
      dir.Path("config.sqlite"),
      {"CREATE TABLE config (key TEXT NOT NULL UNIQUE, value TEXT NOT NULL);"});
  if (!db.ok()) {
    state.SkipWithError(db.status().message().c_str());
    return;
  }
  // The database moves into the config object, so db must not be used from here on.
  auto config = CreateSQLConfig(std::move(db).value());
  const int64_t n = state.range(0);
  int64_t round = 0;
  for (auto _ : state) {
    // Values never repeat between rounds: with n = 10000, round 1 writes 10000 to 19999 and round
    // 2 writes 20000 to 29999, under the same 10000 keys.
    ++round;
    base::Status st = config->WithTransaction([&](ConfigRepository& repo) {
      for (int64_t i = 0; i < n; ++i) {
        RETURN_IF_ERROR(
            repo.SetConfigValue("key-" + std::to_string(i), std::to_string(round * n + i)));
      }
      return base::OkStatus();
    });
    if (!st.ok()) state.SkipWithError(st.message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ReplaceInOneTransaction)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sinkkit
