// The word Go's JSON decoder uses for the kind of a JSON value in its error texts ("json: cannot
// unmarshal string into ..."), for readers that reproduce those texts.
#ifndef ORVEL_PKG_SINKKIT_GOJSON_KIND_H_
#define ORVEL_PKG_SINKKIT_GOJSON_KIND_H_

#include <concepts>

#include <nlohmann/json.hpp>

namespace sinkkit::gojson {

// "null", "bool", "string", "array", "object" or "number".
inline const char* KindName(nlohmann::detail::value_t type) {
  switch (type) {
    case nlohmann::detail::value_t::null:
      return "null";
    case nlohmann::detail::value_t::boolean:
      return "bool";
    case nlohmann::detail::value_t::string:
      return "string";
    case nlohmann::detail::value_t::array:
      return "array";
    case nlohmann::detail::value_t::object:
      return "object";
    default:
      return "number";
  }
}

// The kind of a value of any of nlohmann's document types (json, ordered_json). It reads the
// value's type tag only: taking the value by reference to its own type never converts it, which
// for a document of the other type would copy it whole, recursively.
template <typename BasicJson>
requires requires(const BasicJson& v) {
  { v.type() } -> std::same_as<nlohmann::detail::value_t>;
}
const char* KindName(const BasicJson& v) { return KindName(v.type()); }

}  // namespace sinkkit::gojson

#endif  // ORVEL_PKG_SINKKIT_GOJSON_KIND_H_
