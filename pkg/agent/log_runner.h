// The log capture and the log runner: every WARN and ERROR record becomes one text line in a
// bounded buffer, and the log runner ships the buffered lines to the commander about once a
// minute.
#ifndef ORVEL_PKG_AGENT_LOG_RUNNER_H_
#define ORVEL_PKG_AGENT_LOG_RUNNER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/agent/data/agent_config.h"
#include "pkg/agent/data/agent_secrets.h"
#include "pkg/agent/runner.h"
#include "pkg/agent/status/status.h"
#include "pkg/agent/tasks/helpers/backoff.h"
#include "pkg/agent/tasks/helpers/clients.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/status.h"
#include "pkg/sinkkit/linebuffer/linebuffer.h"
#include "pkg/sinkkit/log/log.h"

namespace agent {

inline constexpr size_t MAX_BUFFER_LINES = 10000;
inline constexpr size_t MAX_SEND_LINES = 1000;
inline constexpr int64_t MIN_LOG_SEND_BACKOFF = 60;
inline constexpr int64_t MAX_LOG_SEND_BACKOFF = 1024;

// The captured line of a record: "time = <local time, RFC 3339, whole seconds> msg = <msg>"
// followed by the arguments, each in its ArgText form, with " =" after every key (first, third,
// ... argument; a last key without a value still gets it), all separated by single blanks and
// ended by a newline.
std::string CaptureLine(base::Time now, std::string_view msg, const sinkkit::log::Args& args);

// The capture and the sender over one line buffer. The hook runs in whatever task logs a warning
// or an error; send runs in the log runner's task. Thread-safe: the buffer has its own lock, and
// send holds none while it talks to the commander.
class logScraper {
 public:
  // `clock` stamps the lines and must outlive the scraper (and the hook made from it).
  logScraper(std::shared_ptr<tasks::helpers::ServiceClientCreator> connector,
             std::string commanderAddress, std::shared_ptr<sinkkit::linebuffer::LineBuffer> buffer,
             const base::Clock& clock);

  // The hook: adds the record's captured line to the buffer, or drops it when the buffer is full.
  // The first line dropped since the buffer last had room is followed by one WARN "Log buffer is
  // full, dropping new log lines" in the agent's own log (not captured), so the loss is on record
  // without a line per drop. Bounded work, never a wait.
  void logHookFunc(std::string_view msg, const sinkkit::log::Args& args);

  // Sends the oldest lines, at most MAX_SEND_LINES, in one call (none: no call, OK) and, when the
  // call succeeded, removes them from the buffer. A failure is logged at ERROR "Failed to send
  // agent logs" (which the hook captures) and returned; the lines stay.
  base::Status send(const base::Context& ctx);

  const std::shared_ptr<sinkkit::linebuffer::LineBuffer>& buffer() const { return buffer_; }

 private:
  const std::shared_ptr<tasks::helpers::ServiceClientCreator> connector;
  const std::string commanderAddress;
  const std::shared_ptr<sinkkit::linebuffer::LineBuffer> buffer_;
  const base::Clock& clock_;
  std::atomic<bool> dropping_{false};  // lines are being dropped; said once until a send succeeds
};

struct LogRunnerOptions {
  // The back-off loop's jitter source (empty: the loop's own).
  tasks::helpers::BackoffRandom random;
};

// Starts the log runner ("Log runner started") and returns its handle; cannot fail. Its task
// reads "commander_address" (a failure is reported with LogError under "execution_error",
// "Failed to get C&C address", and the runner ends), makes a buffer of MAX_BUFFER_LINES lines
// and a scraper over it, installs the scraper's hook in place of any earlier one (it stays
// installed after the runner ends; the scraper lives as long as the hook), and then sends every
// minute in the back-off loop (60 s, growing to 1024 s after failures) until cancelled.
// `secrets` is not used. The lines are stamped on ctx's clock, which must outlive the hook.
std::unique_ptr<Runner> CreateLogRunner(
    const base::Context& ctx, std::shared_ptr<data::AgentConfig> config,
    std::shared_ptr<data::AgentSecrets> secrets,
    std::shared_ptr<tasks::helpers::ServiceClientCreator> factory,
    std::shared_ptr<status::StatusNotifier> notifier, LogRunnerOptions options = {});

}  // namespace agent

#endif  // ORVEL_PKG_AGENT_LOG_RUNNER_H_
