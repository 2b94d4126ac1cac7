/*
 * Reads a file in 16 KiB chunks, cuts it into lines and turns them into section/key/value entries.
 * ParseInitializationFile gathers a line's bytes in a buffer that survives from one read to the
 * next, checks its length and passes it to ParseLine. ParseLine updates the current section or
 * appends an entry, so lines must be handed over in file order.
 */
#include "pkg/sinkkit/ini.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "pkg/base/io.h"

namespace sinkkit {
namespace {

// A line, its end included, must fit in this many bytes.
constexpr size_t kMaxLine = 65536;

inline constexpr base::Kind kErrLineTooLong{"line too long"};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsWord(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Returns s.size() when nothing but blanks is left, so callers check the bound before they index.
// SkipWord does the same.
size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}
size_t SkipWord(std::string_view s, size_t i) {
  while (i < s.size() && IsWord(s[i])) ++i;
  return i;
}

// Applies one line to the current section and the entries.
void ParseLine(std::string_view line, std::string& group, std::vector<GroupKeyValue>& out) {
  const size_t start = SkipSpace(line, 0);
  if (start < line.size() && line[start] == '[') {
    const size_t name_end = SkipWord(line, start + 1);
    // Needs a non-empty name, a "]" right after it and then only blanks. A header that fails this
    // leaves the section as it was, so the keys below it join the previous section.
    if (name_end > start + 1 && name_end < line.size() && line[name_end] == ']' &&
        SkipSpace(line, name_end + 1) == line.size()) {
      group = std::string(line.substr(start + 1, name_end - start - 1));
    }
    return;  // a line starting with "[" is never a key line
  }
  const size_t key_end = SkipWord(line, start);
  // Lines starting with ";", "#" or "=" end here, as do blank ones.
  if (key_end == start) return;
  size_t eq = SkipSpace(line, key_end);
  // Also drops keys with other characters: for "a.b = 3" the word stops at ".", which is not "=".
  if (eq >= line.size() || line[eq] != '=') return;
  // The first "=" splits the line and later ones belong to the value: "keep = a = b ; note" gives
  // "a = b ; note".
  const size_t value_start = SkipSpace(line, eq + 1);
  size_t value_end = line.size();
  while (value_end > value_start && IsSpace(line[value_end - 1])) --value_end;
  out.push_back(GroupKeyValue{group, std::string(line.substr(start, key_end - start)),
                              std::string(line.substr(value_start, value_end - value_start))});
}

}  // namespace

base::Result<std::vector<GroupKeyValue>> ParseInitializationFile(const std::string& path) {
  const base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) {
    return base::Wrap(base::ErrnoStatus("open", path, errno), "failed to open file");
  }
  const int fd = file.get();

  std::vector<GroupKeyValue> entries;
  std::string group;
  std::string pending;  // bytes of the line not yet ended
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      // A signal interrupted the read before any data arrived; try again.
      if (errno == EINTR) continue;
      return base::Wrap(base::ErrnoStatus("read", path, errno), "error reading file");
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      const size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        pending.append(chunk);
        chunk = {};
      } else {
        // The line feed stays in the buffer so that the length check counts it and the test below
        // can tell that the line is complete.
        pending.append(chunk.substr(0, nl + 1));
        chunk.remove_prefix(nl + 1);
      }
      // A line without its end may use at most kMaxLine - 1 bytes, with it kMaxLine.
      if (pending.size() > kMaxLine || (pending.size() == kMaxLine && pending.back() != '\n')) {
        return base::Wrap(base::Status::FromKind(kErrLineTooLong), "error reading file");
      }
      if (!pending.empty() && pending.back() == '\n') {
        std::string_view line(pending.data(), pending.size() - 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        ParseLine(line, group, entries);
        // ParseLine has copied what it keeps, so the bytes that `line` views can go.
        pending.clear();
      }
    }
  }
  // The last line may lack a line feed. Being non-empty, the buffer makes back() valid.
  if (!pending.empty()) {
    std::string_view line(pending);
    if (line.back() == '\r') line.remove_suffix(1);
    ParseLine(line, group, entries);
  }
  return entries;
}

}  // namespace sinkkit
