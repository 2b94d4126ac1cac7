/*
 * Builds options that each capture one duration and, when applied, overwrite one limit, so the
 * last option for a limit wins.
 */
#include "pkg/sinkkit/stream_timeout.h"

namespace sinkkit {

TimeoutStreamOption WithStreamSendTimeout(base::Duration d) {
  return [d](TimeoutStreamConfig& c) { c.SendTimeout = d; };
}

TimeoutStreamOption WithStreamRecvTimeout(base::Duration d) {
  return [d](TimeoutStreamConfig& c) { c.RecvTimeout = d; };
}

TimeoutStreamOption WithStreamCloseTimeout(base::Duration d) {
  return [d](TimeoutStreamConfig& c) { c.CloseTimeout = d; };
}

}  // namespace sinkkit
