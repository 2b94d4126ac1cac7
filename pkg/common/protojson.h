// The JSON form in which the agent stores and hashes protocol messages.
//
// The form is what the backup service's Go peers get by encoding a generated message struct with
// encoding/json, because the commander compares our hashes with its own:
//   - one object, no whitespace, fields in declaration order under their schema names
//     ("sync_interval_seconds", not the lower camel case of the protobuf JSON mapping);
//   - a field holding its zero value (0, false, "", empty bytes, empty list or map) is left out;
//     a field with presence (an `optional` scalar, a message field) is written whenever it is
//     set, also with a zero value; a set but empty message is {};
//   - integers of every width as plain numbers; enums as their numbers (undeclared ones too);
//     bytes as standard base64; maps as objects with keys sorted; nested messages as objects
//     (a google.protobuf.Timestamp as {"seconds":..,"nanos":..});
//   - a oneof appears where its first member is declared, under the Go name of the oneof
//     ("Data" for `data`): null when no member is set, else an object with the member's Go name
//     ("Restore") and its value, zero values included;
//   - texts escaped as sinkkit::gojson::Writer escapes them.
// Only BackupPolicy, ServerConfig and AgentInfo are stored or hashed this way today; the other
// rules keep the form whole for any message.
//
// All functions are thread-safe; a message is read or filled by one thread at a time.
#ifndef ORVEL_PKG_COMMON_PROTOJSON_H_
#define ORVEL_PKG_COMMON_PROTOJSON_H_

#include <google/protobuf/message.h>

#include <string>
#include <string_view>

#include "pkg/base/status.h"
#include "pkg/sinkkit/gojson.h"

namespace common {

// Writes `msg` as one JSON object into `w`. Fails with kUnsupported for a map whose keys JSON
// cannot hold (bool keys); the writer's own failures (a float that JSON cannot hold) are in
// w.status(). Output after a failure is not meaningful.
base::Status WriteMessageJSON(sinkkit::gojson::Writer& w, const google::protobuf::Message& msg);

// The JSON text of `msg`, or the writer's error.
base::Result<std::string> MarshalJSON(const google::protobuf::Message& msg);

// The content hash (32 lower-case hexadecimal digits of the MD5 of the JSON text) of `msg`;
// nullptr, a missing message, hashes the text null.
base::Result<std::string> MessageHash(const google::protobuf::Message* msg);

// Reads a JSON text back into `msg` as Go's json.Unmarshal would: keys matching a field's schema
// name (exactly, else ignoring ASCII case) fill that field, other keys are ignored, fields
// missing from the text keep what `msg` held (pass an empty message), a null value clears a
// field with presence, a list or map replaces/merges as Go does. A text that is not JSON, nests
// deeper than the kit's bound (sinkkit/json_depth.h), or is not an object (or null), fails with
// kInvalidArgument and leaves `msg` untouched. A value of the
// wrong type for its field fails with kInvalidArgument naming the field; the other fields are
// still filled, as Go does.
base::Status UnmarshalJSON(std::string_view text, google::protobuf::Message* msg);

// The Go name of a schema name: "restore_task" -> "RestoreTask", "restoreTaskProgress" ->
// "RestoreTaskProgress".
std::string GoCamelCase(std::string_view name);

}  // namespace common

#endif  // ORVEL_PKG_COMMON_PROTOJSON_H_
