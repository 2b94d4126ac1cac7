/*
 * Turns log calls into single lines of key=value text and writes them through a process-wide
 * handler. WriteWithHook shows the message to the hook first, then Write loads the current
 * handler, which drops records below the global level and otherwise joins time, level, message,
 * stored attributes and arguments. Text goes through one quoting rule, so that a value with blanks
 * or line breaks stays one field on one line. Logger, level and hook are atomics and can be
 * replaced while other threads log.
 */
#include "pkg/sinkkit/log/log.h"

#include <locale.h>
#include <wctype.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <utility>

namespace sinkkit::log {
namespace {

struct Globals {
  std::atomic<std::shared_ptr<Handler>> logger;
  std::atomic<int> level{0};
  std::atomic<std::shared_ptr<const HookFunc>> hook;
};

Globals& G() {
  // Never destroyed: other static objects may log while the process exits.
  static Globals* const g = [] {
    auto* globals = new Globals;
    // Until SetLogWriter is called, lines go to file descriptor 1, standard output.
    globals->logger.store(std::make_shared<Handler>(std::make_shared<base::FdWriter>(1)));
    return globals;
  }();
  return *g;
}

// Set while the current thread runs the hook, so that a hook that logs does not recurse.
thread_local bool in_hook = false;

constexpr char32_t kRuneError = 0xFFFD;

// Decodes one UTF-8 sequence as Go does: (U+FFFD, 1) for anything invalid.
std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  // Checks the bounds too, so a sequence cut off at the end of the text is invalid and not read
  // past.
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  // C0 and C1 could only start overlong forms, so they are left out. Example: C3 A9 gives 3 << 6 |
  // 0x29 = U+00E9.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (cont(1)) return {static_cast<char32_t>((c0 & 0x1F) << 6 | (b(1) & 0x3F)), 2};
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    // The narrower second byte rules out overlong forms after E0 and the surrogates U+D800 to
    // U+DFFF after ED.
    const unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;
    if (cont(1, lo, hi) && cont(2)) {
      return {static_cast<char32_t>((c0 & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F)), 3};
    }
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    // After F0 this rules out overlong forms, after F4 anything above U+10FFFF.
    const unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (cont(1, lo, hi) && cont(2) && cont(3)) {
      return {static_cast<char32_t>((c0 & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 |
                                    (b(3) & 0x3F)),
              4};
    }
  }
  return {kRuneError, 1};
}

bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (IsUnicodeSpace(r)) return false;  // only U+0020 counts as a printable space
  // Created once and kept, so the answer does not depend on the process's own locale. If it cannot
  // be created, everything outside ASCII counts as unprintable and Quote escapes it.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8 == static_cast<locale_t>(0)) return false;
  return iswprint_l(static_cast<wint_t>(r), utf8) != 0;
}

// Decides whether a text can stand bare in a key=value line. The empty text needs quotes, or
// nothing would show after the "=".
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // A backslash alone does not force quotes; blanks, "=", quotes and controls do.
      if (b != '\\' && (b == ' ' || b == '=' || b == '"' || b < 0x20)) return true;
      ++i;
      continue;
    }
    auto [r, size] = DecodeRune(s.substr(i));
    // Invalid bytes decode to U+FFFD and so force quotes; so does a real U+FFFD in the text.
    if (r == kRuneError || IsUnicodeSpace(r) || !IsPrint(r)) return true;
    i += size;
  }
  return false;
}

void AppendValue(std::string& out, const Arg::Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          AppendText(out, x);
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          out += FormatFloat(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, base::Duration>) {
          out += base::FormatDuration(x);
        } else if constexpr (std::is_same_v<T, base::Time>) {
          out += x.FormatRFC3339Millis();
        } else if constexpr (std::is_same_v<T, Bytes>) {
          // Bytes are quoted even when plain, unlike strings.
          out += Quote(x.data);
        } else {
          AppendText(out, x.text);
        }
      },
      v);
}

void AppendPair(std::string& out, std::string_view key, const Arg::Value& v) {
  out += ' ';
  AppendText(out, key);
  out += '=';
  AppendValue(out, v);
}

}  // namespace

// Levels between the named ones take the name of the range they fall in: -4 to -1 is DEBUG, 4 to 7
// is WARN, and 8 upwards is ERROR.
std::string String(Level level) {
  const int v = static_cast<int>(level);
  if (v < -4) return "TRACE";
  if (v < 0) return "DEBUG";
  if (v < 4) return "INFO";
  if (v < 8) return "WARN";
  return "ERROR";
}

// Ignores the case of ASCII letters, so "warn" and "Warn" both match. Blanks are not trimmed, and
// the error shows the text in upper case.
base::Result<Level> ParseLogLevel(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  static constexpr std::pair<const char*, Level> kNames[] = {{"INFO", LevelInfo},
                                                             {"WARN", LevelWarning},
                                                             {"DEBUG", LevelDebug},
                                                             {"ERROR", LevelError},
                                                             {"TRACE", LevelTrace}};
  for (const auto& [name, level] : kNames) {
    if (upper == name) return level;
  }
  return base::Status::FromKind(base::kInvalidArgument, "unknown log level: " + upper);
}

