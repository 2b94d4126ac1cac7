// Conversions between base::Time and the wire's google.protobuf.Timestamp, as the service's Go
// peers convert: seconds and nanoseconds since the Unix epoch in UTC. Go's zero time
// (0001-01-01Z) travels as seconds -62135596800 and comes back as the zero time; an absent
// timestamp reads as the epoch (Unix time 0), as Go reads one.
#ifndef ORVEL_PKG_COMMON_TIMESTAMP_H_
#define ORVEL_PKG_COMMON_TIMESTAMP_H_

#include <google/protobuf/timestamp.pb.h>

#include "pkg/base/time.h"

namespace common {

inline google::protobuf::Timestamp ToTimestamp(const base::Time& t) {
  google::protobuf::Timestamp ts;
  ts.set_seconds(t.Unix());
  ts.set_nanos(t.Nanosecond());
  return ts;
}

// In UTC.
inline base::Time FromTimestamp(const google::protobuf::Timestamp& ts) {
  return base::Time::Unix(ts.seconds(), ts.nanos()).UTC();
}

}  // namespace common

#endif  // ORVEL_PKG_COMMON_TIMESTAMP_H_
