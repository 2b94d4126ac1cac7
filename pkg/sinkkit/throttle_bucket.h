// A token bucket: the rate limiter behind the throttled connection.
//
// No Debian package offers a token bucket for C++ (abseil and gRPC keep theirs internal), so this
// is a small one of our own. Tokens are bytes. The bucket holds at most `burst` tokens and gains
// `rate` tokens per second; it starts full. A taker reserves tokens at once, which may drive the
// level below zero, and then waits out the debt: waiters are served in the order they reserved,
// and the rate holds however many tasks take at the same time.
//
// Every operation takes the current time from the caller, so the arithmetic can be checked
// without sleeping. Thread-safe.
#ifndef ORVEL_PKG_SINKKIT_THROTTLE_BUCKET_H_
#define ORVEL_PKG_SINKKIT_THROTTLE_BUCKET_H_

#include <chrono>
#include <cstdint>
#include <optional>

#include "pkg/base/mutex.h"

namespace sinkkit {

class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  // The settings for a limit of `limit` bytes per second: rate `limit`, burst `limit` / 10 but at
  // least 1 byte. A limit of zero or below, or the largest int64 value, means no limit at all.
  static bool IsUnlimited(int64_t limit);
  static int64_t BurstFor(int64_t limit);

  // A full bucket for `limit` (see BurstFor).
  TokenBucket(int64_t limit, Clock::time_point now);

  // Moves the bucket to a new limit. The tokens earned up to `now` at the old rate stay in the
  // bucket (capped at the new burst).
  void SetLimit(int64_t limit, Clock::time_point now);

  // The largest number of tokens one request may take; INT64_MAX without limit.
  int64_t Burst() const;

  // Takes `n` tokens and returns how long the caller must wait before using them (zero when they
  // were in the bucket). Returns nullopt and takes nothing when `n` exceeds the burst, which a
  // bucket can never grant.
  std::optional<Clock::duration> Reserve(int64_t n, Clock::time_point now);

  // Gives back tokens that were reserved but not used (capped at the burst).
  void Return(int64_t n, Clock::time_point now);

 private:
  void AdvanceLocked(Clock::time_point now) ORVEL_REQUIRES(mu_);

  mutable base::Mutex mu_;
  bool unlimited_ ORVEL_GUARDED_BY(mu_);
  double rate_ ORVEL_GUARDED_BY(mu_);  // tokens per second
  int64_t burst_ ORVEL_GUARDED_BY(mu_);
  double tokens_ ORVEL_GUARDED_BY(mu_);  // may be negative while reservations are being waited out
  Clock::time_point last_ ORVEL_GUARDED_BY(mu_);
};

}  // namespace sinkkit

#endif  // ORVEL_PKG_SINKKIT_THROTTLE_BUCKET_H_
