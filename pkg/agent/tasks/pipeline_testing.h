// Test fixtures for the backup pipeline: a volume in a temporary folder with its tracking index in
// another, the attempt's error and statistics consumers, a pass-through send stage, and a model of
// what the storage holds after the requests it received.
#ifndef ORVEL_PKG_AGENT_TASKS_PIPELINE_TESTING_H_
#define ORVEL_PKG_AGENT_TASKS_PIPELINE_TESTING_H_

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/agent/tasks/pipeline.h"
#include "pkg/sinkkit/sqlite.h"
#include "pkg/tree/build.h"
#include "pkg/tree/compare.h"
#include "testing/util/temp_dir.h"

namespace agent::tasks::testing {

// Drains the attempt's error and statistics queues on threads of their own, as the attempt's
// consumers do.
class Consumers {
 public:
  Consumers() {
    errs_thread_ = std::thread([this] {
      while (auto e = errs.Recv()) {
        std::lock_guard l(mu_);
        errors_.push_back(*e);
      }
    });
    stats_thread_ = std::thread([this] {
      while (auto d = stater.Recv()) {
        std::lock_guard l(mu_);
        deltas_.push_back(*d);
      }
    });
  }
  ~Consumers() { Stop(); }

  void Stop() {
    errs.Close();
    stater.Close();
    if (errs_thread_.joinable()) errs_thread_.join();
    if (stats_thread_.joinable()) stats_thread_.join();
  }
  std::vector<std::string> Errors() {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (const auto& e : errors_) out.push_back((IsBackupWarning(e) ? "W " : "E ") + e.message());
    return out;
  }
  std::vector<base::Status> ErrorStatuses() {
    std::lock_guard l(mu_);
    return errors_;
  }
  std::vector<helpers::BackupStats> Deltas() {
    std::lock_guard l(mu_);
    return deltas_;
  }

  ErrorQueue errs{0};
  StatsQueue stater{0};

 private:
  std::mutex mu_;
  std::vector<base::Status> errors_;
  std::vector<helpers::BackupStats> deltas_;
  std::thread errs_thread_, stats_thread_;
};

class CountingHistory final : public BackupHistoryProvider {
 public:
  base::Status RecordBackup(base::Time) override {
    std::lock_guard l(mu_);
    ++calls_;
    return base::OkStatus();
  }
  int calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  base::Result<std::vector<BackupHistoryInterval>> GetIntervals() override {
    return std::vector<BackupHistoryInterval>{};
  }
  base::Status RecordSync(base::Time) override { return base::OkStatus(); }
  base::Status UpdateIntervals(base::Time,
                               const controldb::jsonfields::schedule::Schedule&) override {
    return base::OkStatus();
  }

 private:
  std::mutex mu_;
  int calls_ = 0;
};

// What the storage holds of one entry after a backup's requests, taken in order: the last header
// and the blocks that followed a live header of it.
struct StoredEntry {
  datatransport::File header;
  std::set<uint64_t> offsets;
};

// Applies the requests as the storage would: a block belongs to the nearest header before it in
// the same request. Fails the test when a request holds a block without a header before it.
inline std::map<std::string, StoredEntry> StorageModel(
    const std::vector<datatransport::SendFilesRequest>& requests) {
  std::map<std::string, StoredEntry> out;
  for (const auto& wire : requests) {
    datatransport::SendFilesRequest req;  // decode what went on the wire
    EXPECT_TRUE(req.ParseFromString(wire.SerializeAsString()));
    std::string current;
    for (const auto& c : req.content()) {
      if (c.has_file()) {
        current = c.file().path() + "/" + c.file().name();
        out[current].header = c.file();
      } else {
        EXPECT_FALSE(current.empty()) << "block without a header in its request";
        if (!current.empty()) out[current].offsets.insert(c.data().offset());
      }
    }
  }
  return out;
}

// The live regular files of the model whose blocks do not cover their size (all of them were
// sent as added files).
inline std::vector<std::string> IncompleteFiles(const std::map<std::string, StoredEntry>& model) {
  std::vector<std::string> out;
  for (const auto& [path, e] : model) {
    if (e.header.isdeleted() || e.header.type() != datatransport::REGULAR) continue;
    const uint64_t blocks = (e.header.size() + tree::NODE_BLOCK_SIZE - 1) / tree::NODE_BLOCK_SIZE;
    for (uint64_t i = 0; i < blocks; ++i) {
      if (!e.offsets.contains(i * tree::NODE_BLOCK_SIZE)) {
        out.push_back(path);
        break;
      }
    }
  }
  return out;
}

// Content of `n` bytes that differs per seed and per block.
inline std::string Bytes(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i / 4093 + i % 251);
  return s;
}

