// Chan<T>: a bounded queue between tasks with Close, in the manner of a Go channel.
//
// Send blocks while the queue is full; with capacity 0 it blocks until a receiver has taken the
// item. Recv blocks while the queue is empty and the channel is open. After Close, receivers get
// the items still queued and then kChanClosed; sending to a closed channel fails. Every blocking
// call watches a Context. Thread-safe.
#ifndef ORVEL_PKG_BASE_CHAN_H_
#define ORVEL_PKG_BASE_CHAN_H_

#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "pkg/base/context.h"
#include "pkg/base/mutex.h"
#include "pkg/base/status.h"

namespace base {

inline constexpr Kind kChanClosed{"channel closed"};

template <typename T>
class Chan {
 public:
  explicit Chan(size_t capacity) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // OK once the item is queued (capacity 0: taken by a receiver). Fails with ctx.Err() when the
  // context ends first, or kChanClosed when the channel is closed; the item is then dropped.
  Status Send(const Context& ctx, T item) {
    MutexLock lock(&mu_);
    const std::stop_token token = ctx.StopToken();
    const size_t limit = capacity_ == 0 ? 1 : capacity_;
    cv_.Wait(token, [&]() ORVEL_REQUIRES(mu_) { return closed_ || queue_.size() < limit; });
    if (closed_) return Status::FromKind(kChanClosed, "send on closed channel");
    if (token.stop_requested()) return ctx.Err();
    const uint64_t seq = next_seq_++;
    queue_.emplace_back(seq, std::move(item));
    cv_.SignalAll();
    if (capacity_ == 0) {
      cv_.Wait(token, [&]() ORVEL_REQUIRES(mu_) { return taken_ > seq || closed_; });
      if (taken_ <= seq) {
        // Not taken: withdraw it so that a late receiver does not see an item whose sender failed.
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
          if (it->first == seq) {
            queue_.erase(it);
            cv_.SignalAll();
            break;
          }
        }
        return closed_ ? Status::FromKind(kChanClosed, "send on closed channel") : ctx.Err();
      }
    }
    return Status();
  }

  // The next item; kChanClosed once the channel is closed and drained; ctx.Err() when the context
  // ends first.
  Result<T> Recv(const Context& ctx) {
    MutexLock lock(&mu_);
    const std::stop_token token = ctx.StopToken();
    cv_.Wait(token, [&]() ORVEL_REQUIRES(mu_) { return closed_ || !queue_.empty(); });
    if (!queue_.empty()) return PopLocked();
    if (closed_) return Status::FromKind(kChanClosed);
    return ctx.Err();
  }

  // Blocks without a context: the next item, or nullopt once closed and drained.
  std::optional<T> Recv() {
    MutexLock lock(&mu_);
    cv_.Wait([&]() ORVEL_REQUIRES(mu_) { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return std::nullopt;
    return PopLocked();
  }

  // An item if one is queued now.
  std::optional<T> TryRecv() {
    MutexLock lock(&mu_);
    if (queue_.empty()) return std::nullopt;
    return PopLocked();
  }

  // Idempotent. Wakes every waiting sender and receiver.
  void Close() {
    MutexLock lock(&mu_);
    closed_ = true;
    cv_.SignalAll();
  }

  bool closed() const {
    MutexLock lock(&mu_);
    return closed_;
  }

  size_t size() const {
    MutexLock lock(&mu_);
    return queue_.size();
  }

 private:
  T PopLocked() ORVEL_REQUIRES(mu_) {
    T item = std::move(queue_.front().second);
    taken_ = queue_.front().first + 1;  // items leave in order of their sequence
    queue_.pop_front();
    cv_.SignalAll();
    return item;
  }

  const size_t capacity_;
  mutable Mutex mu_;
  CondVar cv_{&mu_};
  std::deque<std::pair<uint64_t, T>> queue_ ORVEL_GUARDED_BY(mu_);
  uint64_t next_seq_ ORVEL_GUARDED_BY(mu_) = 0;
  uint64_t taken_ ORVEL_GUARDED_BY(mu_) = 0;  // last taken seq + 1
  bool closed_ ORVEL_GUARDED_BY(mu_) = false;
};

}  // namespace base

#endif  // ORVEL_PKG_BASE_CHAN_H_
