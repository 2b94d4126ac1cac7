// Test helper: the agent's key/value settings table in a fresh SQLite file of a temporary folder.
#ifndef ORVEL_TESTING_UTIL_CONFIG_DB_H_
#define ORVEL_TESTING_UTIL_CONFIG_DB_H_

#include <memory>

#include "pkg/base/status.h"
#include "pkg/sinkkit/config.h"
#include "testing/util/temp_dir.h"

namespace testing_util {

// Creates "config.sqlite" in `dir` with an empty config table and returns the settings store over
// it.
base::Result<std::unique_ptr<sinkkit::Config>> CreateConfigDatabase(const TempDir& dir);

}  // namespace testing_util

#endif  // ORVEL_TESTING_UTIL_CONFIG_DB_H_
