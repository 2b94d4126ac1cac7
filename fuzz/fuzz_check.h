// A check for properties the fuzz programs assert beyond "no crash": a failure prints what broke
// and aborts, which libFuzzer reports as a crash with the input that caused it.
#ifndef ORVEL_FUZZ_FUZZ_CHECK_H_
#define ORVEL_FUZZ_FUZZ_CHECK_H_

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#define FUZZ_CHECK(cond, what)                                                         \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::string fuzz_check_what_ = (what);                                           \
      std::fprintf(stderr, "%s:%d: check failed: %s: %s\n", __FILE__, __LINE__, #cond, \
                   fuzz_check_what_.c_str());                                          \
      std::abort();                                                                    \
    }                                                                                  \
  } while (0)

inline std::string_view FuzzText(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

#endif  // ORVEL_FUZZ_FUZZ_CHECK_H_