// A reader that fails after its first block.
class FailingReader final : public filesystem::FileReader {
 public:
  explicit FailingReader(std::unique_ptr<filesystem::FileReader> inner)
      : inner_(std::move(inner)) {}
  base::Status Close() override { return inner_->Close(); }
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (read_ >= static_cast<size_t>(tree::NODE_BLOCK_SIZE))
      return base::Status::Error("injected read fault");
    base::Result<size_t> r = inner_->Read(buf, n);
    if (r.ok()) read_ += *r;
    return r;
  }
  base::Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override {
    return inner_->ReadAt(buf, n, off);
  }

 private:
  std::unique_ptr<filesystem::FileReader> inner_;
  size_t read_ = 0;
};

enum class Fault { kStat, kOpen, kRead };

class FaultyView final : public filesystem::FilesystemWrapper {
 public:
  FaultyView(std::shared_ptr<filesystem::Filesystem> inner, std::string path, Fault fault,
             bool goes_away)
      : FilesystemWrapper(std::move(inner)),
        path_(std::move(path)),
        fault_(fault),
        goes_away_(goes_away) {}
  base::Result<filesystem::FileInfo> GetFileMetadata(std::string_view p,
                                                     filesystem::WhichMetadata w) override {
    if (p == path_ && fault_ == Fault::kStat) return Fail("injected stat fault");
    return inner_->GetFileMetadata(p, w);
  }
  base::Result<std::unique_ptr<filesystem::FileReader>> ReadFile(std::string_view p) override {
    if (p == path_ && fault_ == Fault::kOpen) return Fail("injected open fault");
    auto r = inner_->ReadFile(p);
    if (!r.ok() || p != path_ || fault_ != Fault::kRead) return r;
    failed_ = goes_away_;
    return std::unique_ptr<filesystem::FileReader>(new FailingReader(std::move(*r)));
  }
  bool IsAvailable() override { return !failed_; }

 private:
  base::Status Fail(const char* text) {
    failed_ = goes_away_;
    return base::Status::Error(text);
  }
  const std::string path_;
  const Fault fault_;
  const bool goes_away_;
  std::atomic<bool> failed_ = false;
};

// A volume in a temporary folder with its tracking index kept in another one (so the index is
// not part of the tree), and one attempt's worth of pipeline around it.
class Volume {
 public:
  Volume() { Reopen(); }

  const testing_util::TempDir& dir() const { return volume_; }
  tree::VolumeTreeIndex& index() { return *index_; }
  std::string index_path() const { return tree::GetTrackingIndexPath(index_dir_.path().string()); }
  std::shared_ptr<filesystem::Filesystem> view() const {
    return filesystem::CreateRelativeFilesystem(volume_.path().string());
  }

  void Write(const std::string& rel, const std::string& content) {
    volume_.WriteFile(rel, content);
  }

  // Closes and opens the index again, as a new agent process would.
  void Reopen() {
    if (index_) {
      ASSERT_TRUE(index_->Close().ok());
    }
    auto opened = tree::CreateSQLiteVolumeTreeIndex(index_dir_.path().string(), false);
    ASSERT_TRUE(opened.ok()) << opened.status().message();
    index_ = std::move(*opened);
  }

