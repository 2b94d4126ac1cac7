#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pkg/agent/tasks/pipeline.h"
#include "pkg/sinkkit/helpers.h"
#include "pkg/sinkkit/log/log.h"
#include "pkg/sinkkit/utf8.h"

namespace agent::tasks {

namespace internal {

helpers::BackupStats StatsDelta(const std::string& backupID, const std::vector<tree::Item>& content,
                                AckProgress& progress) {
  helpers::BackupStats delta{.BackupID = backupID};
  // Unsigned and wrapping: a term may be negative, but the terms of one file's blocks and of its
  // change add up to the file's size, because the change always comes after its blocks.
  const auto last_end = [&] {
    return static_cast<uint64_t>(progress.last_offset) + static_cast<uint64_t>(progress.last_size);
  };
  for (const tree::Item& item : content) {
    if (const auto* b = std::get_if<tree::Block>(&item)) {
      const uint64_t end = static_cast<uint64_t>(b->Offset) + static_cast<uint64_t>(b->Size);
      delta.SentBytes += static_cast<uint64_t>(b->Size);
      delta.ProcessedBytes += end - last_end();
      progress.last_offset = b->Offset;
      progress.last_size = b->Size;
      progress.current = b->Node;
    } else if (const auto* c = std::get_if<tree::Change>(&item)) {
      // A withdrawal was never one of the changes to process: it follows its file's own change.
      if (IsWithdrawal(c->Type)) continue;
      delta.ProcessedFiles += 1;
      delta.ProcessedBytes += c->Node->Size - last_end();
      progress.last_offset = 0;
      progress.last_size = 0;
      progress.current = c->Node;
    }
  }
  std::string active = progress.current == nullptr ? "" : progress.current->Path();
  if (!sinkkit::IsValidUTF8(active)) active = sinkkit::SanitizeUTF8(active);
  delta.ActiveFile = std::move(active);
  return delta;
}

}  // namespace internal

namespace {

namespace log = sinkkit::log;

// Acknowledged bundles written to the index in one transaction at most (each still holds its
// data until then).
constexpr size_t kSerializeBatch = 4;

// Writes the bundle's acknowledged changes to the index, or, when that fails, marks its nodes
// changed for the next backup.
void Serialize(const base::Context& ctx, const Bundle& bundle, tree::VolumeTreeIndex& index,
               ErrorQueue& errs, TreeLock& lock) {
  base::Status s = index.WithTransaction(
      [&](tree::VolumeTreeIndexRepository& repo) {
        std::lock_guard guard(lock);
        return base::Wrap(tree::SerializeChanges(ctx, bundle.Content, repo),
                          "failed to serialize changes");
      },
      {sinkkit::WithRelaxedSyncTransaction()});
  if (s.ok()) return;
  log::Warn("Failed to serialize bundle, changes will be invalidated", "bundle", bundle.ID, "error",
            s);
  (void)errs.Send(ctx, base::Wrap(s, fmt::format("failed to serialize bundle {}", bundle.ID)));
  std::lock_guard guard(lock);
  for (const tree::Item& item : bundle.Content) {
    if (const auto* c = std::get_if<tree::Change>(&item)) c->Node->Invalidate();
    if (const auto* b = std::get_if<tree::Block>(&item)) b->Node->Invalidate();
  }
}

// The acknowledgements are written without waiting for the disk: one lost at a power cut only
// makes the next backup send its changes again, and it is lost only together with every commit
// after it (the next invalidation, which waits for the disk, keeps it), so what stays is the index
// as it was at one moment of the backup.
// The bundles that are waiting are written in one transaction; when that fails, each on its own,
// so that a failure costs only its own bundle.
void Acknowledge(const base::Context& ctx, BundleQueue& input, const std::string& backup_id,
                 tree::VolumeTreeIndex& index, BackupHistoryProvider& history, StatsQueue& stater,
                 ErrorQueue& errs, TreeLock& lock, const base::Clock& clock) {
  internal::AckProgress progress;
  // Drains the input whatever the context: every bundle here reached the storage.
  std::vector<BundlePtr> batch;
  while (std::optional<BundlePtr> next = input.Recv()) {
    batch.assign({std::move(*next)});
    while (batch.size() < kSerializeBatch) {
      std::optional<BundlePtr> more = input.TryRecv();
      if (!more.has_value()) break;
      batch.push_back(std::move(*more));
    }
    for (const BundlePtr& bundle : batch) log::Trace("Acknowledging bundle", "id", bundle->ID);
    bool together = false;
    if (batch.size() > 1) {
      together = index
                     .WithTransaction(
                         [&](tree::VolumeTreeIndexRepository& repo) {
                           std::lock_guard guard(lock);
                           for (const BundlePtr& bundle : batch) {
                             RETURN_IF_ERROR(tree::SerializeChanges(ctx, bundle->Content, repo));
                           }
                           return base::OkStatus();
                         },
                         {sinkkit::WithRelaxedSyncTransaction()})
                     .ok();
    }
    for (const BundlePtr& bundle : batch) {
      if (!together) Serialize(ctx, *bundle, index, errs, lock);
      log::Trace("Bundle acknowledged", "id", bundle->ID);
      helpers::BackupStats delta = internal::StatsDelta(backup_id, bundle->Content, progress);
      (void)history.RecordBackup(clock.Now());   // the history is a hint; a failure changes nothing
      (void)stater.Send(ctx, std::move(delta));  // dropped only once the attempt has ended
    }
  }
}

}  // namespace

void createAcknowledgePipe(const base::Context& ctx, base::TaskGroup& wg,
                           std::shared_ptr<BundleQueue> input, std::string backupID,
                           tree::VolumeTreeIndex& treeProvider,
                           BackupHistoryProvider& backupHistory, StatsQueue& stater,
                           ErrorQueue& errs, TreeLock& lock, const base::Clock& clock) {
  wg.Go([ctx, input = std::move(input), backupID = std::move(backupID), &treeProvider,
         &backupHistory, &stater, &errs, &lock, &clock](const base::Context&) {
    Acknowledge(ctx, *input, backupID, treeProvider, backupHistory, stater, errs, lock, clock);
    return base::OkStatus();
  });
}

}  // namespace agent::tasks
