// UTF-8 decoding rules shared by the JSON writer and the text helpers. They follow the rules of
// the backup service's Go peers: no overlong forms, no surrogates (U+D800..U+DFFF), nothing above
// U+10FFFF; a byte that starts no valid sequence counts as one invalid byte.
#ifndef ORVEL_PKG_SINKKIT_UTF8_H_
#define ORVEL_PKG_SINKKIT_UTF8_H_

#include <cstddef>
#include <string_view>

namespace sinkkit {

// The length (1 to 4) of the valid UTF-8 sequence at the start of `s`, or 0 when `s` is empty or
// its first byte starts no valid sequence (a truncated one included).
size_t UTF8SequenceLength(std::string_view s);

// True when all of `s` is valid UTF-8.
bool IsValidUTF8(std::string_view s);

}  // namespace sinkkit

#endif  // ORVEL_PKG_SINKKIT_UTF8_H_