  // Runs SQL on the index file through a connection of its own (to plant a fault).
  void ExecSQL(const std::string& sql) {
    auto db = sinkkit::CreateSQLiteDatabase(index_path(), tree::TrackingIndexMigrations());
    ASSERT_TRUE(db.ok()) << db.status().message();
    auto r = (*db)->Exec(sql);
    ASSERT_TRUE(r.ok()) << r.status().message();
    ASSERT_TRUE((*db)->Close().ok());
  }

  // Builds the current tree and compares it with the index.
  std::vector<tree::Change> Changes() {
    auto build = tree::BuildTree(base::Context(), view(), nullptr);
    while (auto e = build->Errors().Recv()) ADD_FAILURE() << "tree build: " << e->message();
    root_ = build->Root();
    auto changes = tree::CompareTree(base::Context(), root_, *index_);
    EXPECT_TRUE(changes.ok()) << changes.status().message();
    return changes.ok() ? *changes : std::vector<tree::Change>{};
  }

 private:
  testing_util::TempDir volume_;
  testing_util::TempDir index_dir_;
  std::unique_ptr<tree::VolumeTreeIndex> index_;
  std::shared_ptr<tree::Node> root_;
};

struct RunResult {
  std::vector<datatransport::SendFilesRequest> sent;  // in order
  std::vector<uint64_t> sent_ids;
  std::vector<std::string> errors;  // "E text" or "W text"
  std::vector<helpers::BackupStats> deltas;
  int history_calls = 0;
  std::vector<tree::Change> changes;

  // Stops the consumers once the stages have ended and keeps what they and `history` saw.
  void Collect(Consumers& consumers, CountingHistory& history) {
    consumers.Stop();
    errors = consumers.Errors();
    deltas = consumers.Deltas();
    history_calls = history.calls();
  }
};

// Runs one attempt's pipeline over the current changes of the volume, with a send stage that
// passes every bundle on as acknowledged (unless `ack` is false: the agent "stops" after the
// invalidation). `fs` replaces the volume's view when given.
inline RunResult RunBackup(Volume& vol, bool ack = true,
                           std::shared_ptr<filesystem::Filesystem> fs = nullptr) {
  RunResult result;
  result.changes = vol.Changes();
  const uint64_t size_max = tree::ChangedBytes(result.changes);
  Consumers consumers;
  CountingHistory history;
  TreeLock lock;
  auto ctx_cancel = base::WithCancel(base::Context());
  auto& ctx = ctx_cancel.first;
  auto& cancel = ctx_cancel.second;
  {
    base::TaskGroup wg;
    auto read = createReadPipe(ctx, wg, vol.index(), fs ? fs : vol.view(), consumers.errs, cancel,
                               result.changes, lock);
    auto bundles = createBundlePipe(ctx, wg, read, "agent", "key", "backup", "volume", size_max,
                                    consumers.errs);
    auto invalidated = createInvalidatePipe(ctx, wg, bundles, vol.index(), consumers.errs, lock);
    auto acked = std::make_shared<BundleQueue>(3);
    wg.Go([&, invalidated, acked](const base::Context&) {
      while (auto b = invalidated->Recv()) {
        result.sent.push_back(*(*b)->Serialized);
        result.sent_ids.push_back((*b)->ID);
        if (ack) (void)acked->Send(ctx, *b);
      }
      acked->Close();
      return base::OkStatus();
    });
    createAcknowledgePipe(ctx, wg, acked, "backup", vol.index(), history, consumers.stater,
                          consumers.errs, lock);
    EXPECT_TRUE(wg.Wait().ok());
  }
  result.Collect(consumers, history);
  return result;
}

}  // namespace agent::tasks::testing

#endif  // ORVEL_PKG_AGENT_TASKS_PIPELINE_TESTING_H_
