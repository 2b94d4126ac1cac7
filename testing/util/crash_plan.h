// The kill points of a crash test: how many, and the seed that draws their moments. Both come
// from the environment when set (ORVEL_CRASH_POINTS, ORVEL_CRASH_SEED), so a failed run can be
// repeated and a long run made by hand; the seed is printed and recorded with the test's result.
#ifndef ORVEL_TESTING_UTIL_CRASH_PLAN_H_
#define ORVEL_TESTING_UTIL_CRASH_PLAN_H_

#include <cstdint>

namespace testing_util {

struct CrashPlan {
  uint64_t points = 0;
  uint64_t seed = 0;
};

// `what` names the test in the printed line ("crash test", "agent crash test").
CrashPlan CrashPlanFromEnvironment(const char* what, uint64_t defaultPoints);

}  // namespace testing_util

#endif  // ORVEL_TESTING_UTIL_CRASH_PLAN_H_
