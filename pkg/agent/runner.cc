/*
 * Turns a function into a cancellable background task with a handle, and reports failures to both
 * the log and the status record. Start stores the cancel function and raises the running flag
 * before the task exists, since the task's lambda uses both once the body ends. Wait sleeps on
 * that flag, while the destructor cancels and then joins. LoopBody supplies a ready-made body for
 * Start.
 */
#include "pkg/agent/runner.h"

#include <type_traits>
#include <utility>
#include <variant>

#include "pkg/base/time.h"

namespace agent {

namespace log = sinkkit::log;

std::string ArgText(const log::Arg& arg) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          return std::to_string(v);
        } else if constexpr (std::is_same_v<T, double>) {
          return log::FormatFloat(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, base::Duration>) {
          return base::FormatDuration(v);
        } else if constexpr (std::is_same_v<T, base::Time>) {
          return v.FormatRFC3339Nano();
        } else if constexpr (std::is_same_v<T, log::Bytes>) {
          return v.data;
        } else {
          // A type added to the variant without a `text` member fails to compile here instead of
          // printing nothing.
          return v.text;
        }
      },
      arg.value());
}

void LogError(status::StatusNotifier& notifier, const status::State& errorState,
              std::string_view msg, const log::Args& args) {
  log::WriteWithHook(log::LevelError, msg, args);
  std::string text(msg);
  for (const auto& arg : args) {
    text += ' ';
    text += ArgText(arg);
  }
  notifier.SetError(errorState, text);
}

std::unique_ptr<Runner> Runner::Start(const base::Context& ctx, Body body) {
  std::unique_ptr<Runner> runner(new Runner());
  auto [runner_ctx, cancel] = base::WithCancel(ctx);
  runner->cancel_ = cancel;
  runner->running_.store(true);
  Runner* self = runner.get();
  (void)runner->task_.Start(runner_ctx, [self, body = std::move(body)](const base::Context& c) {
    // A failure that escapes the body becomes a status here, so the steps below still run and Wait
    // is not left sleeping on a flag that stays true.
    base::Status s = base::RunGuarded([&] {
      body(c);
      return base::Status();
    });
    if (!s.ok()) log::Error("Runner ended by an unexpected failure", "error", s);
    self->cancel_();
    // notify_all still touches the handle after the flag is false; the destructor's join keeps the
    // handle alive until this lambda has returned.
    self->running_.store(false);
    self->running_.notify_all();
    return base::Status();
  });
  return runner;
}

Runner::~Runner() {
  Cancel();
  std::lock_guard lock(mu_);
  (void)task_.Stop();  // the body reports its own failures
}

void Runner::Cancel() { cancel_(); }

void Runner::Wait() { running_.wait(true); }

Runner::Body LoopBody(std::string startLine, int64_t minBackoff, int64_t maxBackoff, PassFunc pass,
                      tasks::helpers::BackoffRandom random) {
  return [startLine = std::move(startLine), minBackoff, maxBackoff, pass = std::move(pass),
          random = std::move(random)](const base::Context& ctx) {
    log::Info(startLine);
    tasks::helpers::BackoffLoop(ctx, pass, minBackoff, maxBackoff, random);
  };
}

}  // namespace agent
