#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "pkg/agent/tasks/pipeline.h"
#include "pkg/sinkkit/helpers.h"
#include "pkg/sinkkit/log/log.h"
#include "pkg/sinkkit/utf8.h"

namespace agent::tasks {
namespace {

namespace log = sinkkit::log;
using NodeRef = std::shared_ptr<tree::Node>;

// Bundles invalidated in one transaction at most: those already waiting when one comes in (the
// input holds three), so the stage holds no more bundles than before.
constexpr size_t kInvalidateBatch = 4;

const NodeRef& ItemNode(const tree::Item& item) {
  static const NodeRef kNone;
  if (const auto* c = std::get_if<tree::Change>(&item)) return c->Node;
  if (const auto* b = std::get_if<tree::Block>(&item)) return b->Node;
  return kNone;
}

bool Has(const std::vector<NodeRef>& list, const NodeRef& n) {
  return std::find(list.begin(), list.end(), n) != list.end();
}

void AddOnce(std::vector<NodeRef>& list, const NodeRef& n) {
  if (!Has(list, n)) list.push_back(n);
}

// Removes `n` from the list; true when it was there.
bool Take(std::vector<NodeRef>& list, const NodeRef& n) {
  auto it = std::find(list.begin(), list.end(), n);
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

class InvalidateStage {
 public:
  InvalidateStage(base::Context ctx, tree::VolumeTreeIndex& index, ErrorQueue& errs, TreeLock& lock,
                  std::shared_ptr<BundleQueue> out)
      : ctx_(std::move(ctx)), index_(index), errs_(errs), lock_(lock), out_(std::move(out)) {}

  void Run(BundleQueue& input) {
    std::vector<BundlePtr> batch;
    for (;;) {
      base::Result<BundlePtr> next = input.Recv(ctx_);
      if (!next.ok()) {
        if (!base::Is(next.status(), base::kChanClosed)) return;  // the context ended
        break;
      }
      if (ctx_.Done()) return;
      batch.assign({std::move(*next)});
      // While no file waits for a withdrawal, a bundle goes on exactly as it came: the bundles
      // waiting behind it are invalidated together, in one transaction.
      if (NothingToWithdraw()) {
        while (batch.size() < kInvalidateBatch) {
          std::optional<BundlePtr> more = input.TryRecv();
          if (!more.has_value()) break;
          batch.push_back(std::move(*more));
        }
      }
      if (batch.size() > 1) {
        const PassResult passed = PassAll(batch);
        if (passed == PassResult::kStop) return;
        if (passed == PassResult::kPassed) continue;
      }
      // One at a time: a bundle that cannot be invalidated is dropped, which decides what the
      // bundles after it carry.
      for (size_t i = 0; i < batch.size(); ++i) {
        if (i > 0 && ctx_.Done()) return;
        if (!Handle(std::move(batch[i]))) return;
      }
    }
    // A dropped bundle may have left files without their withdrawal: send them on their own.
    for (const NodeRef& n : waiting_) AddOnce(pending_, n);
    waiting_.clear();
    if (pending_.empty() || !common_.has_value()) return;
    auto request = std::make_shared<datatransport::SendFilesRequest>(*common_);
    auto bundle = std::make_shared<Bundle>(Bundle{.ID = last_id_ + 1, .Serialized = request});
    Withdraw(*bundle);
    (void)Pass(std::move(bundle));
  }

 private:
  enum class PassResult { kPassed, kFailed, kStop };

  bool NothingToWithdraw() const {
    return pending_.empty() && waiting_.empty() && candidates_.empty();
  }

  // Invalidates the bundles in one transaction and hands them on. kFailed: nothing was written
  // or handed on; kStop: the context ended.
  PassResult PassAll(const std::vector<BundlePtr>& batch) {
    for (const BundlePtr& bundle : batch) log::Trace("Invalidating bundle", "id", bundle->ID);
    base::Status s = index_.WithTransaction(ctx_, [&](tree::VolumeTreeIndexRepository& repo) {
      std::lock_guard guard(lock_);
      for (const BundlePtr& bundle : batch) {
        RETURN_IF_ERROR(tree::InvalidateChanges(ctx_, bundle->Content, repo));
      }
      return base::OkStatus();
    });
    if (!s.ok()) return PassResult::kFailed;
    for (const BundlePtr& bundle : batch) {
      Remember(*bundle);
      log::Trace("Bundle invalidated", "id", bundle->ID);
      last_passed_id_ = bundle->ID;
      passed_files_ = bundle->Files;
      if (!out_->Send(ctx_, bundle).ok()) return PassResult::kStop;
    }
    return PassResult::kPassed;
  }

  // What every bundle tells the stage whether it goes on or not.
  void Remember(const Bundle& bundle) {
    last_id_ = bundle.ID;
    if (!common_.has_value()) {
      // The fields every request of the attempt shares, for a bundle of withdrawals.
      const datatransport::SendFilesRequest& r = *bundle.Serialized;
      common_.emplace();
      common_->set_backup_uuid(r.backup_uuid());
      common_->set_volume_uuid(r.volume_uuid());
      common_->set_key(r.key());
      common_->set_asset_uuid(r.asset_uuid());
      common_->set_backup_size_max(r.backup_size_max());
    }
  }

  // Takes one bundle through the stage: the withdrawals it completes, its invalidation, and its
  // handing on or dropping. False when the stage must stop.
  bool Handle(BundlePtr bundle) {
    Remember(*bundle);
    // A file of a dropped bundle must be withdrawn once any of its items reaches the storage in
    // a later bundle; it is withdrawn at the end of the bundle that carries its change (after
    // its last item).
    for (const NodeRef& n : bundle->Files) {
      if (Take(candidates_, n)) AddOnce(waiting_, n);
    }
    for (const tree::Item& item : bundle->Content) {
      const auto* c = std::get_if<tree::Change>(&item);
      if (c == nullptr) continue;
      if (Take(waiting_, c->Node)) AddOnce(pending_, c->Node);
      Take(candidates_, c->Node);  // nothing of it reached the storage: nothing to withdraw
    }
    if (!pending_.empty()) Withdraw(*bundle);
    return Pass(std::move(bundle));
  }

  // Invalidates the bundle in the index and hands it on, or drops it. False when the context
  // ended.
  bool Pass(BundlePtr bundle) {
    log::Trace("Invalidating bundle", "id", bundle->ID);
    base::Status s = index_.WithTransaction(ctx_, [&](tree::VolumeTreeIndexRepository& repo) {
      std::lock_guard guard(lock_);
      return tree::InvalidateChanges(ctx_, bundle->Content, repo);
    });
    if (!s.ok()) {
      Drop(*bundle, s);
      return !ctx_.Done();
    }
    log::Trace("Bundle invalidated", "id", bundle->ID);
    last_passed_id_ = bundle->ID;
    passed_files_ = bundle->Files;
    return out_->Send(ctx_, std::move(bundle)).ok();
  }

  // The bundle is never sent: its nodes are marked changed for the next backup. A regular file it
  // described whose items also reach the storage in another bundle (the one before, or a later
  // one) would be held there with blocks missing, so it is withdrawn later in this backup, once
  // its last item has gone by (its change is in this bundle or still to come). So is a file whose
  // withdrawal this bundle carried.
  void Drop(const Bundle& bundle, const base::Status& cause) {
    log::Warn("Failed to invalidate changes", "bundle", bundle.ID, "error", cause);
    (void)errs_.Send(ctx_,
                     base::Wrap(cause, fmt::format("failed to invalidate bundle {}", bundle.ID)));
    std::vector<NodeRef> sure;
    {
      std::lock_guard guard(lock_);
      for (const tree::Item& item : bundle.Content) {
        const NodeRef& n = ItemNode(item);
        if (n == nullptr) continue;
        n->Invalidate();
        const auto* c = std::get_if<tree::Change>(&item);
        if (c != nullptr && IsWithdrawal(c->Type)) AddOnce(sure, n);
      }
      for (const NodeRef& n : bundle.Files) n->Invalidate();
    }
    const bool follows_passed = bundle.ID > 0 && last_passed_id_ == bundle.ID - 1;
    for (const NodeRef& n : bundle.Files) {
      if (follows_passed && Has(passed_files_, n)) AddOnce(sure, n);
    }
    for (const NodeRef& n : bundle.Files) {
      const bool ended = std::any_of(bundle.Content.begin(), bundle.Content.end(), [&](auto& i) {
        return std::holds_alternative<tree::Change>(i) && ItemNode(i) == n;
      });
      if (Has(pending_, n)) continue;
      if (Has(sure, n) || Has(waiting_, n)) {
        Take(waiting_, n);
        AddOnce(ended ? pending_ : waiting_, n);
      } else if (!ended) {
        AddOnce(candidates_, n);
      }
    }
    for (const NodeRef& n : sure) {
      if (!Has(bundle.Files, n) && !Has(pending_, n)) AddOnce(pending_, n);
    }
  }

  // Appends a removal header and a withdrawal change for each pending file to the bundle. Nothing
  // of those files follows in this bundle or a later one.
  void Withdraw(Bundle& bundle) {
    for (const NodeRef& n : pending_) {
      std::string path = n->Path();
      if (!sinkkit::IsValidUTF8(path)) path = sinkkit::SanitizeUTF8(path);
      log::Debug("Withdrawing file whose data did not all reach the storage", "path", path,
                 "bundle", bundle.ID);
      *bundle.Serialized->add_content()->mutable_file() =
          internal::MakeFileHeader(path, kWithdrawal, filesystem::FileInfo{});
      bundle.Content.emplace_back(tree::Change{.Type = kWithdrawal, .Node = n});
      AddOnce(bundle.Files, n);
      std::lock_guard guard(lock_);
      n->Invalidate();
    }
    pending_.clear();
  }

  const base::Context ctx_;
  tree::VolumeTreeIndex& index_;
  ErrorQueue& errs_;
  TreeLock& lock_;
  const std::shared_ptr<BundleQueue> out_;
  uint64_t last_id_ = 0;
  std::optional<datatransport::SendFilesRequest> common_;  // without content
  std::vector<NodeRef> pending_;  // files to withdraw in the next bundle that goes on
  std::vector<NodeRef> waiting_;  // files to withdraw once their change has come by
  // Files of dropped bundles to withdraw only if a later bundle still carries items of theirs.
  std::vector<NodeRef> candidates_;
  std::optional<uint64_t> last_passed_id_;
  std::vector<NodeRef> passed_files_;  // the Files of the last bundle handed on
};

}  // namespace

std::shared_ptr<BundleQueue> createInvalidatePipe(const base::Context& ctx, base::TaskGroup& wg,
                                                  std::shared_ptr<BundleQueue> input,
                                                  tree::VolumeTreeIndex& treeProvider,
                                                  ErrorQueue& errs, TreeLock& lock) {
  auto out = std::make_shared<BundleQueue>(kInvalidateQueueSize);
  auto stage = std::make_shared<InvalidateStage>(ctx, treeProvider, errs, lock, out);
  internal::GoStage(wg, out, [stage, input = std::move(input)] { stage->Run(*input); });
  return out;
}

}  // namespace agent::tasks
