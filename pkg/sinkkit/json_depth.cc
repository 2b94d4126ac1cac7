/*
 * Scans a JSON text byte by byte, tracking the open brackets and whether it is inside a string,
 * and stops at the first bracket that opens too deep.
 */
#include "pkg/sinkkit/json_depth.h"

#include <fmt/format.h>

namespace sinkkit::gojson {

base::Status CheckNesting(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped byte cannot end the string
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        // Counted before the comparison: the 512th open bracket passes, the 513th fails.
        if (++depth > kMaxNestingDepth) {
          return base::Status::FromKind(
              base::kInvalidArgument,
              fmt::format("JSON nested deeper than {} levels", kMaxNestingDepth));
        }
        break;
      case ']':
      case '}':
        // A stray closer must not take the depth below zero, or later openers would get extra
        // levels.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return base::OkStatus();
}

}  // namespace sinkkit::gojson
