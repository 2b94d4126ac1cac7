// A streaming JSON writer whose output matches, byte for byte, what the backup service's Go peers
// produce with encoding/json's Marshal. Stored records and content hashes are compared with the
// peers' own bytes, so every rule below is part of the contract:
//
//   - No whitespace anywhere.
//   - Objects are written field by field in the order the caller writes them; callers write a
//     record's fields in their declaration order. Map-like objects go through SortedObject, which
//     orders keys byte-wise as Go sorts map keys (integer keys by their decimal text).
//   - Texts (values and keys): `"` and `\` are escaped with a backslash; \n \r \t \b \f as such;
//     every other byte below 0x20 as \u00XX (lower-case hex); `<` `>` `&` as \u003c \u003e
//     \u0026; U+2028 and U+2029 as \u2028 and \u2029; each byte that is not part of valid UTF-8
//     (bad lead byte, truncated or overlong sequence, surrogate, beyond U+10FFFF) as \ufffd.
//     Everything else, non-ASCII included, is copied as its UTF-8 bytes (DEL 0x7f included).
//   - Integers in plain decimal; floats as Go formats float64/float32 (shortest text that reads
//     back to the same value; exponent form "1e-7", "1e+21" below 1e-6 and from 1e21 on). NaN
//     and infinities are not JSON: they fail the writer with "json: unsupported value: NaN".
//   - Times as Go's time.Time: RFC 3339 with up to nine fractional digits, trailing zeros
//     trimmed, "Z" for UTC, otherwise the time's own offset. A year outside 0..9999 fails.
//   - Byte arrays as standard base64 with padding; a nil slice is written by the caller as Null().
//
// Usage (a record with `name string` and `size int64 ,omitempty`):
//
//   gojson::Writer w;
//   w.BeginObject();
//   w.Key("name").String(name);
//   w.IntField("size", size, gojson::kOmitEmpty);
//   w.EndObject();
//   if (!w.status().ok()) ...;  // NaN, bad time
//   std::string text = w.Take();
//
// The `...Field` helpers write the key and the value, or nothing when `omit` is kOmitEmpty and
// the value is Go's "empty" value (0, false, "", empty bytes). Go never omits a struct value such
// as a time, so TimeField has no omit switch; an optional (pointer) field is written or skipped
// by the caller. Lists and nested objects: Key(...) then BeginArray()/BeginObject().
//
// Misuse (a value where a key is due, unbalanced End calls) is a programming fault: it is caught
// by assertions in debug builds and otherwise produces malformed output.
//
// A Writer is thread-compatible: one writer per task.
#ifndef ORVEL_PKG_SINKKIT_GOJSON_H_
#define ORVEL_PKG_SINKKIT_GOJSON_H_

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/status.h"
#include "pkg/base/time.h"

namespace sinkkit::gojson {

enum Omit : bool { kKeep = false, kOmitEmpty = true };

class Writer {
 public:
  Writer() = default;

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  // Writes the separator when needed and the escaped key followed by ':'. The next call must
  // write the member's value.
  Writer& Key(std::string_view key);

  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  // A float64 value, as Go formats it.
  Writer& Float(double v);
  // A float32 value, as Go formats it (shortest text for the float32 value).
  Writer& Float32(float v);
  Writer& Bool(bool v);
  Writer& Null();
  // The bytes as standard base64 with padding, quoted.
  Writer& Bytes(std::string_view data);
  Writer& Time(const base::Time& t);
  // Already encoded JSON, copied as it is (the caller vouches for it being compact JSON).
  Writer& Raw(std::string_view json);

  // Key plus value, skipped when omit is kOmitEmpty and the value is empty.
  Writer& StringField(std::string_view key, std::string_view v, Omit omit = kKeep);
  Writer& IntField(std::string_view key, int64_t v, Omit omit = kKeep);
  Writer& UintField(std::string_view key, uint64_t v, Omit omit = kKeep);
  Writer& FloatField(std::string_view key, double v, Omit omit = kKeep);
  Writer& BoolField(std::string_view key, bool v, Omit omit = kKeep);
  Writer& BytesField(std::string_view key, std::string_view v, Omit omit = kKeep);
  Writer& TimeField(std::string_view key, const base::Time& t);

  // Writes an object from any range of (key, value) pairs with keys sorted byte-wise, as Go
  // writes a map. Keys may be texts or integers (sorted by their decimal text, as Go does).
  // `write_value(Writer&, const V&)` writes each value.
  template <typename Map, typename Fn>
  Writer& SortedObject(const Map& map, Fn&& write_value);

  // OK, or the first failure (unsupported float, time out of range). Output after a failure is
  // not meaningful.
  const base::Status& status() const { return status_; }
  // The text written so far.
  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  void Fail(std::string message);

  std::string out_;
  // One entry per open object/array: whether a member has been written already.
  std::vector<bool> has_member_;
  bool after_key_ = false;
  base::Status status_;
};

// Appends `s` as a quoted JSON text with the escaping rules above.
void AppendString(std::string& out, std::string_view s);
// Go's float formatting for JSON; bits is 64 or 32. NaN and infinities are the caller's problem.
void AppendFloat(std::string& out, double v, int bits);

template <typename Map, typename Fn>
Writer& Writer::SortedObject(const Map& map, Fn&& write_value) {
  using Entry = std::pair<std::string, const std::remove_cvref_t<decltype(map.begin()->second)>*>;
  std::vector<Entry> entries;
  for (const auto& [k, v] : map) {
    if constexpr (std::integral<std::remove_cvref_t<decltype(k)>>) {
      entries.emplace_back(std::to_string(k), &v);
    } else {
      entries.emplace_back(std::string(std::string_view(k)), &v);
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.first < b.first; });
  BeginObject();
  for (const auto& [k, v] : entries) {
    Key(k);
    write_value(*this, *v);
  }
  return EndObject();
}

}  // namespace sinkkit::gojson

#endif  // ORVEL_PKG_SINKKIT_GOJSON_H_
