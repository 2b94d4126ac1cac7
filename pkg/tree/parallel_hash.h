// Block hashing on several cores with the results taken in order. Every block's MD5 is its own
// (HashBlock), so the blocks of a large file, and those of several small files, can be hashed side
// by side while whatever follows each hash (a comparison with the index, a send, a write) still
// runs one at a time, in the order the blocks were read.
#ifndef ORVEL_PKG_TREE_PARALLEL_HASH_H_
#define ORVEL_PKG_TREE_PARALLEL_HASH_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "pkg/base/mutex.h"
#include "pkg/base/status.h"
#include "pkg/base/task_group.h"
#include "pkg/tree/node.h"

namespace tree {

// Returned by ParallelBlockHasher::Hash once a follow-up asked to stop.
inline constexpr base::Kind kErrHashingStopped{"hashing stopped"};

// Hashes queued blocks on threads of its own and runs each block's follow-up, and each queued step,
// on the thread that queues them (inside Hash, Then and Flush), strictly in the order they were
// queued. At most `window` items are queued and not yet run: Hash blocks, running what is ready,
// while the window is full, so memory stays at about `window` blocks.
//
// A follow-up or step returns false to stop: it and everything queued before it ran, nothing queued
// after it runs, and every later call reports the stop. Items still queued when the hasher is
// destroyed are dropped without running.
//
// One thread queues and flushes (the owner); the workers only hash. Not thread-safe otherwise.
class ParallelBlockHasher {
 public:
  struct Options {
    // Hashing threads; 0 hashes every block on the owner's thread as it is queued.
    int threads = DefaultThreads();
    // Items queued and not yet run; 0 picks 4 per thread (at least 4).
    size_t window = 0;
    // Blocks shorter than this are hashed on the owner's thread as they are queued: handing them
    // to a worker costs the owner about as much as hashing them while it also reads small files.
    size_t inline_below = 16384;
  };
  // One per core but one (the owner's thread reads), between 1 and 8.
  static int DefaultThreads();

  // Runs with the block's hash (or the error of hashing it) and its bytes, which it may keep.
  using FollowUp = std::function<bool(base::Result<NodeHash> hash, std::string data)>;
  using Step = std::function<bool()>;

  explicit ParallelBlockHasher(Options opts);
  ParallelBlockHasher() : ParallelBlockHasher(Options{}) {}
  ParallelBlockHasher(const ParallelBlockHasher&) = delete;
  ParallelBlockHasher& operator=(const ParallelBlockHasher&) = delete;
  ~ParallelBlockHasher();

  // Queues the block at `offset` over `data`. Fails with HashBlock's error for an offset off the
  // block grid or data longer than a block (nothing is queued), or with kErrHashingStopped.
  base::Status Hash(int64_t offset, std::string data, FollowUp then);
  // Queues `step`; it runs at once when nothing is queued before it. False once stopped.
  bool Then(Step step);
  // Runs everything queued, waiting for the hashes it needs. False once stopped.
  bool Flush();

 private:
  struct Item {
    std::string data;
    base::Result<NodeHash> hash{NodeHash{}};
    std::atomic<bool> hashed = false;  // a worker's store releases `hash` to the owner
    FollowUp then;
    Step step;
  };

  // Runs the items at the front that are ready; while more than `keep` are queued, waits for the
  // front one's hash. False once stopped.
  bool Run(size_t keep);
  void Work(const base::Context& ctx);
  // Takes the oldest block off todo_ and hashes it with mu_ let go meanwhile.
  void HashNext() ORVEL_REQUIRES(mu_);

  const Options opts_;
  // The owner's queue, in order.
  std::deque<std::unique_ptr<Item>> queue_;
  bool stopped_ = false;

  base::Mutex mu_;
  base::CondVar work_cv_{&mu_};                    // todo_ gained an item
  base::CondVar done_cv_{&mu_};                    // awaited_ was hashed
  Item* awaited_ ORVEL_GUARDED_BY(mu_) = nullptr;  // the front item the owner waits for
  // Blocks waiting for a worker, oldest first. The items belong to queue_; a worker hashes one
  // after taking it off this list and touches it no more once it marked it hashed.
  std::deque<Item*> todo_ ORVEL_GUARDED_BY(mu_);

  base::TaskGroup workers_;  // last: joined before the rest goes
};

}  // namespace tree

#endif  // ORVEL_PKG_TREE_PARALLEL_HASH_H_
