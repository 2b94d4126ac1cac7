/*
 * Takes the number of kill points and the seed from the environment, or else from the caller and a
 * random draw, and reports them before returning.
 */
#include "testing/util/crash_plan.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace testing_util {
namespace {

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  // An empty variable counts as unset. Text without leading digits parses as 0, and "12x" as 12.
  if (v == nullptr || *v == '\0') return fallback;
  return std::strtoull(v, nullptr, 10);
}

}  // namespace

CrashPlan CrashPlanFromEnvironment(const char* what, uint64_t defaultPoints) {
  CrashPlan plan;
  plan.points = EnvNumber("ORVEL_CRASH_POINTS", defaultPoints);
  plan.seed = EnvNumber("ORVEL_CRASH_SEED", std::random_device{}());
  std::printf("%s: %llu kill points, ORVEL_CRASH_SEED=%llu\n", what,
              static_cast<unsigned long long>(plan.points),
              static_cast<unsigned long long>(plan.seed));
  // Flushed at once, since buffered output would be lost if the process died before it could print
  // the seed.
  std::fflush(stdout);
  ::testing::Test::RecordProperty("crash_seed", std::to_string(plan.seed));
  return plan;
}

}  // namespace testing_util
