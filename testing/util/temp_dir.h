// Test helpers: a temporary folder removed with its contents on destruction, and a settable clock.
#ifndef ORVEL_TESTING_UTIL_TEMP_DIR_H_
#define ORVEL_TESTING_UTIL_TEMP_DIR_H_

#include <filesystem>
#include <string>
#include <string_view>

#include "pkg/base/time.h"
#include "testing/fakeclock/fake_clock.h"

namespace testing_util {

class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }
  // path() / relative, as a string.
  std::string Path(std::string_view relative) const;
  // Writes `content` to path() / relative, creating parent folders; returns the full path.
  std::string WriteFile(std::string_view relative, std::string_view content) const;
  // The whole content of a file ("" if it cannot be read).
  static std::string ReadFile(const std::filesystem::path& path);

 private:
  std::filesystem::path path_;
};

// The fake clock, under the name older tests use.
using FakeClock = testing_fakeclock::FakeClock;

}  // namespace testing_util

#endif  // ORVEL_TESTING_UTIL_TEMP_DIR_H_
