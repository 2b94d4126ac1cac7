/*
 * Checks the back-off loop by running it in its own thread on a fake clock and comparing the gaps
 * between calls with waits worked out by hand. LoopRun logs the fake second at which the work is
 * called, while the test thread advances the clock or cancels the context. Fixed random sources
 * pin the jitter to one end of its range, which makes the waits exact. A run has to be started
 * first, and joined before its final log is compared.
 */
#include "pkg/agent/tasks/helpers/backoff.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fakeclock/fake_clock.h"

namespace agent::tasks::helpers {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

enum Outcome { kFail, kSleep, kWrappedSleep };

base::Status Result(Outcome o) {
  switch (o) {
    case kFail:
      return base::Status::Error("boom");
    case kSleep:
      return base::Status::FromKind(kErrWantSleep);
    case kWrappedSleep:
      return base::Wrap(base::Status::FromKind(kErrWantSleep), "sync done");
  }
  return base::OkStatus();
}

// Runs one BackoffLoop on a fake clock in a thread of its own and records, in whole seconds of
// fake time, when the work was called.
class LoopRun {
 public:
  using Step = std::function<base::Status(int call, const base::Context& ctx)>;

  LoopRun() : root_(base::Context::Background(clock_)) {
    auto [ctx, cancel] = base::WithCancel(root_);
    ctx_ = ctx;
    cancel_ = cancel;
    start_ = clock_.SteadyNow();
  }
  // Cancelling first wakes a loop that is still asleep, so the join can return even when a failed
  // assertion left the test early. Without the join, destroying a running std::thread would
  // terminate the process.
  ~LoopRun() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }

  void Start(int64_t min, int64_t max, BackoffRandom random, Step step) {
    // The outer lambda copies the arguments because the thread outlives Start. The inner one may
    // capture by reference, since those copies live until BackoffLoop returns.
    thread_ = std::thread([=, this] {
      BackoffLoop(
          ctx_,
          [&](const base::Context& c) {
            int call;
            {
              // The lock is released before the step runs, so a step may itself call Calls or
              // Waits without deadlock. Call numbers start at 1.
              std::lock_guard lock(mu_);
              calls_.push_back(Seconds());
              call = static_cast<int>(calls_.size());
            }
            return step(call, c);
          },
          min, max, random);
      done_ = true;
    });
  }

  // Waits (for real) until the loop sleeps or has returned.
  void UntilAsleepOrDone() {
    while (!done_ && clock_.sleepers() == 0) std::this_thread::yield();
  }
  // Lets fake time run until the loop has returned (it must end on its own).
  void Finish() {
    UntilAsleepOrDone();
    // A year is far more than the scripts need: the longest one, 8 to 1024 with the highest
    // jitter, waits 3162 seconds in all.
    if (!done_) clock_.Advance(std::chrono::hours(24 * 365));
    thread_.join();
  }

  // Seconds between consecutive calls.
  std::vector<int64_t> Waits() {
    std::lock_guard lock(mu_);
    std::vector<int64_t> out;
    // There is one wait fewer than there are calls, and the result is empty when the work ran once
    // or not at all.
    for (size_t i = 1; i < calls_.size(); ++i) out.push_back(calls_[i] - calls_[i - 1]);
    return out;
  }
  size_t Calls() {
    std::lock_guard lock(mu_);
    return calls_.size();
  }
  int64_t Seconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.SteadyNow() - start_).count();
  }

  // Must stay declared before root_, which the constructor's initializer list builds from this
  // clock.
  testing_fakeclock::FakeClock clock_;
  base::Context root_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::SteadyTime start_;
  std::atomic<bool> done_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<int64_t> calls_;
};

// The work follows a script of outcomes and then succeeds.
LoopRun::Step Script(std::vector<Outcome> outcomes) {
  // Captured by value because the returned step outlives the parameter. A script of n outcomes
  // leads to n + 1 calls and n waits, the last call being the success.
  return [outcomes](int call, const base::Context&) {
    return call <= static_cast<int>(outcomes.size()) ? Result(outcomes[call - 1])
                                                     : base::OkStatus();
  };
}

