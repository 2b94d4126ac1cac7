// Field lists of row records, so that two records can be compared field by field.
//
// C++ cannot list a struct's members by itself, so each record that takes part in a comparison
// declares its fields once with ORVEL_MODEL_FIELD in a StructFields specialisation. The macro
// takes each name from the member itself and each type from its declaration, and the order comes
// from the members' places in memory; FieldCount counts the struct's real members, so a field
// left out of the list is caught as well (see controldb::CompareStructFields).
#ifndef ORVEL_PKG_CONTROLDB_MODELS_FIELDS_H_
#define ORVEL_PKG_CONTROLDB_MODELS_FIELDS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/base/time.h"

namespace controldb::models {

// A 16-byte identifier (UUID).
using UUID = std::array<uint8_t, 16>;
// A pair of an identifier and a signed 32-bit integer.
using UUIDInt32 = std::pair<UUID, int32_t>;

// The name under which a field type is reported.
template <typename T>
constexpr std::string_view TypeName() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return "int64";
  } else if constexpr (std::is_same_v<T, int32_t>) {
    return "int32";
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, base::Time>) {
    return "time.Time";
  } else if constexpr (std::is_same_v<T, UUID>) {
    return "UUID";
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return "[]string";
  } else if constexpr (std::is_same_v<T, std::vector<UUID>>) {
    return "[]UUID";
  } else if constexpr (std::is_same_v<T, UUIDInt32>) {
    return "tuple(UUID, int32)";
  } else {
    static_assert(!sizeof(T), "add the type to TypeName");
  }
}

struct FieldInfo {
  std::string_view name;
  std::string_view type;
  size_t offset;  // bytes from the start of the record: gives the declaration order
};

// The fields of a record; specialised for each record that takes part in a comparison.
template <typename S>
struct StructFields;

namespace internal {

// Converts to anything: used to count the members of an aggregate.
struct AnyField {
  template <typename T>
  operator T() const;  // NOLINT: never called, only named in unevaluated contexts
};

template <typename S, typename... A>
constexpr size_t CountFields() {
  if constexpr (requires { S{A{}..., AnyField{}}; }) {
    return CountFields<S, A..., AnyField>();
  } else {
    return sizeof...(A);
  }
}

template <typename S, typename M>
size_t MemberOffset(M S::*member) {
  static const S probe{};
  return static_cast<size_t>(reinterpret_cast<const char*>(&(probe.*member)) -
                             reinterpret_cast<const char*>(&probe));
}

}  // namespace internal

// The number of members of an aggregate record.
template <typename S>
constexpr size_t FieldCount() {
  return internal::CountFields<S>();
}

}  // namespace controldb::models

// One entry of a StructFields list: ORVEL_MODEL_FIELD(Record, Member).
#define ORVEL_MODEL_FIELD(S, m)                            \
  ::controldb::models::FieldInfo {                         \
#m, ::controldb::models::TypeName < decltype(S::m)>(), \
        ::controldb::models::internal::MemberOffset(&S::m) \
  }

#endif  // ORVEL_PKG_CONTROLDB_MODELS_FIELDS_H_
