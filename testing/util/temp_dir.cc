/*
 * Makes a uniquely named folder under the system's temporary directory and resolves names against
 * it. A failed mkdtemp or write is recorded as a test failure, and the call still returns.
 */
#include "testing/util/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

namespace testing_util {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "orvel-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
  }
  // mkdtemp has replaced the X's in place, so the real name is known only now.
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error code remove_all reports failure without throwing, which a destructor must not
  // do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// An absolute `relative` would replace path_ altogether.
std::string TempDir::Path(std::string_view relative) const { return (path_ / relative).string(); }

std::string TempDir::WriteFile(std::string_view relative, std::string_view content) const {
  const std::filesystem::path p = path_ / relative;
  // Ignored, because a missing parent makes the stream below fail.
  std::error_code ec;
  std::filesystem::create_directories(p.parent_path(), ec);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) ADD_FAILURE() << "cannot write " << p;
  return p.string();
}

std::string TempDir::ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace testing_util
