// Chan<T>: a bounded queue between tasks with Close, in the manner of a Go channel.
//
// Send blocks while the queue is full; with capacity 0 it blocks until a receiver has taken the
// item. Recv blocks while the queue is empty and the channel is open. After Close, receivers get
// the items still queued and then kChanClosed; sending to a closed channel fails. Every blocking
// call watches a Context. Thread-safe.
#ifndef ORVEL_PKG_BASE_CHAN_H_
#define ORVEL_PKG_BASE_CHAN_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "pkg/base/context.h"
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
    std::unique_lock lock(mu_);
    const std::stop_token token = ctx.StopToken();
    const size_t limit = capacity_ == 0 ? 1 : capacity_;
    cv_.wait(lock, token, [&] { return closed_ || queue_.size() < limit; });
    if (closed_) return Status::FromKind(kChanClosed, "send on closed channel");
    if (token.stop_requested()) return ctx.Err();
    const uint64_t seq = next_seq_++;
    queue_.emplace_back(seq, std::move(item));
    cv_.notify_all();
    if (capacity_ == 0) {
      cv_.wait(lock, token, [&] { return taken_ > seq || closed_; });
      if (taken_ <= seq) {
        // Not taken: withdraw it so that a late receiver does not see an item whose sender failed.
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
          if (it->first == seq) {
            queue_.erase(it);
            cv_.notify_all();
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
    std::unique_lock lock(mu_);
    const std::stop_token token = ctx.StopToken();
    cv_.wait(lock, token, [&] { return closed_ || !queue_.empty(); });
    if (!queue_.empty()) return PopLocked();
    if (closed_) return Status::FromKind(kChanClosed);
    return ctx.Err();
  }

  // Blocks without a context: the next item, or nullopt once closed and drained.
  std::optional<T> Recv() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return std::nullopt;
    return PopLocked();
  }

  // An item if one is queued now.
  std::optional<T> TryRecv() {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return std::nullopt;
    return PopLocked();
  }

  // Idempotent. Wakes every waiting sender and receiver.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  size_t size() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  T PopLocked() {
    T item = std::move(queue_.front().second);
    taken_ = queue_.front().first + 1;  // items leave in order of their sequence
    queue_.pop_front();
    cv_.notify_all();
    return item;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::pair<uint64_t, T>> queue_;  // guarded by mu_
  uint64_t next_seq_ = 0;                     // guarded by mu_
  uint64_t taken_ = 0;                        // guarded by mu_; last taken seq + 1
  bool closed_ = false;                       // guarded by mu_
};

}  // namespace base

#endif  // ORVEL_PKG_BASE_CHAN_H_
