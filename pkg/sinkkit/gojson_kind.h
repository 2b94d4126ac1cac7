// The word Go's JSON decoder uses for the kind of a JSON value in its error texts ("json: cannot
// unmarshal string into ..."), for readers that reproduce those texts.
#ifndef ORVEL_PKG_SINKKIT_GOJSON_KIND_H_
#define ORVEL_PKG_SINKKIT_GOJSON_KIND_H_

#include <nlohmann/json.hpp>

namespace sinkkit::gojson {

// "null", "bool", "string", "array", "object" or "number".
inline const char* KindName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

}  // namespace sinkkit::gojson

#endif  // ORVEL_PKG_SINKKIT_GOJSON_KIND_H_
