// The text form of enum values: the declared name, or the number in decimal digits for a value
// the schema does not declare (proto3 enums are open, so such values arrive and are kept).
#ifndef ORVEL_PKG_COMMON_ENUMS_H_
#define ORVEL_PKG_COMMON_ENUMS_H_

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>

#include <string>
#include <type_traits>

namespace common {

// "RESTORE" for 2 of controlrpc::TaskType, "7" for the undeclared 7.
inline std::string EnumText(const google::protobuf::EnumDescriptor* d, int value) {
  if (const auto* v = d->FindValueByNumber(value)) return v->name();
  return std::to_string(value);
}

template <typename E>
requires std::is_enum_v<E> std::string EnumText(E value) {
  return EnumText(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

}  // namespace common

#endif  // ORVEL_PKG_COMMON_ENUMS_H_