// Drawing 0 gives the shortest wait, delay - neg, and drawing n gives the longest, delay + pos.
const BackoffRandom kLowest = [](int64_t) { return int64_t{0}; };
const BackoffRandom kHighest = [](int64_t n) { return n; };

TEST(BackoffLoopTest, WaitsDoubleFromTheMinimumWithinTheJitterBounds) {
  const std::vector<Outcome> eleven_failures(11, kFail);
  // The expected lists follow from the jitter rule: a delay of 32 has a jitter of 3 and so waits
  // 29 to 35. A delay of 512 may reach 563 under a maximum of 1024, but stops at 512 when that is
  // the maximum. In the mixed script, the want-sleep after six failures waits 1, and so does the
  // failure after it, because only a failure doubles the delay.
  const struct {
    const char* name;
    int64_t min, max;
    std::vector<Outcome> script;
    std::vector<int64_t> lowest, highest;
  } cases[] = {
      {"success at once waits nothing", 1, 512, {}, {}, {}},
      {"1 to 512",
       1,
       512,
       eleven_failures,
       {1, 2, 4, 8, 15, 29, 58, 116, 231, 461, 461},
       {1, 2, 4, 8, 17, 35, 70, 140, 281, 512, 512}},
      {"8 to 1024",
       8,
       1024,
       std::vector<Outcome>(9, kFail),
       {8, 15, 29, 58, 116, 231, 461, 922, 922},
       {8, 17, 35, 70, 140, 281, 563, 1024, 1024}},
      {"want-sleep waits the minimum plus jitter above it",
       60,
       1024,
       {kSleep, kSleep, kSleep},
       {60, 60, 60},
       {66, 66, 66}},
      {"want-sleep, also wrapped, resets the delay without doubling",
       1,
       512,
       {kFail, kFail, kFail, kFail, kFail, kFail, kSleep, kFail, kFail, kWrappedSleep},
       {1, 2, 4, 8, 15, 29, 1, 1, 2, 1},
       {1, 2, 4, 8, 17, 35, 1, 1, 2, 1}},
      {"equal bounds wait the same without jitter",
       100,
       100,
       {kFail, kFail, kSleep, kFail},
       {100, 100, 100, 100},
       {100, 100, 100, 100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool highest : {false, true}) {
      LoopRun run;
      run.Start(c.min, c.max, highest ? kHighest : kLowest, Script(c.script));
      run.Finish();
      EXPECT_THAT(run.Waits(), ElementsAreArray(highest ? c.highest : c.lowest)) << highest;
    }
    // The built-in random source stays within the same bounds.
    LoopRun run;
    run.Start(c.min, c.max, nullptr, Script(c.script));
    run.Finish();
    const std::vector<int64_t> waits = run.Waits();
    // Has to be an assertion that stops the test, as the loop below indexes both expected lists by
    // the number of waits.
    ASSERT_EQ(waits.size(), c.lowest.size());
    for (size_t i = 0; i < waits.size(); ++i) {
      EXPECT_GE(waits[i], c.lowest[i]) << i;
      EXPECT_LE(waits[i], c.highest[i]) << i;
    }
  }
}

TEST(BackoffLoopTest, AnEndedContextStopsTheLoopAfterTheCallWithoutWaiting) {
  for (Outcome o : {kFail, kSleep}) {
    LoopRun run;
    run.Start(1, 512, kLowest, [&](int, const base::Context&) {
      run.cancel_();
      return Result(o);
    });
    // Joins directly instead of calling Finish: the clock stands still, so a loop that went to
    // sleep would hang here rather than pass.
    run.thread_.join();  // returns without any fake time passing
    EXPECT_EQ(run.Calls(), 1u);
    EXPECT_EQ(run.Seconds(), 0);
  }
}

TEST(BackoffLoopTest, AnEndedContextEndsTheWaitAtOnce) {
  LoopRun run;
  run.Start(8, 1024, kLowest, Script({kFail, kFail}));
  // Makes sure the loop is already asleep, so that the cancel ends the wait and is not noticed by
  // the check after the call.
  run.UntilAsleepOrDone();
  run.cancel_();
  run.thread_.join();
  EXPECT_EQ(run.Calls(), 1u);
  EXPECT_EQ(run.Seconds(), 0);
}

TEST(BackoffLoopTest, APulseFromAnotherTaskDuringTheWaitResetsTheDelay) {
  LoopRun run;
  // Guards work_ctx, which the loop's thread assigns and the pulsing thread reads.
  std::mutex mu;
  base::Context work_ctx;
  run.Start(1, 512, kLowest, [&](int call, const base::Context& c) {
    std::lock_guard lock(mu);
    work_ctx = c;
    return call <= 6 ? Result(kFail) : base::OkStatus();
  });
  run.UntilAsleepOrDone();
  // Calls at 0, 1, 3, 7 and 15; after the fifth the loop waits 15 s at a delay of 16.
  run.clock_.Advance(std::chrono::seconds(15));
  ASSERT_EQ(run.Calls(), 5u);
  std::thread pulser([&] {
    std::lock_guard lock(mu);
    BackoffPulse(work_ctx);
  });
  pulser.join();
  // The pulse took the delay from 16 to 1, so the doubling after the 15 second wait yields 2
  // instead of 32.
  run.Finish();
  // The wait in progress keeps its length; the doubling after it starts again from the minimum.
  EXPECT_THAT(run.Waits(), ElementsAre(1, 2, 4, 8, 15, 2));
}

TEST(BackoffLoopTest, APulseInsideTheWorkResetsTheWaitThatFollows) {
  LoopRun run;
  run.Start(1, 512, kLowest, [](int call, const base::Context& c) {
    // This pulse comes before the loop reads its delay, so 32 drops to 1 and the very next wait is
    // 1 second. A pulse during a wait would show only in the wait after it.
    if (call == 6) BackoffPulse(c);  // progress made, then a failure
    return call <= 7 ? Result(kFail) : base::OkStatus();
  });
  run.Finish();
  EXPECT_THAT(run.Waits(), ElementsAre(1, 2, 4, 8, 15, 1, 2));
}

TEST(BackoffLoopTest, APulseOutsideAnyLoopDoesNothing) {
  // The three calls meet the three guards in turn: no value under the key, a value of another
  // type, and an empty function. The test passes if none of them crashes.
  BackoffPulse(base::Context::Background());
  BackoffPulse(base::WithValue(base::Context::Background(), _BackoffPulseKey, std::string("x")));
  BackoffPulse(base::WithValue(base::Context::Background(), _BackoffPulseKey, BackoffPulseFunc()));
}

TEST(BackoffLoopTest, NestedLoopsPulseOnlyTheInnermost) {
  LoopRun run;
  std::vector<int64_t> inner_calls;
  run.Start(8, 1024, kLowest, [&](int call, const base::Context& outer) {
    // The outer calls fall at 0, 8, 23 and 52 seconds, so the inner loop starts at 52, fails once,
    // waits 1 second and succeeds at 53. That second lengthens the outer gap from 58 to 59. Had
    // the inner pulse reached the outer loop, its delay of 64 would have dropped to the minimum of
    // 8.
    if (call == 4) {
      int inner_call = 0;
      BackoffLoop(
          outer,
          [&](const base::Context& inner) {
            inner_calls.push_back(run.Seconds());
            if (++inner_call == 1) return Result(kFail);
            BackoffPulse(inner);
            return base::OkStatus();
          },
          1, 512, kLowest);
    }
    return call <= 5 ? Result(kFail) : base::OkStatus();
  });
  run.Finish();
  // The outer delay kept doubling across the inner loop's pulse: 8, 16, 29 (32 with jitter), 58.
  EXPECT_THAT(run.Waits(), ElementsAre(8, 15, 29, 58 + 1, 116));
  EXPECT_THAT(inner_calls, ElementsAre(52, 53));
}

}  // namespace
}  // namespace agent::tasks::helpers
