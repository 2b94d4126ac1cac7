/*
 * Puts restored data and metadata on disk from a background thread, so the caller waits for it
 * only when the queue is full. restoreBlocks, flushMetadata and refuseEntry wrap their work in
 * closures for HandOver, and RunQueue runs these one at a time, in order, holding
 * run_.restoreMutex. Blocks go into the file open in handle_; restoreMetadata later finishes the
 * entries in list order. run_.lastRestoredFile marks where the next metadata pass starts, and
 * record_ collects the targets that failed. Wait() must return before Close() is called or results
 * are read.
 */
#include <fcntl.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "pkg/agent/tasks/helpers/backoff.h"
#include "pkg/agent/tasks/restore.h"
#include "pkg/base/task_group.h"
#include "pkg/filesystem/path.h"
#include "pkg/sinkkit/log/log.h"

namespace agent::tasks {
namespace {

namespace dt = datatransport;
namespace log = sinkkit::log;

// "/a/b" gives "/a", "/a" gives "/" where a plain substr would give an empty string, and "a" gives
// ".".
std::string Parent(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

filesystem::FileMetadata MetadataOf(const dt::File& f) {
  filesystem::FileMetadata md;
  md.CreateTime = f.ctime();
  md.ModTime = f.mtime();
  md.AccessTime = f.atime();
  md.Attrs = f.attributes();
  md.Mode = static_cast<uint32_t>(f.mode());
  md.ACL = f.acl();
  md.XAttrs.insert(f.xattrs().begin(), f.xattrs().end());
  md.Link = f.link();
  md.IsRemote = false;
  return md;
}

}  // namespace

RestoreWriters::RestoreWriters(RestoreRunState& run, filesystem::Filesystem& fs,
                               RestoreWriterRecord& record)
    : run_(run), fs_(fs), record_(record) {
  // Each attempt numbers its lists afresh from the resume point on, and the storage service
  // starts them at the entry the point names: the marker of the entries handled so far belongs
  // to one attempt, so the first list of this one is handled from its start.
  std::lock_guard lock(run_.restoreMutex);
  run_.lastRestoredFile.reset();
}

RestoreWriters::~RestoreWriters() { Stop(); }

void RestoreWriters::HandOver(std::function<void()> work, uint64_t bytes) {
  base::MutexLock lock(&mu_);
  changed_.Wait([&]() ORVEL_REQUIRES(mu_) {
    // The bytes of the work being run still count, as RunQueue subtracts them only afterwards, so
    // the bound covers what is held in memory and not just what waits. The test for zero lets in a
    // single piece larger than kRestoreWriterQueue, which would otherwise wait forever.
    return queuedBytes_ == 0 || queuedBytes_ + bytes <= kRestoreWriterQueue;
  });
  queue_.push_back({std::move(work), bytes});
  queuedBytes_ += bytes;
  if (!writer_.joinable()) writer_ = std::thread([this] { RunQueue(); });
  // Callers waiting for room, the writer and Wait() share changed_; waking just one could pick a
  // waiter whose condition is still false.
  changed_.SignalAll();
}

void RestoreWriters::RunQueue() {
  base::MutexLock lock(&mu_);
  for (;;) {
    changed_.Wait([&]() ORVEL_REQUIRES(mu_) { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping with nothing left
    Work work = std::move(queue_.front());
    queue_.pop_front();
    // The popped work is no longer in the queue but not done either; without running_, Wait()
    // would return too early.
    running_ = true;
    // Released before restoreMutex is taken, so callers can go on queueing while this thread waits
    // for that mutex or the disk.
    lock.Unlock();
    base::Status s = base::RunGuarded([&] {
      std::lock_guard run_lock(run_.restoreMutex);
      work.run();
      return base::Status();
    });
    if (!s.ok()) log::Error("Restore writer failed", "error", s);
    work.run = nullptr;  // what it held goes before the queue counts it gone
    lock.Lock();
    running_ = false;
    queuedBytes_ -= work.bytes;
    changed_.SignalAll();
  }
}

void RestoreWriters::Wait() {
  base::MutexLock lock(&mu_);
  changed_.Wait([&]() ORVEL_REQUIRES(mu_) { return queue_.empty() && !running_; });
}

// Work already queued still runs, because RunQueue returns only once the queue is empty. The lock
// ends before join(), since the writer needs mu_ to get there.
void RestoreWriters::Stop() {
  {
    base::MutexLock lock(&mu_);
    stopping_ = true;
    changed_.SignalAll();
  }
  if (writer_.joinable()) writer_.join();
}

// The writer thread uses handle_ too and no lock is taken here, hence the need for Wait() first.
base::Status RestoreWriters::Close() { return handle_.Close(); }

void RestoreWriters::flushMetadata(const base::Context& ctx,
                                   std::shared_ptr<const FileList> files) {
  HandOver(
      [this, ctx, files = std::move(files)] {
        if (files == nullptr || files->empty()) return;
        const dt::File& last = files->back();
        // Read when the work runs and not at hand-over, because work queued earlier may still move
        // the marker.
        const uint64_t firstSyn = run_.lastRestoredFile ? run_.lastRestoredFile->syn() : 0;
        // The + 1 takes in the last entry, which restoreBlocks leaves out.
        const uint64_t n = restoreMetadata(ctx, *files, firstSyn, last.syn() + 1);
        // n includes the last entry's size, which the second argument already gives, so it is
        // taken off: sizes 5 and 3 make n 8, and the call passes 3 and 5. If the marker is already
        // past this list, n is 0 and the check keeps the subtraction from wrapping around.
        run_.commitProgress(last, last.size(), n >= last.size() ? n - last.size() : 0);
        run_.lastRestoredFile = last;
        helpers::BackoffPulse(ctx);
      },
      0);
}

void RestoreWriters::restoreBlocks(const base::Context& ctx, std::shared_ptr<const FileList> files,
                                   std::vector<dt::Block> blocks, bool applyMetadata) {
  uint64_t bytes = 0;
  for (const dt::Block& b : blocks) bytes += b.data().size();
  HandOver(
      [this, ctx, files = std::move(files), blocks = std::move(blocks), applyMetadata] {
        for (const dt::Block& b : blocks) {
          // A block's syn() is a position in files; the ranges for restoreMetadata use the syn()
          // of the files themselves.
          const dt::File& f = files->at(b.syn());
          const std::string path = backedUpPath(f);
          log::Trace("Restoring block", "path", path, "offset", b.offset(), "size",
                     b.data().size());
          restoreBlock(f, b);
          run_.updateProgress(path, b.data().size());
        }
        if (!applyMetadata || blocks.empty()) return;
        const dt::Block& lastBlock = blocks.back();
        const dt::File& f = files->at(lastBlock.syn());
        const uint64_t firstSyn = run_.lastRestoredFile ? run_.lastRestoredFile->syn() : 0;
        // Ends before the last block's file, as more of its data may come in a later call. With
        // blocks for files 0 and 1, file 0 is finished, file 1 becomes the marker, and the next
        // pass starts with file 1.
        const uint64_t n = restoreMetadata(ctx, *files, firstSyn, f.syn());
        run_.commitProgress(f, lastBlock.offset() + lastBlock.data().size(), n);
        run_.lastRestoredFile = f;
        helpers::BackoffPulse(ctx);
      },
      bytes);
}

// Queued like the data, so the comparison with the marker already reflects the blocks handed over
// before the refusal.
void RestoreWriters::refuseEntry(const base::Context& /*ctx*/,
                                 std::shared_ptr<const FileList> files, uint64_t index) {
  HandOver(
      [this, files = std::move(files), index] {
        const dt::File& f = files->at(index);
        base::Result<std::string> target = getRestoredFilePath(run_.request, f);
        if (!target.ok()) return;  // refused and counted by the attempt
        if (run_.lastRestoredFile && f.syn() < run_.lastRestoredFile->syn()) {
          // Its data and metadata were complete before the bad block came: it stays restored,
          // and the block is the error.
          run_.errorCount.fetch_add(1);
          return;
        }
        if (handle_.syn() == static_cast<int64_t>(f.syn())) (void)handle_.Close();
        record_.dataFailed.insert(*target);
        Failed(*target);
      },
      0);
}

void RestoreWriters::restoreBlock(const dt::File& file, const dt::Block& block) {
  base::Status opened = handle_.OpenHandle(
      static_cast<int64_t>(file.syn()),
      [&]() -> base::Result<std::unique_ptr<filesystem::FileReadWriter>> {
        // Set first so that, if getRestoredFilePath fails, the warning names this file and not the
        // one opened before it.
        handlePath_ = backedUpPath(file);
        ASSIGN_OR_RETURN(handlePath_, getRestoredFilePath(run_.request, file));
        log::Trace("Opening file for restore", "path", handlePath_);
        // There is no O_TRUNC because a file reopened for later blocks has to keep the data
        // already written to it.
        auto f = fs_.OpenFile(handlePath_, O_WRONLY | O_CREAT, 0644);
        if (!f.ok()) {
          // Mostly the first file of a folder not made yet; the folders are made and the file
          // opened again, which reports whatever is in the way.
          RETURN_IF_ERROR(fs_.CreateAll(Parent(handlePath_), 0755));
          f = fs_.OpenFile(handlePath_, O_WRONLY | O_CREAT, 0644);
          RETURN_IF_ERROR(f.status());
        }
        // Sets the final length up front: a longer old file loses its tail, a shorter one grows,
        // and blocks then land at their offsets.
        if (base::Status s = (*f)->Truncate(static_cast<int64_t>(file.size())); !s.ok()) {
          (void)(*f)->Close();  // the truncate's error is the one to report
          return s;
        }
        record_.dataFailed.erase(handlePath_);
        return f;
      });
  if (!opened.ok()) {
    log::Warn("Failed to open file for restore", "path", handlePath_, "error", opened);
    record_.dataFailed.insert(handlePath_);
    return;
  }
  filesystem::FileReadWriter* h = handle_.GetHandle();
  if (h == nullptr) return;
  if (base::Status s = h->WriteAt(block.data(), static_cast<int64_t>(block.offset())); !s.ok()) {
    log::Warn("Failed to write to file", "path", handlePath_, "error", s);
    (void)handle_.Close();  // the write already failed
    record_.dataFailed.insert(handlePath_);
  }
}

void RestoreWriters::Failed(const std::string& target) { record_.failed.insert(target); }

// Makes way for a link or an empty file by removing whatever stands at target. A folder that has
// entries, or cannot be listed, goes too, but with a warning.
void RestoreWriters::ClearFor(const std::string& target) {
  base::Result<filesystem::FileInfo> info = fs_.GetFileMetadata(target, filesystem::MetadataStat);
  if (info.ok() && info->Type == filesystem::FileType::FILE_DIRECTORY) {
    std::vector<filesystem::FileInfo> entries;
    const base::Status listed = fs_.ReadDirectory(target, filesystem::MetadataStat, entries);
    if (!listed.ok() || !entries.empty()) log::Warn("Replacing a non-empty folder", "path", target);
  }
  (void)fs_.RemoveAll(target);  // the creation that follows reports
}

// Handles firstSyn up to but not including lastSyn; the binary searches need files sorted by syn.
// The returned sum of sizes includes refused and failed entries, since n grows before anything can
// skip them.
uint64_t RestoreWriters::restoreMetadata(const base::Context& /*ctx*/, const FileList& files,
                                         uint64_t firstSyn, uint64_t lastSyn) {
  auto bySyn = [](const dt::File& f, uint64_t syn) { return f.syn() < syn; };
  const auto start = std::lower_bound(files.begin(), files.end(), firstSyn, bySyn);
  const auto end = std::lower_bound(files.begin(), files.end(), lastSyn, bySyn);
  const filesystem::WhichMetadata which =
      run_.request.RestoreOwnership ? filesystem::MetadataAll : filesystem::MetadataTimes;
  uint64_t n = 0;
  // With firstSyn above lastSyn, start can lie behind end; a != test would then run off the list.
  for (auto it = start; it < end; ++it) {
    const dt::File& f = *it;
    n += f.size();
    base::Result<std::string> got = getRestoredFilePath(run_.request, f);
    if (!got.ok()) continue;  // refused and counted by the attempt
    const std::string& target = *got;
    const bool isDir = f.type() == dt::DIRECTORY;
    if (run_.purging) {
      // Whatever becomes of it here, an entry the storage listed is never purged: a file whose
      // data could not be written keeps the copy that was there.
      if (isDir) {
        filesystem::FileMetadata times;
        times.ModTime = f.mtime();
        times.AccessTime = f.atime();
        record_.restoredDirs[target] = times;
      } else {
        run_.restoredPaths.Insert(target);
      }
    }
    const bool isLink = f.type() == dt::SYMLINK;
    const bool isEmpty = f.type() == dt::REGULAR && f.size() == 0;
    // Data blocks are what make restoreBlock create a file and its folders; these entries have
    // none, so it is done here.
    if (isDir || isLink || isEmpty) {
      const std::string folder = isDir ? target : Parent(target);
      if (base::Status s = fs_.CreateAll(folder, 0755); !s.ok()) {
        log::Warn("Failed to restore directory", "path", folder, "error", s);
        Failed(target);
        continue;
      }
    }
    if (isEmpty) {
      log::Trace("Restoring empty file", "path", target);
      ClearFor(target);
      base::Result<std::unique_ptr<filesystem::FileReadWriter>> created =
          fs_.OpenFile(target, O_WRONLY | O_CREAT | O_TRUNC, 0644);
      base::Status s = created.status();
      if (created.ok()) s = (*created)->Close();
      if (!s.ok()) {
        log::Warn("Failed to restore empty file", "path", target, "error", s);
        Failed(target);
        continue;
      }
    } else if (isLink) {
      log::Trace("Restoring symlink file", "path", target);
      ClearFor(target);
      if (base::Status s = fs_.CreateLink(target, f.link()); !s.ok()) {
        log::Warn("Failed to restore symlink", "path", target, "error", s);
        Failed(target);
        continue;
      }
    }
    if (!isDir && record_.dataFailed.contains(target)) {
      // Its data is incomplete: not restored, and left without the times and owner of a
      // complete copy, so that nothing takes it for one.
      Failed(target);
      continue;
    }
    log::Trace("Restoring file metadata", "path", target, "metadata", which.bits());
    if (base::Status s = fs_.SetFileMetadata(target, which, MetadataOf(f)); !s.ok()) {
      log::Warn("Failed to restore file metadata", "path", target, "error", s);
      Failed(target);
      continue;
    }
    if (isDir) {
      // A folder a block was refused for stays counted.
      if (!record_.dataFailed.contains(target)) record_.failed.erase(target);
      continue;
    }
    record_.failed.erase(target);
    const std::string path = backedUpPath(f);
    // Passes overlap, as the next one starts with the marker's own entry. If a flush already
    // finished that entry, lastCounted keeps it from being counted twice.
    if (path != record_.lastCounted) {
      run_.restoredFiles.fetch_add(1);
      record_.lastCounted = path;
    }
  }
  return n;
}

}  // namespace agent::tasks