void AppendText(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out += Quote(s);
  } else {
    out += s;
  }
}

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto [r, width] = DecodeRune(s.substr(i));
    // The width tells an invalid byte from a real U+FFFD, which is 3 bytes long. The byte is
    // written by value, FF as \xff, so nothing is lost.
    if (width == 1 && r == kRuneError) {
      const auto byte = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      out.append(s.substr(i, width));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            out += kHex[(r >> 4) & 0xF];
            out += kHex[r & 0xF];
          } else if (r < 0x10000) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
          } else {
            out += "\\U";
            for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
          }
      }
    }
    i += width;
  }
  out += '"';
  return out;
}

// Writes the shortest digits that read back as the same double. The scientific form is made first
// because its exponent picks the layout: 100000 has exponent 5 and stays "100000", 1234567 has 6
// and becomes "1.234567e+06".
std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  const size_t e = sci.find('e');
  const int exp = std::stoi(sci.substr(e + 1));
  // Go's shortest 'g': exponent form below 1e-4 and from 1e+06 on; to_chars already writes at
  // least two exponent digits ("1e+06").
  if (exp < -4 || exp >= 6) return sci;
  res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

// Reads the arguments as key, value, key, value. A non-text value where a key is due, or a last
// text without a value, gets the key !BADKEY: "a", 1, 2 gives " a=1 !BADKEY=2". Each pair brings
// its own leading space, so results can be joined directly.
std::string FormatArgs(const Args& args) {
  std::string out;
  for (size_t i = 0; i < args.size();) {
    const Arg& a = args[i];
    if (a.is_text()) {
      if (i + 1 < args.size()) {
        AppendPair(out, std::get<std::string>(a.value()), args[i + 1].value());
        i += 2;
      } else {
        AppendPair(out, "!BADKEY", a.value());
        ++i;
      }
    } else {
      AppendPair(out, "!BADKEY", a.value());
      ++i;
    }
  }
  return out;
}

Handler::Handler(std::shared_ptr<base::Writer> writer)
    : sink_(std::make_shared<Sink>(std::move(writer))) {}

bool Handler::Enabled(Level level) const {
  // The level is global, so a change also reaches handlers created earlier. Relaxed order is
  // enough, as no other data depends on this read.
  return static_cast<int>(level) >= G().level.load(std::memory_order_relaxed);
}

void Handler::Write(Level level, std::string_view msg, const Args& args) const {
  if (!Enabled(level)) return;
  std::string line = "time=" + base::Time::Now().FormatRFC3339Millis();
  line += " level=";
  line += String(level);
  line += " msg=";
  AppendText(line, msg);
  line += attrs_;
  line += FormatArgs(args);
  line += '\n';
  // The line is complete before the lock is taken, and goes out in one call, so handlers sharing
  // this sink do not mix their lines.
  base::MutexLock lock(&sink_->mu);
  if (sink_->writer) sink_->writer->Write(line).IgnoreError();  // a lost line is not reported
}

// The arguments are formatted once, here, and follow the attributes already held. The new handler
// shares the sink, and with it the mutex and the writer.
std::shared_ptr<Handler> Handler::With(const Args& args) const {
  return std::shared_ptr<Handler>(new Handler(sink_, attrs_ + FormatArgs(args)));
}

// Installs a new handler with its own sink; handlers obtained earlier keep writing to the old one.
void SetLogWriter(std::shared_ptr<base::Writer> writer) {
  G().logger.store(std::make_shared<Handler>(std::move(writer)));
}

std::shared_ptr<Handler> GetLogger() { return G().logger.load(); }

void SetLogLevel(Level level) { G().level.store(static_cast<int>(level)); }

Level GetLogLevel() { return Level{G().level.load()}; }

void SetHook(HookFunc hook) {
  // An empty function is stored as null, which WriteWithHook takes as no hook; calling it would
  // throw.
  G().hook.store(hook ? std::make_shared<const HookFunc>(std::move(hook)) : nullptr);
}

void Write(Level level, std::string_view msg, const Args& args) {
  GetLogger()->Write(level, msg, args);
}

// The hook runs before the level check, so it also sees records that the handler then drops.
void WriteWithHook(Level level, std::string_view msg, const Args& args) {
  if (!in_hook) {
    // The local shared_ptr keeps the hook alive while it runs, even if SetHook replaces it
    // meanwhile.
    if (auto hook = G().hook.load()) {
      struct Guard {
        Guard() { in_hook = true; }
        // Being a destructor, this clears the flag even when the hook throws; otherwise the thread
        // would skip the hook from then on.
        ~Guard() { in_hook = false; }
      } guard;
      (*hook)(msg, args);
    }
  }
  Write(level, msg, args);
}

}  // namespace sinkkit::log
