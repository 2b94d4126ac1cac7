#include "pkg/tree/parallel_hash.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "pkg/tree/block.h"

namespace tree {

int ParallelBlockHasher::DefaultThreads() {
  // hardware_concurrency may return 0 when the count is unknown; that gives -1, which the clamp
  // lifts to 1. 16 cores give 15, cut to 8.
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cores - 1, 1, 8);
}

ParallelBlockHasher::ParallelBlockHasher(Options opts)
    : opts_{.threads = std::max(opts.threads, 0),
            .window = opts.window > 0
                          ? opts.window
                          : std::max<size_t>(4, 4 * static_cast<size_t>(std::max(opts.threads, 0))),
            .inline_below = opts.inline_below} {
  for (int i = 0; i < opts_.threads; ++i) {
    workers_.Go([this](const base::Context& ctx) {
      Work(ctx);
      return base::OkStatus();
    });
  }
}

ParallelBlockHasher::~ParallelBlockHasher() {
  workers_.Cancel(base::Status::FromKind(base::kCanceled));
  (void)workers_.Wait();  // the workers never fail
}

void ParallelBlockHasher::Work(const base::Context& ctx) {
  base::MutexLock lock(&mu_);
  for (;;) {
    if (!work_cv_.Wait(ctx.StopToken(), [&]() ORVEL_REQUIRES(mu_) { return !todo_.empty(); })) {
      return;
    }
    HashNext();
  }
}

void ParallelBlockHasher::HashNext() {
  Item* item = todo_.front();
  todo_.pop_front();
  mu_.Unlock();
  // Only this thread touches the item until it is marked hashed.
  item->hash = NodeHashOf(item->data);
  mu_.Lock();
  item->hashed.store(true, std::memory_order_release);
  // The store and this check run under mu_, and the owner also holds mu_ from setting awaited_
  // until it sleeps, so the signal can't fall in between and get lost.
  if (item == awaited_) done_cv_.Signal();
}

base::Status ParallelBlockHasher::Hash(int64_t offset, std::string data, FollowUp then) {
  if (stopped_) return base::Status::FromKind(kErrHashingStopped);
  RETURN_IF_ERROR(CheckBlockBounds(offset, data.size()));
  auto item = std::make_unique<Item>();
  item->then = std::move(then);
  item->data = std::move(data);
  if (opts_.threads == 0 || item->data.size() < opts_.inline_below) {
    item->hash = NodeHashOf(item->data);
    item->hashed.store(true, std::memory_order_relaxed);  // not yet shared
    queue_.push_back(std::move(item));
  } else {
    Item* raw = item.get();
    // raw stays valid after this move: only the unique_ptr moves, the Item itself stays where it
    // is on the heap.
    queue_.push_back(std::move(item));
    base::MutexLock lock(&mu_);
    todo_.push_back(raw);
    work_cv_.Signal();
  }
  if (!Run(opts_.window)) return base::Status::FromKind(kErrHashingStopped);
  return base::OkStatus();
}

bool ParallelBlockHasher::Then(Step step) {
  if (stopped_) return false;
  if (queue_.empty()) {
    stopped_ = !step();
    return !stopped_;
  }
  auto item = std::make_unique<Item>();
  item->step = std::move(step);
  item->hashed.store(true, std::memory_order_relaxed);  // not shared
  queue_.push_back(std::move(item));
  return Run(opts_.window);
}

bool ParallelBlockHasher::Flush() { return Run(0); }

bool ParallelBlockHasher::Run(size_t keep) {
  while (!stopped_ && !queue_.empty()) {
    Item& front = *queue_.front();
    if (!front.hashed.load(std::memory_order_acquire)) {
      // With keep 4, an unhashed front is left for a later call while four items are queued and
      // waited for once there are five. Flush passes 0, so it waits for every front.
      if (queue_.size() <= keep) return true;
      base::MutexLock lock(&mu_);
      // Rather than wait, hash what no worker took yet (the front block first, as it is the
      // oldest).
      while (!front.hashed.load(std::memory_order_acquire) && !todo_.empty()) HashNext();
      awaited_ = &front;
      done_cv_.Wait(
          [&]() ORVEL_REQUIRES(mu_) { return front.hashed.load(std::memory_order_acquire); });
      awaited_ = nullptr;
    }
    const std::unique_ptr<Item> item = std::move(queue_.front());
    queue_.pop_front();
    stopped_ =
        item->step ? !item->step() : !item->then(std::move(item->hash), std::move(item->data));
  }
  return !stopped_;
}

}  // namespace tree
