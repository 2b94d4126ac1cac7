/*
 * Path strings are cleaned, joined, measured and rewritten here as text alone. CleanPath is the
 * base step: JoinPath, VerifyPathLength and EscapePath pass their input through it before doing
 * their own work. GetComparablePath decodes, lower-cases and re-encodes one code point at a time
 * with the helpers in the unnamed namespace, and GetRelativePaths matches on its output. The one
 * piece of state kept between calls is the locale handle, made on first use.
 */
#include "pkg/filesystem/path.h"

#include <locale.h>
#include <wctype.h>

#include <fmt/format.h>

#include "pkg/sinkkit/log/log.h"

#include <cstdint>

namespace filesystem {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length, or length 0 when
// the bytes there are not valid UTF-8.
std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t len;
  char32_t cp;
  char32_t min;
  // 0xC0 and 0xC1 are left out because they could only begin two-byte forms of ASCII characters.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  // Must come before the loop, which reads s[i + 1] up to s[i + len - 1] without a bounds check.
  if (i + len > s.size()) return {0, 0};
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b & 0x3F);
  }
  // `min` rejects overlong forms: E0 9F BF decodes to 0x7FF, which fits in two bytes. Surrogates
  // and values such as F4 90 80 80 (0x110000) are refused too.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, len};
}

// Encodes without validating, so `cp` must be at most 0x10FFFF. For example, 0xE9 becomes C3 A9.
void AppendRune(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// glibc's C.UTF-8 locale carries the Unicode simple case mappings; it is built in since 2.35.
locale_t Utf8Locale() {
  // Initialised once, even with concurrent first callers, and kept for the life of the process.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

char32_t ToLower(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + ('a' - 'A') : cp;
  const locale_t loc = Utf8Locale();
  // Without the locale, non-ASCII letters keep their case, so comparison folds ASCII only.
  if (loc == static_cast<locale_t>(nullptr)) return cp;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t dotdot = 0;  // leading ".." elements of a relative path that cannot be removed
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // True only when the last part is a normal element. For "../../a/../b", the third ".." sees
      // three parts against a `dotdot` of 2 and removes "a". In a rooted path `dotdot` stays 0, so
      // a ".." with nothing left to remove is dropped.
      if (parts.size() > dotdot) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
        ++dotdot;
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out;
  if (rooted) out.push_back('/');
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool any = false;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (any) joined.push_back('/');
    joined.append(p);
    any = true;
  }
  if (!any) return "";
  // A later part's leading slash does not restart the path: "/srv" and "/a" give "/srv//a",
  // cleaned to "/srv/a".
  return CleanPath(joined);
}

std::string JoinPath(std::string_view a, std::string_view b) { return JoinPath({a, b}); }

std::string BasePath(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // A path of slashes alone has been trimmed to "/" by now; without this return, the step below
  // would leave it empty.
  if (path == "/") return "/";
  const size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

base::Status VerifyPathLength(std::string_view path) {
  const std::string cleaned = CleanPath(path);
  if (cleaned.size() > maxStorablePathBytes) {
    return base::Status::FromKind(
        ErrPathTooLong,
        fmt::format("{}: full path is {} bytes", ErrPathTooLong.text(), cleaned.size()));
  }
  size_t i = 0;
  while (i <= cleaned.size()) {
    size_t j = cleaned.find('/', i);
    if (j == std::string::npos) j = cleaned.size();
    // The leading slash of a rooted path yields an empty first component, which passes the limit.
    const std::string_view comp = std::string_view(cleaned).substr(i, j - i);
    if (comp.size() > maxStorableComponentBytes) {
      return base::Status::FromKind(
          ErrPathTooLong, fmt::format("{}: component {} is {} bytes", ErrPathTooLong.text(),
                                      sinkkit::log::Quote(comp), comp.size()));
    }
    i = j + 1;
  }
  return base::Status();
}

std::string GetComparablePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  size_t i = 0;
  while (i < path.size()) {
    auto [cp, len] = DecodeRune(path, i);
    if (len == 0) {
      AppendRune(out, 0xFFFD);
      // Skips a single byte, not the whole expected sequence, so a valid character right after a
      // bad lead byte is still decoded.
      ++i;
      continue;
    }
    AppendRune(out, ToLower(cp));
    i += len;
  }
  return out;
}

std::vector<std::string> GetRelativePaths(std::string_view mountpoint,
                                          const std::vector<std::string>& paths) {
  std::string m = GetComparablePath(mountpoint);
  // The closing slash keeps "/data" from matching "/database/x"; a root mount point is already "/"
  // and gets no second one.
  if (m.empty() || m.back() != '/') m.push_back('/');
  std::vector<std::string> out;
  for (const std::string& path : paths) {
    std::string p = GetComparablePath(path);
    // Tested before the single "*", which would also match these patterns and overwrite their
    // first star.
    if (p.starts_with("**")) {
      out.push_back(std::move(p));
    } else if (p.starts_with("*")) {
      p[0] = '.';
      out.push_back(std::move(p));
    } else if (p.starts_with(m)) {
      out.push_back("./" + p.substr(m.size()));
    }
  }
  return out;
}

std::string EscapePath(std::string_view path) {
  std::string slashed(path);
  for (char& c : slashed) {
    // Done before cleaning so that ".." between backslashes is resolved: "a\..\b" becomes
    // "a/../b", then "b".
    if (c == '\\') c = '/';
  }
  const std::string cleaned = CleanPath(slashed);
  std::string out;
  out.reserve(cleaned.size());
  for (char c : cleaned) {
    switch (c) {
      case '<':
      case '>':
      case ':':
      case '"':
      case '|':
      case '?':
      case '*':
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace filesystem
