#include "pkg/agent/runner.h"

#include <atomic>
#include <mutex>
#include <type_traits>
#include <utility>
#include <variant>

#include "pkg/base/task_group.h"

namespace agent {

namespace {

std::string PlainText(const sinkkit::log::Arg& arg) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          return std::to_string(v);
        } else if constexpr (std::is_same_v<T, double>) {
          return sinkkit::log::FormatFloat(v);
        } else if constexpr (std::is_same_v<T, base::Duration>) {
          return base::FormatDuration(v);
        } else if constexpr (std::is_same_v<T, base::Time>) {
          return v.FormatRFC3339Nano();
        } else if constexpr (std::is_same_v<T, sinkkit::log::Bytes>) {
          return v.data;
        } else {
          return v.text;
        }
      },
      arg.value());
}

}  // namespace

std::string FormatErrorMessage(std::string_view msg, const sinkkit::log::Args& args) {
  std::string out(msg);
  for (const auto& arg : args) {
    out += ' ';
    out += PlainText(arg);
  }
  return out;
}

void LogErrorArgs(status::StatusNotifier& notifier, const status::State& state,
                  std::string_view msg, const sinkkit::log::Args& args) {
  sinkkit::log::WriteWithHook(sinkkit::log::LevelError, msg, args);
  notifier.SetError(state, FormatErrorMessage(msg, args));
}

std::string ArgText(const sinkkit::log::Arg& arg) {
  return FormatErrorMessage("", {arg}).substr(1);  // drop the blank before the argument
}

namespace {

// What a runner's task and its handles share. The task holds only this; the handles also hold
// the thread (RunnerTask), so the thread is never joined from itself.
struct RunnerFlag {
  std::atomic<bool> running{true};
  base::CancelFunc cancel;
};

struct RunnerTask {
  std::shared_ptr<RunnerFlag> flag;
  base::BackgroundTask task;
  ~RunnerTask() {
    flag->cancel();
    (void)task.Stop();  // the body reports its own failures
  }
};

}  // namespace

Runner StartRunner(const base::Context& ctx, RunnerBody body) {
  auto flag = std::make_shared<RunnerFlag>();
  auto [runnerCtx, cancel] = base::WithCancel(ctx);
  flag->cancel = cancel;
  auto owner = std::make_shared<RunnerTask>();
  owner->flag = flag;
  (void)owner->task.Start(runnerCtx, [flag, body = std::move(body)](const base::Context& c) {
    base::Status s = base::RunGuarded([&] {
      body(c);
      return base::OkStatus();
    });
    if (!s.ok()) sinkkit::log::Error("Runner ended by an unexpected failure", "error", s);
    flag->cancel();
    flag->running.store(false);
    flag->running.notify_all();
    return base::OkStatus();
  });
  return Runner{.Cancel = [flag] { flag->cancel(); },
                .IsRunning = [flag] { return flag->running.load(); },
                .Wait = [flag] { flag->running.wait(true); },
                .Task = std::move(owner)};
}

RunnerBody LoopBody(std::string startLine, int64_t minBackoff, int64_t maxBackoff, PassFunc pass,
                    tasks::helpers::BackoffRandom random) {
  return [startLine = std::move(startLine), minBackoff, maxBackoff, pass = std::move(pass),
          random = std::move(random)](const base::Context& ctx) {
    sinkkit::log::Info(startLine);
    tasks::helpers::BackoffLoop(ctx, pass, minBackoff, maxBackoff, random);
  };
}

}  // namespace agent
