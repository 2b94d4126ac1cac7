/*
 * The writer appends JSON text straight to one string and never builds a document tree. Every
 * value method first calls BeforeValue, which decides on a comma from the state of the innermost
 * open container, and then appends its text. Key leaves a flag that lets the following value skip
 * that comma. Unsupported values don't stop a chain of calls: the first failure is kept in the
 * status and `null` is written in the value's place, so callers check the status once, at the end.
 */
#include "pkg/sinkkit/gojson.h"

#include <openssl/evp.h>

#include <cassert>
#include <charconv>
#include <cmath>

#include "pkg/sinkkit/utf8.h"

namespace sinkkit::gojson {
namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

// Bytes that need no change are not copied one at a time: they gather in the run from start to i,
// which flush appends in one piece before each escape and at the end. Every branch that writes an
// escape must therefore move start past the bytes it replaced, or they would be output twice.
void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  const auto flush = [&] { out.append(s.substr(start, i - start)); };
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      flush();
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        default:
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      start = ++i;
      continue;
    }
    const size_t n = UTF8SequenceLength(s.substr(i));
    // Only one byte is skipped, so the scan resumes at the very next byte and a broken sequence
    // yields one replacement per bad byte.
    if (n == 0) {
      flush();
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // The length of 3 checked above keeps the reads at i + 1 and i + 2 in range, and the 0xFE
      // mask drops the lowest bit so that A8 and A9 both match.
      flush();
      out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      i += 3;
      start = i;
      continue;
    }
    i += n;
  }
  flush();
  out.push_back('"');
}

void AppendFloat(std::string& out, double v, int bits) {
  char buf[64];
  const double abs = std::fabs(v);
  bool exp_form = false;
  // Zero lies below 1e-6 too, and without this test it would be written in exponent form.
  if (abs != 0) {
    if (bits == 32) {
      // The limits are compared in float precision. The float nearest to 1e-6 is about
      // 9.99999997e-7, so a comparison in double would wrongly put it in exponent form.
      const float f = static_cast<float>(abs);
      exp_form = f < 1e-6f || f >= 1e21f;
    } else {
      exp_form = abs < 1e-6 || abs >= 1e21;
    }
  }
  // Go takes the shortest digits that read back to the value and lays them out in the chosen
  // form. std::to_chars in fixed form would print the exact binary value instead (for instance
  // 123456789012345683968 where Go writes 123456789012345680000), so the fixed form is built
  // from the scientific digits.
  const std::to_chars_result r =
      bits == 32 ? std::to_chars(buf, buf + sizeof(buf), static_cast<float>(v),
                                 std::chars_format::scientific)
                 : std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  // The buffer is ample: the longest shortest-digit scientific text of a double, such as
  // -2.2250738585072014e-308, has 24 characters.
  size_t n = static_cast<size_t>(r.ptr - buf);
  if (exp_form) {
    // Go writes e-07 as e-7 (a single-digit negative exponent loses its padding zero).
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];
      --n;
    }
    out.append(buf, n);
    return;
  }
  // "-d.ddde+XX" -> the digits and the position of the decimal point among them.
  const std::string_view text(buf, n);
  const size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  if (!mantissa.empty() && mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = text.substr(e + 1);
  // std::from_chars accepts no leading plus sign; left in place, it would make the parse fail and
  // the exponent stay 0.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // For 123456789.123 the text is 1.23456789123e+08, so the exponent is 8, the point falls after 9
  // of the 12 digits, and the last branch splits them there.
  const int point = exponent + 1;  // digits before the decimal point
  const int nd = static_cast<int>(digits.size());
  // For 0.000001 the exponent is -6 and point is -5, so five zeros go between "0." and the digit
  // 1. For 1e20, point is 21 with one digit, so the next branch appends 20 zeros.
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-point), '0');
    out.append(digits);
  } else if (point >= nd) {
    out.append(digits);
    out.append(static_cast<size_t>(point - nd), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(point));
  }
}

// Writes the comma due before a key, an array element or a nested container. A value right after a
// key takes none, because Key already called this for the member. At the top level no container is
// open and nothing is written.
void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_member_.empty()) {
    if (has_member_.back()) out_.push_back(',');
    has_member_.back() = true;
  }
}

// Later failures are dropped, so the status names the first one.
void Writer::Fail(std::string message) {
  if (status_.ok()) status_ = base::Status::Error(std::move(message));
}

Writer& Writer::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  // Pushed after BeforeValue, which must mark the parent container as having a member. In the
  // other order the new container would be marked and its first member would get a leading comma.
  has_member_.push_back(false);
  return *this;
}

Writer& Writer::EndObject() {
  assert(!has_member_.empty() && !after_key_);
  // With assertions compiled out, this check keeps a surplus End call from popping an empty
  // vector, which is undefined behaviour.
  if (!has_member_.empty()) has_member_.pop_back();
  out_.push_back('}');
  return *this;
}

