/*
 * Keeps a token level that is refilled lazily: no timer runs, and elapsed time is credited when a
 * limited bucket is next used. Reserve subtracts at once and turns a negative level into a wait,
 * which the caller does itself, outside the lock.
 */
#include "pkg/sinkkit/throttle_bucket.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sinkkit {

bool TokenBucket::IsUnlimited(int64_t limit) {
  return limit <= 0 || limit == std::numeric_limits<int64_t>::max();
}

int64_t TokenBucket::BurstFor(int64_t limit) {
  if (IsUnlimited(limit)) return std::numeric_limits<int64_t>::max();
  return std::max<int64_t>(limit / 10, 1);
}

// Members initialise in declaration order, which this list needs: rate_ reads unlimited_, and
// tokens_ reads burst_.
TokenBucket::TokenBucket(int64_t limit, Clock::time_point now)
    : unlimited_(IsUnlimited(limit)),
      rate_(unlimited_ ? 0 : static_cast<double>(limit)),
      burst_(BurstFor(limit)),
      tokens_(static_cast<double>(burst_)),
      last_(now) {}

void TokenBucket::AdvanceLocked(Clock::time_point now) {
  // A caller can read the clock before another and lock after it; moving last_ back would credit
  // the same span twice.
  if (now <= last_) return;
  if (!unlimited_) {
    const double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(tokens_ + elapsed * rate_, static_cast<double>(burst_));
  }
  last_ = now;
}

void TokenBucket::SetLimit(int64_t limit, Clock::time_point now) {
  base::MutexLock lock(&mu_);
  // Must precede the new rate_, or time already elapsed would be credited at it.
  AdvanceLocked(now);
  const bool was_unlimited = unlimited_;
  unlimited_ = IsUnlimited(limit);
  rate_ = unlimited_ ? 0 : static_cast<double>(limit);
  burst_ = BurstFor(limit);
  // Leaving "unlimited" starts from a full bucket, as a new connection would.
  if (was_unlimited) tokens_ = static_cast<double>(burst_);
  // Only caps the level, so debt survives: -100 stays -100.
  tokens_ = std::min(tokens_, static_cast<double>(burst_));
}

int64_t TokenBucket::Burst() const {
  base::MutexLock lock(&mu_);
  return burst_;
}

std::optional<TokenBucket::Clock::duration> TokenBucket::Reserve(int64_t n, Clock::time_point now) {
  base::MutexLock lock(&mu_);
  if (unlimited_) return Clock::duration::zero();
  if (n > burst_) return std::nullopt;
  AdvanceLocked(now);
  tokens_ -= static_cast<double>(n);
  if (tokens_ >= 0) return Clock::duration::zero();
  // At rate 1000, a level of -100 gives 0.1 s; rate_ is nonzero here because unlimited buckets
  // returned earlier.
  const double seconds = -tokens_ / rate_;
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(std::ceil(seconds * 1e9) / 1e9));
}

void TokenBucket::Return(int64_t n, Clock::time_point now) {
  base::MutexLock lock(&mu_);
  if (unlimited_ || n <= 0) return;
  AdvanceLocked(now);
  tokens_ = std::min(tokens_ + static_cast<double>(n), static_cast<double>(burst_));
}

}  // namespace sinkkit
