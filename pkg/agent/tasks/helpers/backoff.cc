/*
 * Repeats a piece of work until it succeeds or its context ends, sleeping a jittered, growing
 * delay between runs. The delay is a single atomic value shared by the loop and a reset closure
 * placed in the work's context, which is how BackoffPulse reaches it from another thread. A round
 * settles the delay, sleeps, and doubles it only afterwards.
 */
#include "pkg/agent/tasks/helpers/backoff.h"

#include <algorithm>
#include <any>
#include <atomic>
#include <cassert>
#include <chrono>
#include <memory>
#include <random>

namespace agent::tasks::helpers {
namespace {

int64_t DefaultRandom(int64_t n) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_int_distribution<int64_t>(0, n)(rng);
}

}  // namespace

void BackoffLoop(const base::Context& ctx,
                 const std::function<base::Status(const base::Context&)>& function,
                 int64_t minBackoff, int64_t maxBackoff, BackoffRandom random) {
  assert(minBackoff >= 1 && minBackoff <= maxBackoff);
  minBackoff = std::max<int64_t>(minBackoff, 1);
  maxBackoff = std::max(maxBackoff, minBackoff);
  if (!random) random = DefaultRandom;

  // Shared with the reset function, which may outlive this call inside a context kept by the work.
  const auto delay = std::make_shared<std::atomic<int64_t>>(minBackoff);
  const base::Context work_ctx = base::WithValue(
      ctx, _BackoffPulseKey, BackoffPulseFunc([delay, minBackoff] { delay->store(minBackoff); }));

  for (;;) {
    const base::Status result = function(work_ctx);
    if (result.ok() || ctx.Done()) return;

    const bool failed = !base::Is(result, kErrWantSleep);
    if (!failed) delay->store(minBackoff);

    const int64_t backoff = delay->load();
    const auto jit = static_cast<int64_t>(static_cast<double>(backoff) * 0.1);
    // Near a bound the jitter becomes one-sided: with bounds 1 and 512, a delay of 16 gives 15 to
    // 17 seconds, while 512 gives 461 to 512.
    const int64_t neg = std::min(jit, backoff - minBackoff);
    const int64_t pos = std::min(jit, maxBackoff - backoff);
    const int64_t r = std::clamp<int64_t>(random(neg + pos), 0, neg + pos);
    if (!ctx.Sleep(std::chrono::seconds(backoff - neg + r)).ok()) return;

    if (failed) {
      int64_t current = delay->load();
      // If a pulse changes the delay after the load, the exchange fails and reloads, so the reset
      // survives. Comparing with half the maximum keeps current * 2 from overflowing.
      while (!delay->compare_exchange_weak(current,
                                           current > maxBackoff / 2 ? maxBackoff : current * 2)) {
      }
    }
  }
}

void BackoffPulse(const base::Context& ctx) {
  const std::any* value = ctx.Value(_BackoffPulseKey);
  if (value == nullptr) return;
  if (const auto* reset = std::any_cast<BackoffPulseFunc>(value); reset != nullptr && *reset) {
    (*reset)();
  }
}

}  // namespace agent::tasks::helpers
