// Conversions of stored values to the destinations of Scan.
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "pkg/sinkkit/log/log.h"
#include "pkg/sinkkit/sqlite.h"

namespace sinkkit {

namespace {

std::string_view TypeName(const SQLValue& v) {
  switch (v.type()) {
    case SQLValue::Type::kNull:
      return "NULL";
    case SQLValue::Type::kInteger:
      return "int64";
    case SQLValue::Type::kReal:
      return "float64";
    case SQLValue::Type::kText:
      return "string";
    case SQLValue::Type::kBlob:
      return "[]uint8";
  }
  return "?";
}

// Builds the one error shape shared by the conversions here. NULL gets its own wording and drops
// the reason. Text "12x" for an int32 gives: converting driver.Value type string to a int32:
// invalid syntax "12x".
base::Status ConvertError(const SQLValue& v, std::string_view to, std::string_view why = "") {
  if (v.is_null()) {
    return base::Status::FromKind(base::kInvalidArgument,
                                  fmt::format("converting NULL to {} is unsupported", to));
  }
  return base::Status::FromKind(base::kInvalidArgument,
                                fmt::format("converting driver.Value type {} to a {}{}{}",
                                            TypeName(v), to, why.empty() ? "" : ": ", why));
}

// Integers are range-checked and text or blob bytes are parsed as decimal; a real or NULL is
// refused, even a real with a whole value. The destination is written only on success.
template <typename T>
base::Status ConvertInteger(const SQLValue& v, T* out, std::string_view name) {
  switch (v.type()) {
    case SQLValue::Type::kInteger: {
      const int64_t i = v.integer();
      if constexpr (std::is_unsigned_v<T>) {
        // The sign is tested before the cast, because -1 cast to uint64_t becomes 2^64-1, which
        // would pass the limit of a uint64_t destination.
        if (i < 0 || static_cast<uint64_t>(i) > std::numeric_limits<T>::max()) {
          return ConvertError(v, name, "value out of range");
        }
      } else {
        // The comparison is done in 64 bits, so 2147483648 is refused for an int32_t instead of
        // wrapping to a negative number. For int64_t neither test can be true.
        if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) {
          return ConvertError(v, name, "value out of range");
        }
      }
      *out = static_cast<T>(i);
      return base::OkStatus();
    }
    case SQLValue::Type::kText:
    case SQLValue::Type::kBlob: {
      const std::string& s = v.type() == SQLValue::Type::kText ? v.text() : v.blob();
      T parsed{};
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), parsed);
      // from_chars stops at the first character it cannot use, so the whole string must be
      // consumed: "12x" leaves end at the x and fails. Leading spaces, a plus sign, and a minus
      // sign for an unsigned type fail too. A number too large for T also lands here, reported as
      // invalid syntax.
      if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
        return ConvertError(v, name, fmt::format("invalid syntax {:?}", s));
      }
      *out = parsed;
      return base::OkStatus();
    }
    default:
      return ConvertError(v, name);
  }
}

}  // namespace

base::Status ConvertValue(const SQLValue& v, int64_t* out) {
  return ConvertInteger(v, out, "int64");
}
base::Status ConvertValue(const SQLValue& v, int32_t* out) {
  return ConvertInteger(v, out, "int32");
}
base::Status ConvertValue(const SQLValue& v, uint64_t* out) {
  return ConvertInteger(v, out, "uint64");
}
base::Status ConvertValue(const SQLValue& v, uint32_t* out) {
  return ConvertInteger(v, out, "uint32");
}

base::Status ConvertValue(const SQLValue& v, double* out) {
  switch (v.type()) {
    // An integer beyond 2^53 in magnitude may be rounded to a nearby double, without an error.
    case SQLValue::Type::kInteger:
      *out = static_cast<double>(v.integer());
      return base::OkStatus();
    case SQLValue::Type::kReal:
      *out = v.real();
      return base::OkStatus();
    default:
      return ConvertError(v, "float64");
  }
}

base::Status ConvertValue(const SQLValue& v, bool* out) {
  // Just the integers 0 and 1 count as bool; 2, the text "1" and the real 1.0 are errors.
  if (v.type() == SQLValue::Type::kInteger && (v.integer() == 0 || v.integer() == 1)) {
    *out = v.integer() == 1;
    return base::OkStatus();
  }
  return ConvertError(v, "bool");
}

base::Status ConvertValue(const SQLValue& v, std::string* out) {
  switch (v.type()) {
    case SQLValue::Type::kText:
      *out = v.text();
      return base::OkStatus();
    case SQLValue::Type::kBlob:
      *out = v.blob();
      return base::OkStatus();
    case SQLValue::Type::kInteger:
      *out = std::to_string(v.integer());
      return base::OkStatus();
    case SQLValue::Type::kReal:
      *out = log::FormatFloat(v.real());
      return base::OkStatus();
    default:
      return ConvertError(v, "string");
  }
}

// NULL becomes empty bytes rather than an error, so the caller cannot tell it from an empty blob.
// Other values take their string form: the integer 12 gives the two bytes "12".
base::Status ConvertValue(const SQLValue& v, Blob* out) {
  std::string bytes;
  if (!v.is_null()) RETURN_IF_ERROR(ConvertValue(v, &bytes));
  out->bytes = std::move(bytes);
  return base::OkStatus();
}

// Goes through the Blob overload, so NULL empties the vector and succeeds.
base::Status ConvertValue(const SQLValue& v, std::vector<uint8_t>* out) {
  Blob b;
  RETURN_IF_ERROR(ConvertValue(v, &b));
  out->assign(b.bytes.begin(), b.bytes.end());
  return base::OkStatus();
}

base::Status ConvertValue(const SQLValue& v, SQLValue* out) {
  *out = v;
  return base::OkStatus();
}

}  // namespace sinkkit
