/*
 * Turns log records into text lines and ships them to the commander in batches. The hook, called
 * by whichever task logs, appends to a line buffer, while the runner's task copies lines out,
 * sends them and cuts them only after success. The buffer and the dropping_ flag are what the two
 * sides share. The hook goes in only once the commander address is known, so records logged
 * earlier do not reach this buffer.
 */
#include "pkg/agent/log_runner.h"

#include <utility>
#include <vector>

#include "pkg/agent/tasks/service_tasks.h"

namespace agent {

namespace log = sinkkit::log;

std::string CaptureLine(base::Time now, std::string_view msg, const log::Args& args) {
  std::string line = "time = " + now.Local().FormatRFC3339() + " msg = ";
  line += msg;
  for (size_t i = 0; i < args.size(); ++i) {
    line += ' ';
    line += ArgText(args[i]);
    // Even indexes are keys: two arguments with the texts K and V end the line with " K = V", a
    // lone K with " K =".
    if (i % 2 == 0) line += " =";
  }
  line += '\n';
  return line;
}

logScraper::logScraper(std::shared_ptr<tasks::helpers::ServiceClientCreator> connector,
                       std::string commanderAddress,
                       std::shared_ptr<sinkkit::linebuffer::LineBuffer> buffer,
                       const base::Clock& clock)
    : connector(std::move(connector)),
      commanderAddress(std::move(commanderAddress)),
      buffer_(std::move(buffer)),
      clock_(clock) {}

void logScraper::logHookFunc(std::string_view msg, const log::Args& args) {
  if (buffer_->AddLine(CaptureLine(clock_.Now(), msg, args))) return;
  // Inside the hook this warning is written but not captured again.
  if (!dropping_.exchange(true)) {
    // The exchange gives false to one task only, so several tasks that meet a full buffer at once
    // still write a single warning.
    log::Warn("Log buffer is full, dropping new log lines", "lines", MAX_BUFFER_LINES);
  }
}

base::Status logScraper::send(const base::Context& ctx) {
  // Copied, not taken out, so a failed call loses nothing. With 2500 lines waiting, three passes
  // send 1000, 1000 and 500.
  std::vector<std::string> lines = buffer_->CopyLines(MAX_SEND_LINES);
  if (lines.empty()) return base::OkStatus();
  // Taken before the lines are moved into the request, because the cut below must remove exactly
  // the number sent; lines added during the call wait for the next pass.
  const size_t count = lines.size();
  log::Trace("Sending log messages", "count", count);
  base::Status s = tasks::SendAgentLog(
      ctx, {.CommanderHost = commanderAddress, .LogMessages = std::move(lines)}, *connector);
  if (!s.ok()) {
    log::Error("Failed to send agent logs", "error", s);
    return s;
  }
  buffer_->CutLines(count);
  dropping_.store(false);
  return base::OkStatus();
}

std::unique_ptr<Runner> CreateLogRunner(
    const base::Context& ctx, std::shared_ptr<data::AgentConfig> config,
    std::shared_ptr<data::AgentSecrets> /*secrets*/,
    std::shared_ptr<tasks::helpers::ServiceClientCreator> factory,
    std::shared_ptr<status::StatusNotifier> notifier, LogRunnerOptions options) {
  return Runner::Start(ctx, [config = std::move(config), factory = std::move(factory),
                             notifier = std::move(notifier),
                             random = std::move(options.random)](const base::Context& c) {
    log::Info("Log runner started");
    auto commander = config->GetCommanderAddress();
    if (!commander.ok()) {
      LogError(*notifier, status::StateExecutionError, "Failed to get C&C address", "error",
               commander.status());
      return;
    }
    auto scraper = std::make_shared<logScraper>(
        factory, std::move(*commander), sinkkit::linebuffer::NewLineBuffer(MAX_BUFFER_LINES),
        c.clock());
    log::SetHook([scraper](std::string_view msg, const log::Args& args) {
      scraper->logHookFunc(msg, args);
    });
    tasks::helpers::BackoffLoop(
        c,
        [&scraper](const base::Context& pass) -> base::Status {
          if (auto s = scraper->send(pass); !s.ok()) return s;
          // A pass that went well asks for the normal wait, while a failed send hands its own
          // status to the loop, which then backs off.
          return base::Status::FromKind(tasks::helpers::kErrWantSleep);
        },
        MIN_LOG_SEND_BACKOFF, MAX_LOG_SEND_BACKOFF, random);
  });
}

}  // namespace agent
