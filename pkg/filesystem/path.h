// Lexical path helpers and the rules a path must meet to be stored, compared or restored.
//
// Every function here is pure (no file-system access), never fails unless stated, and is
// thread-safe. Paths are byte strings: names need not be valid UTF-8.
#ifndef ORVEL_PKG_FILESYSTEM_PATH_H_
#define ORVEL_PKG_FILESYSTEM_PATH_H_

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/status.h"

namespace filesystem {

// Lexical cleaning: runs of "/" become one, "." elements are dropped, each ".." removes the
// normal element before it, ".." directly after the root is dropped, ".." at the start of a
// relative path is kept, a trailing "/" is removed (except from "/"), and an empty result is ".".
std::string CleanPath(std::string_view path);

// Puts the non-empty parts together with "/" between them and cleans the result; "" when every
// part is empty.
std::string JoinPath(std::initializer_list<std::string_view> parts);
std::string JoinPath(std::string_view a, std::string_view b);

// The last element of the path ("." for an empty path, "/" for the root); trailing slashes are
// ignored.
std::string BasePath(std::string_view path);

// A path (or one of its components) is longer than what can be stored.
inline constexpr base::Kind ErrPathTooLong{"path too long"};
inline constexpr size_t maxStorablePathBytes = 4096;
inline constexpr size_t maxStorableComponentBytes = 255;

// OK when the cleaned path is at most 4096 bytes and none of its components exceeds 255 bytes;
// otherwise ErrPathTooLong with "path too long: full path is N bytes" or
// "path too long: component \"x\" is N bytes" (the whole path is checked first).
base::Status VerifyPathLength(std::string_view path);

// The path lower-cased character by character (simple Unicode lower-case mapping); bytes that are
// not valid UTF-8 become U+FFFD. Policy patterns, restore selections and mount points are
// compared in this form.
std::string GetComparablePath(std::string_view path);

// Turns absolute policy paths into patterns relative to a volume mounted at `mountpoint`:
// "**..." stays, a leading "*" becomes ".", a path under the mount point becomes "./<rest>",
// anything else is dropped. Input order is kept.
std::vector<std::string> GetRelativePaths(std::string_view mountpoint,
                                          const std::vector<std::string>& paths);

// Makes a backed-up path usable locally: "\" becomes "/", the path is cleaned, then every
// '<', '>', ':', '"', '|', '?' and '*' is deleted (the result is not cleaned again).
std::string EscapePath(std::string_view path);

}  // namespace filesystem

#endif  // ORVEL_PKG_FILESYSTEM_PATH_H_
