// Every string field of a message must hold valid UTF-8: the backup service's peers refuse to
// encode or decode such a message, so the agent refuses to send one.
#ifndef ORVEL_PKG_COMMON_UTF8CHECK_H_
#define ORVEL_PKG_COMMON_UTF8CHECK_H_

#include <google/protobuf/message.h>

#include <string_view>

#include "pkg/base/status.h"

namespace common {

// OK when every string field (not bytes) of `msg` and of the messages inside it, map keys and
// values included, is valid UTF-8. Otherwise the error a peer's encoder gives: gRPC code
// INTERNAL, "grpc: error while marshaling: string field contains invalid UTF-8", naming the
// first such field. Thread-safe; reads `msg` only.
base::Status CheckUTF8Strings(const google::protobuf::Message& msg);

}  // namespace common

#endif  // ORVEL_PKG_COMMON_UTF8CHECK_H_