Writer& Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  has_member_.push_back(false);
  return *this;
}

Writer& Writer::EndArray() {
  assert(!has_member_.empty() && !after_key_);
  if (!has_member_.empty()) has_member_.pop_back();
  out_.push_back(']');
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  assert(!has_member_.empty() && !after_key_);
  BeforeValue();
  AppendString(out_, key);
  out_.push_back(':');
  // Set only after BeforeValue has run for the key itself, so that the flag affects the next value
  // alone.
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  BeforeValue();
  AppendString(out_, s);
  return *this;
}

Writer& Writer::Int(int64_t v) {
  BeforeValue();
  // The longest int64 text, the minimum value, has 20 characters with its sign, so the conversion
  // can't run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out_.append(buf, r.ptr);
  return *this;
}

namespace {
// Go's strconv.FormatFloat(f, 'g', -1, bits) for the values JSON refuses.
std::string NonFiniteText(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}
}  // namespace

Writer& Writer::Float(double v) {
  BeforeValue();
  if (!std::isfinite(v)) {
    Fail("json: unsupported value: " + NonFiniteText(v));
    out_.append("null");
    return *this;
  }
  AppendFloat(out_, v, 64);
  return *this;
}

Writer& Writer::Float32(float v) {
  BeforeValue();
  if (!std::isfinite(v)) {
    Fail("json: unsupported value: " + NonFiniteText(v));
    out_.append("null");
    return *this;
  }
  // Widening to double is exact, so AppendFloat gets the same float back when it narrows the value
  // for its 32-bit path.
  AppendFloat(out_, v, 32);
  return *this;
}

Writer& Writer::Bool(bool v) {
  BeforeValue();
  out_.append(v ? "true" : "false");
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_.append("null");
  return *this;
}

Writer& Writer::Bytes(std::string_view data) {
  BeforeValue();
  out_.push_back('"');
  // EVP_EncodeBlock takes an int length; encode in pieces of whole 3-byte groups.
  constexpr size_t kChunk = 3 * 1024 * 1024;
  std::string buf;
  for (size_t pos = 0; pos < data.size(); pos += kChunk) {
    const size_t n = std::min(kChunk, data.size() - pos);
    // Base64 gives 4 characters per started group of 3 bytes, and EVP_EncodeBlock adds a NUL: 5
    // bytes need 8 + 1. The returned length leaves the NUL out. Since kChunk is a multiple of 3,
    // padding can occur only in the last piece.
    buf.resize(4 * ((n + 2) / 3) + 1);
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(buf.data()),
                                        reinterpret_cast<const unsigned char*>(data.data() + pos),
                                        static_cast<int>(n));
    out_.append(buf.data(), static_cast<size_t>(written));
  }
  out_.push_back('"');
  return *this;
}

Writer& Writer::Time(const base::Time& t) {
  BeforeValue();
  const int year = t.ToCivil().year;
  if (year < 0 || year > 9999) {
    Fail(
        "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside of "
        "range [0,9999]");
    out_.append("null");
    return *this;
  }
  out_.push_back('"');
  out_.append(t.FormatRFC3339Nano());
  out_.push_back('"');
  return *this;
}

Writer& Writer::Raw(std::string_view json) {
  BeforeValue();
  out_.append(json);
  return *this;
}

Writer& Writer::StringField(std::string_view key, std::string_view v, Omit omit) {
  // An omitted field returns before Key is called, so it leaves neither a comma nor a pending key
  // behind. The other field helpers follow the same order.
  if (omit && v.empty()) return *this;
  return Key(key).String(v);
}

Writer& Writer::IntField(std::string_view key, int64_t v, Omit omit) {
  if (omit && v == 0) return *this;
  return Key(key).Int(v);
}

Writer& Writer::UintField(std::string_view key, uint64_t v, Omit omit) {
  if (omit && v == 0) return *this;
  return Key(key).Uint(v);
}

Writer& Writer::FloatField(std::string_view key, double v, Omit omit) {
  // Negative zero equals 0 and is omitted as well, while NaN compares unequal and goes on to
  // Float, which fails the writer.
  if (omit && v == 0) return *this;
  return Key(key).Float(v);
}

Writer& Writer::BoolField(std::string_view key, bool v, Omit omit) {
  if (omit && !v) return *this;
  return Key(key).Bool(v);
}

Writer& Writer::BytesField(std::string_view key, std::string_view v, Omit omit) {
  if (omit && v.empty()) return *this;
  return Key(key).Bytes(v);
}

Writer& Writer::TimeField(std::string_view key, const base::Time& t) { return Key(key).Time(t); }

}  // namespace sinkkit::gojson
