// The INI reader over arbitrary file content: every entry must come from the input, with names of
// word characters and a value without blanks around it or a line end in it.
#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <string>

#include "fuzz/fuzz_check.h"
#include "pkg/sinkkit/ini.h"

namespace {

bool IsWord(std::string_view s) {
  for (char c : s) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = memfd_create("ini", 0);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  FUZZ_CHECK(fd >= 0, "memfd_create");
  FUZZ_CHECK(ftruncate(fd, 0) == 0, "ftruncate");
  FUZZ_CHECK(pwrite(fd, data, size, 0) == static_cast<ssize_t>(size), "pwrite");

  const std::string_view text = FuzzText(data, size);
  auto entries = sinkkit::ParseInitializationFile(path);
  if (!entries.ok()) return 0;
  for (const auto& e : *entries) {
    FUZZ_CHECK(!e.Key.empty(), "an entry without a key");
    FUZZ_CHECK(text.find(e.Key) != std::string_view::npos, e.Key);
    FUZZ_CHECK(text.find(e.Value) != std::string_view::npos, e.Value);
    FUZZ_CHECK(text.find(e.Group) != std::string_view::npos, e.Group);
    FUZZ_CHECK(IsWord(e.Key) && IsWord(e.Group), e.Group + "." + e.Key);
    FUZZ_CHECK(e.Value.find('\n') == std::string::npos, e.Value);
    FUZZ_CHECK(e.Value.empty() || (!IsBlank(e.Value.front()) && !IsBlank(e.Value.back())), e.Value);
  }
  return 0;
}
